// PC probe: up to 16 guest code addresses, each with a hit count and the
// registers of its last hit, and a short list of individual samples. Hits
// are taken at dispatch, only while the probe is armed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "diag/debug_args.h"
#include "diag/debug_cmds_state.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_state_hooks.h"

namespace {

constexpr int kSlots = 16;
// Size of the sample array. s_pc_probe_sample_max is the limit chosen at arming and may be lower.
constexpr u32 kSampleCap = 64;

// One per probed address. Each hit raises either t0_zero or t0_nonzero along with count, and
// overwrites the last_ fields.
struct PcProbeSlot {
  u32 pc;
  u64 count;
  u32 t0_zero, t0_nonzero;
  u32 last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index;
  u32 last_frame;
};

// Samples keep the first hits after a clear, for all addresses together, and then stop. A
// frequently dispatched address can therefore use up the list before another is reached.
struct PcProbeSample {
  u32 pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};

PcProbeSlot s_pc_probe[kSlots];
int s_pc_probe_n = 0;
int s_pc_probe_armed = 0;
PcProbeSample s_pc_probe_samples[kSampleCap];
u32 s_pc_probe_sample_n = 0;
u32 s_pc_probe_sample_max = 32;

// Code addresses of the game's intro sequences (the kx_intro presets).
const u32 kPreset1[] = {0x80044580, 0x80044C80, 0x80044CB0, 0x80044CDC, 0x80044D10,
                        0x80044D18, 0x80044DA4, 0x80044E58, 0x80044EC8};
const u32 kPreset2[] = {0x80044580, 0x800440A0, 0x80044120, 0x80044154,
                        0x800441A8, 0x800441C0, 0x80044268, 0x80044DA4};
const u32 kPreset3[] = {0x8006A52C, 0x8006A564, 0x8006A57C, 0x8006A590,
                        0x8006A5B4, 0x8006A610, 0x8006A69C, 0x8006A6B8};
const u32 kPreset4[] = {0x8006A608, 0x80023094, 0x80053E10, 0x800440A0, 0x80044580,
                        0x800441A8, 0x80052F98, 0x800444EC, 0x80044DA4};
const u32 kPreset5[] = {0x8006AAF0, 0x8006AB58, 0x8006ACE0, 0x8006A52C,
                        0x8006A608, 0x8006AE90, 0x8006AD20, 0x80044580};

struct Preset {
  const u32* pcs;
  size_t n;
};
const Preset kPresets[] = {
    {kPreset1, std::size(kPreset1)}, {kPreset2, std::size(kPreset2)}, {kPreset3, std::size(kPreset3)},
    {kPreset4, std::size(kPreset4)}, {kPreset5, std::size(kPreset5)},
};

void set_armed(int on) {
  s_pc_probe_armed = on;
  // Comes after the store, so pc_probe_armed() already returns the new state while the refresh
  // runs.
  dispatch_watch_refresh();
}

// Also disarms, so callers must clear first, then add addresses, then arm. The sample limit is
// kept; both arming paths set it themselves.
void probe_clear() {
  std::memset(s_pc_probe, 0, sizeof s_pc_probe);
  std::memset(s_pc_probe_samples, 0, sizeof s_pc_probe_samples);
  s_pc_probe_n = 0;
  s_pc_probe_sample_n = 0;
  set_armed(0);
}

void probe_add(u32 pc) {
  // Stored without segment bits, as pc_probe_note_dispatch compares them: 0x80044580 becomes
  // 0x00044580.
  pc &= 0x1FFFFFFFu;
  // Zero is dropped, which also discards list entries that strtoul cannot read as a number.
  // Addresses beyond the sixteenth are ignored without notice.
  if (pc == 0 || s_pc_probe_n >= kSlots) return;
  for (int i = 0; i < s_pc_probe_n; ++i)
    if (s_pc_probe[i].pc == pc) return;
  s_pc_probe[s_pc_probe_n] = PcProbeSlot{};
  s_pc_probe[s_pc_probe_n++].pc = pc;
}

// Level 2..5 picks that preset; anything else the first.
void add_preset(long level) {
  const Preset& p = kPresets[(level >= 2 && level <= 5) ? level - 1 : 0];
  for (size_t i = 0; i < p.n; ++i) probe_add(p.pcs[i]);
}

}  // namespace

// Adds to the present list rather than replacing it.
void pc_probe_parse_list(const char* text) {
  if (!text) return;
  char copy[512];
  // strtok_r writes into its input, so it works on a copy. Text past 511 characters is cut off.
  std::snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    probe_add(static_cast<u32>(std::strtoul(tok, nullptr, 0)));
}
int pc_probe_count() { return s_pc_probe_n; }
u32 pc_probe_pc(int index) { return index >= 0 && index < s_pc_probe_n ? s_pc_probe[index].pc : 0; }
int pc_probe_armed() { return s_pc_probe_armed; }
int pc_probe_sample_count() { return static_cast<int>(s_pc_probe_sample_n); }

void pc_probe_arm_from_env() {
  const char* intro = std::getenv("PSX_KX_INTRO_PROBE");
  const char* pcs = std::getenv("PSX_PC_PROBE");
  // The variable is both switch and preset level: "3" picks the third preset, "yes" converts to 0
  // and so picks the first, and a value starting with '0' counts as off.
  const bool intro_on = intro && intro[0] && intro[0] != '0';
  const bool list_on = pcs && pcs[0];
  if (!intro_on && !list_on) return;
  probe_clear();
  s_pc_probe_sample_max = 48;
  if (intro_on) add_preset(std::strtol(intro, nullptr, 0));
  if (list_on) pc_probe_parse_list(pcs);
  // A list without a usable address leaves the probe disarmed, as probe_clear left it.
  if (s_pc_probe_n > 0) {
    set_armed(1);
    std::printf("korvalith: pc_probe armed (%d pcs)\n", s_pc_probe_n);
    std::fflush(stdout);
  }
}

// The registers at the hit: t0, fp and v0 as named; the game quantities
// (mode, depth, ordering-table base and index) are taken from the argument
// registers a0..a3, which is where the probed intro routines receive them.
void pc_probe_note_dispatch(const CPUState* ctx, u32 target) {
  // The armed flag is not tested here, so the caller has to decide whether hits are wanted.
  const u32 pc = target & 0x1FFFFFFFu;
  for (int i = 0; i < s_pc_probe_n; ++i) {
    PcProbeSlot& s = s_pc_probe[i];
    if (s.pc != pc) continue;
    const u32 frame = static_cast<u32>(s_frame_count);
    const u32* r = ctx->gpr;
    ++s.count;
    // The conditional yields one of the two counters itself, and the increment applies to that
    // one.
    ++(r[8] == 0 ? s.t0_zero : s.t0_nonzero);
    s.last_t0 = r[8];
    s.last_fp = r[30];
    s.last_v0 = r[2];
    s.last_mode = r[4];
    s.last_depth = r[5];
    s.last_ot_base = r[6];
    s.last_ot_index = r[7];
    s.last_frame = frame;
    // The first test applies the chosen limit, the second keeps the index inside the array.
    if (s_pc_probe_sample_n < s_pc_probe_sample_max && s_pc_probe_sample_n < kSampleCap)
      s_pc_probe_samples[s_pc_probe_sample_n++] = {pc, frame, r[8], r[30], r[2], r[4], r[5], r[6], r[7]};
    // probe_add admits no duplicates, so no other slot can match.
    return;
  }
}

DEBUG_HANDLER(pc_probe_arm) {
  DebugArgs args(id, request);
  // The upper bound 64 equals kSampleCap.
  const int n = args.clamped("n", 32, 1, 64);
  const int kx = args.integer("kx_intro", 0);
  char pcs[512];
  const bool has_pcs = args.text("pcs", pcs, sizeof pcs - 1);
  // Checked before anything is cleared, so a refused request leaves a running probe and its hits
  // untouched.
  if (args.refused()) return;
  probe_clear();
  s_pc_probe_sample_max = static_cast<u32>(n);
  // The preset takes its slots first: preset 1 has 9 addresses, which leaves 7 of the 16 for the
  // pcs list. A nonzero level outside 1 to 5 selects preset 1.
  if (kx != 0) add_preset(kx);
  if (has_pcs && pcs[0]) pc_probe_parse_list(pcs);
  // By now the old probe is gone, so after this error the probe is empty and disarmed.
  if (s_pc_probe_n == 0) {
    debug_server_send_error(id, "pc_probe_arm needs pcs=... and/or kx_intro=1..5");
    return;
  }
  set_armed(1);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"kx_intro\":%d}", id,
                        s_pc_probe_n, s_pc_probe_sample_max, kx);
}

DEBUG_HANDLER(pc_probe_dump) {
  (void)request;
  // The reply is one JSON object sent in pieces, so the sends must keep this order with nothing
  // else sent between them. Dumping changes neither counts nor samples and works whether or not
  // the probe is armed.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[",
                        id, s_pc_probe_armed, s_pc_probe_n, s_pc_probe_sample_max, s_pc_probe_sample_n);
  for (int i = 0; i < s_pc_probe_n; ++i) {
    const PcProbeSlot& s = s_pc_probe[i];
    // The address appears in its masked form, so a probe set at 0x80044580 is listed as
    // 0x00044580. An address not yet hit shows zeros.
    debug_server_send_fmt(
        "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
        "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
        "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
        i ? "," : "", s.pc, static_cast<unsigned long long>(s.count), s.t0_zero, s.t0_nonzero, s.last_t0,
        s.last_fp, s.last_v0, s.last_mode, s.last_depth, s.last_ot_base, s.last_ot_index, s.last_frame);
  }
  debug_server_send_line("],\"samples\":[");
  // Samples appear in the order they were taken, with the addresses mixed; pc tells them apart.
  for (u32 i = 0; i < s_pc_probe_sample_n; ++i) {
    const PcProbeSample& s = s_pc_probe_samples[i];
    debug_server_send_fmt(
        "%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\","
        "\"mode\":\"0x%08X\",\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
        i ? "," : "", s.pc, s.frame, s.t0, s.fp, s.v0, s.mode, s.depth, s.ot_base, s.ot_index);
  }
  debug_server_send_line("]}");
}

DEBUG_HANDLER(pc_probe_clear) {
  (void)request;
  // Removes the addresses as well as the hits and disarms, so probing again needs a new
  // pc_probe_arm.
  probe_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}
