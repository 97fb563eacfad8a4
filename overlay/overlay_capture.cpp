// No capture store yet: DMA blocks are not kept.
#include "overlay/overlay_capture.h"

__attribute__((weak)) void overlay_capture_before_dma(u32, u32) {}
__attribute__((weak)) void overlay_capture_on_dma(u32, u32, const u8*) {}
__attribute__((weak)) int overlay_capture_count() { return 0; }
__attribute__((weak)) void overlay_autocapture_get_status(int* enabled, u32* triggers, u64* last_dispatch_delta) {
  if (enabled) *enabled = 0;
  if (triggers) *triggers = 0;
  if (last_dispatch_delta) *last_dispatch_delta = 0;
}
