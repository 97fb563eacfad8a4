// Debug commands: GPU command traces, MDEC, OpenGL probes, SPU/audio,
// serial-port traces. The table, the reply builders the family shares and
// the GP1 ring the debug server keeps.
#include "diag/debug_cmds_media.h"
#include "diag/debug_state_hooks.h"
#include "diag/debug_server_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Maps the media family's command names to handlers and supplies what those handlers build replies
// with. A row of nulls ends the table, so a new command goes above it. A single-line reply is
// constructed, added to, closed and then sent, while a multi-line one goes out piece by piece and
// is finished by close_list. The GP1 ring is separate state: debug_media_rings_init must run
// before a write is kept, and a hold freezes the ring while a dump reads it.
const debug_command g_debug_cmds_media[] = {
    {"gp1_dump", handle_gp1_dump},
    {"gpu_opcodes", handle_gpu_opcodes},
    {"gpu_ring_stats", handle_gpu_ring_stats},
    {"gpu_frame_dump", handle_gpu_frame_dump},
    {"a0_history", handle_a0_history},
    {"c0_history", handle_c0_history},
    {"capture_quads", handle_capture_quads},
    {"get_quads", handle_get_quads},
    {"mdec_state", handle_mdec_state},
    {"mdec_trace", handle_mdec_trace},
    {"mdec_trace_clear", handle_mdec_trace_clear},
    {"fmv_state", handle_fmv_state},
    {"gl_coh_ring", handle_gl_coh_ring},
    {"gl_present_ring", handle_gl_present_ring},
    {"present_ring", handle_present_ring},
    {"frame_perf", handle_frame_perf},
    {"gl_ws_ablate", handle_gl_ws_ablate},
    {"gl_interp", handle_gl_interp},
    {"gl_wide_fast", handle_gl_wide_fast},
    {"gl_fbo_peek", handle_gl_fbo_peek},
    {"gl_vram_diff", handle_gl_vram_diff},
    {"spu_status", handle_spu_status},
    {"spu_voices", handle_spu_voices},
    {"spu_ram", handle_spu_ram},
    {"spu_events", handle_spu_events},
    {"spu_events_reset", handle_spu_events_reset},
    {"audio_stats", handle_audio_stats},
    {"audio_wav", handle_audio_wav},
    {"audio_events", handle_audio_events},
    {"sio_state", handle_sio_state},
    {"mc_status", handle_mc_status},
    {"card_buffer_dump", handle_card_buffer_dump},
    {"sio_arm_audit", handle_sio_arm_audit},
    {"sio_burst_stats", handle_sio_burst_stats},
    {"pace_state", handle_pace_state},
    {"chain_trace", handle_chain_trace},
    {"sio_trace", handle_sio_trace},
    {"sio_trace_window", handle_sio_trace_window},
    {"sio_pc_trace", handle_sio_pc_trace},
    {"sio_pc_window", handle_sio_pc_window},
    {"sio_ctrl_reg_trace", handle_sio_ctrl_reg_trace},
    {"sio_ctrl_reg_window", handle_sio_ctrl_reg_window},
    {"sio_ctrl_reg_clear", handle_sio_ctrl_reg_clear},
    {nullptr, nullptr},
};

// ---- reply builders

DebugReplyBuf::DebugReplyBuf(size_t size) : size_(size) {
  // The server gets size_ by address and may change it, so later checks use size_, not the
  // argument. With a null buffer, add returns false and close and send do nothing.
  buf_ = debug_server_line_room(&size_);
  if (buf_) buf_[0] = 0;
}

// With size 100, 80 bytes used and keep 10, room is 10, so a piece of up to 9 characters fits.
// That leaves pos_ at 89, and a 10-character closing text still fits with its terminator.
bool DebugReplyBuf::add(size_t keep, const char* format, ...) {
  if (!buf_ || pos_ + keep >= size_) return false;
  const size_t room = size_ - keep - pos_;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf_ + pos_, room, format, ap);
  va_end(ap);
  if (n < 0 || size_t(n) >= room) {
    // vsnprintf has already written the part that fitted; ending the text at pos_ again removes
    // it.
    buf_[pos_] = 0;
    return false;
  }
  pos_ += size_t(n);
  return true;
}

void DebugReplyBuf::close(const char* text) {
  if (!buf_) return;
  const size_t n = std::strlen(text);
  if (pos_ + n < size_) {
    // The extra byte copies the terminator, which pos_ does not count. A text that does not fit is
    // left out whole.
    std::memcpy(buf_ + pos_, text, n + 1);
    pos_ += n;
  }
}

void DebugReplyBuf::send() const {
  if (buf_) debug_server_commit_line(pos_);
}

namespace {
// Room kept below the cap for the closing text of a multi-line reply.
constexpr size_t kCloseRoom = 4096;
}  // namespace

// A separated piece goes after a line holding a single comma.
bool DebugLineStream::send_piece(const char* text, bool separated) {
  // Once one piece is refused, later ones are too, even short ones that would fit, so the list has
  // no gap in the middle.
  if (stopped_) return false;
  size_t used = 0;
  debug_server_response(&used);
  // Counts the text and its line end, plus two bytes for a comma line. A separated piece of 100
  // characters therefore needs 103 bytes besides the closing room.
  if (used + std::strlen(text) + 1 + (separated ? 2 : 0) + kCloseRoom > kDebugReplyCap) {
    stopped_ = true;
    return false;
  }
  if (separated) debug_server_send_line(",");
  debug_server_send_line(text);
  return true;
}

bool DebugLineStream::line(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // A text of 4096 characters or more is refused without setting stopped_, so later pieces can
  // still be sent.
  return n >= 0 && size_t(n) < sizeof text && send_piece(text, false);
}

bool DebugLineStream::entry(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0 || size_t(n) >= sizeof text || !send_piece(text, emitted_ > 0)) return false;
  // Counts only entries that were sent, so the first one to succeed gets no comma before it,
  // whatever was refused or sent through line() earlier.
  ++emitted_;
  return true;
}

void DebugLineStream::close_list(const char* extra) {
  // Bypasses send_piece, so it still goes out after a stop, using the room held back. A non-empty
  // extra must begin with its own comma.
  debug_server_send_fmt("]%s%s}", extra, stopped_ ? ",\"truncated\":true" : "");
}

// ---- GP1 write ring: filled by the I/O-port trace while it is armed.
DebugGp1Entry* s_gp1_trace = nullptr;
// Moves together with the head, so the head equals this count modulo the slot count. At 524,290
// the head is 2, and slot 2 holds the oldest entry, number 2.
u64 s_gp1_trace_seq = 0;
u32 s_gp1_trace_head = 0;

void debug_media_rings_init() {
  // A repeated call keeps the block and its old entries and restarts only the counts. If the
  // allocation fails the pointer stays null and writes are ignored.
  if (!s_gp1_trace) s_gp1_trace = static_cast<DebugGp1Entry*>(std::calloc(kGp1TraceSlots, sizeof(DebugGp1Entry)));
  s_gp1_trace_seq = 0;
  s_gp1_trace_head = 0;
}

namespace {
bool s_gp1_held = false;  // a dump is reading the ring across polls
}  // namespace

// A plain flag, not a count: one call with false resumes recording. Writes dropped meanwhile use
// no sequence number, so they leave no gap in seq.
void debug_gp1_trace_hold(bool on) { s_gp1_held = on; }

void debug_server_trace_gp1_write(u32 value) {
  if (!s_gp1_trace || s_gp1_held) return;
  const CPUState* c = s_cpu;
  // The values follow the field order of DebugGp1Entry. Registers 31, 29, 4 and 5 are ra, sp, a0
  // and a1; cop0 12 and 14 are SR and EPC. Without a CPU state they are stored as 0.
  s_gp1_trace[s_gp1_trace_head] = {s_gp1_trace_seq++,
                                   value,
                                   g_debug_current_func_addr,
                                   g_debug_last_store_pc,
                                   c ? c->pc : 0,
                                   c ? c->gpr[31] : 0,
                                   c ? c->gpr[29] : 0,
                                   c ? c->gpr[4] : 0,
                                   c ? c->gpr[5] : 0,
                                   c ? c->cop0[12] : 0,
                                   c ? c->cop0[14] : 0,
                                   static_cast<u32>(s_frame_count)};
  s_gp1_trace_head = (s_gp1_trace_head + 1) % kGp1TraceSlots;
}

// Unlike the real writer, this ignores the hold flag.
void debug_gp1_trace_push_for_tests(const DebugGp1Entry& entry) {
  if (!s_gp1_trace) return;
  DebugGp1Entry& e = s_gp1_trace[s_gp1_trace_head];
  e = entry;
  e.seq = s_gp1_trace_seq++;
  s_gp1_trace_head = (s_gp1_trace_head + 1) % kGp1TraceSlots;
}

void debug_gp1_trace_free_for_tests() {
  std::free(s_gp1_trace);
  // Nulling the pointer lets the next debug_media_rings_init allocate a fresh zeroed block.
  s_gp1_trace = nullptr;
  s_gp1_trace_seq = 0;
  s_gp1_trace_head = 0;
}
