// Summary of the first 32 completed memory-card reads (diagnostics): what
// was read, when, and where the guest put it.
#pragma once
#include "platform/types.h"

struct CardReadSummaryRecord {
  u64 seq;
  u64 cycle;
  u32 last_store_pc;
  u32 func;
  u16 sector;
  u8 slot, command, checksum, data_index;
  s32 dest;  // guest destination address, 0 until set
  u8 first_data[16];
};
constexpr u32 kCardReadSummaryCap = 32;

// Called by the card engine when a read completes; nothing once 32 exist.
void card_read_summary_record(u8 slot, u8 command, u16 sector, u8 checksum, u8 data_index,
                              const u8* data);
void card_read_summary_reset();
void card_read_summary_set_dest(s32 address);
// Record count; *out points at the 32 records.
u32 card_read_summary_get(const CardReadSummaryRecord** out);
