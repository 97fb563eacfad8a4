/*
 * Logs the guest RAM store that follows a card data byte. Arming keeps the byte and its card
 * context in one shared watch, so arming again before a match replaces them. The check compares
 * later stores, writes the first match to the ring with the current cycle and debug addresses, and
 * disarms the watch.
 */
#include "input/card_data_writes.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "diag/debug_server.h"

namespace {
CardDataWriteRecord s_ring[kCardDataWritesCap];
u32 s_head = 0;
u64 s_seq = 0;

struct Watch {
  bool armed;
  u8 byte;
  u16 state;
  u8 index, slot;
} s_armed;

// While the watch is armed, RAM stores leave the memory map's quick path.
void set_armed(bool on) {
  // Calling this twice with the same state must not move the shared hook counter, or it would lose
  // its balance.
  if (on == s_armed.armed) return;
  s_armed.armed = on;
  if (on)
    ++g_ram_store_hooks_armed;
  else
    --g_ram_store_hooks_armed;
}
}  // namespace

void card_data_writes_arm(u8 byte, u16 card_state, u8 data_index, u8 slot) {
  set_armed(true);
  s_armed.byte = byte;
  s_armed.state = card_state;
  s_armed.index = data_index;
  s_armed.slot = slot;
}

int card_data_writes_check(u32 ram_offset, u32 value, u8 access_kind) {
  // Only the low byte counts: a stored 0x1241 matches a watched 0x41.
  if (!s_armed.armed || static_cast<u8>(value) != s_armed.byte) return 0;
  CardDataWriteRecord& r = s_ring[s_head];
  r = CardDataWriteRecord{s_seq,
                          psx_get_cycle_count(),
                          static_cast<s32>(ram_offset),
                          static_cast<s32>(g_debug_current_func_addr),
                          static_cast<s32>(g_debug_last_store_pc),
                          static_cast<s32>(value),
                          s_armed.state,
                          s_armed.index,
                          access_kind,
                          s_armed.slot};
  // The mask wraps 4095 to 0 and needs a power-of-two capacity.
  s_head = (s_head + 1) & (kCardDataWritesCap - 1);
  ++s_seq;
  set_armed(false);
  return 1;
}

void card_data_writes_reset() {
  std::memset(s_ring, 0, sizeof s_ring);
  s_head = 0;
  s_seq = 0;
  set_armed(false);
}

u32 card_data_writes_get(const CardDataWriteRecord** out, u64* total, u32* head) {
  if (out) *out = s_ring;
  if (total) *total = s_seq;
  if (head) *head = s_head;
  return s_seq < kCardDataWritesCap ? static_cast<u32>(s_seq) : kCardDataWritesCap;
}
