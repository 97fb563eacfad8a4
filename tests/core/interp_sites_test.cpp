// Site classification of the interpreter's widescreen hooks: the backdrop
// computation (a divide by ten of a half-word at offset 374, shifted by 5,
// copied and adjusted) and the per-pc cache in front of it.
#include "tests/core/interp_guest.h"

namespace {

using Sites = GuestRun;

const char* kBackdrop = R"(
        lui   $t0, 0x6666
        ori   $t0, $t0, 0x6667
        lh    $t1, 374($a0)
        mult  $t0, $t1
        mfhi  $t2
        sra   $t3, $t2, 5
        addu  $t4, $t3, $zero     # word 6: the copy
        addiu $t5, $t4, -20       # word 7: the adder
        jr    $ra
        nop)";

TEST_F(Sites, BackdropCopyAndAdderAreClassifiedAndCachedPerPc) {
  constexpr u32 kBase = 0x80100000;
  ASSERT_TRUE(load("backdrop", kBackdrop, kBase));
  const u32 copy = kBase + 6 * 4, adder = kBase + 7 * 4;
  s16 adj = 0;
  EXPECT_EQ(ws_backdrop_site_kind(copy, &adj), 2) << "adjustment below 1: the copy is kind 2";
  EXPECT_EQ(adj, 20);
  EXPECT_EQ(ws_backdrop_site_kind(adder, &adj), 1);
  EXPECT_EQ(adj, 20);
  EXPECT_EQ(ws_backdrop_site_kind(kBase + 3 * 4, &adj), 0) << "the MULT itself";

  // A new word at the adder reclassifies it; the copy keeps its cached
  // answer until the code generation rises.
  u32* ram = reinterpret_cast<u32*>(memory_get_ram_ptr() + (kBase & 0x1FFFFF));
  ram[7] = (ram[7] & 0xFFFF0000u) | 20;  // addiu t5, t4, 20
  EXPECT_EQ(ws_backdrop_site_kind(adder, &adj), 2);
  EXPECT_EQ(ws_backdrop_site_kind(copy, &adj), 2) << "cached";
  dirty_ram_mark_executable_range(kBase & 0x1FFFFF, 4);
  EXPECT_EQ(ws_backdrop_site_kind(copy, &adj), 1) << "reclassified after the generation rose";

  // Without the divide set-up there is no backdrop site.
  ram[0] = 0;
  dirty_ram_mark_executable_range(kBase & 0x1FFFFF, 4);
  EXPECT_EQ(ws_backdrop_site_kind(copy, &adj), 0);
  EXPECT_EQ(ws_backdrop_site_kind(adder, &adj), 0);
}

}  // namespace
