/*
 * Runs cooperative fibers on ucontext: a thread wraps its own stack as one fiber, creates others
 * on mmapped stacks, and swapcontext saves the registers of the fiber being left and loads those
 * of the next. A new fiber begins in fiber_start, which rebuilds its Fiber pointer from two
 * integers and calls the entry. Under AddressSanitizer a start call on the old stack and a finish
 * call on the new one bracket the swap, and a thread-local tells the arriving side who left.
 */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KORVALITH_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVALITH_ASAN_FIBERS 1
#endif
#endif

#ifdef KORVALITH_ASAN_FIBERS
// AddressSanitizer must be told about stack switches or it reports false
// stack errors.
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     size_t* size_old);
}
#endif

namespace platform {

struct Fiber {
  ucontext_t ctx;
  void* mapping = nullptr;  // whole mmap (guard page + stack); null for a thread's own
  size_t mapping_size = 0;
  const void* stack_bottom = nullptr;  // for the sanitizer
  size_t stack_size = 0;
  FiberEntry entry = nullptr;
  void* arg = nullptr;
};

#ifdef KORVALITH_ASAN_FIBERS
static thread_local Fiber* t_switch_from = nullptr;

// Runs on the stack just arrived at. A thread's own Fiber starts with no known extent, so the
// bounds reported for the stack just left are stored in it; a later switch back hands them to the
// start call.
static void finish_switch(void* fake) {
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake, &bottom, &size);
  if (t_switch_from && !t_switch_from->mapping) {  // learn the thread stack's extent
    t_switch_from->stack_bottom = bottom;
    t_switch_from->stack_size = size;
  }
}
#endif

static void fiber_start(unsigned hi, unsigned lo) {
  Fiber* self = reinterpret_cast<Fiber*>((uintptr_t{hi} << 32) | uintptr_t{lo});
#ifdef KORVALITH_ASAN_FIBERS
  finish_switch(nullptr);
#endif
  self->entry(self->arg);
  std::fputs("korvalith: fiber entry returned\n", stderr);
  std::abort();
}

Fiber* fiber_from_current_thread() {
  Fiber* f = new Fiber();
  getcontext(&f->ctx);
  return f;
}

Fiber* fiber_create(size_t stack_bytes, FiberEntry entry, void* arg) {
  if (!entry) return nullptr;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 70000 becomes 18 pages, or 73728 bytes.
  // Anything under 16 pages is then raised to 16.
  size_t stack = (stack_bytes + page - 1) / page * page;
  if (stack < 16 * page) stack = 16 * page;
  void* mem = ::mmap(nullptr, stack + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  ::mprotect(mem, page, PROT_NONE);  // overflow faults instead of corrupting
  Fiber* f = new Fiber();
  f->mapping = mem;
  f->mapping_size = stack + page;
  f->stack_bottom = static_cast<char*>(mem) + page;
  f->stack_size = stack;
  f->entry = entry;
  f->arg = arg;
  // makecontext only modifies a context that getcontext has already filled, so this comes first.
  getcontext(&f->ctx);
  f->ctx.uc_stack.ss_sp = const_cast<void*>(f->stack_bottom);
  f->ctx.uc_stack.ss_size = stack;
  f->ctx.uc_link = nullptr;
  uintptr_t bits = reinterpret_cast<uintptr_t>(f);
  // makecontext passes int arguments, so the pointer travels as two 32-bit halves: 0x7f1234567890
  // goes as 0x7f12 and 0x34567890.
  makecontext(&f->ctx, reinterpret_cast<void (*)()>(fiber_start), 2,
              static_cast<unsigned>(bits >> 32), static_cast<unsigned>(bits & 0xFFFFFFFFu));
  return f;
}

void fiber_switch(Fiber* from, Fiber* to) {
  if (!from || !to || from == to) return;
#ifdef KORVALITH_ASAN_FIBERS
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, to->stack_bottom, to->stack_size);
  t_switch_from = from;
  swapcontext(&from->ctx, &to->ctx);
  finish_switch(fake);
#else
  swapcontext(&from->ctx, &to->ctx);
#endif
}

void fiber_delete(Fiber* fiber) {
  if (!fiber) return;
  if (fiber->mapping) ::munmap(fiber->mapping, fiber->mapping_size);
  delete fiber;
}

}  // namespace platform
