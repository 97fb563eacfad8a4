// Code-validity tracking: may translated code still run from a RAM address?
// Four page bitmaps over the 2 MiB of RAM (dirty, text-modified,
// text-diverged, overlay-watched), a store generation per watched page, the
// registered text image and the kernel-body verdicts. Every address given
// here is a RAM offset or a physical address; 0x200000 and above is not RAM.
// Main thread only.
#pragma once
#include "platform/types.h"

struct GameCodeRange;

constexpr u32 kRamPageShift = 12;
constexpr u32 kRamPages = 512;

extern u32 dirty_ram_bitmap[16];
extern u32 g_dirty_ram_code_gen;  // bumped whenever dirty bits are added or replaced
extern u32 text_modified_bitmap[16];
extern u32 text_diverged_bitmap[16];
extern u32 g_text_diverged_pages;
extern u64 g_text_native_blocked;
extern u64 g_text_exact_mismatches;
extern u32 overlay_watch_bitmap[16];
extern u32 overlay_page_gen[kRamPages];
extern s32 kbless_enabled;  // -1 undecided, 0 off, 1 on
// Interpreter marks the store path clears (per page; per word of RAM).
extern u32 g_dirty_ram_exec_page_bitmap[16];
extern u32* g_dirty_ram_exec_pc_bitmap;
extern u32* g_dirty_ram_dispatch_pc_bitmap;
// The registered text image covers RAM offsets [lo, hi); both 0 until one is.
extern u32 g_dirty_ram_text_lo, g_dirty_ram_text_hi;

// A store that code validity does not need to see: above the kernel area,
// not inside the text image, on a page neither executed by the interpreter
// nor overlay-watched. The bus tests it inline before calling the note.
inline bool dirty_ram_store_untracked(u32 offset, u32 width) {
  const u32 page = offset >> kRamPageShift;
  const u32 word = page >> 5, bit = 1u << (page & 31);
  const bool in_text = offset >= g_dirty_ram_text_lo && u64{offset} + width <= g_dirty_ram_text_hi;
  return offset > 0xFFFF && !in_text &&
         ((g_dirty_ram_exec_page_bitmap[word] | overlay_watch_bitmap[word]) & bit) == 0;
}

// Game text window bounds, set by the frontend (0x10000 and 0x98000 unless
// configured).
extern u32 g_text_image_lo;
extern u32 g_overlay_region_floor;

struct KernelBlessStats {
  u64 body_count;
  u64 verified;
  u64 refused;
  u64 native_hits;
  u64 verifications;
  u64 invalidations;
};

struct TextExactMismatch {
  u32 range_start;
  u32 range_length;
  u32 offset;
  u32 live_byte;
  u32 reference_byte;
};

// Code was loaded into [offset, offset + length).
void dirty_ram_mark_executable_range(u32 offset, u32 length);
// May RAM here differ from what was translated?
int dirty_ram_is_dirty(u32 offset);

// The text image: a borrowed, writable copy of what RAM held at translation.
void dirty_ram_register_text_image(u32 offset, u8* image, u32 size);
int dirty_ram_text_image_registered();
// May translated code that starts at this physical address run?
int dirty_ram_text_native_ok(u32 address);
// May a translated function built from these source ranges run? The
// dispatched address does not change the answer.
int dirty_ram_text_native_ok_ranges_from(const GameCodeRange* ranges, s32 count, u32 address);
int dirty_ram_text_native_ok_ranges(const GameCodeRange* ranges, s32 count);
// Accept new bytes as part of the image (text translation writes code pages).
void dirty_ram_text_bless(u32 offset, const u8* bytes, u32 length);
// Game start: the text window is judged by comparison from now on.
void dirty_ram_clear_image_baseline();

u32 dirty_ram_get_bitmap();
u32 dirty_ram_get_bitmap_word(u32 i);
u32 dirty_ram_get_bitmap_word_count();
void dirty_ram_set_bitmap_words(const u32* words, u32 n);
u32 dirty_ram_text_modified_bitmap_word(u32 i);
u32 dirty_ram_text_diverged_bitmap_word(u32 i);
u64 dirty_ram_text_native_blocked();
u32 dirty_ram_text_diverged_pages();
void dirty_ram_text_exact_mismatch_stats(u64* count, TextExactMismatch* last);

void dirty_ram_reset_for_boot();
void dirty_ram_text_guard_resync_after_restore();

void overlay_watch_set_range(u32 offset, u32 length);
void overlay_watch_clear_range(u32 offset, u32 length);
u32 overlay_watch_pagegen_sum(u32 offset, u32 length);
// RAM was replaced wholesale (save-state load).
void overlay_watch_invalidate_after_ram_restore();

// Kernel bodies copied from ROM: translated kernel code runs only while
// its body in RAM still equals the ROM.
int psx_kernel_bless_dispatchable(u32 key);
void kbless_note_write(u32 offset);
void psx_kernel_bless_note_range(u32 offset, u32 length);
void psx_kernel_bless_stats(KernelBlessStats* out);
void psx_kernel_bless_resync_after_restore();
void psx_kernel_bless_reset_for_boot();

// The store path's validity step for a RAM store of `width` bytes whose
// little-endian bytes are `value` (called before the bytes are stored).
void dirty_ram_note_store(u32 offset, u32 width, u32 value);

inline bool page_bit(const u32* bm, u32 page) { return (bm[page >> 5] >> (page & 31)) & 1u; }
