#include "config/seams_ws.h"

// Placeholder until the background-ring refill helpers land; the real
// definition overrides it.
__attribute__((weak)) void gpu_ws_bg2d_configure(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                 uint32_t, uint32_t, uint32_t) {}
