// Code-validity tracking: which RAM pages may no longer hold the code that
// was translated. The memory map's store path feeds it.
#pragma once
#include "platform/types.h"

constexpr u32 kRamPageShift = 12;
constexpr u32 kRamPages = 512;

extern u32 dirty_ram_bitmap[16];
extern u32 g_dirty_ram_code_gen;
extern u32 text_modified_bitmap[16];
extern u32 overlay_watch_bitmap[16];
extern u32 overlay_page_gen[kRamPages];
// Interpreter marks the store path clears (per page; per word of RAM).
extern u32 g_dirty_ram_exec_page_bitmap[16];
extern u32* g_dirty_ram_exec_pc_bitmap;
extern u32* g_dirty_ram_dispatch_pc_bitmap;

void dirty_ram_reset_for_boot();
void dirty_ram_register_text_image(u32 offset, u8* image, u32 size);
int dirty_ram_text_image_registered();
int dirty_ram_is_dirty(u32 offset);
void overlay_watch_set_range(u32 offset, u32 length);
void kbless_note_write(u32 offset);

struct GameCodeRange;
// May translated code built from these source ranges run (RAM still equals
// the registered text image over all of them)?
int dirty_ram_text_native_ok_ranges(const GameCodeRange* ranges, s32 count);
int dirty_ram_text_native_ok_ranges_from(const GameCodeRange* ranges, s32 count, u32 dispatched);
void dirty_ram_clear_image_baseline();

// The store path's validity step for a RAM store of `width` bytes whose
// little-endian bytes are `value` (called before the bytes are stored).
void dirty_ram_note_store(u32 offset, u32 width, u32 value);

inline bool page_bit(const u32* bm, u32 page) { return (bm[page >> 5] >> (page & 31)) & 1u; }
