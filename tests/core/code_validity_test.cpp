// Code validity: dirty pages, the registered text image, blessing, the
// overlay watch and kernel bodies checked against the ROM.
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "core/dirty_ram.h"
#include "core/psx_bios_backend.h"
#include "tests/core/core_fixture.h"

namespace {

// Drives the dirty-page tracker and the kernel-body checker through guest stores, direct RAM
// writes and range marks, then asks whether native code may run at an address. For game text, a
// suspect page is compared with the registered image, and a failed compare leaves the page
// diverged until a bless or a RAM restore. For kernel bodies, RAM is compared with the ROM once
// and the verdict is kept until a write or code load drops it. All of this state is global, so the
// fixtures reset it before and after each test. Stores through psx_write_* are seen by the
// tracker, while writes through memory_get_ram_ptr are not, and many cases rest on that
// difference.
constexpr u32 kTextLo = 0x10000;

// The shifted term makes bytes 256 apart differ: pattern(1) is 7 and pattern(0x101) is 6. The
// sequence repeats every 0x10000 bytes.
u8 pattern(u32 i) { return static_cast<u8>(i * 7 ^ (i >> 8)); }

// The text image outlives every test (the tracker borrows it).
std::vector<u8>& text_image() {
  // 3 MB is more than guest RAM holds, which the clipping test needs. The vector must not be
  // resized while the tracker holds its data pointer.
  static std::vector<u8> image(0x300000);
  return image;
}

class CodeValidity : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    dirty_ram_reset_for_boot();
    psx_kernel_bless_reset_for_boot();
    // Set for each test because one case moves the text start to 0x18000. Addresses from the
    // overlay floor up count as dirty even without a page mark.
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
  }
  void TearDown() override {
    // KernelBodies points these globals at its own tables; clearing them here serves both
    // fixtures.
    psx_bios_image = BiosImage{};
    psx_bios_kernel_bodies = nullptr;
    psx_bios_kernel_body_count = 0;
    psx_kernel_bless_reset_for_boot();
    dirty_ram_reset_for_boot();
    CoreTest::TearDown();
  }
  // Registers the image over [kTextLo, kTextLo + size) and puts the same
  // bytes in RAM.
  void register_text(u32 size) {
    std::vector<u8>& img = text_image();
    // A bless writes into this static image, so it is refilled in full to keep one test's patch
    // out of the next.
    for (u32 i = 0; i < img.size(); ++i) img[i] = pattern(i);
    dirty_ram_register_text_image(kTextLo, img.data(), size);
    // The largest image does not fit: of 0x300000 bytes only 0x200000 - 0x10000 = 0x1F0000 are
    // copied.
    const u32 in_ram = std::min<u32>(size, kRamSize - kTextLo);
    std::memcpy(memory_get_ram_ptr() + kTextLo, img.data(), in_ram);
  }
  static int ranges_ok(u32 start, u32 length) {
    const GameCodeRange r{start, length};
    return dirty_ram_text_native_ok_ranges(&r, 1);
  }
};

TEST_F(CodeValidity, RegisteringClipsTheImageToRam) {
  register_text(0x300000);
  ASSERT_TRUE(dirty_ram_text_image_registered());
  EXPECT_EQ(ranges_ok(0x801FFFF0, 0x10), 1) << "ends at 0x200000: inside";
  const u64 blocked = dirty_ram_text_native_blocked();
  EXPECT_EQ(ranges_ok(0x801FFFF0, 0x20), 0) << "runs past RAM: outside the clipped image";
  EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 1);

  // Ignored registrations leave the image (and its counters) as they were.
  static u8 other[16];
  // Three ways to be ignored: no bytes, a start at the end of RAM, and no data. Had one of the
  // 16-byte images replaced the first, the range at 0x1FFFF0 would lie outside it and the last
  // check would give 0.
  dirty_ram_register_text_image(0x20000, other, 0);
  dirty_ram_register_text_image(0x200000, other, 16);
  dirty_ram_register_text_image(0x20000, nullptr, 16);
  EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 1);
  EXPECT_EQ(ranges_ok(0x801FFFF0, 0x10), 1);
}

TEST_F(CodeValidity, StoresMarkTextModifiedOnlyWhenTheValueDiffers) {
  register_text(0x80000);
  // The image starts at 0x10000, so RAM 0x20000 is image byte 0x10000. The bytes 00, 07, 0E, 15
  // make the little-endian word 0x150E0700.
  const u32 same = static_cast<u32>(pattern(0x10000) | pattern(0x10001) << 8 |
                                    pattern(0x10002) << 16 | pattern(0x10003) << 24);
  psx_write_word(0x80020000, same);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u) << "same value as the image";
  // A different value 256 bytes in: a check from the page start compares only
  // 256 bytes and still passes; one from 0x20100 sees the difference.
  psx_write_word(0x80020100, ~ram_word(0x20100));
  // 0x20100 is in page 32, which is bit 0 of bitmap word 1.
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 1u);
  EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);
  EXPECT_EQ(dirty_ram_text_native_ok(0x20100), 0);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 1u);

  // Diverged: refused without comparing, even with the image bytes back.
  std::memcpy(memory_get_ram_ptr() + 0x20100, text_image().data() + 0x10100, 4);
  const u64 blocked = dirty_ram_text_native_blocked();
  // The same address passed before the divergence: the refusal now holds for the whole page, not
  // just for the bytes that differed.
  EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
  EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 1);

  // Blessing new bytes clears the divergence; text-modified stays, so the
  // next check compares and finds the blessed bytes.
  const u8 patch[4] = {1, 2, 3, 4};
  std::memcpy(memory_get_ram_ptr() + 0x20100, patch, 4);
  // The bless changes the reference bytes; RAM was given the same patch just before, so the next
  // compare finds both sides equal.
  dirty_ram_text_bless(0x20100, patch, 4);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 1u);
  EXPECT_EQ(dirty_ram_text_native_ok(0x20100), 1);
  EXPECT_EQ(text_image()[0x10100], 1) << "the image took the bytes";

  // A bless outside the image does nothing.
  dirty_ram_text_bless(0x100, patch, 4);
  EXPECT_EQ(text_image()[0], pattern(0));
}

TEST_F(CodeValidity, FunctionRanges) {
  register_text(0x80000);
  u64 count = 0;
  EXPECT_EQ(ranges_ok(0x80020000, 0x40), 1) << "clean pages pass without comparing";
  const u64 blocked = dirty_ram_text_native_blocked();
  EXPECT_EQ(ranges_ok(0x80020000, 0), 0);
  EXPECT_EQ(dirty_ram_text_native_blocked(), blocked + 1) << "length 0 is one refusal";
  EXPECT_EQ(ranges_ok(0x80000100, 4), 0) << "below the image";
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(nullptr, 1), 0);

  memory_get_ram_ptr()[0x20031] ^= 0xFF;  // not through the store path: page clean
  EXPECT_EQ(ranges_ok(0x80020000, 0x40), 1) << "not suspect, not compared";
  // The mark makes the page suspect, so the byte flipped above is now found.
  dirty_ram_mark_executable_range(0x20000, 4);
  // The first range lies on a clean page and passes; the second holds the flipped byte, and one
  // bad range refuses the whole function.
  const GameCodeRange two[] = {{0x80030000, 8}, {0x80020000, 0x40}};
  EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(two, 2, 0x80030000), 0);
  TextExactMismatch last{};
  dirty_ram_text_exact_mismatch_stats(&count, &last);
  // The refusals above for zero length and for a range below the image are not byte mismatches and
  // are not counted here.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(last.range_start, 0x20000u);
  EXPECT_EQ(last.range_length, 0x40u);
  // The offset is a RAM address, 0x20000 + 0x31, not a distance from the range start.
  EXPECT_EQ(last.offset, 0x20031u);
  EXPECT_EQ(last.live_byte, static_cast<u32>(pattern(0x10031) ^ 0xFF));
  EXPECT_EQ(last.reference_byte, static_cast<u32>(pattern(0x10031)));
}

TEST_F(CodeValidity, IsDirtyAndNativeOkOutsideTheImage) {
  dirty_ram_mark_executable_range(0x9000, 4);
  struct Row {
    u32 offset;
    int dirty;
  };
  for (const Row r : {Row{0x98000, 1}, Row{0x9000, 1}, Row{0xA000, 0}, Row{0x20000, 0},
                      Row{0x200000, 0}}) {
    EXPECT_EQ(dirty_ram_is_dirty(r.offset), r.dirty) << std::hex << r.offset;
    if (r.offset <= 0x1FFFFF) {
      // This test registers no image, so the answer is simply the opposite of dirty.
      EXPECT_EQ(dirty_ram_text_native_ok(r.offset), !r.dirty) << std::hex << r.offset;
    }
  }
  EXPECT_EQ(dirty_ram_text_native_ok(0x200000), 1);
  // 0x17FFC is the last word below the new start and its page has no mark, so the text start alone
  // makes it dirty.
  g_text_image_lo = 0x18000;
  EXPECT_EQ(dirty_ram_is_dirty(0x17FFC), 1) << "below the configured text start";
  {
    ScopedEnv force("PSX_FORCE_INTERP", "1");
    EXPECT_EQ(dirty_ram_is_dirty(0x20000), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0xA000), 0) << "the kernel area still follows its pages";
  }
  {
    // The window's last byte is 0x5AFFF. The previous override must have ended by now, or 0x5B000
    // would be dirty as well.
    ScopedEnv shell("PSX_SHELLWIN_INTERP", "1");
    EXPECT_EQ(dirty_ram_is_dirty(0x5AFFF), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x5B000), 0);
  }
}

TEST_F(CodeValidity, PageMarksAndBitmapWords) {
  const u32 gen = g_dirty_ram_code_gen;
  // The range runs to 0x201000, past RAM. Page 511 is bit 31 of word 15, since 15 * 32 + 31 = 511.
  dirty_ram_mark_executable_range(0x1FF000, 0x2000);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u) << "only page 511";
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  dirty_ram_mark_executable_range(0x200000, 4);
  dirty_ram_mark_executable_range(0x1000, 0);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "ignored";
  dirty_ram_mark_executable_range(0xFFFFF000, 0x2000);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "not RAM";
  // In 32 bits the end wraps to 0x1FFFFB, below the start.
  dirty_ram_mark_executable_range(0x1FFFFC, 0xFFFFFFFF);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u) << "a wrapping end stops at page 511";
  EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
  EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);

  const u32 words[2] = {0x5, 0x7};
  dirty_ram_set_bitmap_words(words, 2);
  EXPECT_EQ(dirty_ram_get_bitmap(), 0x5u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(1), 0x7u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u) << "words past n untouched";
  const u32 g = g_dirty_ram_code_gen;
  dirty_ram_set_bitmap_words(words, 0);
  // Even a call that writes no words advances the code generation.
  EXPECT_EQ(g_dirty_ram_code_gen, g + 1);

  // Game start clears the text window's marks (pages 16 up to the floor).
  dirty_ram_mark_executable_range(0x0, 0x200000);
  dirty_ram_clear_image_baseline();
  EXPECT_EQ(dirty_ram_get_bitmap(), 0x0000FFFFu);
  EXPECT_EQ(dirty_ram_get_bitmap_word(3), 0u);
  // The floor 0x98000 is page 152, bit 24 of word 4, so bits 24 to 31 survive.
  EXPECT_EQ(dirty_ram_get_bitmap_word(4), 0xFF000000u) << "0x98000 and up stay marked";
  EXPECT_EQ(dirty_ram_get_bitmap_word(5), 0xFFFFFFFFu);
}

TEST_F(CodeValidity, OverlayWatchGenerations) {
  // The one byte past 0x41000 is enough to watch that whole page.
  overlay_watch_set_range(0x40000, 0x1001);  // pages 0x40 and 0x41
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x2000), 0u);
  psx_write_word(0x80040010, 1);
  psx_write_byte(0x80041FFF, 1);
  psx_write_word(0x80042000, 1);  // not watched
  EXPECT_EQ(overlay_page_gen[0x40], 1u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x3000), 2u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0), 0u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x200000, 4), 0u);
  // Clearing the watch stops the counting but keeps the count: page 0x41 stays at 1 after the next
  // store.
  overlay_watch_clear_range(0x41000, 1);
  psx_write_byte(0x80041000, 2);
  EXPECT_EQ(overlay_page_gen[0x41], 1u);

  register_text(0x80000);
  psx_write_word(0x80020000, 0xDEADBEEF);
  ASSERT_EQ(dirty_ram_text_native_ok(0x20000), 0);
  // Generations advance for page 0 too, which was not watched, so a result cached against the old
  // sums no longer matches. RAM still holds 0xDEADBEEF, so the final pass comes from the dropped
  // marks and not from a compare.
  overlay_watch_invalidate_after_ram_restore();
  EXPECT_EQ(overlay_page_gen[0], 1u);
  EXPECT_EQ(overlay_page_gen[0x40], 2u);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
  EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1) << "page marks gone: trusted again";
}

// Gives the checker a patterned ROM file and a RAM window 0x500..0x5FF copied from ROM offset
// 0x1000, split into two bodies at 0x540. RAM 0x560 therefore answers to ROM 0x1060.
class KernelBodies : public CodeValidity {
 protected:
  static constexpr u32 kRomOff = 0x1000;
  void SetUp() override {
    CodeValidity::SetUp();
    const std::string dir = KORVALITH_TEST_TMP;
    std::filesystem::create_directories(dir);
    // One file per process: ctest runs these cases side by side.
    const std::string path = dir + "/kernel_bodies_bios_" + std::to_string(::getpid()) + ".bin";
    std::vector<u8> rom(kBiosSize);
    for (u32 i = 0; i < rom.size(); ++i) rom[i] = pattern(i);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // memory_init reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), rom.size());
    memory_init(path.c_str());
    psx_bios_image = BiosImage{};
    psx_bios_image.kernel_ram_lo = 0x500;
    psx_bios_image.kernel_ram_hi = 0x600;
    psx_bios_image.kernel_rom_offset = kRomOff;
    psx_bios_kernel_bodies = kBodies;
    psx_bios_kernel_body_count = 2;
    for (u32 i = 0; i < 0x100; ++i) memory_get_ram_ptr()[0x500 + i] = pattern(kRomOff + i);
    // Taken last, so that nothing done during setup counts towards the test.
    psx_kernel_bless_stats(&base_);
  }
  // The counters run for the whole process: this test's share of them.
  KernelBlessStats stats() const {
    KernelBlessStats s{};
    psx_kernel_bless_stats(&s);
    // Only the running totals are reduced. verified and refused follow the current verdicts, and
    // body_count is the table size.
    s.native_hits -= base_.native_hits;
    s.verifications -= base_.verifications;
    s.invalidations -= base_.invalidations;
    return s;
  }
  KernelBlessStats base_{};
  static constexpr BiosKernelBody kBodies[2] = {{0x500, 0x500, 0x540}, {0x540, 0x540, 0x600}};
};

TEST_F(KernelBodies, VerdictsAreCachedUntilAStoreTouchesTheBody) {
  memory_get_ram_ptr()[0x560] ^= 1;
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 0) << "one byte differs from ROM";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 0) << "refused from the cache";
  EXPECT_EQ(stats().verifications, 1u);
  EXPECT_EQ(stats().refused, 1u);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(stats().native_hits, 2u);
  EXPECT_EQ(stats().verifications, 2u);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x520), 0) << "not an entry";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0) << "outside the window";

  psx_write_byte(0x80000560, pattern(kRomOff + 0x60));  // restores the ROM byte
  EXPECT_EQ(stats().invalidations, 1u) << "only the body holding the store";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x540), 1);
  // Three compares: 0x540 failing, 0x500 passing, and 0x540 again after the store. Cached answers
  // and the two addresses that are no entries added none.
  EXPECT_EQ(stats().verifications, 3u);
  EXPECT_EQ(stats().verified, 2u);

  // The range overlaps only the first body, yet both cached verdicts go: 1 + 2 = 3. A single
  // store, as above, drops just the body it hits.
  psx_kernel_bless_note_range(0x4F0, 0x20);
  EXPECT_EQ(stats().invalidations, 3u);
  dirty_ram_mark_executable_range(0x100, 4);
  EXPECT_EQ(stats().invalidations, 3u) << "a code load outside the window";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  // Only the verdict for 0x500 had been made again, so one is dropped and the total is 4.
  dirty_ram_mark_executable_range(0x5FC, 4);
  EXPECT_EQ(stats().invalidations, 4u);
  EXPECT_EQ(stats().body_count, 2u);
}

TEST_F(KernelBodies, SwitchOffAndEmptyWindow) {
  {
    ScopedEnv off("PSX_KERNEL_BLESS", "0");
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0);
    EXPECT_EQ(kbless_enabled, 0);
  }
  // kbless_enabled was left at 0 above; the reset makes the next call decide afresh, this time
  // because of the empty window.
  psx_kernel_bless_reset_for_boot();
  psx_bios_image.kernel_ram_hi = psx_bios_image.kernel_ram_lo;
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0);
  EXPECT_EQ(kbless_enabled, 0);
}

TEST_F(KernelBodies, BodyRowOutsideTheWindowIsRefused) {
  // The entry 0x500 is inside the window, but the body's end 0x800 is past the window's end at
  // 0x600.
  static constexpr BiosKernelBody kOutside[1] = {{0x500, 0x500, 0x800}};
  psx_bios_kernel_bodies = kOutside;
  psx_bios_kernel_body_count = 1;
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0);
  EXPECT_EQ(stats().refused, 1u);
}

TEST_F(KernelBodies, WindowPastTheRomEndsTheRun) {
  // 0x7FF80 + 0x100 is 0x80080, 0x80 bytes past the ROM's end. The body at 0x500 alone would still
  // fit, so it is the whole window that is checked. EXPECT_EXIT runs the call in a child process,
  // which keeps the exit from ending the test program.
  psx_bios_image.kernel_rom_offset = 0x7FF80;
  EXPECT_EXIT(psx_kernel_bless_dispatchable(0x500), ::testing::ExitedWithCode(1),
              "FATAL: psx_bios_image kbless window \\[0x7FF80,\\+0x100\\) exceeds the 524288-byte ROM");
}

}  // namespace
