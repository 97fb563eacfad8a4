// Host fibers for the opt-in guest-thread model: one host stack per guest
// thread, all on the main thread, switched with ucontext.
#pragma once
#include <cstddef>

// Makes the calling thread a fiber; returns the current fiber when it
// already is one.
void* psx_fiber_convert_thread();
// The running fiber; null before the thread was converted.
void* psx_fiber_current();
// A fiber with its own stack that runs entry(parameter); entry never returns.
void* psx_fiber_create(size_t stack_bytes, void (*entry)(void*), void* parameter);
void psx_fiber_switch(void* fiber);
void psx_fiber_destroy(void* fiber);
