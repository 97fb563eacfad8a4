// Code-validity bitmaps: dirty pages (kernel area), text-modified pages
// (game text image), overlay-watched pages with a store generation each.
#include "core/dirty_ram.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "overlay/overlay_loader.h"

namespace {
constexpr u32 kRamMask = 0x1FFFFF;
constexpr u32 kKernelAreaEnd = 0xFFFF;  // stores at or below set dirty bits
constexpr u32 kPcBitmapWords = (2u << 20) / 4 / 32;  // one bit per RAM word
constexpr u32 kPcBitsPerPage = 1024;
}  // namespace

u32 dirty_ram_bitmap[16];
u32 g_dirty_ram_code_gen = 1;
u32 text_modified_bitmap[16];
static u32 text_diverged_bitmap[16];
static u32 g_text_diverged_pages = 0;
u32 overlay_watch_bitmap[16];
u32 overlay_page_gen[kRamPages];
u32 g_dirty_ram_exec_page_bitmap[16];
static u32 s_exec_pc_bits[kPcBitmapWords];
static u32 s_dispatch_pc_bits[kPcBitmapWords];
u32* g_dirty_ram_exec_pc_bitmap = s_exec_pc_bits;
u32* g_dirty_ram_dispatch_pc_bitmap = s_dispatch_pc_bits;

static const u8* text_ref_image = nullptr;
static u32 text_ref_lo = 0, text_ref_hi = 0;

static void set_bit(u32* bm, u32 page) { bm[page >> 5] |= 1u << (page & 31); }

void dirty_ram_reset_for_boot() {
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
  g_text_diverged_pages = 0;
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  std::memset(s_exec_pc_bits, 0, sizeof s_exec_pc_bits);
  std::memset(s_dispatch_pc_bits, 0, sizeof s_dispatch_pc_bits);
  ++g_dirty_ram_code_gen;
}

void dirty_ram_register_text_image(u32 offset, u8* image, u32 size) {
  if (size == 0 || offset > kRamMask || image == nullptr) return;
  text_ref_image = image;
  text_ref_lo = offset;
  text_ref_hi = static_cast<u32>(std::min<u64>(u64{offset} + size, kRamMask + 1ull));
}

int dirty_ram_text_image_registered() { return text_ref_image != nullptr; }

int dirty_ram_is_dirty(u32 offset) {
  return page_bit(dirty_ram_bitmap, (offset & kRamMask) >> kRamPageShift);
}

void overlay_watch_set_range(u32 offset, u32 length) {
  if (length == 0 || offset > kRamMask) return;
  const u32 last = static_cast<u32>(std::min<u64>(u64{offset} + length - 1, kRamMask));
  for (u32 p = offset >> kRamPageShift; p <= last >> kRamPageShift; ++p)
    set_bit(overlay_watch_bitmap, p);
}

// Kernel-body verdicts are not kept yet; nothing to invalidate.
void kbless_note_write(u32) {}

void dirty_ram_note_store(u32 offset, u32 width, u32 value) {
  const u32 page = offset >> kRamPageShift;
  if (offset <= kKernelAreaEnd) {
    if (!page_bit(dirty_ram_bitmap, page)) {
      set_bit(dirty_ram_bitmap, page);
      ++g_dirty_ram_code_gen;
    }
    kbless_note_write(offset);
  }
  if (text_ref_image != nullptr && offset >= text_ref_lo && u64{offset} + width <= text_ref_hi) {
    const u8* ref = text_ref_image + (offset - text_ref_lo);
    for (u32 i = 0; i < width; ++i) {
      if (ref[i] != static_cast<u8>(value >> (8 * i))) {
        set_bit(text_modified_bitmap, page);
        break;
      }
    }
  }
  if (page_bit(g_dirty_ram_exec_page_bitmap, page)) {
    g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
    const u32 first = page * kPcBitsPerPage / 32;
    std::memset(s_exec_pc_bits + first, 0, kPcBitsPerPage / 8);
    std::memset(s_dispatch_pc_bits + first, 0, kPcBitsPerPage / 8);
  }
  if (page_bit(overlay_watch_bitmap, page)) {
    ++overlay_page_gen[page];
    overlay_loader_note_code_write();
    overlay_loader_active_write_check(offset, width);
  }
}

static u64 g_text_native_blocked = 0;

int dirty_ram_text_native_ok_ranges(const GameCodeRange* ranges, s32 count) {
  if (text_ref_image == nullptr) return 1;  // nothing to compare against
  const u8* ram = memory_get_ram_ptr();
  for (s32 i = 0; i < count; ++i) {
    const u32 lo = ranges[i].start & kRamMask;
    const u64 hi = u64{lo} + ranges[i].byte_length;
    if (lo < text_ref_lo || hi > text_ref_hi) {
      ++g_text_native_blocked;
      return 0;
    }
    for (u32 p = lo >> kRamPageShift; p <= (hi - 1) >> kRamPageShift && hi > lo; ++p)
      if (page_bit(text_diverged_bitmap, p)) {
        ++g_text_native_blocked;
        return 0;
      }
    if (std::memcmp(ram + lo, text_ref_image + (lo - text_ref_lo), hi - lo) != 0) {
      ++g_text_native_blocked;
      return 0;
    }
  }
  return 1;
}

int dirty_ram_text_native_ok_ranges_from(const GameCodeRange* ranges, s32 count, u32) {
  return dirty_ram_text_native_ok_ranges(ranges, count);
}

void dirty_ram_clear_image_baseline() {
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
}
