// Code-validity bitmaps and the answers the dispatcher asks for. Below
// 0x10000 (the kernel area) stores mark pages dirty; the game text is judged
// by comparing RAM with the registered text image; kernel bodies by
// comparing RAM with the ROM they were copied from. Every comparison over
// RAM is bounded to the 2 MiB array in 64-bit arithmetic.
#include "core/dirty_ram.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/key_index.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"

namespace {
// The mask doubles as the last valid RAM offset; kRamEnd is one past it and 64-bit, so that sums
// compared with it cannot wrap.
constexpr u32 kRamMask = 0x1FFFFF;
constexpr u64 kRamEnd = 0x200000;
constexpr u32 kKernelAreaEnd = 0xFFFF;  // stores at or below set dirty bits
constexpr u32 kGameAreaLo = 0x10000;
constexpr u32 kShellWinLo = 0x30000, kShellWinHi = 0x5AFFF;
// 2 MiB is 524288 words, hence 16384 u32 of bits.
constexpr u32 kPcBitmapWords = (2u << 20) / 4 / 32;  // one bit per RAM word
// A 4 KiB page holds 1024 instruction words, one bit each.
constexpr u32 kPcBitsPerPage = 1024;
// Most bytes that dirty_ram_text_native_ok compares for one address.
constexpr u32 kNativeCompareMax = 256;
constexpr u32 kMaxKernelBodies = 4096;
constexpr u64 kRomSize = 0x80000;
constexpr u32 kRomPhysBase = 0x1FC00000;
constexpr u8 kVerdictUnknown = 0, kVerdictVerified = 1, kVerdictRefused = 2;

platform::EnvSwitch s_force_interp{"PSX_FORCE_INTERP", platform::EnvRule::kSetNotZero};
platform::EnvSwitch s_shellwin_interp{"PSX_SHELLWIN_INTERP", platform::EnvRule::kSetNotZero};
platform::EnvSwitch s_kernel_bless{"PSX_KERNEL_BLESS", platform::EnvRule::kOnUnlessZero};
}  // namespace

// One bit per 4 KiB page: 16 words of 32 bits cover the 512 pages of RAM. The other page bitmaps
// here have the same shape.
u32 dirty_ram_bitmap[16];
// Goes up when a kernel store turns a clean page dirty, when a range is marked, when the bitmap is
// loaded and at boot.
u32 g_dirty_ram_code_gen = 1;
// The modified bit is a suspicion: a store wrote a byte unlike the image. The diverged bit is a
// finding: a comparison failed, and the page stays refused until it is blessed or the text state
// is cleared.
u32 text_modified_bitmap[16];
u32 text_diverged_bitmap[16];
u32 g_text_diverged_pages = 0;
u64 g_text_native_blocked = 0;
u64 g_text_exact_mismatches = 0;
u32 g_text_exact_last_start = 0, g_text_exact_last_len = 0, g_text_exact_last_offset = 0;
u32 g_text_exact_last_live = 0, g_text_exact_last_ref = 0;
u32 overlay_watch_bitmap[16];
// Store counter per page, raised while the page is watched.
u32 overlay_page_gen[kRamPages];
u32 g_dirty_ram_exec_page_bitmap[16];
static u32 s_exec_pc_bits[kPcBitmapWords];
static u32 s_dispatch_pc_bits[kPcBitmapWords];
u32* g_dirty_ram_exec_pc_bitmap = s_exec_pc_bits;
u32* g_dirty_ram_dispatch_pc_bitmap = s_dispatch_pc_bits;

// The caller's buffer, neither copied nor freed here. It must stay alive and writable, because
// dirty_ram_text_bless updates it in place.
static u8* text_ref_image = nullptr;
u32 g_dirty_ram_text_lo = 0, g_dirty_ram_text_hi = 0;

// One verdict per row of psx_bios_kernel_bodies, under the same index.
static u8 kbless_state[kMaxKernelBodies];
static u32 s_kb_known = 0;  // verdicts that are not unknown, so stores skip the scan
// -1 until kb_decide has run, then 0 for off or 1 for on.
s32 kbless_enabled = -1;
// The kernel window: RAM start, length and offset of its source in the ROM.
static u32 s_kb_lo = 0, s_kb_span = 0, s_kb_rom_off = 0;
static KeyIndex s_kb_index;  // the body rows by entry, built when the bodies are decided
static u64 kbless_verifies = 0, kbless_mismatches = 0, kbless_native_hits = 0,
           kbless_invalidations = 0;

// Page 70 is bit 6 of word 2. Callers keep page below 512.
static void set_bit(u32* bm, u32 page) { bm[page >> 5] |= 1u << (page & 31); }
static void clear_bit(u32* bm, u32 page) { bm[page >> 5] &= ~(1u << (page & 31)); }
static const u8* ram() { return memory_get_ram_ptr(); }

// Last page of [offset, offset + length), clipped to page 511 (length > 0).
static u32 last_page(u32 offset, u32 length) {
  // Offset 0x1FF800 with length 0x1000 ends at 0x2007FF and is clipped to page 511. A length of 0
  // at offset 0 would wrap to the last page, so callers rule it out first.
  return static_cast<u32>(std::min<u64>(u64{offset} + length - 1, kRamMask)) >> kRamPageShift;
}

// The page rules shared by the dirty test and the text checks: does this
// address run in the interpreter whatever the page bits say?
static bool forced_interp(u32 offset) {
  // The kernel area is exempt from this switch.
  if (s_force_interp.on() && offset > kKernelAreaEnd) return true;
  if (s_shellwin_interp.on() && offset >= kShellWinLo && offset <= kShellWinHi) return true;
  if (offset >= g_overlay_region_floor) return true;
  // RAM between 0x10000 and the start of the game text has no translated code to match: with text
  // at 0x18000, offset 0x12000 is interpreted.
  return offset >= kGameAreaLo && offset < g_text_image_lo;
}

// ---- Dirty pages ----

void dirty_ram_mark_executable_range(u32 offset, u32 length) {
  if (length == 0 || offset > kRamMask) return;
  // New contents may replace kernel bodies, so their verdicts are dropped along with marking the
  // pages.
  psx_kernel_bless_note_range(offset, length);
  for (u32 p = offset >> kRamPageShift, last = last_page(offset, length); p <= last; ++p)
    set_bit(dirty_ram_bitmap, p);
  ++g_dirty_ram_code_gen;
}

// Offsets outside RAM are never dirty; inside it the forced rules win over the page bit.
int dirty_ram_is_dirty(u32 offset) {
  if (offset > kRamMask) return 0;
  if (forced_interp(offset)) return 1;
  return page_bit(dirty_ram_bitmap, offset >> kRamPageShift);
}

// Fewer than 16 words leave the remaining ones as they were. The generation goes up even for a
// null pointer.
void dirty_ram_set_bitmap_words(const u32* words, u32 n) {
  if (words != nullptr) std::memcpy(dirty_ram_bitmap, words, std::min<u32>(n, 16) * sizeof(u32));
  ++g_dirty_ram_code_gen;
}

void dirty_ram_clear_image_baseline() {
  // The clearing starts at 0x10000 at the lowest, so dirty bits of kernel pages survive. With text
  // at 0x10000 and the overlay floor at 0x80000, pages 16 to 127 become clean.
  const u32 lo = std::max<u32>(g_text_image_lo, kGameAreaLo);
  const u32 hi = std::min<u32>(g_overlay_region_floor, kRamEnd);
  if (hi <= kGameAreaLo || lo >= hi) return;
  for (u32 p = lo >> kRamPageShift; p <= (hi - 1) >> kRamPageShift; ++p)
    clear_bit(dirty_ram_bitmap, p);
}

u32 dirty_ram_get_bitmap() { return dirty_ram_bitmap[0]; }
u32 dirty_ram_get_bitmap_word(u32 i) { return i < 16 ? dirty_ram_bitmap[i] : 0; }
u32 dirty_ram_get_bitmap_word_count() { return 16; }
u32 dirty_ram_text_modified_bitmap_word(u32 i) { return i < 16 ? text_modified_bitmap[i] : 0; }
u32 dirty_ram_text_diverged_bitmap_word(u32 i) { return i < 16 ? text_diverged_bitmap[i] : 0; }

// ---- Text image ----

static void clear_text_state() {
  // Forgets suspicions and findings but keeps the image, its bounds and the blocked and mismatch
  // counters.
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  g_text_diverged_pages = 0;
}

void dirty_ram_register_text_image(u32 offset, u8* image, u32 size) {
  if (size == 0 || offset > kRamMask || image == nullptr) return;
  text_ref_image = image;
  g_dirty_ram_text_lo = offset;
  // Clipped so that later comparisons stay inside RAM: offset 0x1FF000 with size 0x2000 ends at
  // 0x200000.
  g_dirty_ram_text_hi = offset + std::min<u32>(size, kRamEnd - offset);
  g_text_native_blocked = 0;
  g_text_exact_mismatches = 0;
  g_text_exact_last_start = g_text_exact_last_len = g_text_exact_last_offset = 0;
  g_text_exact_last_live = g_text_exact_last_ref = 0;
  clear_text_state();
}

int dirty_ram_text_image_registered() { return text_ref_image != nullptr; }

static bool in_image(u32 address) {
  return text_ref_image != nullptr && address >= g_dirty_ram_text_lo && address < g_dirty_ram_text_hi;
}

// Decides whether translated code may run at an address. Inside the image, RAM is compared with
// the reference once its page is suspect; elsewhere in RAM the forced rules and the dirty bit
// decide. Addresses beyond RAM pass.
int dirty_ram_text_native_ok(u32 address) {
  if (in_image(address)) {
    const u32 page = address >> kRamPageShift;
    // A page found different is refused at once, with no new comparison.
    if (page_bit(text_diverged_bitmap, page)) {
      ++g_text_native_blocked;
      return 0;
    }
    // No store has changed the page and nothing calls it dirty, so the comparison can be skipped.
    if (!page_bit(text_modified_bitmap, page) && dirty_ram_is_dirty(address) == 0) return 1;
    // Looks ahead from the entry address but not past the image: with 0x40 bytes left, it compares
    // 64.
    const u32 n = std::min<u32>(kNativeCompareMax, g_dirty_ram_text_hi - address);
    if (std::memcmp(ram() + address, text_ref_image + (address - g_dirty_ram_text_lo), n) == 0) return 1;
    // A mismatch condemns the whole page, including entries in it that were accepted before.
    set_bit(text_diverged_bitmap, page);
    ++g_text_diverged_pages;
    ++g_text_native_blocked;
    return 0;
  }
  if (address > kRamMask) return 1;
  if (forced_interp(address)) return 0;
  return !page_bit(dirty_ram_bitmap, address >> kRamPageShift);
}

// Must this range (inside the image) be compared byte by byte?
static bool range_suspect(u32 start, u32 end) {
  // Uses end - 1, so the range must not be empty; check_range has turned away zero lengths by
  // then.
  for (u32 p = start >> kRamPageShift; p <= (end - 1) >> kRamPageShift; ++p) {
    const u32 off = p << kRamPageShift;
    if (page_bit(text_modified_bitmap, p) || page_bit(dirty_ram_bitmap, p)) return true;
    // The forced rules are per page: any byte of the page may trigger them.
    const u32 page_end = off + ((1u << kRamPageShift) - 1);
    if (forced_interp(std::max(off, start)) || forced_interp(std::min(page_end, end - 1))) return true;
  }
  return false;
}

static int check_range(const GameCodeRange& r) {
  // Drops the segment bits: 0x80010000 becomes RAM offset 0x10000.
  const u32 start = r.start & 0x1FFFFFFF;
  const u64 end = u64{start} + r.byte_length;
  // A range must lie wholly inside the image, since there is no reference for the rest. One that
  // ends exactly at the image's end passes.
  if (r.byte_length == 0 || start < g_dirty_ram_text_lo || start >= g_dirty_ram_text_hi || end > g_dirty_ram_text_hi) {
    ++g_text_native_blocked;
    return 0;
  }
  if (!range_suspect(start, static_cast<u32>(end))) return 1;
  const u8* live = ram() + start;
  const u8* ref = text_ref_image + (start - g_dirty_ram_text_lo);
  if (std::memcmp(live, ref, r.byte_length) == 0) return 1;
  // memcmp has found a difference, so this search for its first byte ends inside the range.
  u32 i = 0;
  while (live[i] == ref[i]) ++i;
  ++g_text_exact_mismatches;
  g_text_exact_last_start = start;
  g_text_exact_last_len = r.byte_length;
  // A RAM offset, not one relative to the start of the range. Unlike dirty_ram_text_native_ok,
  // this path leaves the diverged bits alone: the refusal holds for this range and the next call
  // compares again.
  g_text_exact_last_offset = start + i;
  g_text_exact_last_live = live[i];
  g_text_exact_last_ref = ref[i];
  ++g_text_native_blocked;
  return 0;
}

// All ranges must pass, and the first failure ends the test, so one call adds at most 1 to the
// blocked count. Without an image or ranges the answer is no.
int dirty_ram_text_native_ok_ranges(const GameCodeRange* ranges, s32 count) {
  if (text_ref_image == nullptr || ranges == nullptr || count <= 0) return 0;
  for (s32 i = 0; i < count; ++i)
    if (!check_range(ranges[i])) return 0;
  return 1;
}

int dirty_ram_text_native_ok_ranges_from(const GameCodeRange* ranges, s32 count, u32) {
  return dirty_ram_text_native_ok_ranges(ranges, count);
}

// Accepts new bytes as the reference text, so that code the game has legitimately loaded can match
// again.
void dirty_ram_text_bless(u32 offset, const u8* bytes, u32 length) {
  if (text_ref_image == nullptr || bytes == nullptr || length == 0) return;
  // Clipped to the image. With an image at 0x10000-0x50000, 0x2000 bytes for offset 0xF000 update
  // 0x10000-0x10FFF from bytes + 0x1000.
  const u64 lo = std::max<u64>(offset, g_dirty_ram_text_lo);
  const u64 hi = std::min<u64>(u64{offset} + length, g_dirty_ram_text_hi);
  if (lo >= hi) return;
  u8* dst = text_ref_image + (lo - g_dirty_ram_text_lo);
  const u8* src = bytes + (lo - offset);
  const size_t n = static_cast<size_t>(hi - lo);
  // When the reference already holds these bytes nothing changes, and the diverged bits stay too.
  if (std::memcmp(dst, src, n) == 0) return;
  std::memmove(dst, src, n);
  // The modified bits are kept, so the next check on such a page compares RAM with the new
  // reference instead of trusting it. g_text_diverged_pages counts findings and is not lowered.
  for (u32 p = static_cast<u32>(lo) >> kRamPageShift; p <= static_cast<u32>(hi - 1) >> kRamPageShift; ++p)
    clear_bit(text_diverged_bitmap, p);
}

u64 dirty_ram_text_native_blocked() { return g_text_native_blocked; }
u32 dirty_ram_text_diverged_pages() { return g_text_diverged_pages; }

void dirty_ram_text_exact_mismatch_stats(u64* count, TextExactMismatch* last) {
  if (count) *count = g_text_exact_mismatches;
  if (last)
    *last = TextExactMismatch{g_text_exact_last_start, g_text_exact_last_len,
                              g_text_exact_last_offset, g_text_exact_last_live,
                              g_text_exact_last_ref};
}

// ---- Reset and restore ----

void dirty_ram_reset_for_boot() {
  // Clears page state but keeps the registered image. Kernel verdicts have their own reset in
  // psx_kernel_bless_reset_for_boot.
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  clear_text_state();
  std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  std::memset(s_exec_pc_bits, 0, sizeof s_exec_pc_bits);
  std::memset(s_dispatch_pc_bits, 0, sizeof s_dispatch_pc_bits);
  ++g_dirty_ram_code_gen;
}

void dirty_ram_text_guard_resync_after_restore() { clear_text_state(); }

// ---- Overlay watch ----

static void watch_range(u32 offset, u32 length, bool on) {
  // Bits are not counted per range: clearing one range ends the watch on its pages for other
  // ranges there as well.
  if (length == 0 || offset > kRamMask) return;
  for (u32 p = offset >> kRamPageShift, last = last_page(offset, length); p <= last; ++p)
    on ? set_bit(overlay_watch_bitmap, p) : clear_bit(overlay_watch_bitmap, p);
}

void overlay_watch_set_range(u32 offset, u32 length) { watch_range(offset, length, true); }
void overlay_watch_clear_range(u32 offset, u32 length) { watch_range(offset, length, false); }

// A caller keeps the sum and compares it later; a store to a watched page of the range raises it.
// The answer is per page, so a store beside the range but on the same page counts too.
u32 overlay_watch_pagegen_sum(u32 offset, u32 length) {
  if (length == 0 || offset > kRamMask) return 0;
  u32 sum = 0;
  for (u32 p = offset >> kRamPageShift, last = last_page(offset, length); p <= last; ++p)
    sum += overlay_page_gen[p];
  return sum;
}

void overlay_watch_invalidate_after_ram_restore() {
  // A restore replaces RAM without passing through the store path, so each counter is raised,
  // watched or not, to make saved sums stale.
  for (u32& g : overlay_page_gen) ++g;
  overlay_loader_note_code_write();
  clear_text_state();
  psx_kernel_bless_resync_after_restore();
  overlay_loader_resync_validation_after_restore();
}

// ---- Kernel bodies ----

static u32 kb_rows() { return std::min<u32>(psx_bios_kernel_body_count, kMaxKernelBodies); }

// Back to unknown, so the next dispatch compares again. s_kb_known must equal the number of other
// verdicts, because stores skip the scan when it is 0.
static void kb_forget(u32 i) {
  if (kbless_state[i] == kVerdictUnknown) return;
  kbless_state[i] = kVerdictUnknown;
  --s_kb_known;
  ++kbless_invalidations;
}

static void kb_forget_all() {
  if (s_kb_known == 0) return;
  for (u32 i = 0; i < kMaxKernelBodies; ++i) kb_forget(i);
}

static bool kb_overlaps_window(u32 offset, u32 length) {
  // Half-open overlap in 64 bits, so a long length cannot wrap below the window.
  return u64{offset} < u64{s_kb_lo} + s_kb_span && u64{offset} + length > s_kb_lo;
}

// Runs at the first dispatch question, when the BIOS tables and the switch are read. More bodies
// than verdict slots, or an empty window, turns the feature off.
static void kb_decide() {
  const u32 count = psx_bios_kernel_body_count;
  kbless_enabled = (s_kernel_bless.on() && count <= kMaxKernelBodies) ? 1 : 0;
  s_kb_lo = psx_bios_image.kernel_ram_lo;
  s_kb_span = psx_bios_image.kernel_ram_hi - psx_bios_image.kernel_ram_lo;
  s_kb_rom_off = psx_bios_image.kernel_rom_offset;
  if (kbless_enabled != 1) return;
  if (psx_bios_image.kernel_ram_hi == psx_bios_image.kernel_ram_lo) {
    kbless_enabled = 0;
    return;
  }
  // A window past the end of the ROM would leave kb_body_matches comparing with bytes that are no
  // kernel source, so the program stops here.
  if (u64{s_kb_rom_off} + s_kb_span > kRomSize) {
    std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                 s_kb_rom_off, s_kb_span, static_cast<unsigned>(kRomSize));
    std::exit(1);
  }
  if (psx_bios_kernel_bodies != nullptr)
    s_kb_index.build(psx_bios_kernel_bodies, kb_rows(), s_kb_lo, s_kb_lo + s_kb_span,
                     [](const BiosKernelBody& b) { return b.entry; });
}

// RAM [start, end) against the ROM source of that kernel code. A body row
// outside the window (or the window outside RAM) cannot be compared safely
// and never verifies.
static bool kb_body_matches(const BiosKernelBody& b) {
  const u64 win_end = u64{s_kb_lo} + s_kb_span;
  if (b.body_start < s_kb_lo || b.body_end < b.body_start || b.body_end > win_end ||
      win_end > kRamEnd)
    return false;
  // The same distance into the ROM window: with RAM 0x500 copied from ROM offset 0x10000, a body
  // at 0x600 is compared from 0x10100.
  const u32 rom = s_kb_rom_off + (b.body_start - s_kb_lo);
  const u8* live = ram() + b.body_start;
  for (u32 i = 0; i < b.body_end - b.body_start; ++i)
    if (live[i] != static_cast<u8>(psx_read_byte_raw(kRomPhysBase + rom + i))) return false;
  return true;
}

// May the translated body at this entry run? The first question compares RAM with ROM and stores
// the verdict; later ones reuse it until a store or a restore makes it unknown again.
int psx_kernel_bless_dispatchable(u32 key) {
  if (kbless_enabled < 0) kb_decide();
  if (kbless_enabled != 1) return 0;
  if (key < s_kb_lo || u64{key} >= u64{s_kb_lo} + s_kb_span) return 0;
  const BiosKernelBody* rows = psx_bios_kernel_bodies;
  const u32 count = kb_rows();
  if (rows == nullptr) return 0;
  // The rows must be sorted by entry. Among entries 0x500, 0x600 and 0x700, key 0x600 probes row
  // 1, then row 0, and stops at row 1.
  u32 lo = 0, hi = count;  // half-open
  if (s_kb_index.covers(key)) {
    const s32 r = s_kb_index.row_of(key);
    if (r < 0) return 0;
    lo = static_cast<u32>(r);
  } else {
    while (lo < hi) {
      const u32 mid = lo + (hi - lo) / 2;
      if (rows[mid].entry < key)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  // The search ends at the first entry not below key, which may be another entry or one past the
  // last row.
  if (lo >= count || rows[lo].entry != key) return 0;
  u8& verdict = kbless_state[lo];
  // A refusal is remembered like a pass, so a patched body costs one comparison and not one per
  // call.
  if (verdict == kVerdictRefused) return 0;
  if (verdict == kVerdictUnknown) {
    ++kbless_verifies;
    ++s_kb_known;
    if (!kb_body_matches(rows[lo])) {
      verdict = kVerdictRefused;
      ++kbless_mismatches;
      return 0;
    }
    verdict = kVerdictVerified;
  }
  ++kbless_native_hits;
  return 1;
}

void kbless_note_write(u32 offset) {
  if (kbless_enabled != 1 || s_kb_known == 0 || psx_bios_kernel_bodies == nullptr) return;
  // Verified bodies lie inside the window; a store elsewhere (kernel data)
  // skips the scan.
  if (!kb_overlaps_window(offset, 1)) return;
  const u32 count = psx_bios_kernel_body_count;
  if (count == 0 || count > kMaxKernelBodies) return;
  // Goes through all rows without stopping at a hit, because bodies may overlap and each one
  // touched must lose its verdict.
  for (u32 i = 0; i < count; ++i) {
    const BiosKernelBody& b = psx_bios_kernel_bodies[i];
    if (offset >= b.body_start && offset < b.body_end) kb_forget(i);
  }
}

void psx_kernel_bless_note_range(u32 offset, u32 length) {
  if (length == 0 || kbless_enabled != 1) return;
  // Drops all verdicts, not just the bodies in the range; they are verified again on demand.
  if (kb_overlaps_window(offset, length)) kb_forget_all();
}

void psx_kernel_bless_stats(KernelBlessStats* out) {
  if (out == nullptr) return;
  u64 verified = 0, refused = 0;
  for (u32 i = 0; i < kb_rows(); ++i) {
    verified += kbless_state[i] == kVerdictVerified;
    refused += kbless_state[i] == kVerdictRefused;
  }
  *out = KernelBlessStats{psx_bios_kernel_body_count, verified, refused, kbless_native_hits,
                          kbless_verifies, kbless_invalidations};
}

void psx_kernel_bless_resync_after_restore() { kb_forget_all(); }

void psx_kernel_bless_reset_for_boot() {
  std::memset(kbless_state, 0, sizeof kbless_state);
  s_kb_known = 0;
  // Makes the next dispatch question run kb_decide again and take the window from the tables of
  // that moment.
  kbless_enabled = -1;
  s_kb_lo = s_kb_span = s_kb_rom_off = 0;
  s_kb_index = KeyIndex{};
}

// ---- The store path ----

static void note_store_marked(u32 offset, u32 width, u32 value);

void dirty_ram_note_store(u32 offset, u32 width, u32 value) {
  // Most stores land in plain data pages: one combined test sends them home
  // without a frame of their own.
  if (dirty_ram_store_untracked(offset, width)) return;
  note_store_marked(offset, width, value);
}

__attribute__((noinline)) static void note_store_marked(u32 offset, u32 width, u32 value) {
  const u32 page = offset >> kRamPageShift;
  if (offset <= kKernelAreaEnd) {
    // The generation rises just when the page turns dirty, so repeated stores to it do not disturb
    // readers of the counter.
    if (!page_bit(dirty_ram_bitmap, page)) {
      set_bit(dirty_ram_bitmap, page);
      ++g_dirty_ram_code_gen;
    }
    // Outside the test above: a body may have been verified while its page was already dirty.
    kbless_note_write(offset);
  }
  if (text_ref_image != nullptr && offset >= g_dirty_ram_text_lo && u64{offset} + width <= g_dirty_ram_text_hi) {
    const u8* ref = text_ref_image + (offset - g_dirty_ram_text_lo);
    for (u32 i = 0; i < width; ++i) {
      // Little-endian: for value 0x11223344 the byte at offset + 1 is compared with 0x33. Storing
      // what the image already holds leaves the page unmarked.
      if (ref[i] != static_cast<u8>(value >> (8 * i))) {
        set_bit(text_modified_bitmap, page);
        break;
      }
    }
  }
  // The first store into a page with recorded program counters wipes both PC bitmaps for it; later
  // stores skip this until the page bit is set again. Page 16 starts at word 512 and takes 128
  // bytes.
  if (page_bit(g_dirty_ram_exec_page_bitmap, page)) {
    clear_bit(g_dirty_ram_exec_page_bitmap, page);
    const u32 first = page * kPcBitsPerPage / 32;
    std::memset(s_exec_pc_bits + first, 0, kPcBitsPerPage / 8);
    std::memset(s_dispatch_pc_bits + first, 0, kPcBitsPerPage / 8);
  }
  // Pages nobody watches cost no call into the overlay loader.
  if (page_bit(overlay_watch_bitmap, page)) {
    ++overlay_page_gen[page];
    overlay_loader_note_code_write();
    overlay_loader_active_write_check(offset, width);
  }
}
