// Code-validity pieces the dirty-RAM dispatch uses that core/dirty_ram.*
// does not have yet; core/seams_validity.cpp holds weak placeholders until
// they land there.
#pragma once
#include "platform/types.h"

// Game text window bounds, set by the frontend (0x10000 and 0x98000 unless
// configured).
extern u32 g_text_image_lo;
extern u32 g_overlay_region_floor;

// Code was loaded into [offset, offset + length).
void dirty_ram_mark_executable_range(u32 offset, u32 length);

// May translated code that starts at this physical address run?
int dirty_ram_text_native_ok(u32 address);
// May the translated kernel function at this kernel-window key run?
int psx_kernel_bless_dispatchable(u32 key);
