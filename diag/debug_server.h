// Debug server: a loopback JSON command server, its hooks into the core and
// the state it shares with the rest of the runtime. It stays off unless the
// command line asks for it (debug_server_init).
#pragma once
#include <cstddef>

#include "core/cpu_state.h"

// ---- state shared with the core (read by diagnostics without locks)
extern CPUState* debug_cpu_ptr;
extern int g_ram_read_watch_active;
extern u32 g_debug_current_func_addr;
extern u64 s_frame_count;  // presented frames; the vblank step is its one writer

// Instruction-log freeze of the dirty-RAM interpreter (armed by debug commands).
extern u32 g_insn_freeze_addr;
extern s32 g_insn_freeze_nth;
extern s32 g_insn_freeze_count;

// ---- lifecycle and transport
// Starts the listener on 127.0.0.1 (port > 0 replaces 4370), the I/O and
// phase-sampler threads, and arms the trace switches from the environment.
void debug_server_init(int port);
// Stops listening and joins the I/O thread; always returns.
int debug_server_shutdown();
// The emulation thread's service point: runs a posted request, if any.
void debug_server_poll();
// Each out-pointer may be null; listening = 1 while the server listens.
void debug_server_get_status(int* listening, int* port, int* error);
int debug_server_is_connected();
// Milliseconds replies spent going out, and clients dropped because their
// reply stopped draining.
u64 debug_server_get_tcp_stall_ms();
u64 debug_server_get_tcp_drops();
// Adds PCs (commas, blanks or line feeds between them) to the PC probe.
void pc_probe_parse_list(const char* text);
int pc_probe_count();
u32 pc_probe_pc(int index);
int pc_probe_armed();

// Function-trace address filter, armed from PSX_FN_FILTER ("lo:hi", with one
// of : ; , - between two base-0 numbers, lo below hi).
extern u32 s_fn_filter_lo, s_fn_filter_hi;
extern int s_fn_filter_active;
// 1 and the window when the text names one, else 0.
int debug_fn_filter_parse(const char* text, u32* lo, u32* hi);

// ---- hooks the core, devices and frontend call
void debug_server_set_cpu(CPUState* ctx);
u32 debug_guest_ra();  // guest r31 of the registered CPU; 0 without one
u32 debug_guest_sp();  // guest r29
void debug_server_trace_mmio_read(u32 address, u32 value, u32 width_bytes);
void debug_server_trace_mmio_write(u32 address, u32 value, u32 width_bytes);
void debug_server_trace_ram_read_watch(u32 ram_offset, u32 value);
void debug_server_trace_write_check(u32 address, u32 old_value, u32 new_value, u32 width_bytes);
void debug_server_log_restore_event(u32 kind, u32 pc, u32 status);
void debug_server_log_thread_event(u32 kind, CPUState* ctx, u32 a, u32 b, u32 c);
void debug_server_trace_dispatch(u32 key);
// Every serial-port register write (size 4).
void debug_server_log_sio_write(u32 address, u32 value, u32 size);
void debug_server_wait_if_paused();
void debug_server_log_probe();
void debug_server_log_call_entry_cpu();
void debug_server_cyc_observe();
// FMV quiet mode; PSX_DEBUG_FMV_QUIET=0 (read once) forbids it.
int debug_server_set_fmv_quiet(int on);
int debug_server_fmv_quiet();
// Per-frame recorder: the frame's record, display-ring entry and
// fingerprint. It only reads the frame counter (the vblank step advances it).
void debug_server_record_frame();
void debug_server_check_watchpoints();
// Cycle watch, then the one-shot dirty-RAM break; 1 when the break fired.
int debug_server_dirty_break_maybe_pause(u32 address, const CPUState* cpu);

struct DebugTraceRange {
  u32 lo, hi;
};
// "lo,hi;lo,hi" (base 0, reduced to 29 bits): the count, -1 on a syntax
// error, -2 when more than max ranges are given.
int psx_debug_parse_trace_ranges(const char* text, DebugTraceRange* out, int max);

// ---- cycle watch state (the cyc_watch commands arm it)
struct CycWatchEntry {
  u32 index, address;
  u64 cycles;
};
constexpr int kCycWatchSlots = 1024;
extern int s_cyc_watch_armed;
extern u32 s_cyc_watch_anchor_phys, s_cyc_watch_end_phys;
extern int s_cyc_watch_in_region;
extern u64 s_cyc_watch_region_start;
extern u32 s_cyc_watch_hits, s_cyc_watch_max_hits, s_cyc_watch_last_phys;
extern u64 s_cyc_watch_last_cycle;
extern CycWatchEntry s_cyc_watch_ring[kCycWatchSlots];

// ---- command table, request fields and replies
struct debug_command {
  const char* name;
  void (*handler)(int id, const char* request);
};

// Appends text and a line feed to the reply (only while a command runs).
// A line that would pass the 64 MiB reply cap is cut there and its JSON
// closed with "truncated":true.
void debug_server_send_line(const char* text);
void debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The failure line: {"id":..,"ok":false,"error":"<message>"}.
void debug_server_send_error(int id, const char* message);
int json_get_int(const char* request, const char* key, int fallback);
// Where the value of the first "key" in the request starts (after the
// spaces and colons that follow the key); null when the key is absent.
const char* debug_request_field(const char* request, const char* key);
char* json_get_str(const char* request, const char* key, char* out, size_t out_size);
void json_escape_string(char out[1024], const char* text);
void append_word_array(char* buf, size_t size, size_t* pos, const u32* words, unsigned count);
// An address or value field's text as hexadecimal after an optional 0x.
u32 debug_parse_hex(const char* text);
// A request number held to [lo, hi].
inline int debug_clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The sequence and address window of the function-trace dumps, for a ring
// that has written `total` records, read through the handler's typed
// reader; returns the count (1..2048, default 256).
class DebugArgs;
int fn_dump_parse(DebugArgs& args, u64 total, u64* seq_lo, u64* seq_hi, u32* addr_lo, u32* addr_hi, int* count);

// One record of the thread-trace ring.
struct DebugThreadEvent {
  u64 seq;
  u32 kind;
  u32 current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc, func, store_pc, ra, sp,
      a0, a1, a2, a3, s0, s1, s2, s3, sr, epc, saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1,
      saved_s2, saved_s3, saved_sp, saved_ra, saved_pc, saved_sr, task_ptr, task_state, task_mode,
      task_submode, istat, imask, frame;
  u8 in_exc;
};
const char* thread_kind_name(unsigned kind);
// Appends one thread-event object (a comma first unless `first`) at pos;
// returns the new position, never past size - 1.
size_t append_thread_entry(char* buf, size_t pos, size_t size, const DebugThreadEvent* entry, int first);

// ---- replies built across polls
// How long a reply step may keep the emulation thread; until_ns 0 means
// no limit (a request run without the network).
struct DebugBudget {
  u64 until_ns = 0;
  bool spent() const;
};
// The rest of a long reply. step() appends its next part and returns true
// once the reply is complete; it stops early (false) when the budget is
// spent and is called again at a later poll.
class DebugReplyJob {
 public:
  virtual ~DebugReplyJob() = default;
  virtual bool step(const DebugBudget& budget) = 0;
};
// Called by a handler: the server finishes the reply with `job` (owned
// from here on). Outside a command the job is dropped.
void debug_server_continue_reply(DebugReplyJob* job);
// Makes room for a reply of `bytes` (held to the cap) at once, so that a
// reply built in steps never copies itself while it grows; false when the
// memory is not there.
bool debug_server_reserve_reply(size_t bytes);
// Appends text without a line feed (a reply line built in pieces); false
// when it would pass the reply cap or memory runs out (nothing appended).
bool debug_server_send_text(const char* text, size_t length);
// Room at the reply's end for one line built in place (no copy when it is
// sent): up to *cap bytes, held to what the reply cap leaves; *cap is set to
// the room given. Null when the memory is not there. The room stays valid
// until something else is appended.
char* debug_server_line_room(size_t* cap);
// Adds the `length` bytes written in the room, and a line feed.
void debug_server_commit_line(size_t length);
// True once the running step of a reply has used its time (never in a
// request run without the network).
bool debug_server_step_spent();
// Milliseconds the emulation thread has spent on debug requests, the one
// running now included. The freeze watchdog reads it from its own thread.
u64 debug_server_request_ms();

// ---- running requests without the network (the poll and tests use these)
// Runs one request line to the end, reply job included; the reply stays
// in the response buffer until the next request.
void debug_server_execute(const char* request);
// The poll's form: runs the request's handler, then its reply job for as
// long as `budget` allows; true once the reply is complete.
bool debug_server_start_request(const char* request, const DebugBudget& budget);
// Goes on with the reply job of the request started last; true once done.
bool debug_server_resume_request(const DebugBudget& budget);
// Drops an unfinished reply job (its client has gone).
void debug_server_drop_request();
const char* debug_server_response(size_t* length);
// Hands the finished reply's buffer over (free it with
// debug_server_free_response, from any thread); the next request starts a
// fresh one.
char* debug_server_take_response(size_t* length);
void debug_server_free_response(char* text);
// Opens and closes a command context around direct send_line calls.
void debug_server_begin_reply();
void debug_server_end_reply();
constexpr size_t kDebugReplyCap = size_t{64} << 20;
