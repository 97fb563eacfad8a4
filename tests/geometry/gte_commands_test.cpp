// Command arithmetic on a GTEState: division, projection, lighting, vectors,
// FLAG rules and the command word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "geometry/gte.h"
#include "geometry/gte_widescreen.h"
#include "gte_test_words.h"

using namespace Korvalith::GTE;

namespace {

// Bit 19 of the command word: with it a sum is shifted right by 12 before it reaches MAC; without
// it MAC keeps the low 32 bits of the raw sum.
constexpr u32 kSf = 1u << 19;
// Bit 10 raises the lower limit of IR from -0x8000 to 0, so a negative result is stored as 0.
constexpr u32 kLm = 1u << 10;

// Builds an MVMVA command word. The arguments are not masked, so each must stay within 0..3 or it
// spills into the next field; mvmva(2, 3, 3) gives 0x5E012. sf and lm stay clear, and callers OR
// them in.
u32 mvmva(u32 mx, u32 v, u32 cv) { return 0x12 | mx << 17 | v << 15 | cv << 13; }

void identity_rt(GTEState& s) {
  // 0x1000 stands for 1.0, because sf shifts the products right by 12. Only the diagonal is
  // written, so the state must start out zeroed for this to be an identity.
  s.RT[0][0] = s.RT[1][1] = s.RT[2][2] = 0x1000;
}

// A register file full of arbitrary (but fixed) values, in read-back form.
GTEState scrambled_state(u32 seed) {
  u32 d[32], c[32];
  gte_test_fill_words(seed, d, c);
  GTEState s;
  gte_unpack(d, c, s);
  // The result lies between 0x200 and 0x11FF.
  s.H = 0x200 + (s.H & 0xFFF);  // keep projections away from constant saturation
  return s;
}

// Compares raw bytes, so a register that a command should have left alone counts as much as its
// results.
bool same(const GTEState& a, const GTEState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(GteDivision, TableAndCases) {
  u32 flag = 0;
  // The table is built on demand, so one divide has to run before its entries can be checked, even
  // when this test runs alone.
  gte_unr_divide(1, 1, flag);  // fills the table
  ASSERT_TRUE(s_gte_div_table_init);
  EXPECT_EQ(s_gte_div_table[0], 255);
  EXPECT_EQ(s_gte_div_table[255], 0);
  EXPECT_EQ(s_gte_div_table[256], 0);

  // The quotient is 16.16 fixed point, so H = z gives 0x10000. The overflow limit is H >= 2z:
  // 0x1000 over 0x800 already gives 0x1FFFF with the flag, while 0xFFFF over 0x8000 still divides,
  // to 0x1FFFE.
  const struct { const char* what; u32 h, z, result; bool overflow; } rows[] = {
      {"H = 0 with z nonzero", 0, 5, 0, false},
      {"H = 2z overflows", 0x1000, 0x800, 0x1FFFF, true},
      {"H = z gives one", 0x1000, 0x1000, 0x10000, false},
      {"z = 0 always overflows", 0, 0, 0x1FFFF, true},
      {"z = 0 with H", 0x100, 0, 0x1FFFF, true},
      {"H just below 2z", 0xFFFF, 0x8000, 0x1FFFE, false},
      {"small quotient", 1, 0xFFFF, 1, false},
  };
  for (const auto& r : rows) {
    // Starts at zero for each row, so a bit from an earlier overflow cannot be taken for one of
    // this row.
    u32 f = 0;
    EXPECT_EQ(gte_unr_divide(r.h, r.z, f), r.result) << r.what;
    EXPECT_EQ(f != 0, r.overflow) << r.what;
    if (r.overflow) {
      EXPECT_EQ(f, kFlagDivOverflow) << r.what;
    }
  }
  // The reciprocal refinement stays within two of the exact quotient.
  for (u32 z = 1; z <= 0xFFFF; z += 37) {
    for (u32 h : {1u, 0x155u, 0x1000u, 0x7FFFu, 0xFFFFu}) {
      // These pairs return the fixed 0x1FFFF, which has no relation to the exact quotient. For z =
      // 1 only h = 1 is left to compare.
      if (h >= 2 * z) continue;
      u32 f = 0;
      const u64 exact = (static_cast<u64>(h) << 16) / z;
      const u64 got = gte_unr_divide(h, z, f);
      // Both values are unsigned, so the smaller is taken from the larger; the plain difference
      // would wrap to a huge number when the result is one too low.
      ASSERT_LE(got > exact ? got - exact : exact - got, 2u) << h << "/" << z;
    }
  }
}

// --- Perspective --------------------------------------------------------

struct ProjectionFixture : ::testing::Test {
  // The aspect is global state that RTPS and RTPT read. It is set to 4:3, a 1:1 scale, before and
  // after each test, so a wide setting never reaches the next one.
  void SetUp() override { gte_set_display_aspect(4, 3); }
  void TearDown() override { gte_set_display_aspect(4, 3); }
};

using GteProjection = ProjectionFixture;

TEST_F(GteProjection, RtpsProjectsThroughTheUnrDivide) {
  GTEState s{};
  identity_rt(s);
  s.V[0] = {0x100, 0x80, 0x1000};
  s.H = 0x1000;
  // OFX and OFY are 16.16 screen offsets. With R = 0x1000 / 0x1000 = 0x10000, SX = (0xA00000 +
  // 0x100 x 0x10000) >> 16 = 0x100 + 160.
  s.OFX = 0x00A00000;  // 160.0
  s.OFY = 0x00780000;  // 120.0
  s.DQA = -0x100;
  s.DQB = 0x01000000;
  gte_rtps(s, kSf);
  EXPECT_EQ(s.MAC[1], 0x100);
  EXPECT_EQ(s.MAC[2], 0x80);
  EXPECT_EQ(s.MAC[3], 0x1000);
  EXPECT_EQ(s.SZ[3], 0x1000);
  EXPECT_EQ(s.SXY[2].x, 0x100 + 160);
  EXPECT_EQ(s.SXY[2].y, 0x80 + 120);
  EXPECT_EQ(s.IR[1], 0x100);
  EXPECT_EQ(s.IR[3], 0x1000);
  // Entry 3 mirrors the newest screen point, so it must follow each push.
  EXPECT_EQ(s.SXY[3].x, s.SXY[2].x);
  // MAC0 = DQB + DQA x R with R = 0x10000; IR0 = MAC0 >> 12.
  EXPECT_EQ(s.MAC[0], 0x01000000 - 0x1000000);
  // Zero is the lower limit of IR0 and still in range, which is why FLAG stays clear below.
  EXPECT_EQ(s.IR[0], 0);
  EXPECT_EQ(s.FLAG, 0u);
}

TEST_F(GteProjection, ThreeToFourScaleCompressesX) {
  GTEState s{};
  identity_rt(s);
  s.V[0] = {0x100, 0x80, 0x1000};  // IR1 x R = 0x100 x 0x10000 = 0x1000000
  s.H = 0x1000;
  gte_rtps(s, kSf);
  EXPECT_EQ(s.SXY[2].x, 0x100);

  // RTPS leaves V, RT and H as they were, so the second projection differs from the first only in
  // the aspect: 0x100 x 3 / 4 = 0xC0.
  gte_set_display_aspect(16, 9);
  EXPECT_EQ(s_ws_xnum, 3);
  EXPECT_EQ(s_ws_xden, 4);
  gte_rtps(s, kSf);
  EXPECT_EQ(s.SXY[2].x, 0xC0);
  EXPECT_EQ(s.SXY[2].y, 0x80);  // Y is never scaled
}

// Which projections the X scale, the far-vertex suppress switch, the dome
// expansion and the dome call sites touch. IR1 = 0x100; a far vertex (SZ3
// 0x1000, beyond the threshold 900) lands at SX 0x10 unscaled, a near one
// (SZ3 0x200) at 0x80.
TEST(GteWidescreen, ProjectionXAdjustment) {
  // One setting of the global widescreen switches, one vertex depth and the SX it must give. The
  // dome factor is separate from the X scale: it takes a far vertex from 0x10 to 0x10 x 4 / 3 =
  // 0x15, rounded down.
  struct Row {
    const char* what;
    int xnum, xden, suppress, dome_on, dome_num, dome_den;
    bool site_matches;
    s16 z;
    s16 sx;
  };
  const Row rows[] = {
      {"1:1 leaves X alone", 1, 1, 0, 0, 1, 1, false, 0x1000, 0x10},
      {"3:4 scales far vertices", 3, 4, 0, 0, 1, 1, false, 0x1000, 0x0C},
      {"3:4 scales near vertices", 3, 4, 0, 0, 1, 1, false, 0x200, 0x60},
      {"suppress keeps far vertices unscaled", 3, 4, 1, 0, 1, 1, false, 0x1000, 0x10},
      {"suppress still scales near vertices", 3, 4, 1, 0, 1, 1, false, 0x200, 0x60},
      {"suppressed far vertex takes the dome factor", 3, 4, 1, 1, 4, 3, false, 0x1000, 0x15},
      {"dome widens far vertices without a scale", 1, 1, 0, 1, 4, 3, false, 0x1000, 0x15},
      {"dome leaves near vertices", 1, 1, 0, 1, 4, 3, false, 0x200, 0x80},
      {"dome switch off", 1, 1, 0, 0, 4, 3, false, 0x1000, 0x10},
      {"dome call site keeps X unscaled", 3, 4, 0, 0, 1, 1, true, 0x1000, 0x10},
      {"dome call site, dome on", 3, 4, 0, 1, 4, 3, true, 0x1000, 0x15},
  };
  for (const Row& r : rows) {
    // Every switch is written for every row, since they are globals and would otherwise carry over
    // from the row before.
    s_ws_xnum = r.xnum;
    s_ws_xden = r.xden;
    s_ws_suppress = r.suppress;
    s_ws_dome_on = r.dome_on;
    s_ws_dome_num = r.dome_num;
    s_ws_dome_den = r.dome_den;
    // The list holds the address of the call without its segment bits. A MIPS call returns 8 bytes
    // further on, behind the delay slot, so return address 0x80012348 matches entry 0x00012340.
    s_ws_dome_call_sites[0] = 0x00012340;
    s_ws_dome_call_sites_n = 1;
    s_gte_caller_ra = r.site_matches ? 0x80012348 : 0x80012000;
    GTEState s{};
    identity_rt(s);
    // With H = 0x100 and z = 0x1000, R is 0x1000 and SX = 0x100 x 0x1000 >> 16 = 0x10; z = 0x200
    // gives R = 0x8000 and SX 0x80.
    s.H = 0x100;
    s.V[0] = {0x100, 0, r.z};
    gte_rtps(s, kSf);
    EXPECT_EQ(s.SXY[2].x, r.sx) << r.what;
  }
  // This test has no fixture, so it must put the globals back itself; a leftover scale or call
  // site would shift X in later projection tests.
  s_ws_suppress = s_ws_dome_on = 0;
  s_ws_dome_num = s_ws_dome_den = 1;
  s_ws_dome_call_sites_n = 0;
  s_gte_caller_ra = 0;
  gte_set_display_aspect(4, 3);
}

TEST(GteWidescreen, DisplayAspectReducesToTheXScale) {
  // The scale is 4h / 3w in lowest terms: 21:9 gives 36 / 63 = 4 / 7, and the tall 3:4 gives 16 /
  // 9, above one. A zero or negative side falls back to 1:1.
  const struct { int w, h, num, den; } rows[] = {
      {16, 9, 3, 4}, {21, 9, 4, 7}, {4, 3, 1, 1}, {0, 9, 1, 1}, {16, -9, 1, 1}, {3, 4, 16, 9},
  };
  for (const auto& r : rows) {
    gte_set_display_aspect(r.w, r.h);
    EXPECT_EQ(s_ws_xnum, r.num) << r.w << ":" << r.h;
    EXPECT_EQ(s_ws_xden, r.den) << r.w << ":" << r.h;
  }
  gte_set_display_aspect(4, 3);
}

TEST_F(GteProjection, VertexBehindTheEyeOverflowsTheDivide) {
  GTEState s{};
  identity_rt(s);
  s.V[0] = {0x400, -0x400, -0x100};
  s.H = 0x100;
  gte_rtps(s, kSf);
  // The negative depth clamps to 0, and dividing by that 0 gives the overflow quotient 0x1FFFF.
  EXPECT_EQ(s.SZ[3], 0);
  EXPECT_TRUE(s.FLAG & kFlagSz3Otz);
  EXPECT_TRUE(s.FLAG & kFlagDivOverflow);
  // 0x400 x 0x1FFFF >> 16 is 0x7FF, beyond the screen range of -0x400..0x3FF, so SX stops at the
  // upper limit and SY at the lower one.
  EXPECT_EQ(s.SXY[2].x, 0x3FF);
  EXPECT_EQ(s.SXY[2].y, -0x400);
  EXPECT_TRUE(s.FLAG & kFlagSx2);
  EXPECT_TRUE(s.FLAG & kFlagSy2);
  EXPECT_TRUE(s.FLAG & kFlagSummary);

  // With IR1 = IR2 = 0 the overflowed quotient does not saturate SX, SY.
  s.V[0] = {0, 0, -0x100};
  gte_rtps(s, kSf);
  EXPECT_EQ(s.SXY[2].x, 0);
  EXPECT_EQ(s.SXY[2].y, 0);
  EXPECT_FALSE(s.FLAG & (kFlagSx2 | kFlagSy2));
}

TEST_F(GteProjection, DepthAndIr3Rules) {
  struct Row {
    const char* what;
    s32 trz;
    u32 command;
    s32 mac3;
    // With sf = 0 the flag is judged on S3 >> 12, not on the stored value: 0x50000 clamps IR3 to
    // 0x7FFF, but 0x50 is in range and no bit is set.
    s16 ir3;
    // Taken from S3 >> 12 whatever sf says, then clamped to 0..0xFFFF: 0x50000 gives 0x50 even in
    // the sf = 0 row.
    u16 sz3;
    bool flag22, flag18;
  };
  // S3 = TRZ x 4096 with a zero vertex.
  const Row rows[] = {
      {"sf=0 lm=1, S3=0x50000: IR3 clamps silently", 0x50, kLm, 0x50000, 0x7FFF, 0x50, false, false},
      {"S3=-0x9000000, lm=0", -0x9000, kSf, -0x9000, -0x8000, 0, true, true},
      {"S3=-0x9000000, lm=1", -0x9000, kSf | kLm, -0x9000, 0, 0, true, true},
      {"Z above 0xFFFF", 0x12345, kSf, 0x12345, 0x7FFF, 0xFFFF, true, true},
  };
  for (const Row& r : rows) {
    GTEState s{};
    s.TR[2] = r.trz;
    s.H = 0x100;
    gte_rtps(s, r.command);
    EXPECT_EQ(s.MAC[3], r.mac3) << r.what;
    EXPECT_EQ(s.IR[3], r.ir3) << r.what;
    EXPECT_EQ(s.SZ[3], r.sz3) << r.what;
    // Only two bits are compared, because the rows with SZ3 = 0 also overflow the divide and set
    // further bits.
    EXPECT_EQ((s.FLAG & kFlagIr3) != 0, r.flag22) << r.what;
    EXPECT_EQ((s.FLAG & kFlagSz3Otz) != 0, r.flag18) << r.what;
  }
}

TEST_F(GteProjection, DepthCueSaturatesIr0) {
  // IR0 is MAC0 >> 12 held to 0..0x1000, but it is taken from the sum before that wraps to 32
  // bits. In the overflow row the sum 0xFFFEFFFF reads as negative in MAC0, and IR0 still ends at
  // 0x1000, not 0.
  const struct { const char* what; s16 dqa; s32 dqb; s32 mac0; s16 ir0; u32 flags; } rows[] = {
      {"in range", 0x10, 0x100000, 0x100000 + 0x10 * 0x10000, 0x200, 0},
      {"above 0x1000", 0x100, 0x100000, 0x100000 + 0x1000000, 0x1000, kFlagIr0},
      {"negative", -0x100, 0, -0x1000000, 0, kFlagIr0},
      {"MAC0 overflow", 0x7FFF, 0x7FFFFFFF, static_cast<s32>(0x7FFFFFFF + 0x7FFFLL * 0x10000), 0x1000,
       kFlagIr0 | kFlagMac0Pos},
      {"MAC0 underflow", -0x8000, -0x7FFFFFFF, static_cast<s32>(-0x7FFFFFFFLL - 0x80000000LL), 0,
       kFlagIr0 | kFlagMac0Neg},
  };
  for (const auto& r : rows) {
    GTEState s{};
    identity_rt(s);
    s.V[0] = {0, 0, 0x1000};
    s.H = 0x1000;  // R = 0x10000
    s.DQA = r.dqa;
    s.DQB = r.dqb;
    gte_rtps(s, kSf);
    EXPECT_EQ(s.MAC[0], r.mac0) << r.what;
    EXPECT_EQ(s.IR[0], r.ir0) << r.what;
    EXPECT_EQ(s.FLAG & ~kFlagSummary, r.flags) << r.what;
    // A saturated IR0 alone does not raise the summary bit, while a MAC0 overflow does, so the
    // expected value is derived from the mask.
    EXPECT_EQ((s.FLAG & kFlagSummary) != 0, (r.flags & kFlagSummaryMask) != 0) << r.what;
  }
}

TEST_F(GteProjection, RtptProjectsThreeVerticesAndCuesOnlyTheLast) {
  GTEState s{};
  identity_rt(s);
  s.H = 0x1000;
  s.V[0] = {0x10, 0x20, 0x1000};
  s.V[1] = {0x30, 0x40, 0x2000};
  s.V[2] = {0x50, 0x60, 0x4000};
  // DQA is left at zero, so MAC0 is DQB alone and IR0 = 0x5000 >> 12 = 5.
  s.DQB = 0x5000;
  gte_rtpt(s, kSf);
  EXPECT_EQ(s.SXY[0].x, 0x10);
  EXPECT_EQ(s.SXY[0].y, 0x20);
  // Each vertex gets its own quotient. Depth 0x2000 halves 0x30 to 0x18, and depth 0x4000 quarters
  // 0x50 to 0x14.
  EXPECT_EQ(s.SXY[1].x, 0x18);
  EXPECT_EQ(s.SXY[1].y, 0x20);
  EXPECT_EQ(s.SXY[2].x, 0x14);
  EXPECT_EQ(s.SXY[2].y, 0x18);
  EXPECT_EQ(s.SZ[1], 0x1000);
  EXPECT_EQ(s.SZ[2], 0x2000);
  EXPECT_EQ(s.SZ[3], 0x4000);
  EXPECT_EQ(s.FLAG, 0u);
  EXPECT_EQ(s.MAC[0], 0x5000);
  EXPECT_EQ(s.IR[0], 5);

  // Bits of the first two passes accumulate.
  s.V[0] = {0, 0, -1};
  // H = 0x1000 is at least twice this depth, so the divide overflows here too. Vertex 2 still has
  // depth 0x4000 and sets neither bit, so both must survive its pass.
  s.V[1] = {0, 0, 0x100};
  gte_rtpt(s, kSf);
  EXPECT_TRUE(s.FLAG & kFlagSz3Otz);
  EXPECT_TRUE(s.FLAG & kFlagDivOverflow);
}

TEST(GtePerspective, NclipWinding) {
  // p holds x, y pairs, and mac0 is the full cross product before it is cut to 32 bits. The
  // screen-sized triangle gives 0x7FF x 0x7FF = 0x3FF001; the largest gives 0xFFFF x 0xFFFF =
  // 0xFFFE0001, which wraps to a negative MAC0.
  const struct { const char* what; s16 p[6]; s64 mac0; u32 flags; } rows[] = {
      {"degenerate", {5, 5, 5, 5, 5, 5}, 0, 0},
      {"counter-clockwise", {0, 0, 10, 0, 0, 10}, 100, 0},
      {"clockwise", {0, 0, 0, 10, 10, 0}, -100, 0},
      {"screen-sized triangle", {-0x400, -0x400, 0x3FF, -0x400, -0x400, 0x3FF}, 0x3FF001, 0},
      {"above 0x7FFFFFFF", {-0x8000, -0x8000, 0x7FFF, -0x8000, -0x8000, 0x7FFF}, 0xFFFE0001LL,
       kFlagMac0Pos | kFlagSummary},
      {"below -0x80000000", {-0x8000, -0x8000, -0x8000, 0x7FFF, 0x7FFF, -0x8000}, -0xFFFE0001LL,
       kFlagMac0Neg | kFlagSummary},
  };
  for (const auto& r : rows) {
    GTEState s{};
    for (int i = 0; i < 3; ++i) s.SXY[i] = {r.p[2 * i], r.p[2 * i + 1]};
    s.SXY[3] = s.SXY[2];
    // Starts with stale bits set, so a row with no expected flags also proves that the command
    // clears FLAG first.
    s.FLAG = kFlagWritable;
    gte_nclip(s, 0x06);
    EXPECT_EQ(s.MAC[0], static_cast<s32>(r.mac0)) << r.what;
    EXPECT_EQ(s.FLAG, r.flags) << r.what;
    EXPECT_EQ(s_nclip_last_native, static_cast<s32>(r.mac0)) << r.what;
    EXPECT_EQ(s_nclip_last_precise_valid, 0) << r.what;
  }
}

TEST(GtePerspective, NclipPreciseBltzFallsBackToTheValueSign) {
  GTEState s{};
  // Run once on a zero state so that no precise result is pending and the calls below can go only
  // by the sign of the value passed in.
  gte_nclip(s, 0x06);
  EXPECT_EQ(gte_nclip_precise_bltz(0), 0);
  EXPECT_EQ(gte_nclip_precise_bltz(-7), 1);
  EXPECT_EQ(gte_nclip_precise_bltz(7), 0);
  // Preset to 1, so that the 0 checked below must have been written by the call.
  u64 hits = 1, fallbacks = 1, disagreements = 1;
  gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
  EXPECT_EQ(hits, 0u);  // precise NCLIP is off: nothing counted
  gte_nclip_precise_stats(nullptr, nullptr, nullptr);
}

TEST(GtePerspective, AverageZ) {
  // OTZ is the product >> 12, clamped to 0..0xFFFF. 0x555 is a third of 0x1000 rounded down, so
  // three depths of 0x300 average to 0x2FF, not 0x300. In the AVSZ4 clamp row the product
  // 0x7FFF8000 still fits MAC0, so only the OTZ bit is set.
  const struct { const char* what; bool four; s16 zsf; u16 sz[4]; u16 otz; s32 mac0; u32 flag; } rows[] = {
      {"AVSZ3 plain (SZ0 not used)", false, 0x555, {0xFFFF, 0x300, 0x300, 0x300}, 0x2FF, 0x555 * 0x900, 0},
      {"AVSZ3 negative ZSF3", false, -0x555, {0, 0x300, 0x300, 0x300}, 0, -0x555 * 0x900,
       kFlagSz3Otz | kFlagSummary},
      {"AVSZ3 product overflow", false, 0x7FFF, {0, 0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFF,
       static_cast<s32>(0x7FFFLL * 0x2FFFD), kFlagMac0Pos | kFlagSz3Otz | kFlagSummary},
      {"AVSZ4 plain", true, 0x400, {0x100, 0x200, 0x300, 0x400}, 0x280, 0x400 * 0xA00, 0},
      {"AVSZ4 OTZ above 0xFFFF", true, 0x2000, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFF,
       0x2000 * 0x3FFFC, kFlagSz3Otz | kFlagSummary},
  };
  for (const auto& r : rows) {
    GTEState s{};
    std::memcpy(s.SZ, r.sz, sizeof s.SZ);
    if (r.four) {
      s.ZSF4 = r.zsf;
      gte_avsz4(s);
    } else {
      s.ZSF3 = r.zsf;
      gte_avsz3(s);
    }
    EXPECT_EQ(s.OTZ, r.otz) << r.what;
    EXPECT_EQ(s.MAC[0], r.mac0) << r.what;
    EXPECT_EQ(s.FLAG, r.flag) << r.what;
  }
}

// --- Lighting and colour ------------------------------------------------

TEST(GteLighting, NcsWithZeroLightMatrixPushesTheBackground) {
  GTEState s{};
  s.BK[0] = 0x800;
  s.BK[1] = 0x1000;
  s.BK[2] = -1;
  s.RGBC[3] = 0x30;
  // The vertex is nonzero on purpose: with zero matrices it must add nothing, which leaves BK
  // alone in MAC.
  s.V[0] = {0x1000, 0x1000, 0x1000};
  gte_ncs(s, kSf);
  EXPECT_EQ(s.MAC[1], 0x800);
  EXPECT_EQ(s.MAC[2], 0x1000);
  EXPECT_EQ(s.MAC[3], -1);
  // Each colour byte is MAC >> 4 clamped to 0..0xFF: 0x800 gives 0x80, 0x1000 gives 0x100 and
  // clamps to 0xFF, -1 clamps to 0. The fourth byte is the code copied from RGBC.
  const u8 expect[4] = {0x80, 0xFF, 0x00, 0x30};
  EXPECT_EQ(std::memcmp(s.RGB[2], expect, 4), 0);
  EXPECT_EQ(s.FLAG, kFlagColorG | kFlagColorB);  // colour bits do not raise bit 31
}

TEST(GteLighting, DepthCueOfRgbc) {
  // IR0 is the blend weight, with 0x1000 as 1.0. At full weight the bytes are FC >> 4: 0x400 gives
  // 0x40, 0x80 gives 0x08, and 0x1000 clamps to 0xFF.
  const struct { const char* what; s16 ir0; u8 expect[3]; } rows[] = {
      {"IR0 = 0 keeps the colour", 0, {0x12, 0x80, 0xFE}},
      {"IR0 = 0x1000 reaches the far colour", 0x1000, {0x40, 0x08, 0xFF}},
  };
  for (const auto& r : rows) {
    GTEState s{};
    s.RGBC[0] = 0x12;
    s.RGBC[1] = 0x80;
    s.RGBC[2] = 0xFE;
    s.RGBC[3] = 0x99;
    s.FC[0] = 0x400;
    s.FC[1] = 0x80;
    s.FC[2] = 0x1000;
    s.IR[0] = r.ir0;
    gte_dpcs(s, kSf);
    EXPECT_EQ(s.RGB[2][0], r.expect[0]) << r.what;
    EXPECT_EQ(s.RGB[2][1], r.expect[1]) << r.what;
    EXPECT_EQ(s.RGB[2][2], r.expect[2]) << r.what;
    EXPECT_EQ(s.RGB[2][3], 0x99) << r.what;
  }
}

TEST(GteLighting, IntplReachesTheFarColour) {
  GTEState s{};
  // Full weight, so MAC = IR + (FC - IR): 0x100 + 0x1134 = 0x1234, whatever IR held before.
  s.IR[0] = 0x1000;
  s.IR[1] = 0x100;
  s.IR[2] = -0x200;
  s.IR[3] = 0x7000;
  s.FC[0] = 0x1234;
  s.FC[1] = -0x50;
  s.FC[2] = 0x9000;  // beyond sat
  gte_intpl(s, kSf);
  EXPECT_EQ(s.MAC[1], 0x1234);
  EXPECT_EQ(s.IR[1], 0x1234);
  EXPECT_EQ(s.MAC[2], -0x50);
  EXPECT_EQ(s.IR[2], -0x50);
  // tr = FC - IR = 0x2000 fits; MAC3 = FC, IR3 saturates.
  EXPECT_EQ(s.MAC[3], 0x9000);
  EXPECT_EQ(s.IR[3], 0x7FFF);
  EXPECT_TRUE(s.FLAG & kFlagIr3);
}

TEST(GteLighting, CdpCuesLightBeforeTheColourMultiply) {
  GTEState s{};
  s.IR[0] = 0x1000;
  s.FC[0] = 0x800;
  s.RGBC[0] = 0x80;
  s.IR[1] = 0x123;  // LC replaces it: zero BK and LCM give 0
  gte_cdp(s, kSf);
  // The zero light is cued to 0x800 first, then multiplied: 0x80 x 0x800 >> 8 = 0x400. In the
  // other order the multiply would act on zero light and MAC1 would end at 0x800.
  EXPECT_EQ(s.MAC[1], 0x400);
  EXPECT_EQ(s.IR[1], 0x400);
  EXPECT_EQ(s.RGB[2][0], 0x40);
}

TEST(GteLighting, DpctCuesTheWholeFifoInOrder) {
  GTEState s{};
  // The code bytes 1, 2 and 3 differ from the 0x77 in RGBC, so a code kept from the old entry
  // would show.
  const u8 old[3][4] = {{0x10, 0x20, 0x30, 1}, {0x40, 0x50, 0x60, 2}, {0x70, 0x80, 0x90, 3}};
  std::memcpy(s.RGB, old, sizeof old);
  s.RGBC[3] = 0x77;
  s.IR[0] = 0;  // no cue: each colour comes back as it was, with RGBC's CODE
  gte_dpct(s, kSf);
  // Each pass reads the oldest entry and pushes its result behind the others, so after three
  // passes the colours stand in their old order.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.RGB[i][0], old[i][0]) << i;
    EXPECT_EQ(s.RGB[i][1], old[i][1]) << i;
    EXPECT_EQ(s.RGB[i][2], old[i][2]) << i;
    EXPECT_EQ(s.RGB[i][3], 0x77) << i;
  }
  EXPECT_EQ(s.MAC[1], 0x700);  // the third pass's values
}

TEST(GteLighting, DpclWithLmFlagsANegativeProduct) {
  GTEState s{};
  s.RGBC[0] = 0x10;
  s.IR[1] = -0x10;
  s.IR[0] = 0;
  gte_dpcl(s, kSf | kLm);
  // The product 0x10 x -0x10 = -0x100 is below the lm limit of 0, so it is clamped and flagged
  // before the cue sees it.
  EXPECT_TRUE(s.FLAG & kFlagIr1);
  EXPECT_EQ(s.IR[1], 0);
  EXPECT_EQ(s.MAC[1], 0);

  // A fresh state is needed, as the first DPCL overwrote IR1 with 0.
  GTEState t{};
  t.RGBC[0] = 0x10;
  t.IR[1] = -0x10;
  gte_dpcl(t, kSf);  // lm = 0: the negative product passes
  EXPECT_FALSE(t.FLAG & kFlagIr1);
  EXPECT_EQ(t.MAC[1], -1);  // (-0x100 >> 8) x 4096 >> 12
}

TEST(GteLighting, NccsAndNcdsLightAVertex) {
  GTEState s{};
  s.L[0][0] = s.L[1][1] = s.L[2][2] = 0x1000;
  s.LCM[0][0] = s.LCM[1][1] = s.LCM[2][2] = 0x1000;
  s.V[0] = {0x800, 0x400, -0x100};
  s.RGBC[0] = s.RGBC[1] = s.RGBC[2] = 0x80;
  gte_nccs(s, kSf | kLm);
  // LT: IR = (0x800, 0x400, 0 with lm) ; LC keeps them; CO: c x IR >> 8.
  EXPECT_EQ(s.MAC[1], 0x400);
  EXPECT_EQ(s.MAC[2], 0x200);
  EXPECT_EQ(s.MAC[3], 0);
  EXPECT_EQ(s.RGB[2][0], 0x40);
  EXPECT_EQ(s.RGB[2][1], 0x20);
  EXPECT_TRUE(s.FLAG & kFlagIr3);  // LT clamped the negative z light

  s.IR[0] = 0x800;  // half way to a far colour of zero
  gte_ncds(s, kSf | kLm);
  // The light 0x800 is cued half way to 0, giving 0x400, and the colour multiply makes it 0x80 x
  // 0x400 >> 8 = 0x200.
  EXPECT_EQ(s.MAC[1], 0x200);
  EXPECT_EQ(s.RGB[2][0], 0x20);
}

TEST(GteLighting, ThreeVertexCommandsMatchThreeSingleOnes) {
  // A three-vertex command and the inner routine that handles one vertex, which takes the vertex
  // as an argument.
  struct Pair { void (*triple)(GTEState&, u32); void (*single)(GTEState&, const GTEVector&, u32); };
  const Pair pairs[] = {{gte_nct, gte_ncs_internal}, {gte_ncct, gte_nccs_internal},
                        {gte_ncdt, gte_ncds_internal}};
  for (const Pair& p : pairs) {
    GTEState a = scrambled_state(7);
    GTEState b = a;
    p.triple(a, kSf | kLm);
    // The inner routines neither clear FLAG nor raise the summary bit, so the test does both
    // around the three calls, as the full command does.
    b.FLAG = 0;
    for (int i = 0; i < 3; ++i) p.single(b, b.V[i], kSf | kLm);
    if (b.FLAG & kFlagSummaryMask) b.FLAG |= kFlagSummary;
    EXPECT_TRUE(same(a, b));
  }
}

TEST(GteLighting, SfChangesOnlyTheDepthCue) {
  // These commands shift by 12 whatever sf says, so the whole state must come out equal with the
  // bit clear and set.
  for (auto cmd : {gte_ncs, gte_nct, gte_nccs, gte_ncct, gte_cc}) {
    GTEState a = scrambled_state(11), b = a;
    cmd(a, 0);
    cmd(b, kSf);
    EXPECT_TRUE(same(a, b));
  }
  GTEState a{};
  a.L[0][0] = a.L[1][1] = a.L[2][2] = 0x1000;
  a.LCM[0][0] = a.LCM[1][1] = a.LCM[2][2] = 0x1000;
  a.V[0] = {0x100, 0x100, 0x100};
  a.FC[0] = 0x200;
  a.IR[0] = 0x800;
  a.RGBC[0] = 0x80;
  GTEState b = a;
  gte_ncds(a, kSf);
  gte_ncds(b, 0);
  EXPECT_EQ(a.MAC[1], (0x80 * 0x180) >> 8);   // cued half way from 0x100 to 0x200
  // Without the shift the difference is 0x100 x 0x1000 = 0x100000, far above the IR range, so the
  // cued light ends at 0x7FFF before the colour multiply.
  EXPECT_EQ(b.MAC[1], (0x80 * 0x7FFF) >> 8);  // unshifted difference saturates
}

// --- Vector and matrix --------------------------------------------------

TEST(GteVector, Mvmva) {
  // One command with the registers it needs. The setups capture nothing, so they convert to plain
  // function pointers; mac and ir list components 1 to 3.
  struct Row {
    const char* what;
    u32 command;
    void (*setup)(GTEState&);
    s32 mac[3];
    s16 ir[3];
    u32 flag;
  };
  // mx = 3 selects a zero matrix here, so the translation vector chosen by cv can be seen alone.
  // In the last row -0x800000 x 4096 is exactly -2^35 and still fits, while one step lower sets
  // the MAC2 bit and keeps -0x1000 as its low 32 bits.
  const Row rows[] = {
      {"zero matrix: MAC = TR x 4096 >> 12", mvmva(3, 0, 0) | kSf,
       [](GTEState& s) { s.TR[0] = 5; s.TR[1] = -6; s.TR[2] = 7; s.V[0] = {100, 100, 100}; },
       {5, -6, 7}, {5, -6, 7}, 0},
      {"cv = 2 takes the far colour", mvmva(3, 0, 2) | kSf,
       [](GTEState& s) { s.FC[0] = 0x11; s.FC[1] = 0x22; s.FC[2] = 0x33; },
       {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}, 0},
      {"cv = 3, v = IR, light colour matrix", mvmva(2, 3, 3) | kSf,
       [](GTEState& s) { s.LCM[0][0] = 0x2000; s.LCM[1][2] = -0x1000; s.IR[1] = 0x10; s.IR[3] = 0x20; },
       {0x20, -0x20, 0}, {0x20, -0x20, 0}, 0},
      {"sf = 0, S1 = 2^35 sets bit 30", mvmva(3, 0, 0),
       [](GTEState& s) { s.TR[0] = 0x800000; },
       {0, 0, 0}, {0, 0, 0}, kFlagMac1Pos | kFlagSummary},
      {"sf = 1, same sums set no MAC bit", mvmva(3, 0, 0) | kSf,
       [](GTEState& s) { s.TR[0] = 0x800000; },
       {0x800000, 0, 0}, {0x7FFF, 0, 0}, kFlagIr1 | kFlagSummary},
      {"sf = 0, a sum below -2^35 (MAC keeps the low 32 bits)", mvmva(3, 0, 1),
       [](GTEState& s) { s.BK[1] = -0x800001; s.BK[2] = -0x800000; },
       {0, -0x1000, 0}, {0, -0x1000, 0}, kFlagMac2Neg | kFlagSummary},
  };
  for (const Row& r : rows) {
    GTEState s{};
    r.setup(s);
    gte_mvmva(s, r.command);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.MAC[i + 1], r.mac[i]) << r.what << " MAC" << i + 1;
      EXPECT_EQ(s.IR[i + 1], r.ir[i]) << r.what << " IR" << i + 1;
    }
    EXPECT_EQ(s.FLAG, r.flag) << r.what;
  }
  // A sum of 0x12345678 with sf = 0 stays whole in MAC1; IR1 saturates.
  GTEState s{};
  // TR is scaled by 4096 before the product is added: 0x12345000 + 0x678 x 1.
  s.TR[0] = 0x12345;
  s.RT[0][0] = 0x678;
  s.V[0] = {1, 0, 0};
  gte_mvmva(s, mvmva(0, 0, 0));
  EXPECT_EQ(s.MAC[1], 0x12345678);
  EXPECT_EQ(s.IR[1], 0x7FFF);
  EXPECT_EQ(s.FLAG, kFlagIr1 | kFlagSummary);
}

TEST(GteVector, OuterProductSquareAndInterpolation) {
  GTEState s{};
  identity_rt(s);
  // OP crosses the diagonal of RT with IR. With diagonal (1, 1, 1) and IR (1, 0, 0) this gives (0,
  // 1, -1).
  s.IR[1] = 1;
  gte_op(s, 0x0C | kSf);
  EXPECT_EQ(s.MAC[1], 0);
  EXPECT_EQ(s.MAC[2], 1);
  EXPECT_EQ(s.MAC[3], -1);

  // -0x8000 squared is 0x40000000, or 0x40000 after the shift; both exceed 0x7FFF, so IR1
  // saturates either way.
  const struct { u32 command; s32 mac1; } sqr_rows[] = {{0x28, 0x40000000}, {0x28 | kSf, 0x40000}};
  for (const auto& r : sqr_rows) {
    GTEState q{};
    q.IR[1] = -0x8000;
    gte_sqr(q, r.command);
    EXPECT_EQ(q.MAC[1], r.mac1);
    EXPECT_EQ(q.IR[1], 0x7FFF);
    EXPECT_EQ(q.FLAG, kFlagIr1 | kFlagSummary);
  }

  GTEState g{};
  g.MAC[1] = 0x123;
  g.MAC[2] = -0x40;
  g.MAC[3] = 0x2000;
  // A large IR1 shows that the zero weight in IR0 really removes it from the sum.
  g.IR[1] = 0x7FFF;
  g.RGBC[3] = 5;
  gte_gpl(g, 0x3E | kSf);  // IR0 = 0: MAC unchanged
  EXPECT_EQ(g.MAC[1], 0x123);
  EXPECT_EQ(g.MAC[2], -0x40);
  EXPECT_EQ(g.MAC[3], 0x2000);
  const u8 pushed[4] = {0x12, 0, 0xFF, 5};
  EXPECT_EQ(std::memcmp(g.RGB[2], pushed, 4), 0);
  EXPECT_EQ(g.FLAG, kFlagColorG | kFlagColorB);

  g.IR[0] = 0x800;
  g.IR[1] = 0x100;
  gte_gpl(g, 0x3E | kSf);  // MAC1 += 0x800 x 0x100 >> 12
  EXPECT_EQ(g.MAC[1], 0x123 + 0x80);
  // GPF multiplies without adding the old MAC, so the 0x1A3 held there is dropped: 0x800 x 0x1A3
  // >> 12 = 0xD1.
  gte_gpf(g, 0x3D | kSf);  // IR1 is now 0x1A3
  EXPECT_EQ(g.MAC[1], (0x800 * 0x1A3) >> 12);
}

// --- Shared rules -------------------------------------------------------

TEST(GteCommandWord, UnknownNumbersAreRefused) {
  int known = 0;
  // The command number is six bits wide, so this loop covers all of them.
  for (u32 n = 0; n < 64; ++n) {
    GTEState s = scrambled_state(n), before = s;
    const bool ran = gte_run_command(s, n);
    const bool listed = std::find(std::begin(kGteCommandNumbers), std::end(kGteCommandNumbers), n) !=
                        std::end(kGteCommandNumbers);
    ASSERT_EQ(ran, listed) << n;
    if (!ran) {
      // A refused number must leave the state untouched, FLAG included.
      ASSERT_TRUE(same(s, before)) << n;
    }
    known += ran;
  }
  // Pins the total, since the dispatcher and the list would still agree if a command vanished from
  // both.
  EXPECT_EQ(known, 22);
}

TEST(GteCommandWord, UnusedBitsChangeNothing) {
  // Bits 6 to 9, 11 to 12 and 20 to 24, which no command reads.
  const u32 ignored = 0x3C0u | 0x1800u | 0x1F00000u;
  // Bits 13 to 18, the cv, v and mx fields. MVMVA alone reads them, so they are left out when n is
  // 0x12.
  const u32 mvmva_only = 0x7E000u;
  for (u8 n : kGteCommandNumbers) {
    for (u32 fields : {0u, kSf, kLm, kSf | kLm}) {
      GTEState a = scrambled_state(n * 17 + fields), b = a;
      gte_run_command(a, n | fields);
      gte_run_command(b, n | fields | ignored | (n == 0x12 ? 0 : mvmva_only));
      EXPECT_TRUE(same(a, b)) << std::hex << int(n) << " " << fields;
    }
  }
}

TEST(GteCommandWord, FlagIsClearedByEveryCommand) {
  for (u8 n : kGteCommandNumbers) {
    GTEState s{};
    s.FLAG = kFlagWritable;
    gte_run_command(s, n | kSf);
    // Only one bit is tested, because a zero state can set others for good reason: RTPS divides by
    // a depth of 0.
    EXPECT_EQ(s.FLAG & kFlagColorR, 0u) << std::hex << int(n);  // a zero state never clamps R high
  }
}

TEST(GteCommandWord, SummaryBitFollowsTheMask) {
  // In the first row the depth and H are both 0x1000, so the divide stays in range and only DQB
  // pushes IR0 below 0. In the second, MAC1 is 0x7FFF, which still fits IR1, but >> 4 gives 0x7FF
  // and clamps the colour.
  const struct { const char* what; u32 command; void (*setup)(GTEState&); bool summary; } rows[] = {
      {"only IR0 saturated", 0x01 | kSf,
       [](GTEState& s) { s.H = 0x1000; s.TR[2] = 0x1000; s.DQB = -0x10000; }, false},
      {"only colour clamped", 0x3D | kSf,
       [](GTEState& s) { s.IR[0] = 0x1000; s.IR[1] = 0x7FFF; }, false},
      {"SZ3/OTZ saturated", 0x2D, [](GTEState& s) { s.ZSF3 = -1; s.SZ[3] = 0x1000; }, true},
  };
  for (const auto& r : rows) {
    GTEState s{};
    r.setup(s);
    ASSERT_TRUE(gte_run_command(s, r.command));
    // Makes sure that some bit was set, or a clear summary bit would prove nothing.
    EXPECT_NE(s.FLAG & ~kFlagSummary, 0u) << r.what;
    EXPECT_EQ((s.FLAG & kFlagSummary) != 0, r.summary) << r.what;
  }
}

}  // namespace
