// Debug commands of the media family (GPU command traces and MDEC, OpenGL
// probes, SPU and audio, serial port): handlers, the two rings the debug
// server keeps for this family, and the reply builders they share.
#pragma once
#include <cstddef>

#include "diag/debug_server_internal.h"

DEBUG_HANDLER(gp1_dump);
DEBUG_HANDLER(gpu_opcodes);
DEBUG_HANDLER(gpu_ring_stats);
DEBUG_HANDLER(gpu_frame_dump);
DEBUG_HANDLER(a0_history);
DEBUG_HANDLER(c0_history);
DEBUG_HANDLER(capture_quads);
DEBUG_HANDLER(get_quads);
DEBUG_HANDLER(mdec_state);
DEBUG_HANDLER(mdec_trace);
DEBUG_HANDLER(mdec_trace_clear);
DEBUG_HANDLER(fmv_state);

DEBUG_HANDLER(gl_coh_ring);
DEBUG_HANDLER(gl_present_ring);
DEBUG_HANDLER(present_ring);
DEBUG_HANDLER(frame_perf);
DEBUG_HANDLER(gl_ws_ablate);
DEBUG_HANDLER(gl_interp);
DEBUG_HANDLER(gl_wide_fast);
DEBUG_HANDLER(gl_fbo_peek);
DEBUG_HANDLER(gl_vram_diff);

DEBUG_HANDLER(spu_status);
DEBUG_HANDLER(spu_voices);
DEBUG_HANDLER(spu_ram);
DEBUG_HANDLER(spu_events);
DEBUG_HANDLER(spu_events_reset);
DEBUG_HANDLER(audio_stats);
DEBUG_HANDLER(audio_wav);
DEBUG_HANDLER(audio_events);

DEBUG_HANDLER(sio_state);
DEBUG_HANDLER(mc_status);
DEBUG_HANDLER(card_buffer_dump);
DEBUG_HANDLER(sio_arm_audit);
DEBUG_HANDLER(sio_burst_stats);
DEBUG_HANDLER(pace_state);
DEBUG_HANDLER(chain_trace);
DEBUG_HANDLER(sio_trace);
DEBUG_HANDLER(sio_trace_window);
DEBUG_HANDLER(sio_pc_trace);
DEBUG_HANDLER(sio_pc_window);
DEBUG_HANDLER(sio_ctrl_reg_trace);
DEBUG_HANDLER(sio_ctrl_reg_window);
DEBUG_HANDLER(sio_ctrl_reg_clear);

// ---- GP1 write ring (524,288 entries, allocated zeroed by debug_server_init)
struct DebugGp1Entry {
  u64 seq;
  u32 val, func, pc, cpu_pc, ra, sp, a0, a1, sr, epc, frame;
};
constexpr u32 kGp1TraceSlots = 524288;
extern DebugGp1Entry* s_gp1_trace;  // null before debug_server_init
extern u64 s_gp1_trace_seq;         // entries ever written
extern u32 s_gp1_trace_head;        // next slot
void debug_media_rings_init();
// While on, the GP1 ring records nothing (a dump reads it across polls).
void debug_gp1_trace_hold(bool on);
// Test hooks: append an entry (seq and slot from the ring), and drop the
// ring as before debug_server_init.
void debug_gp1_trace_push_for_tests(const DebugGp1Entry& entry);
void debug_gp1_trace_free_for_tests();

// ---- serial-port control-register ring (65,536 entries)
struct DebugSioCtrlEntry {
  u64 seq;
  u32 pc, func, value, byte_seq, cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
  u8 width, in_exc, ctr;
};
constexpr u32 kSioCtrlTraceSlots = 65536;
void debug_sio_ctrl_reg_push_for_tests(const DebugSioCtrlEntry& entry);

// ---- reply builders
// A reply line of a fixed size built in place at the reply's end (sending
// copies nothing): each piece goes in whole or not at all, so the text can
// always be closed. Nothing else may be appended while it is built.
class DebugReplyBuf {
 public:
  explicit DebugReplyBuf(size_t size);
  DebugReplyBuf(const DebugReplyBuf&) = delete;
  DebugReplyBuf& operator=(const DebugReplyBuf&) = delete;
  bool ok() const { return buf_ != nullptr; }
  size_t used() const { return pos_; }
  // Appends the piece when it fits with `keep` bytes to spare.
  bool add(size_t keep, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Appends the closing text (always fits when every add kept room for it).
  void close(const char* text);
  void send() const;

 private:
  char* buf_;
  size_t size_;
  size_t pos_ = 0;
};

// A multi-line reply: every piece is its own line. It counts the reply's
// bytes and refuses a piece that would leave too little room below the
// reply cap for the closing text, which then carries "truncated":true.
class DebugLineStream {
 public:
  // Entries join with a line holding a single comma.
  bool entry(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool stopped() const { return stopped_; }
  int emitted() const { return emitted_; }
  // Sends "]" + extra members + (",\"truncated\":true" when stopped) + "}".
  void close_list(const char* extra = "");

 private:
  bool send_piece(const char* text, bool separated);
  bool stopped_ = false;
  int emitted_ = 0;
};
