// The code provider: the narrow interface through which the autocapture, the
// vblank step and the debug server reach the background compiler. One
// provider exists, named "gcc" whichever compiler tier was chosen.
#pragma once

struct CodeProvider {
  const char* name;
  int (*configured)();  // 1 when it can compile at all
  int (*request)();     // 1 when a compile was started
  int (*busy)();        // 1 while a compile runs or is being finished
  void (*poll)();       // emulation thread, once per vblank
};

// Resolves the compiler tier again (as the start-up step did) and makes the
// provider active.
void code_provider_init(const char* want, int compiler_on_path);
// Never null; callers still test it and each operation.
const CodeProvider* code_provider_active();
