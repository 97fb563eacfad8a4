#include "core/psx_fiber.h"

#include <ucontext.h>

#include <cstdlib>

namespace {
struct Fiber {
  ucontext_t uc;
  void* stack;
  void (*entry)(void*);
  void* parameter;
};
Fiber* s_current = nullptr;

void fiber_start() {
  Fiber* f = s_current;
  f->entry(f->parameter);
  std::abort();  // a fiber's entry switches away for good instead of returning
}
}  // namespace

void* psx_fiber_convert_thread() {
  if (s_current == nullptr) s_current = new Fiber{};
  return s_current;
}

void* psx_fiber_current() { return s_current; }

void* psx_fiber_create(size_t stack_bytes, void (*entry)(void*), void* parameter) {
  Fiber* f = new Fiber{};
  f->stack = std::malloc(stack_bytes);
  if (f->stack == nullptr || getcontext(&f->uc) != 0) {
    std::free(f->stack);
    delete f;
    return nullptr;
  }
  f->entry = entry;
  f->parameter = parameter;
  f->uc.uc_stack.ss_sp = f->stack;
  f->uc.uc_stack.ss_size = stack_bytes;
  f->uc.uc_link = nullptr;
  makecontext(&f->uc, fiber_start, 0);
  return f;
}

void psx_fiber_switch(void* fiber) {
  Fiber* from = s_current;
  Fiber* to = static_cast<Fiber*>(fiber);
  if (to == nullptr || from == nullptr || to == from) return;
  s_current = to;
  swapcontext(&from->uc, &to->uc);
}

void psx_fiber_destroy(void* fiber) {
  Fiber* f = static_cast<Fiber*>(fiber);
  if (f == nullptr || f == s_current) return;
  std::free(f->stack);
  delete f;
}
