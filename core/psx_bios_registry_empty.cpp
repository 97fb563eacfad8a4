// Empty registry unless translated images are linked. Kept out of the file
// that reads the registry: there the compiler would fold these weak
// constants and never see a linked image's registry.
#include "core/psx_bios_backend.h"

extern __attribute__((weak)) BiosBackend* const psx_bios_registry[1] = {nullptr};
extern __attribute__((weak)) const u32 psx_bios_registry_count = 0;
