#include "diag/crash_trace.h"

#include <SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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
std::atomic<int> s_soft_exit_claimed{0};
int s_soft_exit_pipe[2] = {-1, -1};

constexpr int kSoftExitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

bool sdl_video_running() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

// Runs the soft exit outside signal context.
void* soft_exit_watcher(void*) {
  for (;;) {
    char b;
    ssize_t n = ::read(s_soft_exit_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    bool video = sdl_video_running();
    if (video) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    bool claimed = s_soft_exit_claimed.load() != 0 || video;
    if (!claimed || s_soft_exit_signals > 1) std::exit(0);
  }
}

bool start_soft_exit_watcher() {
  if (::pipe2(s_soft_exit_pipe, O_CLOEXEC) != 0) return false;
  // The watcher takes no signals: they belong on threads with an alternate stack.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  bool ok = pthread_create(&t, nullptr, soft_exit_watcher, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ok) pthread_detach(t);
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
    std::exit(1);  // the exit handler sees the fatal reason and adds nothing
  }
  std::fprintf(stderr,
               "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d "
               "for post-mortem ring queries.\n",
               g_psx_fatal_reason, port);
  std::fflush(stderr);
  for (;;) {
    debug_server_poll();
    platform::sleep_ms(1);
  }
}

int psx_crash_trace_soft_exit_requested() { return s_soft_exit_signals > 0 ? 1 : 0; }

void psx_crash_trace_claim_soft_exit() { s_soft_exit_claimed.store(1); }

void psx_soft_exit_handler(int) {
  int saved = errno;
  s_soft_exit_signals = s_soft_exit_signals + 1;
  char b = 1;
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
