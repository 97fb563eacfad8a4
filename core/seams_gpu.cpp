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

// Placeholders until the widescreen ordering-table hooks land: no rank is
// kept.
__attribute__((weak)) void gpu_ws_begin_linked_list() {}
__attribute__((weak)) void gpu_ws_prepass_linked_list(u32) {}
__attribute__((weak)) void gpu_ws_end_linked_list() {}
__attribute__((weak)) void gpu_ws_restore_linked_list_rank(u32) {}
__attribute__((weak)) void gpu_set_gp0_linked_list_node(u32, u32) {}
