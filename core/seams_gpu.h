// GPU ports and vblank hooks the core calls. The GPU module defines them;
// core/seams_gpu.cpp holds weak placeholders until it lands.
#pragma once
#include "platform/types.h"

void gpu_write_gp0(u32 word);
void gpu_set_gp0_source(u32 guest_address);
void gpu_write_gp1(u32 word);
u32 gpu_read_gpustat();
u32 gpu_read_gpuread();
void gpu_vblank_tick();
void gpu_vblank_clear_deferred_present();
