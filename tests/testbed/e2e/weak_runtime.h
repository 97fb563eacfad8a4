// Forced into the translated test images while parts of the runtime they
// call are still being built: their references become weak, so the test bed
// links and its harness can name what is missing instead of failing the
// whole build. Once the runtime defines an entry, the reference binds to it
// as usual.
#pragma once
#include "core/psx_translated.h"

#define KORVALITH_TESTBED_WEAK(ret, name, ...) ret name(__VA_ARGS__) __attribute__((weak))
#include "tests/testbed/e2e/runtime_entries.inc"
#undef KORVALITH_TESTBED_WEAK
