// Crash handlers and the fatal halt: how the process ends when something
// goes wrong, leaving a last-run report (and, for abnormal ends, a fatal
// freeze dump) each time.
#pragma once
#include <signal.h>

extern "C" {
// Reason of the first fatal event; null while none happened. Never cleared.
extern const char* volatile g_psx_fatal_reason;
}

// Installs, once, right after stdout and stderr are made line-buffered:
// soft exit on SIGINT, SIGTERM and SIGHUP (the terminal went away); the
// abort handler; the fault handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL;
// all on an alternate signal stack; then the exit handler. Returns the
// result of registering the exit handler (0 on success).
int psx_crash_trace_install_handlers();

// Who asked the process to end, for the report. Static texts only; null is
// ignored.
void psx_crash_trace_set_exit_origin(const char* origin);
const char* psx_crash_trace_exit_origin();

// The one way a guest-visible impossibility stops the emulator. The first
// call records the reason ("(fatal)" for null) and writes the last-run
// report and the fatal freeze dump; every call then ends the process with
// exit code 1 (or, while the debug server listens, keeps serving it).
[[noreturn]] void psx_fatal_halt(const char* message);

// Soft exit. The signal handler only sets a flag and wakes a watcher
// thread; nothing else happens in signal context. The main thread polls the
// flag (between start-up steps, at every vblank, in modal loops) and takes
// the one orderly exit path itself, so a signal at any moment ends the run
// once, with exit handlers on the main thread. The watcher never ends the
// run, except when the main thread is wedged: a further signal at least 3 s
// after the first, with no exit begun, ends the process at once (code 1).
int psx_crash_trace_soft_exit_requested();
// Called by whoever ends the process, right before exit() or returning from
// main: marks the exit as begun and stops and joins the watcher. Idempotent.
void psx_crash_trace_begin_exit();

// The handlers themselves.
void psx_soft_exit_handler(int signal);
void psx_signal_handler(int signal);
void psx_seh_handler(int signal, siginfo_t* info, void* ucontext);
void psx_atexit_handler();
