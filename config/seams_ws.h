// Start-up setter of the background-ring refill helpers, not built yet; the
// other widescreen setters are gpu/gpu_ws.h.
#pragma once
#include <cstdint>

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap);
