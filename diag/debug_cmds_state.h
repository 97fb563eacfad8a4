// Handlers of the state command family (core rings and the cycle watch, the
// PC probe, the I/O-port traces, interrupt/timer/DMA state, CD-ROM state);
// the rows are in g_debug_cmds_state.
#pragma once
#include <cstddef>
#include <memory>

#include "diag/debug_server_internal.h"
#include "platform/text_buf.h"

DEBUG_HANDLER(d44_ring);
DEBUG_HANDLER(irqctx_ring);
DEBUG_HANDLER(sp_ring);
DEBUG_HANDLER(disp_ring);
DEBUG_HANDLER(cyc_watch);
DEBUG_HANDLER(cyc_watch_dump);
DEBUG_HANDLER(cyc_watch_clear);
DEBUG_HANDLER(pc_probe_arm);
DEBUG_HANDLER(pc_probe_dump);
DEBUG_HANDLER(pc_probe_clear);
DEBUG_HANDLER(mmio_dump);
DEBUG_HANDLER(mmio_clear);
DEBUG_HANDLER(rtrace_dump);
DEBUG_HANDLER(rtrace_clear);
DEBUG_HANDLER(rtrace_arm);
DEBUG_HANDLER(rtrace_ranges);
DEBUG_HANDLER(rtrace_stats);
DEBUG_HANDLER(irq_state);
DEBUG_HANDLER(vblank_rate);
DEBUG_HANDLER(cycles_to_next_event);
DEBUG_HANDLER(timers_state);
DEBUG_HANDLER(dma_state);
DEBUG_HANDLER(dma_trace_dump);
DEBUG_HANDLER(dma_trace_clear);
DEBUG_HANDLER(dma_cdrom_history);
DEBUG_HANDLER(cdrom_state);
DEBUG_HANDLER(cdrom_sector_dump);
DEBUG_HANDLER(cdrom_sector_history);
DEBUG_HANDLER(cdrom_sector_history_clear);
DEBUG_HANDLER(cdrom_command_history);
DEBUG_HANDLER(cdrom_command_history_clear);
DEBUG_HANDLER(cdrom_trace_dump);
DEBUG_HANDLER(cdrom_trace_clear);
DEBUG_HANDLER(cdrom_timing_dump);

// The reply of a ring dump: a text buffer of a fixed size, the header with
// the ring's total (and oldest sequence), entries with commas between them,
// and the closing list and object.
class StateRingReply {
 public:
  explicit StateRingReply(size_t size);
  bool ok() const { return buf_ != nullptr; }
  platform::TextBuf& text() { return t_; }
  // "{"id":..,"ok":true,"total":..[,"oldest":..],"entries":["
  void open(int id, u64 total, const u64* oldest = nullptr);
  // Appends one entry (a comma before all but the first) when it fits
  // whole; false, and nothing added, when it does not.
  bool entry(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int emitted() const { return emitted_; }
  // Closes with "],"emitted":N}" (or "]}" without the count) and sends.
  void send(bool with_emitted = true);

 private:
  char* buf_;  // in place at the reply's end: nothing else is appended meanwhile
  platform::TextBuf t_;
  int emitted_ = 0;
};

// Frame bounds where -1 means none; both inclusive.
bool state_frame_ok(u32 frame, int lo, int hi);
