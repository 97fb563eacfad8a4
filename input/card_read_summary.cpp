/*
 * Keeps card reads in a fixed array filled from the front until a reset. The destination is not
 * known when a record is made, so a later call adds it to the newest one.
 */
#include "input/card_read_summary.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "diag/debug_server.h"

namespace {
CardReadSummaryRecord s_records[kCardReadSummaryCap];
u32 s_count = 0;
u64 s_seq = 0;
}  // namespace

void card_read_summary_record(u8 slot, u8 command, u16 sector, u8 checksum, u8 data_index,
                              const u8* data) {
  if (s_count >= kCardReadSummaryCap) return;
  CardReadSummaryRecord& r = s_records[s_count++];
  r = CardReadSummaryRecord{};
  r.seq = s_seq++;
  r.cycle = psx_get_cycle_count();
  r.last_store_pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.sector = sector;
  r.slot = slot;
  r.command = command;
  r.checksum = checksum;
  r.data_index = data_index;
  // The caller must supply at least 16 readable bytes, or null, which leaves the field zeroed by
  // the assignment above.
  if (data) std::memcpy(r.first_data, data, sizeof r.first_data);
}

void card_read_summary_reset() {
  std::memset(s_records, 0, sizeof s_records);
  s_count = 0;
  s_seq = 0;
}

void card_read_summary_set_dest(s32 address) {
  if (s_count > 0) s_records[s_count - 1].dest = address;
}

u32 card_read_summary_get(const CardReadSummaryRecord** out) {
  if (out) *out = s_records;
  return s_count;
}
