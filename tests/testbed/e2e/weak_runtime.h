// Forced into the translated test images while parts of the runtime they
// call are still being built: their references become weak, so the test bed
// links and its harness can name what is missing instead of failing the
// whole build. Once the runtime defines an entry, the reference binds to it
// as usual. The weak declarations must come before the helpers use them.
#pragma once
#include "core/cpu_state.h"

#define KORVALITH_TESTBED_WEAK(ret, name, ...) ret name(__VA_ARGS__) __attribute__((weak))
#include "tests/testbed/e2e/runtime_entries.inc"
#undef KORVALITH_TESTBED_WEAK

#include "core/psx_translated.h"
