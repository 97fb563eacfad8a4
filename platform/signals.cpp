/*
 * Runs signal handlers on a stack of their own and can end the process just as an unhandled signal
 * would. Handlers are installed for the whole process, but SA_ONSTACK takes effect only on threads
 * that have an alternate stack, so each thread that needs one must call install_alt_signal_stack
 * itself.
 */
#include "platform/signals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform {

// Room for the crash path's formatting and a backtrace, plus a guard page.
static constexpr size_t kAltStackBytes = 256 * 1024;

bool install_alt_signal_stack() {
  stack_t cur;
  // A thread that already has an alternate stack keeps it, so repeated calls map nothing new.
  if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp) return true;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return false;
  ::mprotect(mem, page, PROT_NONE);  // overflow of the handler itself faults cleanly
  stack_t ss{};
  // Stacks grow down, so the guard page is the lowest one and the usable part starts above it.
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = kAltStackBytes;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kAltStackBytes + page);
    return false;
  }
  return true;
}

bool set_signal_handler(int sig, SignalHandler handler, int flags) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | flags;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(sig, &sa, nullptr) == 0;
}

bool on_alt_signal_stack() {
  stack_t cur;
  return ::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_ONSTACK) != 0;
}

void reraise_with_default_action(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  // A signal is normally blocked while its own handler runs; without the unblock, raise would only
  // leave it pending and return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace platform
