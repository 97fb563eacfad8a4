// Freeze dumps: psx_freeze_dump_<backend>_<epoch>_<n>.json, written when the
// guest wedges or, once, when the process dies (kind fatal).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/text_buf.h"

// Wedge kinds of a dump.
enum : uint32_t {
  kWedgeHealthy = 0,
  kWedgeHardFreeze = 1,
  kWedgeReentryStorm = 2,
  kWedgeSlowFrames = 3,
  kWedgeFatal = 4,
  kWedgeSpinFreeze = 5,
};
// "hard_freeze", "reentry_storm", "slow_frames", "fatal", "spin_freeze",
// else "unknown".
const char* freeze_wedge_kind_name(uint32_t kind);

// Formats "psx_freeze_dump_%s_%lld_%u.json"; 1 when it fit (0 < length <
// size), 0 for a null buffer or backend, size 0 or a cut name.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch,
                            uint32_t n);

// Writes one dump of the current wedge kind into the current directory.
// 1 on success; 0 when the file cannot be made or written (a partial file
// is deleted) or when another dump is being written right now.
int freeze_dump_write(long long epoch, uint64_t frame_count, uint64_t cycle_count,
                      uint64_t exception_reentry_blocks, uint32_t current_func,
                      uint32_t last_store_pc, uint32_t i_stat, uint32_t i_mask, int in_exception,
                      uint64_t total_checks, uint32_t dispatch_count, uint64_t exception_entries,
                      uint16_t joy_stat, uint16_t joy_ctrl, int card_active, int mc_max_state,
                      int tx_writes);

// The fatal dump: at most once per process, whichever path asks first.
void freeze_heartbeat_fatal_dump(const char* reason);

// The CPU, scratchpad and RAM-peek text shared by the heartbeat file and
// the dumps; returns its length.
size_t hb_format_cpu_scratchpad(char* buf, size_t size);

// Guest memory as the reports show it. A peek of len bytes at a guest
// address reads the scratchpad when the address's physical part lies in
// it, RAM when the address has none of the bits 0x1F800000, each cut at its
// end; anything else shows the address with length 0. Appends
// {"addr":"0x%08X","len":%d,"hex":"..."}.
bool diag_append_guest_peek(platform::TextBuf& t, uint32_t addr, uint32_t len);
// The target of the jal or j whose return address is ra (the word at
// ra - 8), or 0 when there is none.
uint32_t diag_guest_jal_target(uint32_t ra);
