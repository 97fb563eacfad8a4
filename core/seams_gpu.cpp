// Placeholder until the GPU module lands: ports that accept and answer 0,
// and a vblank tick that only raises the vblank line.
#include "core/seams_gpu.h"

#include "core/interrupts.h"

__attribute__((weak)) void gpu_write_gp0(u32) {}
__attribute__((weak)) void gpu_set_gp0_source(u32) {}
__attribute__((weak)) void gpu_write_gp1(u32) {}
__attribute__((weak)) u32 gpu_read_gpustat() { return 0; }
__attribute__((weak)) u32 gpu_read_gpuread() { return 0; }
__attribute__((weak)) void gpu_vblank_tick() { psx_irq_raise(0, 0); }
__attribute__((weak)) void gpu_vblank_clear_deferred_present() {}
