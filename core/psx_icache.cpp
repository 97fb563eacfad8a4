#include "core/psx_icache.h"

#include <algorithm>
#include <cstring>

#include "core/psx_translated.h"
#include "platform/env.h"

namespace {
constexpr u32 kTags = 1024;
constexpr u32 kInvalidTag = 0x00000001;  // never equals a word address
constexpr u32 kNotLoaded = 2;            // tag bit: word of the line not refilled
constexpr u32 kUncachedBase = 0xA0000000;
constexpr u32 kUncachedFetchCycles = 4;
}  // namespace

u32 g_psx_icache_tv[kTags] = {};
s32 g_psx_icache_active = -1;

static s32 s_icache_shadow_state = 0;  // 0 idle, 1 entry recorded, 2 replaying
static u32 s_icache_shadow_entry[kTags];
static u32 s_icache_shadow_live[kTags];

static platform::EnvSwitch s_icache_env{"PSX_ICACHE", platform::EnvRule::kOnUnlessZero};

int psx_icache_enabled() { return s_icache_env.on() ? 1 : 0; }

void psx_icache_reset() {
  g_psx_icache_active = psx_icache_enabled();
  std::fill(std::begin(g_psx_icache_tv), std::end(g_psx_icache_tv), kInvalidTag);
}

void psx_icache_fetch_miss(CPUState* ctx, u32 pc) {
  if (g_ls_replay_active && s_icache_shadow_state != 2) return;
  if (g_psx_icache_active < 0) g_psx_icache_active = psx_icache_enabled();
  if (!g_psx_icache_active) return;
  const u32 idx = (pc >> 2) & (kTags - 1);
  if (g_psx_icache_tv[idx] == pc) return;
  // A fetch stall ends the free issues a load was granting.
  ctx->reg_credit[ctx->credit_index] = 0;
  ctx->credit_index = 0;
  if (pc >= kUncachedBase) {
    psx_advance_cycles(kUncachedFetchCycles);
    return;
  }
  // Refill from the fetched word to the end of its 16-byte line.
  const u32 k = (pc >> 2) & 3;
  const u32 base = pc & ~0xFu;
  u32* line = &g_psx_icache_tv[idx & ~3u];
  for (u32 i = 0; i < 4; ++i) line[i] = base + 4 * i + (i < k ? kNotLoaded : 0);
  psx_advance_cycles(7 - k);
}

void psx_icache_fetch_fn(CPUState* ctx, u32 pc) { psx_icache_fetch(ctx, pc); }

s32 psx_icache_shadow_record_begin() {
  if (s_icache_shadow_state != 0) return 0;
  std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 1;
  return 1;
}

s32 psx_icache_shadow_replay_begin() {
  if (s_icache_shadow_state != 1) return 0;
  std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
  std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 2;
  return 1;
}

void psx_icache_shadow_replay_end() {
  if (s_icache_shadow_state != 2) return;
  std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 0;
}

void psx_icache_shadow_abort() {
  if (s_icache_shadow_state == 2)
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
  s_icache_shadow_state = 0;
}
