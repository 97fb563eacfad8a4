// Watch for the guest store that consumes a memory-card data byte
// (diagnostics): armed when the guest reads a card data byte from JOY_DATA,
// it records the next RAM store whose low byte equals it.
#pragma once
#include "platform/types.h"

struct CardDataWriteRecord {
  u64 seq;
  u64 cycle;
  s32 address;  // RAM offset of the store
  s32 func;
  s32 last_store_pc;
  s32 value;
  u16 card_state;
  u8 data_index, access_kind, slot;
};
constexpr u32 kCardDataWritesCap = 4096;

void card_data_writes_arm(u8 byte, u16 card_state, u8 data_index, u8 slot);
// Called by the memory map on guest RAM stores (access kind: store width).
// 1 when the store was recorded (the watch then disarms).
int card_data_writes_check(u32 ram_offset, u32 value, u8 access_kind);
void card_data_writes_reset();
// min(total, 4096); *out points at the ring.
u32 card_data_writes_get(const CardDataWriteRecord** out, u64* total, u32* head);
