// Native stack walks with symbol names, usable inside crash handlers: no
// allocation after stack_walk_prepare().
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Loads the unwinder now; its first use allocates, which a crash handler
// must not do. Call once at start-up (install of the crash handlers does).
void stack_walk_prepare();

// Return addresses of the calling thread, innermost first (backtrace()).
int capture_stack(void** frames, int max);

// Index of the frame whose address is `pc` (the interrupted instruction of
// a signal context), so that a walk taken inside a handler can drop the
// handler's own frames; -1 when absent.
int find_frame(void* const* frames, int count, uintptr_t pc);

struct SymbolInfo {
  const char* module = nullptr;  // file of the module holding the address
  uintptr_t module_base = 0;
  const char* symbol = nullptr;  // raw (mangled) name of the nearest symbol, or null
  uintptr_t symbol_addr = 0;
};

// dladdr on `pc`: module and nearest exported symbol. Functions with
// internal linkage have no entry and are named by the symbol before them.
bool lookup_symbol(const void* pc, SymbolInfo* out);

// Writes a readable form of a C++ symbol into out: the qualified function
// name without its parameter list ("platform::capture_stack"); names it
// cannot read are copied unchanged. Never allocates. Returns the length.
size_t demangle_name(const char* mangled, char* out, size_t size);

// Copies len bytes from addr of our own memory, failing instead of faulting
// on unmapped memory (process_vm_readv). Returns bytes copied.
size_t read_memory_safely(void* dst, const void* addr, size_t len);

}  // namespace platform
