#include "diag/crash_trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "diag/debug_server.h"
#include "diag/freeze_heartbeat.h"
#include "diag/last_run_report.h"
#include "diag/debug_server.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "platform/stack_walk.h"

extern "C" {
const char* volatile g_psx_fatal_reason = nullptr;
}

namespace {

const char* volatile s_exit_origin = "unknown";
std::atomic<int> s_halted{0};
char s_abort_reason[64];

volatile sig_atomic_t s_soft_exit_signals = 0;
std::atomic<int> s_exiting{0};  // the process has begun its one exit
std::atomic<uint64_t> s_first_signal_ns{0};  // lock-free: set in the handler
int s_soft_exit_pipe[2] = {-1, -1};
pthread_t s_watcher;
std::atomic<bool> s_watcher_running{false};
std::mutex s_watcher_stop_mutex;

constexpr int kSoftExitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr char kSignalByte = 1, kStopByte = 0;
// A repeated signal this long after the first, with the main thread still
// not ending the run, means its loop is wedged.
constexpr uint64_t kWedgedAfterMs = 3000;

// Never ends the process while the main thread can still take the exit
// path itself: two threads in exit() at once, or exit handlers running
// under a start-up still in progress, crash. The main thread polls the
// flag between start-up steps, at every vblank and in its modal loops.
// Only a loop that stays wedged through a second signal is cut short here.
void* soft_exit_watcher(void*) {
  for (;;) {
    char b;
    ssize_t n = ::read(s_soft_exit_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStopByte) return nullptr;
    if (s_exiting.load() != 0 || s_soft_exit_signals < 2) continue;
    // Measured from the first signal's own time, not from when this thread
    // got to run.
    if (platform::mono_ns() - s_first_signal_ns.load() < kWedgedAfterMs * 1000000u) continue;
    if (s_exiting.exchange(1) != 0) continue;
    static const char kMsg[] = "korvalith: the run did not stop after the first signal; ending it now\n";
    (void)!::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(1);
  }
}

bool start_soft_exit_watcher() {
  if (::pipe2(s_soft_exit_pipe, O_CLOEXEC) != 0) return false;
  // A burst of signals must never block the handler on a full pipe.
  ::fcntl(s_soft_exit_pipe[1], F_SETFL, ::fcntl(s_soft_exit_pipe[1], F_GETFL) | O_NONBLOCK);
  // The watcher takes no signals: they belong on threads with an alternate stack.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool ok = pthread_create(&s_watcher, nullptr, soft_exit_watcher, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  s_watcher_running.store(ok);
  return ok;
}

void on_soft_exit(int sig, siginfo_t*, void*) { psx_soft_exit_handler(sig); }
void on_abort(int sig, siginfo_t*, void*) { psx_signal_handler(sig); }

}  // namespace

int psx_crash_trace_install_handlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return 0;
  // Everything a crash needs is loaded and allocated now, not in the handler.
  platform::stack_walk_prepare();
  psx_crash_trace_dump_prepare();
  platform::install_alt_signal_stack();
  if (start_soft_exit_watcher()) {
    for (int sig : kSoftExitSignals) platform::set_signal_handler(sig, on_soft_exit, SA_RESTART);
  } else {
    std::fprintf(stderr, "korvalith: cannot start the soft-exit watcher; Ctrl+C ends the run at once\n");
  }
  platform::set_signal_handler(SIGABRT, on_abort);
  for (int sig : kFaultSignals) platform::set_signal_handler(sig, psx_seh_handler);
  return std::atexit(psx_atexit_handler);
}

void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin) s_exit_origin = origin;
}

const char* psx_crash_trace_exit_origin() { return s_exit_origin; }

void psx_fatal_halt(const char* message) {
  if (s_halted.exchange(1) == 0) {
    const char* reason = message ? message : "(fatal)";
    g_psx_fatal_reason = reason;
    psx_crash_trace_dump(reason, nullptr);
    freeze_heartbeat_fatal_dump(reason);
  }
  int listening = 0, port = 0;
  debug_server_get_status(&listening, &port, nullptr);
  if (!listening) {
    // Without this line a player sees the process vanish; the reason is
    // otherwise only in the report file.
    std::fprintf(stderr, "FATAL: %s\n", g_psx_fatal_reason);
    std::fflush(stderr);
    psx_crash_trace_begin_exit();
    std::exit(1);  // the exit handler sees the fatal reason and adds nothing
  }
  std::fprintf(stderr,
               "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d "
               "for post-mortem ring queries.\n",
               g_psx_fatal_reason, port);
  std::fflush(stderr);
  for (;;) {
    debug_server_poll();
    if (psx_crash_trace_soft_exit_requested()) {
      // Interrupted while serving: the run already failed, so its code stays 1.
      debug_server_shutdown();
      psx_crash_trace_begin_exit();
      std::exit(1);
    }
    platform::sleep_ms(1);
  }
}

int psx_crash_trace_soft_exit_requested() { return s_soft_exit_signals > 0 ? 1 : 0; }

void psx_crash_trace_begin_exit() {
  s_exiting.store(1);
  std::lock_guard<std::mutex> lock(s_watcher_stop_mutex);
  if (!s_watcher_running.exchange(false) || pthread_equal(pthread_self(), s_watcher)) return;
  const char b = kStopByte;
  ssize_t n;
  do n = ::write(s_soft_exit_pipe[1], &b, 1);
  while (n < 0 && errno == EINTR);
  // The pipe holds up to 64 KiB of signal bytes: the stop byte always fits.
  if (n == 1)
    pthread_join(s_watcher, nullptr);
  else
    pthread_detach(s_watcher);
}

void psx_soft_exit_handler(int) {
  int saved = errno;
  uint64_t none = 0;
  s_first_signal_ns.compare_exchange_strong(none, platform::mono_ns());
  s_soft_exit_signals = s_soft_exit_signals + 1;
  char b = kSignalByte;
  (void)!::write(s_soft_exit_pipe[1], &b, 1);
  errno = saved;
}

void psx_signal_handler(int sig) {
  std::snprintf(s_abort_reason, sizeof s_abort_reason, "signal_%d", sig);
  psx_crash_trace_dump(s_abort_reason, nullptr);
  if (!g_psx_fatal_reason) g_psx_fatal_reason = s_abort_reason;
  freeze_heartbeat_fatal_dump(s_abort_reason);
  platform::reraise_with_default_action(sig);
}

void psx_seh_handler(int sig, siginfo_t* info, void* ucontext) {
  PsxCrashException ex{sig, info, static_cast<const ucontext_t*>(ucontext)};
  psx_crash_trace_dump("seh", &ex);
  if (!g_psx_fatal_reason) g_psx_fatal_reason = "seh";
  freeze_heartbeat_fatal_dump("seh");
  // Die of the signal itself, as an unhandled fault would.
  platform::reraise_with_default_action(sig);
}

void psx_atexit_handler() {
  if (!g_psx_fatal_reason) psx_crash_trace_dump("atexit", nullptr);
}
