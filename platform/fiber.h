// Fibers for the opt-in guest-thread model: each guest thread runs on its
// own host stack and the core switches between them explicitly.
#pragma once
#include <cstddef>

namespace platform {

struct Fiber;
using FiberEntry = void (*)(void* arg);

// The calling thread's own context as a fiber, so it can be switched away
// from and back to. One per thread; free it with fiber_delete.
Fiber* fiber_from_current_thread();

// A fiber with its own stack (at least stack_bytes, plus a guard page) that
// runs entry(arg) when first switched to. The entry must never return (it
// switches away for good instead); returning aborts the process. Null when
// the stack cannot be made.
Fiber* fiber_create(size_t stack_bytes, FiberEntry entry, void* arg);

// Saves the running context into `from` and continues `to`. Returns when
// something switches back to `from`.
void fiber_switch(Fiber* from, Fiber* to);

// Frees a fiber that is not running.
void fiber_delete(Fiber* fiber);

}  // namespace platform
