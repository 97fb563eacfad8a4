// The empty BIOS registry, used unless translated images are linked. It has
// a file of its own: next to its readers the compiler would fold the weak
// constant into them, and they would then answer for the empty registry
// even when a linked image provides the real one.
#include "core/psx_bios_backend.h"

extern __attribute__((weak)) BiosBackend* const psx_bios_registry[1] = {nullptr};
extern __attribute__((weak)) const u32 psx_bios_registry_count = 0;
