// Placeholders until the widescreen ordering-table hooks land: no rank is
// kept.
#include "core/seams_gpu.h"

__attribute__((weak)) void gpu_ws_begin_linked_list() {}
__attribute__((weak)) void gpu_ws_prepass_linked_list(u32) {}
__attribute__((weak)) void gpu_ws_end_linked_list() {}
__attribute__((weak)) void gpu_ws_restore_linked_list_rank(u32) {}
__attribute__((weak)) void gpu_set_gp0_linked_list_node(u32, u32) {}
