// Signal handlers that run on an alternate stack, so that a stack overflow
// still gets its crash record.
#pragma once
#include <signal.h>

namespace platform {

using SignalHandler = void (*)(int sig, siginfo_t* info, void* ucontext);

// Gives the calling thread an alternate signal stack (once per thread; the
// stack is never freed because a handler may be running on it at exit).
// False when it cannot be made.
bool install_alt_signal_stack();

// Installs `handler` for `sig` on the alternate stack with SA_SIGINFO.
// `flags` adds further SA_* bits (e.g. SA_RESTART).
bool set_signal_handler(int sig, SignalHandler handler, int flags = 0);

// True while the calling thread executes on its alternate signal stack,
// that is inside one of our handlers.
bool on_alt_signal_stack();

// Restores the default action for `sig`, unblocks it and raises it again:
// ends the process as that signal would have. Returns only for signals
// whose default action is to continue.
void reraise_with_default_action(int sig);

}  // namespace platform
