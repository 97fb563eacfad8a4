// Placeholder until the BIOS backend module lands: no image is active, so
// the kernel window is empty and there are no kernel bodies.
#include "core/seams_psx_bios_backend.h"

__attribute__((weak)) BiosImage psx_bios_image{};
__attribute__((weak)) const BiosKernelBody* psx_bios_kernel_bodies = nullptr;
__attribute__((weak)) u32 psx_bios_kernel_body_count = 0;
