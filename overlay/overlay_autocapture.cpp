// Autocapture: once per guest vblank, decides whether enough new code ran
// in the interpreter to be worth a snapshot, writes it on a background
// thread and asks the code provider to compile it, backing off while
// requests bring no new native code.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "disc/cdrom.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_clock.h"
#include "overlay/overlay_loader.h"

namespace {

// The values index kGateNames, so both lists must keep the same order, and kInterval must stay
// last because the name lookup uses it as its upper bound.
enum Gate { kSampled, kWriteJoin, kWriteRetry, kProviderPending, kDisabled, kWriteBusy, kInterval };
const char* const kGateNames[] = {"none",     "write-join", "write-retry", "provider-pending",
                                  "disabled", "write-busy", "interval"};

constexpr u64 kCheckFrames = 120, kCheckMs = 2000;
// Reaching either threshold within one sample interval is enough to go on.
constexpr u64 kMinDispatches = 128, kMinInsns = 100000;
constexpr u64 kSpacingFrames = 300, kSpacingMs = 5000;
constexpr u32 kMaxBackoff = 64;

int s_enabled = 0;
// The writer thread stores only 2; the other values are set by the code that starts, joins or
// abandons a write.
std::atomic<int> s_writer_state{0};  // 0 idle, 1 writing, 2 written (join me)
std::thread& s_writer = *new std::thread;  // never destroyed, as a joinable thread at exit would abort
// While the state is 1 the writer uses this job, so it must not be freed before a join. A job
// present with state 0 is a failed write waiting for its retry frame.
OverlayCaptureSnapshot* s_job = nullptr;

bool s_sampled = false;
u64 s_check_frame = 0, s_check_ms = 0, s_sample_ms = 0;
u64 s_last_dispatches = 0, s_last_insns = 0, s_dispatch_delta = 0, s_insns_delta = 0;
u64 s_next_frame = 0, s_next_ms = 0;

// Signature of a written snapshot still to be offered to the provider; 0 means none.
u64 s_pending_sig = 0;
u64 s_attempt_frame = 0;
u32 s_attempts = 0;
u64 s_accepted_sig = 0;
s64 s_accepted_count = -1;
// Multiplies the spacing between snapshots. It doubles with each futile request up to 64 and
// returns to 1 when a request is accepted.
u32 s_backoff = 1;
u32 s_futile = 0;
u32 s_triggers = 0;
int s_gate = kSampled;

// The delay in frames grows by six per failure and stops at 60: 1 gives 6, 3 gives 18, and 10 or
// more give 60.
u64 retry_delay(u32 n) { return n == 0 ? 6 : std::min<u64>(6ull * n, 60); }

// Runs on the writer thread. The result must be stored before the state becomes 2, since that
// value tells the tick to join and read it.
void writer_main(OverlayCaptureSnapshot* job) {
  job->result = write_and_commit_snapshot(job->page_words, job->page_bitmap, job->dispatch_bitmap,
                                          job->executed_bitmap, job->ram, "autocap", job->sequence);
  s_writer_state.store(2);
}

// Callers set the state to 1 before this call; set afterwards, it could overwrite the 2 of a
// thread that had already finished. The earlier thread is joined first because assigning over a
// joinable std::thread terminates the process.
bool start_writer() {
  if (s_writer.joinable()) s_writer.join();
  try {
    s_writer = std::thread([job = s_job] {
      pthread_setname_np(pthread_self(), "overlay-capture");
      writer_main(job);
    });
  } catch (...) {
    return false;
  }
  return true;
}

// Offers the pending signature to the provider. It is dropped when futile, cleared when accepted,
// and otherwise kept for a later frame.
void provider_request(u64 f) {
  if (s_pending_sig == 0 || f < s_attempt_frame) return;
  const CodeProvider* p = code_provider_active();
  // A busy provider does not count as a failed attempt, so the request is tried again on the next
  // tick without added delay.
  if (p && p->busy && p->busy()) return;
  const s64 count = overlay_loader_registered_count();
  if (s_pending_sig == s_accepted_sig && count == s_accepted_count) {
    // Nothing new can come of the same snapshot with the same candidates.
    ++s_futile;
    // The first futile request raises the factor from 1 to 2, which puts the next snapshot 600
    // frames or 10000 ms away, whichever passes first. At 64 it is 19200 frames.
    if (s_backoff < kMaxBackoff) s_backoff *= 2;
    s_next_frame = f + s_backoff * kSpacingFrames;
    s_next_ms = overlay_now_ms() + s_backoff * kSpacingMs;
    s_pending_sig = 0;
    s_attempt_frame = 0;
    s_attempts = 0;
    return;
  }
  if (p && p->request && p->request()) {
    ++s_triggers;
    s_backoff = 1;
    s_accepted_sig = s_pending_sig;
    // This count was read before the request, so candidates registered by the resulting compile
    // make it differ, and the same signature may then be requested again.
    s_accepted_count = count;
    s_pending_sig = 0;
    s_attempt_frame = 0;
    s_attempts = 0;
    return;
  }
  ++s_attempts;
  s_attempt_frame = f + retry_delay(s_attempts);
}

void join_written(u64 f) {
  if (s_writer.joinable()) s_writer.join();
  s_writer_state.store(0);
  if (!s_job) return;
  // A result of 0 means the write failed. The job is kept, so the retry writes the same snapshot
  // rather than a newer one.
  if (s_job->result == 0) {
    ++s_job->retries;
    s_job->retry_frame = f + retry_delay(s_job->retries);
    return;
  }
  // The signature is taken from the job before it is freed, and the attempt frame is set to the
  // current one so that the request below goes out at once.
  s_attempt_frame = f;
  s_pending_sig = s_job->result;
  s_attempts = 0;
  capture_snapshot_free(s_job);
  s_job = nullptr;
  provider_request(f);
}

void clear_interpreter_marks() {
  std::memset(g_dirty_ram_exec_pc_bitmap, 0, kCaptureBitmapWords * 4);
  std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, kCaptureBitmapWords * 4);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
}

// The sample times and counters advance before any early return, so each delta covers one interval
// and low activity does not add up: 100 dispatches in each of two intervals never reach the
// threshold of 128.
void sample_and_capture(u64 f, u64 now) {
  s_gate = kSampled;
  s_check_frame = f;
  s_check_ms = now;
  s_sample_ms = now;
  s_sampled = true;
  s_dispatch_delta = g_dirty_window_dispatches - s_last_dispatches;
  s_insns_delta = g_dirty_ram_insns_run - s_last_insns;
  s_last_dispatches = g_dirty_window_dispatches;
  s_last_insns = g_dirty_ram_insns_run;
  if (s_dispatch_delta < kMinDispatches && s_insns_delta < kMinInsns) return;
  if (cdrom_load_in_progress()) return;
  const CodeProvider* p = code_provider_active();
  if (p && p->busy && p->busy()) return;
  if (f < s_next_frame && now < s_next_ms) return;
  // Set before the snapshot is created, so a failed creation or thread start also waits out the
  // spacing.
  s_next_ms = now + kSpacingMs;
  s_next_frame = f + kSpacingFrames;
  s_job = capture_snapshot_create(0, kRamSize);
  if (!s_job) return;
  s_writer_state.store(1);
  if (start_writer()) {
    // The next snapshot holds only code executed after this one.
    clear_interpreter_marks();
    return;
  }
  // The interpreter marks were not cleared on this path, so they remain for the next snapshot.
  s_writer_state.store(0);
  capture_snapshot_free(s_job);
  s_job = nullptr;
}

}  // namespace

// Does at most one stage per call, in a fixed order: join a finished write, retry a failed one,
// serve a pending request, then consider a new sample. The enable test comes after the first
// three, so switching capture off does not strand a snapshot already taken.
void overlay_autocapture_tick() {
  const u64 f = s_frame_count;
  if (s_writer_state.load() == 2) {
    s_gate = kWriteJoin;
    join_written(f);
    return;
  }
  if (s_job) {
    s_gate = kWriteRetry;
    if (s_writer_state.load() != 0 || f < s_job->retry_frame) return;
    s_writer_state.store(1);
    if (!start_writer()) {
      s_writer_state.store(0);
      ++s_job->retries;
      s_job->retry_frame = f + retry_delay(s_job->retries);
    }
    return;
  }
  if (s_pending_sig != 0) {
    s_gate = kProviderPending;
    provider_request(f);
    return;
  }
  if (!s_enabled || !overlay_capture_armed()) {
    s_gate = kDisabled;
    return;
  }
  if (s_writer_state.load() != 0) {
    s_gate = kWriteBusy;
    return;
  }
  const u64 now = overlay_now_ms();
  // Either clock ends the wait. At 30 frames per second, 2000 ms pass after 60 frames, well before
  // the 120.
  if (f - s_check_frame < kCheckFrames && now - s_check_ms < kCheckMs) {
    s_gate = kInterval;
    return;
  }
  sample_and_capture(f, now);
}

void overlay_autocapture_set_enabled(int on) { s_enabled = on ? 1 : 0; }

// Waits for a running write, then discards its job without requesting a compile. A failed job
// waiting for its retry has state 0 and is left for overlay_capture_wait_pending.
void overlay_autocapture_shutdown() {
  if (s_writer_state.load() == 0) return;
  if (s_writer.joinable()) s_writer.join();
  capture_snapshot_free(s_job);
  s_job = nullptr;
  s_writer_state.store(0);
}

// Joins before reading the result. A snapshot that failed to write is handed to the preserve
// queue, which is then drained; it is freed here only if the queue refuses it.
void overlay_capture_wait_pending() {
  if (s_job) {
    if (s_writer.joinable()) s_writer.join();
    OverlayCaptureSnapshot* job = s_job;
    s_job = nullptr;
    s_writer_state.store(0);
    if (job->result != 0) {
      capture_snapshot_free(job);
    } else if (!capture_preserve_enqueue(job)) {
      std::fprintf(stderr, "korvalith: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
      capture_snapshot_free(job);
    }
  }
  capture_preserve_drain_and_stop();
}

void overlay_autocapture_get_status(int* enabled, u32* triggers, u64* last_dispatch_delta) {
  if (enabled) *enabled = s_enabled;
  if (triggers) *triggers = s_triggers;
  if (last_dispatch_delta) *last_dispatch_delta = s_dispatch_delta;
}

u64 overlay_autocapture_last_insns_delta() { return s_insns_delta; }

void overlay_autocapture_get_futility(u32* backoff, u32* futile) {
  if (backoff) *backoff = s_backoff;
  if (futile) *futile = s_futile;
}

const char* overlay_autocapture_gate_name() {
  return s_gate >= 0 && s_gate <= kInterval ? kGateNames[s_gate] : "none";
}

// Returns 0 both before the first sample and when the clock has not advanced since.
u64 overlay_autocapture_ms_since_sample() {
  if (!s_sampled) return 0;
  const u64 now = overlay_now_ms();
  return now > s_sample_ms ? now - s_sample_ms : 0;
}

void overlay_autocapture_get_gates(int* armed, int* writer_state, int* job_present, u32* job_retries,
                                   int* provider_pending, u32* provider_attempts) {
  if (armed) *armed = overlay_capture_armed();
  if (writer_state) *writer_state = s_writer_state.load();
  if (job_present) *job_present = s_job != nullptr;
  if (job_retries) *job_retries = s_job ? s_job->retries : 0;
  if (provider_pending) *provider_pending = s_pending_sig != 0;
  if (provider_attempts) *provider_attempts = s_attempts;
}

// Joins first, since the writer still uses the job. The counter baselines take the current totals
// rather than 0, so the next delta leaves out whatever ran before the reset.
void overlay_autocapture_reset_for_tests() {
  if (s_writer.joinable()) s_writer.join();
  capture_snapshot_free(s_job);
  s_job = nullptr;
  s_writer_state.store(0);
  s_enabled = 0;
  s_sampled = false;
  s_check_frame = s_check_ms = s_sample_ms = 0;
  s_last_dispatches = g_dirty_window_dispatches;
  s_last_insns = g_dirty_ram_insns_run;
  s_dispatch_delta = s_insns_delta = 0;
  s_next_frame = s_next_ms = 0;
  s_pending_sig = s_attempt_frame = s_accepted_sig = 0;
  s_attempts = 0;
  s_accepted_count = -1;
  s_backoff = 1;
  s_futile = s_triggers = 0;
  s_gate = kSampled;
}
