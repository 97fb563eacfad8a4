// Overlay capture: CD-ROM DMA blocks written into RAM, kept so that native
// overlays can be built from them later.
#pragma once
#include "platform/types.h"

// Before CD-ROM DMA overwrites [address, address + bytes) of RAM.
void overlay_capture_before_dma(u32 address, u32 bytes);
// After it wrote them; data points at the RAM copy.
void overlay_capture_on_dma(u32 address, u32 bytes, const u8* data);

int overlay_capture_count();  // DMA block records kept
// Null pointers are skipped.
void overlay_autocapture_get_status(int* enabled, u32* triggers, u64* last_dispatch_delta);
