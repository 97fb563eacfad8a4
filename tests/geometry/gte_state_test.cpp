// Register transfers and read-back rules on a GTEState.
#include <gtest/gtest.h>

#include <cstring>

#include "geometry/gte.h"
#include "gte_test_words.h"

using namespace Korvalith::GTE;

namespace {

// Writes GTE registers one at a time through gte_mtc2 (data) and gte_ctc2 (control), then compares
// what gte_mfc2, gte_cfc2 or the struct's own fields give back. Each test works on its own local
// GTEState, so the tests need no order among themselves. The last one moves whole register sets
// with gte_unpack and gte_pack and holds them to the same single-register reads.
GTEState zero_state() { return GTEState{}; }

struct WriteReadRow {
  const char* what;
  // Selects the bank, since the same number names different registers: 5 is VZ2 as data but TRX as
  // control.
  bool ctrl;
  u32 reg, value, expected;
};

TEST(GteStateTransfers, ReadBackExtensions) {
  const WriteReadRow rows[] = {
      {"VZ0 zero-extends", false, 1, 0xFFFF8000, 0x00008000},
      {"VZ2 zero-extends", false, 5, 0x1234FFFF, 0x0000FFFF},
      {"OTZ zero-extends", false, 7, 0xFFFFFFFF, 0x0000FFFF},
      {"SZ0 zero-extends", false, 16, 0xABCD8001, 0x00008001},
      {"IR0 sign-extends", false, 8, 0x00008000, 0xFFFF8000},
      {"IR1 sign-extends", false, 9, 0xFFFF8000, 0xFFFF8000},
      {"IR3 positive", false, 11, 0xFFFF1234, 0x00001234},
      {"VXY0 plain word", false, 0, 0x80017FFF, 0x80017FFF},
      {"RGBC plain word", false, 6, 0xDEADBEEF, 0xDEADBEEF},
      {"MAC0 plain word", false, 24, 0x80000000, 0x80000000},
      {"RES1 reads 0", false, 23, 0xFFFFFFFF, 0},
      {"H zero-extends", true, 26, 0xFFFF, 0x0000FFFF},
      {"RT33 zero-extends", true, 4, 0xFFFF, 0x0000FFFF},
      {"L33 zero-extends", true, 12, 0xFFFF, 0x0000FFFF},
      {"LB3 zero-extends", true, 20, 0xFFFF, 0x0000FFFF},
      {"DQA sign-extends", true, 27, 0xFFFF, 0xFFFFFFFF},
      {"ZSF3 sign-extends", true, 29, 0xFFFF, 0xFFFFFFFF},
      {"ZSF4 sign-extends", true, 30, 0xFFFF, 0xFFFFFFFF},
      {"FLAG keeps bits 12-30", true, 31, 0xFFFFFFFF, 0x7FFFF000},
      {"RT11RT12 plain word", true, 0, 0x8000FFFF, 0x8000FFFF},
      {"TRX plain word", true, 5, 0x80000001, 0x80000001},
      {"DQB plain word", true, 28, 0xFFFFFFFE, 0xFFFFFFFE},
  };
  for (const auto& r : rows) {
    // A new state per row keeps one row's write from reaching the next row's read.
    GTEState s = zero_state();
    if (r.ctrl) {
      gte_ctc2(s, r.reg, r.value);
      EXPECT_EQ(gte_cfc2(s, r.reg), r.expected) << r.what;
    } else {
      gte_mtc2(s, r.reg, r.value);
      EXPECT_EQ(gte_mfc2(s, r.reg), r.expected) << r.what;
    }
  }
}

TEST(GteStateTransfers, IrgbWriteSetsIrAndReadsBackMasked) {
  GTEState s = zero_state();
  // The bits above 14 are set to show that they are dropped on read-back. Each five-bit field of
  // 31 becomes 31 << 7 = 0xF80.
  gte_mtc2(s, 28, 0xFFFF7FFF);
  EXPECT_EQ(s.IR[1], 0xF80);
  EXPECT_EQ(s.IR[2], 0xF80);
  EXPECT_EQ(s.IR[3], 0xF80);
  EXPECT_EQ(gte_mfc2(s, 28), 0x7FFFu);
  EXPECT_EQ(gte_mfc2(s, 29), 0x7FFFu);

  // Three different fields prove the order: the lowest five bits go to IR1, the highest to IR3.
  gte_mtc2(s, 28, (3u << 10) | (17u << 5) | 9u);
  EXPECT_EQ(s.IR[1], 9 << 7);
  EXPECT_EQ(s.IR[2], 17 << 7);
  EXPECT_EQ(s.IR[3], 3 << 7);
}

TEST(GteStateTransfers, ReadOnlyRegistersIgnoreWrites) {
  GTEState s = zero_state();
  // IR1 and LZCS are set first so that ORGB and LZCR have nonzero values to keep.
  gte_mtc2(s, 9, 0x100);
  gte_mtc2(s, 30, 0x00F00000);
  const GTEState before = s;
  gte_mtc2(s, 29, 0xFFFFFFFF);  // ORGB
  gte_mtc2(s, 31, 0xFFFFFFFF);  // LZCR
  gte_mtc2(s, 23, 0xFFFFFFFF);  // RES1
  // 32 here and 40 below lie past the last register, 31, and must be ignored too.
  gte_mtc2(s, 32, 0xFFFFFFFF);
  gte_ctc2(s, 40, 0xFFFFFFFF);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  EXPECT_EQ(gte_mfc2(s, 23), 0u);
  EXPECT_EQ(gte_mfc2(s, 32), 0u);
  EXPECT_EQ(gte_cfc2(s, 32), 0u);
  EXPECT_EQ(gte_mfc2(s, 29), 2u);  // IR1 0x100 >> 7
  EXPECT_EQ(gte_mfc2(s, 31), 8u);
}

TEST(GteStateTransfers, IrgbPacking) {
  // 0xF80 >> 7 is 31, -1 clamps to 0, and 0x4000 >> 7 = 128 clamps to 31.
  EXPECT_EQ(gte_irgb_pack(0x0F80, -1, 0x4000), 0x7C1Fu);
  EXPECT_EQ(gte_irgb_pack(0x7F, 0x80, 0), 0x20u);  // below one step, one step, zero
  EXPECT_EQ(gte_irgb_pack(-0x8000, 0x7FFF, 0x0F80), (31u << 5) | (31u << 10));
}

TEST(GteStateTransfers, LeadingSignCount) {
  // The count covers leading bits equal to the sign bit, so 0 and 0xFFFFFFFF both give 32.
  const struct { u32 lzcs, lzcr; } rows[] = {
      {0, 32},          {0xFFFFFFFF, 32}, {1, 31},          {0x80000000, 1},
      {0x40000000, 1},  {0xFFFFFFFE, 31}, {0x00010000, 15}, {0xFFFF0000, 16},
  };
  for (const auto& r : rows) {
    GTEState s = zero_state();
    gte_mtc2(s, 30, r.lzcs);
    EXPECT_EQ(gte_mfc2(s, 31), r.lzcr) << std::hex << r.lzcs;
    EXPECT_EQ(s.LZCR, r.lzcr) << std::hex << r.lzcs;
  }
}

TEST(GteStateTransfers, SxypWritesPushTheScreenFifo) {
  GTEState s = zero_state();
  gte_mtc2(s, 15, 0xA);
  gte_mtc2(s, 15, 0xB);
  gte_mtc2(s, 15, 0xC);
  EXPECT_EQ(gte_mfc2(s, 12), 0xAu);
  EXPECT_EQ(gte_mfc2(s, 13), 0xBu);
  EXPECT_EQ(gte_mfc2(s, 14), 0xCu);
  EXPECT_EQ(gte_mfc2(s, 15), 0xCu);

  gte_mtc2(s, 14, 0xD);  // SXY2 itself does not push
  EXPECT_EQ(gte_mfc2(s, 13), 0xBu);
  EXPECT_EQ(gte_mfc2(s, 15), 0xDu);
}

TEST(GteStateTransfers, MatrixWordsSplitIntoElements) {
  GTEState s = zero_state();
  // Word n carries element 2n+1 low and 2n+2 high, so word 1 (3 and 4) spans two rows. The 10 in
  // word 4's high half belongs to no element.
  for (u32 n = 0; n < 5; ++n) gte_ctc2(s, n, (2 * n + 2) << 16 | (2 * n + 1));
  for (int k = 0; k < 9; ++k) EXPECT_EQ(s.RT[k / 3][k % 3], k + 1) << k;
  EXPECT_EQ(gte_cfc2(s, 1), 4u << 16 | 3u);
  gte_ctc2(s, 16, 0x00020001);  // LR1, LR2
  gte_ctc2(s, 17, 0x00040003);  // LR3, LG1
  EXPECT_EQ(s.LCM[0][2], 3);
  EXPECT_EQ(s.LCM[1][0], 4);
}

// Every word survives a pack/unpack round trip once it is in read-back form.
TEST(GteStateTransfers, PackUnpackRoundTrip) {
  u32 d[32], c[32];
  gte_test_fill_words(0x12345678, d, c);
  GTEState s;
  gte_unpack(d, c, s);
  u32 d1[32], c1[32];
  // The first trip only normalises the arbitrary words, so d1 is compared with d2 and not with d.
  gte_pack(s, d1, c1);
  GTEState s2;
  gte_unpack(d1, c1, s2);
  u32 d2[32], c2[32];
  gte_pack(s2, d2, c2);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(d2[i], d1[i]) << "data " << i;
    EXPECT_EQ(c2[i], c1[i]) << "ctrl " << i;
    EXPECT_EQ(gte_mfc2(s, i), d1[i]) << "data read " << i;
    EXPECT_EQ(gte_cfc2(s, i), c1[i]) << "ctrl read " << i;
  }
  // SXYP packs as a copy of SXY2, whatever word was filled in for 15.
  EXPECT_EQ(d1[15], d1[14]);
  EXPECT_EQ(d1[23], 0u);
  EXPECT_EQ(c1[31] & 0x80000FFFu, 0u);
}

}  // namespace
