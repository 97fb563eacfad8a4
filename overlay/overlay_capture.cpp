// No capture store yet: DMA blocks are not kept.
#include "overlay/overlay_capture.h"

__attribute__((weak)) void overlay_capture_before_dma(u32, u32) {}
__attribute__((weak)) void overlay_capture_on_dma(u32, u32, const u8*) {}
