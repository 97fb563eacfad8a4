// Placeholders until the machine core's BIOS registry lands: an empty
// registry (the setup host) and an activation that only records the choice.
#include "frontend/seams_core.h"

extern __attribute__((weak)) BiosBackend* const psx_bios_registry[1] = {nullptr};
__attribute__((weak)) u32 psx_bios_registry_count = 0;
__attribute__((weak)) BiosBackend* psx_bios_active = nullptr;
__attribute__((weak)) BiosImage psx_bios_image = {};

__attribute__((weak)) int psx_bios_activate(BiosBackend* b) {
  if (!b || !b->image) return 0;
  psx_bios_active = b;
  psx_bios_image = *b->image;
  return 1;
}
