// Ordering-table rank hooks of the widescreen machinery that a GPU
// linked-list DMA drives: begin and prepass at the start, one node call per
// node reached, end at completion or cancel, and the rank restore after a
// save-state load. core/seams_gpu.cpp holds weak placeholders until that
// machinery lands.
#pragma once
#include "platform/types.h"

void gpu_ws_begin_linked_list();
void gpu_ws_prepass_linked_list(u32 address);
void gpu_ws_end_linked_list();
void gpu_ws_restore_linked_list_rank(u32 rank);
void gpu_set_gp0_linked_list_node(u32 node, u32 words);
