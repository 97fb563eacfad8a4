/*
 * Captures native stacks and turns their addresses into readable names. A crash path takes return
 * addresses with capture_stack, uses find_frame to locate the interrupted instruction among them,
 * and passes the raw name from lookup_symbol to demangle_name. The name reader works entirely in
 * the caller's buffer and gives up on encodings it does not know.
 */
#include "platform/stack_walk.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace platform {

void stack_walk_prepare() {
  void* frames[4];
  ::backtrace(frames, 4);
}

int capture_stack(void** frames, int max) { return max > 0 ? ::backtrace(frames, max) : 0; }

int find_frame(void* const* frames, int count, uintptr_t pc) {
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == pc) return i;
  }
  return -1;
}

bool lookup_symbol(const void* pc, SymbolInfo* out) {
  Dl_info info;
  if (!out || ::dladdr(pc, &info) == 0) return false;
  // The module and symbol strings belong to the loaded module and are not copied, so they are good
  // only while it stays loaded.
  out->module = info.dli_fname;
  out->module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  out->symbol = info.dli_sname;
  out->symbol_addr = reinterpret_cast<uintptr_t>(info.dli_saddr);
  return true;
}

namespace {

// A small reader of Itanium-mangled names, enough to name a function:
// nested names, std::, constructors and destructors, template argument
// lists (shown as <>). Anything else makes the caller fall back to the raw
// name.
struct Demangler {
  const char* p;
  char* out;
  size_t size, len = 0;
  char last[128] = {0};  // last plain component, for constructors/destructors

  // Appends all n bytes or none; the + 1 keeps room for the terminating zero, so a size of 8 holds
  // at most 7 characters.
  bool put(const char* s, size_t n) {
    if (len + n + 1 > size) return false;
    std::memcpy(out + len, s, n);
    len += n;
    out[len] = 0;
    return true;
  }
  bool put(const char* s) { return put(s, std::strlen(s)); }

  bool skip_template_args() {  // at 'I': skip the balanced I...E
    int depth = 0;
    do {
      char c = *p++;
      if (c == 0) return false;
      if (c == 'I' || c == 'N' || c == 'X') ++depth;  // each closes with its own E
      if (c == 'E') --depth;
      if (c == 'L') {  // a literal: up to its own E
        while (*p && *p != 'E') ++p;
        if (*p++ != 'E') return false;
      } else if (c >= '0' && c <= '9') {  // a source name: skip its text
        size_t n = static_cast<size_t>(c - '0');
        while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<size_t>(*p++ - '0');
        if (std::strlen(p) < n) return false;
        p += n;
      }
    } while (depth > 0);
    return put("<>");
  }

  bool source_name() {
    size_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<size_t>(*p++ - '0');
    if (n == 0 || std::strlen(p) < n) return false;
    // Only the copy in last is shortened, to 127 characters; the output gets the full name or
    // fails.
    size_t keep = n < sizeof last - 1 ? n : sizeof last - 1;
    std::memcpy(last, p, keep);
    last[keep] = 0;
    bool ok = put(p, n);
    p += n;
    return ok;
  }

  bool component(bool first) {
    if (!first && !put("::")) return false;
    if (*p >= '0' && *p <= '9') return source_name();
    if (p[0] == 'S' && p[1] == 't') {
      p += 2;
      std::strcpy(last, "std");
      return put("std");
    }
    // Constructors and destructors carry no name of their own, so the last plain one is repeated:
    // "_ZN3FooC1Ev" gives "Foo::Foo", and D1 in place of C1 gives "Foo::~Foo".
    if (p[0] == 'C' && p[1] >= '1' && p[1] <= '5') {
      p += 2;
      return put(last);
    }
    if (p[0] == 'D' && p[1] >= '0' && p[1] <= '5') {
      p += 2;
      return put("~") && put(last);
    }
    return false;
  }

  bool run() {
    if (p[0] != '_' || p[1] != 'Z') return false;
    p += 2;
    if (*p == 'L') ++p;  // internal linkage
    // Reading stops at the E that closes the nested name, so the parameter types after it are
    // ignored: "_ZNK3Foo3getEv" gives "Foo::get".
    if (*p == 'N') {
      ++p;
      while (*p == 'r' || *p == 'V' || *p == 'K' || *p == 'R' || *p == 'O') ++p;
      bool first = true;
      while (*p != 'E') {
        if (*p == 0) return false;
        if (*p == 'I') {
          if (!skip_template_args()) return false;
          continue;
        }
        if (*p == 'L') ++p;
        if (!component(first)) return false;
        first = false;
      }
      return true;
    }
    if (!component(true)) return false;
    if (*p == 'I') return skip_template_args();
    return true;
  }
};

}  // namespace

size_t demangle_name(const char* mangled, char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (!mangled) return 0;
  Demangler d{mangled, out, size};
  if (d.run()) return d.len;
  // A failed run may have left part of a name in out; the raw name overwrites it, cut to size - 1
  // bytes.
  size_t n = std::strlen(mangled);
  if (n >= size) n = size - 1;
  std::memcpy(out, mangled, n);
  out[n] = 0;
  return n;
}

size_t read_memory_safely(void* dst, const void* addr, size_t len) {
  if (len == 0) return 0;
  iovec local{dst, len};
  iovec remote{const_cast<void*>(addr), len};
  // The kernel does the copy, so a bad address gives an error or a short count instead of SIGSEGV.
  // Errors become 0; callers must compare the result with len.
  ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace platform
