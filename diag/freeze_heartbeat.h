// Freeze heartbeat and freeze dumps. A watchdog thread samples the machine
// ten times a second without stopping it, keeps the last 64 samples, judges
// from them whether the guest is wedged, rewrites psx_freeze_heartbeat.json
// and, as the policy allows, writes psx_freeze_dump_<backend>_<epoch>_<n>.json
// (also once when the process dies, kind fatal).
#pragma once
#include <cstddef>
#include <cstdint>

#include "diag/freeze_dump_policy.h"
#include "diag/guest_peek.h"
#include "platform/fd_writer.h"
#include "platform/text_buf.h"

// One heartbeat sample.
struct HeartbeatSample {
  uint64_t frame, cyc, exc_re, dirty_insns;
  uint32_t cur_fn, store_pc, i_stat;
  uint16_t sio_stat, sio_ctrl;
  uint8_t in_exc, mc_max;
  int64_t wall;
  uint64_t tcp_ms;
  uint16_t t1_count;
  uint64_t t1_irq_fired;
  // What a waiting guest does: device register accesses and interrupts
  // delivered to it, both running totals.
  uint64_t mmio_accesses, irqs_delivered;
  // Milliseconds the emulation thread has spent on debug requests (not in
  // the files: it only keeps a debugger's stall from reading as a wedge).
  uint64_t debug_ms;
  // Passes of the host's modal loops so far (not in the files either).
  uint64_t modal_passes;
};

constexpr int kHeartbeatRing = 64;
constexpr int kWedgeWindow = 20;  // samples judged together

// Starts the heartbeat thread once, recording the calling thread as the
// main thread to sample; a non-empty backend names the dump files (cut to
// 31 characters). 1 when the thread runs.
int freeze_heartbeat_start(const char* backend);

// The wedge kind of the newest sample `cur` judged against `old`, the one
// 19 samples before it; healthy while `old` is from before the first frame
// (start-up writes no dump, however long it takes). A guest that stays in
// one place while frames pass but polls a device register or takes
// interrupts is waiting (for vblank, for the CD-ROM), not spinning. A
// window in which the emulation thread spent at least kDebugHeldMs on debug
// requests is healthy: the debugger held it. So is a window in which a host
// modal loop ran: the player holds the guest there.
constexpr uint64_t kDebugHeldMs = 1000;
uint32_t freeze_wedge_classify(const HeartbeatSample& old, const HeartbeatSample& cur);

// One pass of a host modal loop that keeps the guest from its frames (the
// save-state menu, the rewind view). Counted, not timed: a window that
// lies wholly after the last pass is judged as ever, so a loop that itself
// wedges is still seen. Main thread.
void freeze_heartbeat_modal_pass();

// One heartbeat step: sample, judge, maybe dump, rewrite the file. The
// thread calls it every 100 ms; tests call it directly.
void heartbeat_write();
// Wedge kind of the last step, and the policy state.
uint32_t freeze_heartbeat_last_kind();
const FreezeDumpPolicy* freeze_heartbeat_policy();

// The main thread's stack as a JSON array of symbolised frames, taken while
// it is stopped in a signal handler; "[]" without a main thread or on it.
void freeze_dump_main_stack_json(platform::FdWriter& w);

// Test hooks: forget the samples, the policy, the dump count and the fatal
// dump; replace the sampler (null: the machine's counters).
void freeze_heartbeat_reset_for_tests();
void freeze_heartbeat_set_sampler_for_tests(void (*sampler)(HeartbeatSample*));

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

// Freeze dumps kept in the working folder: at start-up and after each
// automatic dump the oldest beyond this number are deleted (the fatal dump,
// written from a crash handler, is counted at the next start).
constexpr unsigned kKeptFreezeDumps = 8;
// Deletes the oldest freeze dumps in `dir` (by modification time, then
// name) until at most `keep` are left; only regular files of ours whose
// names have the dump form are touched. Returns the number deleted.
unsigned freeze_dump_prune(const char* dir, unsigned keep);

// The fatal dump: at most once per process, whichever path asks first.
void freeze_heartbeat_fatal_dump(const char* reason);

// The CPU, scratchpad and RAM-peek text shared by the heartbeat file and
// the dumps; returns its length.
size_t hb_format_cpu_scratchpad(char* buf, size_t size);
