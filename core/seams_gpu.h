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

// Ordering-table rank hooks a GPU linked-list DMA drives: begin and prepass
// at the start, one node call per node reached, end at completion or cancel,
// and the rank restore after a save-state load.
void gpu_ws_begin_linked_list();
void gpu_ws_prepass_linked_list(u32 address);
void gpu_ws_end_linked_list();
void gpu_ws_restore_linked_list_rank(u32 rank);
void gpu_set_gp0_linked_list_node(u32 node, u32 words);
