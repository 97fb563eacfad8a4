// Precise-geometry tracking: records, generations and suppression, the GPU
// lookup with its tolerance rules, the geometry-correction cache, the CPU
// dataflow hooks and the widescreen projection controls.
#include <gtest/gtest.h>

#include "core/cpu_state.h"
#include "core/interp.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"
#include "geometry/gte_widescreen.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"

using namespace Korvalith::GTE;

namespace {

constexpr u32 kA = 0x80010000, kB = 0x80010010, kOut = 0x80010020, kOut2 = 0x80010030;
constexpr s32 kFrac = 0x4000;  // 0.25 pixel

constexpr u32 I(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr u32 R(u32 rs, u32 rt, u32 rd, u32 sa, u32 funct) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr u32 kLW = 0x23, kLH = 0x21, kSW = 0x2B, kSH = 0x29, kSB = 0x28, kSWL = 0x2A;

s32 fx(int pixels, s32 frac = kFrac) { return pixels * 65536 + frac; }

// A fresh generation with PGXP on, CPU mode off and the default tolerance.
struct Pgxp : ::testing::Test {
  void SetUp() override {
    while (pgxp_test_suppress_depth() > 0) pgxp_suppress_end();
    gpu_texture_correction_set(0);
    gte_geometry_correction_set(0);
    pgxp_set_enabled(0);
    pgxp_set_enabled(1);
    pgxp_set_cpu_mode(0);
    pgxp_set_tolerance(0.5f);
  }
  void TearDown() override {
    gte_geometry_correction_set(0);
    pgxp_set_enabled(0);
  }
  // The word at `address` gets a precise record as an SWC2 of SXY2 leaves it.
  static void seed_word(u32 address, u32 raw, s32 x, s32 y, u16 w = 0x100) {
    pgxp_test_seed_gte_sxy(2, raw, x, y, w, 1);
    pgxp_store_gte_reg(address, 14);
  }
  // The precise pair of the word at `address` still describing `raw`.
  static bool precise(u32 address, u32 raw, s32* x, s32* y) {
    *x = *y = 0x7FFFFFFF;
    pgxp_load_precise_word(address, raw, x, y, nullptr);
    return *x != 0x7FFFFFFF;
  }
  static void alu(u32 insn, u32 result, u32 op1, u32 op2) { psx_pgxp_alu(nullptr, insn, result, op1, op2); }
  static void load(u32 insn, u32 address, u32 value) { psx_pgxp_load(nullptr, insn, address, value); }
  static void store(u32 insn, u32 address, u32 value) { psx_pgxp_store(nullptr, insn, address, value); }
};

// ---- the road RTPS -> SWC2 -> GPU --------------------------------------------

TEST_F(Pgxp, ProjectionThroughSwc2ReachesTheGpuUnrounded) {
  CPUState cpu{};
  gte_set_display_aspect(4, 3);
  gte_write_ctrl(&cpu, 0, 0x1000);  // RT identity
  gte_write_ctrl(&cpu, 2, 0x1000);
  gte_write_ctrl(&cpu, 4, 0x1000);
  gte_write_ctrl(&cpu, 24, 160 << 16);
  gte_write_ctrl(&cpu, 25, 120 << 16);
  gte_write_ctrl(&cpu, 26, 0x1000);            // H
  gte_write_data(&cpu, 0, 0x40 << 16 | 0x100);  // VX 0x100, VY 0x40
  gte_write_data(&cpu, 1, 0x3000);              // VZ: R is about a third
  gte_execute(&cpu, 0x0180001);                 // RTPS, sf
  const u32 sxy = gte_read_data(&cpu, 14);
  const int sx = static_cast<s16>(sxy & 0xFFFF), sy = static_cast<s16>(sxy >> 16);
  gte_precision_store_word(kA, 14);

  s32 x = 0, y = 0;
  u16 w = 0;
  PgxpStats before{}, after{};
  pgxp_get_stats(&before);
  ASSERT_EQ(2, pgxp_get_precise_vertex(kA, sxy, sx, sy, &x, &y, &w));
  EXPECT_EQ(sx, x >> 16);
  EXPECT_EQ(sy, y >> 16);
  EXPECT_NE(0, x & 0xFFFF) << "the position keeps its fraction";
  EXPECT_NE(0, y & 0xFFFF);
  EXPECT_EQ(0x3000, w);
  pgxp_get_stats(&after);
  EXPECT_EQ(before.dataflow_hit + 1, after.dataflow_hit);
  EXPECT_EQ(before.w_valid + 1, after.w_valid);

  // The game rewrites the low half: x (and the depth) no longer hold.
  const u32 changed = (sxy & 0xFFFF0000u) | ((sxy + 1) & 0xFFFF);
  store(I(kSH, 0, 9, 0), kA, changed);
  EXPECT_EQ(0, pgxp_get_precise_vertex(kA, changed, sx + 1, sy, &x, &y, &w));
  EXPECT_EQ((sx + 1) * 65536, x);
  EXPECT_EQ(sy * 65536, y);
  pgxp_get_stats(&after);
  EXPECT_EQ(before.value_mismatch + 1, after.value_mismatch);
  EXPECT_EQ(before.native + 1, after.native);
}

TEST_F(Pgxp, LookupRejectsByIntegerPartAndTolerance) {
  struct Row {
    const char* what;
    float tolerance;
    s32 x, y;
    int expected;
  };
  const Row rows[] = {
      {"10.25 within 0.5", 0.5f, fx(10), fx(20), 2},
      {"10.5 is at the tolerance", 0.5f, fx(10, 0x8000), fx(20), 2},
      {"10.75 beyond 0.5", 0.5f, fx(10, 0xC000), fx(20), 0},
      {"y 20.75 beyond 0.5", 0.5f, fx(10), fx(20, 0xC000), 0},
      {"10.75 within 1.0", 1.0f, fx(10, 0xC000), fx(20), 2},
      {"negative tolerance tests nothing", -1.0f, fx(10, 0xFFFF), fx(20, 0xFFFF), 2},
      {"11.2 for integer 10", 1.0f, fx(11, 0x3333), fx(20), 0},
      {"y 19.9 for integer 20", -1.0f, fx(10), fx(19, 0xE666), 0},
  };
  const u32 raw = 20u << 16 | 10u;
  for (const Row& r : rows) {
    pgxp_set_tolerance(r.tolerance);
    seed_word(kA, raw, r.x, r.y);
    PgxpStats before{}, after{};
    pgxp_get_stats(&before);
    s32 x = 0, y = 0;
    u16 w = 1;
    EXPECT_EQ(r.expected, pgxp_get_precise_vertex(kA, raw, 10, 20, &x, &y, &w)) << r.what;
    pgxp_get_stats(&after);
    if (r.expected == 2) {
      EXPECT_EQ(r.x, x) << r.what;
      EXPECT_EQ(0x100, w) << r.what;
    } else {
      EXPECT_EQ(10 * 65536, x) << r.what << ": drawn at the integer position";
      EXPECT_EQ(0, w) << r.what;
      const bool trunc = (r.x >> 16) != 10 || (r.y >> 16) != 20;
      EXPECT_EQ(trunc ? 1u : 0u, after.trunc_reject - before.trunc_reject) << r.what;
      EXPECT_EQ(trunc ? 0u : 1u, after.tolerance_reject - before.tolerance_reject) << r.what;
    }
  }
}

// ---- generations and suppression ----------------------------------------------

TEST_F(Pgxp, GenerationsMakeOldRecordsStale) {
  seed_word(kA, 0x00140010, fx(16), fx(20));
  const u32 g = pgxp_test_generation();
  pgxp_set_enabled(1);  // already on: nothing changes
  EXPECT_EQ(g, pgxp_test_generation());
  s32 x, y;
  EXPECT_TRUE(precise(kA, 0x00140010, &x, &y));
  pgxp_set_enabled(0);
  EXPECT_EQ(0, pgxp_test_active());
  EXPECT_EQ(0u, g_interp_hooks_armed & kInterpHooksPgxp) << "the interpreter skips the hooks";
  pgxp_set_enabled(1);
  EXPECT_NE(0u, g_interp_hooks_armed & kInterpHooksPgxp);
  EXPECT_EQ(g + 2, pgxp_test_generation());
  EXPECT_FALSE(precise(kA, 0x00140010, &x, &y)) << "disable and enable again: stale";

  // The wrap clears everything and never makes generation 0 current.
  seed_word(kA, 0x00140010, fx(16), fx(20));
  pgxp_test_set_generation(0xFFFFFFFFu);
  seed_word(kB, 0x00140010, fx(16), fx(20));
  pgxp_invalidate_all();
  EXPECT_EQ(1u, pgxp_test_generation());
  EXPECT_FALSE(precise(kA, 0x00140010, &x, &y));
  EXPECT_FALSE(precise(kB, 0x00140010, &x, &y));
}

TEST_F(Pgxp, InvalidationWaitsForTheOutermostSuppressEnd) {
  const u32 g = pgxp_test_generation();
  pgxp_suppress_begin();
  pgxp_suppress_begin();
  EXPECT_EQ(0, pgxp_test_active());
  EXPECT_EQ(2, pgxp_test_suppress_depth());
  pgxp_invalidate_all();
  pgxp_gte_push_sxy(fx(1), fx(2), 5, 0x00020001);  // fed nothing while suppressed
  EXPECT_EQ(0, pgxp_get_gte_sxy(2, nullptr, nullptr));
  pgxp_suppress_end();
  EXPECT_EQ(g, pgxp_test_generation());
  EXPECT_EQ(0, pgxp_test_active());
  pgxp_suppress_end();
  EXPECT_EQ(g + 1, pgxp_test_generation());
  EXPECT_EQ(1, pgxp_test_active());
  pgxp_suppress_end();  // at depth 0: nothing
  EXPECT_EQ(0, pgxp_test_suppress_depth());
}

TEST_F(Pgxp, ReplaySandboxFeedsNothing) {
  CPUState cpu{};
  gte_write_ctrl(&cpu, 26, 0x1000);
  gte_write_ctrl(&cpu, 7, 0x1000);
  ASSERT_EQ(1, gte_replay_side_effects_begin());
  EXPECT_EQ(0, gte_replay_side_effects_begin());
  EXPECT_EQ(1, pgxp_test_suppress_depth());
  gte_execute(&cpu, 0x0180001);
  gte_precision_store_word(kA, 14);
  gte_replay_side_effects_end();
  EXPECT_EQ(0, pgxp_test_suppress_depth());
  EXPECT_EQ(0, pgxp_get_gte_sxy(2, nullptr, nullptr)) << "the projection pushed nothing";
  s32 x, y;
  EXPECT_FALSE(precise(kA, gte_read_data(&cpu, 14), &x, &y));
}

TEST_F(Pgxp, GteFifoAndRegisterWrites) {
  pgxp_gte_push_sxy(fx(1), fx(2), 7, 0x00020001);
  pgxp_gte_push_sxy(fx(3), fx(4), 0, 0x00040003);
  s32 x = 0, y = 0;
  ASSERT_EQ(1, pgxp_get_gte_sxy(1, &x, &y));
  EXPECT_EQ(fx(1), x);
  ASSERT_EQ(1, pgxp_get_gte_sxy_checked(3, 0x00040003, 1, &x, &y)) << "SXYP copies SXY2";
  EXPECT_EQ(fx(3), x);
  EXPECT_EQ(0, pgxp_get_gte_sxy_checked(2, 0x00040004, 1, &x, &y)) << "the word moved on";
  // A write to SXYP from outside: SXY2 and SXYP raw-only, SXY1 kept.
  pgxp_gte_reg_written(15, 0x00090009);
  EXPECT_EQ(0, pgxp_get_gte_sxy(2, &x, &y));
  EXPECT_EQ(0, pgxp_get_gte_sxy(3, &x, &y));
  EXPECT_EQ(1, pgxp_get_gte_sxy(1, &x, &y));
  // Seeded stale: the query fails, the test getter still shows it.
  pgxp_test_seed_gte_sxy(2, 0x11, fx(5), fx(6), 9, 0);
  EXPECT_EQ(0, pgxp_get_gte_sxy(2, &x, &y));
  u32 raw = 0;
  u16 w = 0;
  u8 valid = 1;
  pgxp_test_get_gte_sxy(2, &raw, &x, &y, &w, &valid);
  EXPECT_EQ(0x11u, raw);
  EXPECT_EQ(fx(5), x);
  EXPECT_EQ(9, w);
  EXPECT_EQ(0, valid);
}

TEST_F(Pgxp, NoRecordOutsideRamAndScratchpad) {
  pgxp_test_seed_gte_sxy(2, 0x00140010, fx(16), fx(20), 1, 1);
  s32 x, y;
  for (u32 a : {0x1F801810u, 0xBFC00000u, 0x1F800400u}) {
    pgxp_store_gte_reg(a, 14);
    EXPECT_FALSE(precise(a, 0x00140010, &x, &y)) << std::hex << a;
  }
  pgxp_store_gte_reg(0x1F8003FCu, 14);  // the last scratchpad word
  EXPECT_TRUE(precise(0x1F8003FCu, 0x00140010, &x, &y));
  pgxp_store_gte_reg(0x00210000u, 14);  // a RAM mirror shares the record
  EXPECT_TRUE(precise(0xA0010000u, 0x00140010, &x, &y));
}

// ---- geometry-correction cache --------------------------------------------------

TEST_F(Pgxp, CorrectionCacheCellsAndCounters) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(1, gte_geometry_correction_enabled());
  EXPECT_EQ(1, pgxp_enabled()) << "PGXP follows the correction";
  const GeomCell* cache = s_geom_cache;
  const u32 p10_20 = 20u << 16 | 10u, p11_20 = 20u << 16 | 11u;
  gte_geometry_correction_record(p10_20, fx(10), fx(20));
  gte_geometry_correction_record(p10_20, fx(10), fx(20));  // the same position again
  gte_geometry_correction_record(p11_20, fx(11), fx(20));
  gte_geometry_correction_record(p11_20, fx(11, 0x2000), fx(20));  // a second one: ambiguous
  gte_geometry_correction_record(20u << 16 | 1023u, fx(1023), fx(20));  // saturated
  s32 x = 0, y = 0;
  EXPECT_EQ(1, gte_geometry_correction_lookup(p10_20, &x, &y));
  EXPECT_EQ(fx(10), x);
  EXPECT_EQ(0, gte_geometry_correction_lookup(p11_20, &x, &y));
  EXPECT_EQ(0, gte_geometry_correction_lookup(20u << 16 | 1023u, &x, &y));
  u32 lookups, hits, unrec, ambig;
  gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
  EXPECT_EQ(3u, lookups);
  EXPECT_EQ(1u, hits);
  EXPECT_EQ(1u, unrec);
  EXPECT_EQ(1u, ambig);

  // Unknown source: straight to the cache.
  EXPECT_EQ(1, pgxp_get_precise_vertex(0xFFFFFFFFu, p10_20, 10, 20, &x, &y, nullptr));
  // A record that no longer describes the word falls back to the cache too.
  seed_word(kA, 0x00550055, fx(0x55), fx(0x55));
  PgxpStats before{}, after{};
  pgxp_get_stats(&before);
  EXPECT_EQ(1, pgxp_get_precise_vertex(kA, p10_20, 10, 20, &x, &y, nullptr));
  pgxp_get_stats(&after);
  EXPECT_EQ(1u, after.value_mismatch - before.value_mismatch);
  EXPECT_EQ(1u, after.fallback_hit - before.fallback_hit);

  gte_precision_timeline_invalidate();
  EXPECT_EQ(0, gte_geometry_correction_lookup(p10_20, &x, &y));
  gte_geometry_correction_set(0);
  gte_geometry_correction_set(1);
  gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
  EXPECT_EQ(0u, lookups + hits + unrec + ambig);
  EXPECT_EQ(cache, s_geom_cache) << "the allocation is kept";

  // Speculation defers the cache invalidation and answers nothing meanwhile.
  gte_geometry_correction_record(p10_20, fx(10), fx(20));
  gte_precision_speculative_begin();
  gte_precision_timeline_invalidate();
  EXPECT_EQ(0, gte_geometry_correction_lookup(p10_20, &x, &y));
  gte_precision_speculative_end();
  EXPECT_EQ(0, gte_geometry_correction_lookup(p10_20, &x, &y)) << "invalidated at the end";
  gte_precision_speculative_end();  // depth 0: nothing
}

// ---- CPU dataflow hooks ------------------------------------------------------------

TEST_F(Pgxp, LoadsAndRegisterMoves) {
  const u32 v = 0x00200010;  // (16, 32)
  seed_word(kA, v, fx(16), fx(32));
  s32 x, y;
  struct Row {
    const char* what;
    bool cpu_mode;
    u32 insn, result, op1, op2;
    bool kept;
    s32 dx;
  };
  const Row rows[] = {
      {"ADDU rd, rs, zero", false, R(8, 0, 9, 0, 0x21), v, v, 0, true, 0},
      {"ADDU rd, zero, rt", false, R(0, 8, 9, 0, 0x21), v, 0, v, true, 0},
      {"OR rd, rs, zero", false, R(8, 0, 9, 0, 0x25), v, v, 0, true, 0},
      {"ADDIU rt, rs, 0", false, I(0x09, 8, 9, 0), v, v, 0, true, 0},
      {"ADDIU 4 without CPU mode", false, I(0x09, 8, 9, 4), v + 4, v, 4, false, 0},
      {"ADDIU 4 with CPU mode", true, I(0x09, 8, 9, 4), v + 4, v, 4, true, 4 << 16},
      {"ADDIU -4 with CPU mode", true, I(0x09, 8, 9, 0xFFFC), v - 4, v, 0xFFFFFFFC, true, -4 * 65536},
  };
  for (const Row& r : rows) {
    pgxp_set_cpu_mode(r.cpu_mode);
    load(I(kLW, 4, 8, 0), kA, v);
    alu(r.insn, r.result, r.op1, r.op2);
    store(I(kSW, 4, 9, 0), kOut, r.result);
    EXPECT_EQ(r.kept, precise(kOut, r.result, &x, &y)) << r.what;
    if (r.kept) {
      EXPECT_EQ(fx(16) + r.dx, x) << r.what;
      EXPECT_EQ(fx(32), y) << r.what;
    }
  }
  // ADDIU that carries into the high half: raw-only.
  pgxp_set_cpu_mode(1);
  seed_word(kB, 0x0020FFFE, fx(-2), fx(32));
  load(I(kLW, 4, 8, 0), kB, 0x0020FFFE);
  alu(I(0x09, 8, 9, 4), 0x00210002, 0x0020FFFE, 4);
  store(I(kSW, 4, 9, 0), kOut, 0x00210002);
  EXPECT_FALSE(precise(kOut, 0x00210002, &x, &y));
  // LW whose high half changed since the record: y dropped.
  load(I(kLW, 4, 8, 0), kA, 0x00210010);
  store(I(kSW, 4, 8, 0), kOut, 0x00210010);
  EXPECT_FALSE(precise(kOut, 0x00210010, &x, &y));
  // ADDU of two registers with CPU mode: the coordinates add.
  seed_word(kA, v, fx(16), fx(32));
  load(I(kLW, 4, 8, 0), kA, v);
  load(I(kLW, 4, 10, 0), kA, v);
  alu(R(8, 10, 9, 0, 0x21), 2 * v, v, v);
  store(I(kSW, 4, 9, 0), kOut, 2 * v);
  ASSERT_TRUE(precise(kOut, 2 * v, &x, &y));
  EXPECT_EQ(2 * fx(16), x);
  EXPECT_EQ(2 * fx(32), y);
}

TEST_F(Pgxp, ShiftsLuiAndHalfwords) {
  const u32 v = 0x00200010;
  seed_word(kA, v, fx(16), fx(32));
  s32 x, y;
  pgxp_set_cpu_mode(1);
  // SLL 16: y takes x, x is exactly 0.
  load(I(kLW, 4, 8, 0), kA, v);
  alu(R(0, 8, 9, 16, 0x00), v << 16, v, 0);
  store(I(kSW, 4, 9, 0), kOut, v << 16);
  ASSERT_TRUE(precise(kOut, v << 16, &x, &y));
  EXPECT_EQ(0, x);
  EXPECT_EQ(fx(16), y);
  // LUI: exact halves whatever CPU mode says.
  pgxp_set_cpu_mode(0);
  alu(I(0x0F, 0, 9, 0x1234), 0x12340000, 0x1234, 0);
  store(I(kSW, 4, 9, 0), kOut, 0x12340000);
  ASSERT_TRUE(precise(kOut, 0x12340000, &x, &y));
  EXPECT_EQ(0, x);
  EXPECT_EQ(0x12340000, y);
  // SH of both halves, each from a register carrying its coordinate in x
  // (the high one moved down by SRL 16), rebuilds the precise pair.
  pgxp_set_cpu_mode(1);
  load(I(kLW, 4, 8, 0), kA, v);
  alu(R(0, 8, 10, 16, 0x02), v >> 16, v, 0);
  store(I(kSW, 4, 0, 0), kOut, 0);  // a raw-only zero word first
  store(I(kSH, 4, 8, 0), kOut, v);
  store(I(kSH, 4, 10, 2), kOut + 2, v >> 16);
  ASSERT_TRUE(precise(kOut, v, &x, &y));
  EXPECT_EQ(fx(16), x);
  EXPECT_EQ(fx(32), y);
  // SB into the high half drops y only; LH of the low half still finds x.
  store(I(kSB, 4, 11, 3), kOut + 3, 0x77);
  EXPECT_FALSE(precise(kOut, 0x77200010, &x, &y));
  load(I(kLH, 4, 12, 0), kOut, 0x10);
  store(I(kSW, 4, 12, 0), kOut2, 0x10);
  ASSERT_TRUE(precise(kOut2, 0x10, &x, &y));
  EXPECT_EQ(fx(16), x);
  EXPECT_EQ(0, y);
  // LH of a negative high half: x is its y, y the exact sign extension.
  seed_word(kB, 0x80100010, fx(16), static_cast<s32>(0x80104000u));
  load(I(kLH, 4, 12, 2), kB + 2, 0xFFFF8010);
  store(I(kSW, 4, 12, 0), kOut2, 0xFFFF8010);
  ASSERT_TRUE(precise(kOut2, 0xFFFF8010, &x, &y));
  EXPECT_EQ(static_cast<s32>(0x80104000u), x);
  EXPECT_EQ(static_cast<s32>(0xFFFF0000u), y);
  // SWL leaves the word stale: no mismatch is counted for it.
  store(I(kSWL, 4, 12, 0), kB, 0x80100010);
  PgxpStats before{}, after{};
  pgxp_get_stats(&before);
  EXPECT_EQ(0, pgxp_get_precise_vertex(kB, 0x80100010, 16, -32752, &x, &y, nullptr));
  pgxp_get_stats(&after);
  EXPECT_EQ(before.value_mismatch, after.value_mismatch);
}

TEST_F(Pgxp, Cop2TransfersAndMultiply) {
  const u32 v = 0x00200010;
  seed_word(kA, v, fx(16), fx(32));
  s32 x, y;
  // LWC2 into SXY0, MFC2 out of it, SW: the pair survives the trip.
  psx_pgxp_cop2(nullptr, I(0x32, 4, 12, 0), v, kA);
  ASSERT_EQ(1, pgxp_get_gte_sxy(0, &x, &y));
  psx_pgxp_cop2(nullptr, 0x48000000u | 8u << 16 | 12u << 11, v, 0);  // MFC2 r8, SXY0
  store(I(kSW, 4, 8, 0), kOut, v);
  ASSERT_TRUE(precise(kOut, v, &x, &y));
  EXPECT_EQ(fx(16), x);
  // MTC2 from r0: raw-only with the transferred value.
  psx_pgxp_cop2(nullptr, 0x48800000u | 0u << 16 | 14u << 11, 0, 0);
  u32 raw = 1;
  u8 valid = 1;
  pgxp_test_get_gte_sxy(2, &raw, nullptr, nullptr, nullptr, &valid);
  EXPECT_EQ(0u, raw);
  EXPECT_EQ(0, valid);
  // MULT, then MFLO with CPU mode: raw-only.
  pgxp_set_cpu_mode(1);
  psx_pgxp_muldiv(nullptr, R(8, 8, 0, 0, 0x18), 0, v);
  alu(R(0, 0, 9, 0, 0x12), v, 0, 0);
  store(I(kSW, 4, 9, 0), kOut, v);
  EXPECT_FALSE(precise(kOut, v, &x, &y));
  // MTLO carries a register's record into LO, MFLO back out.
  load(I(kLW, 4, 8, 0), kA, v);
  alu(R(8, 0, 0, 0, 0x13), v, v, 0);
  alu(R(0, 0, 9, 0, 0x12), v, 0, 0);
  store(I(kSW, 4, 9, 0), kOut, v);
  EXPECT_TRUE(precise(kOut, v, &x, &y));
}

TEST_F(Pgxp, HooksDoNothingWhileInactive) {
  seed_word(kA, 0x00200010, fx(16), fx(32));
  pgxp_suppress_begin();
  load(I(kLW, 4, 8, 0), kA, 0x00200010);
  store(I(kSW, 4, 8, 0), kOut, 0x00200010);
  pgxp_suppress_end();
  s32 x, y;
  EXPECT_FALSE(precise(kOut, 0x00200010, &x, &y));
}

// ---- widescreen projection controls ------------------------------------------------

TEST(GteWidescreenControls, DomeExpandSitesStatsAndProbe) {
  struct Row {
    int on, w, h, num, den;
  };
  for (const Row& r : {Row{1, 16, 9, 48, 36}, Row{1, 4, 3, 1, 1}, Row{1, 3, 4, 1, 1}, Row{0, 21, 9, 63, 36}}) {
    gte_ws_set_dome_expand(r.on, r.w, r.h);
    EXPECT_EQ(r.on, s_ws_dome_on);
    EXPECT_EQ(r.num, s_ws_dome_num) << r.w << ":" << r.h;
    EXPECT_EQ(r.den, s_ws_dome_den) << r.w << ":" << r.h;
  }
  gte_ws_set_dome_expand(0, 4, 3);

  u32 sites[40];
  for (u32 i = 0; i < 40; ++i) sites[i] = 0x80010000u + 4 * i;
  gte_ws_configure_dome_sites(sites, 40);
  EXPECT_EQ(32, s_ws_dome_call_sites_n);
  EXPECT_EQ(0x00010000u + 4 * 31, s_ws_dome_call_sites[31]);
  gte_ws_configure_dome_sites(sites, -1);
  EXPECT_EQ(0, s_ws_dome_call_sites_n);

  EXPECT_EQ(1, gte_ws_set_suppress(5));
  EXPECT_EQ(0, gte_ws_set_suppress(0));
  gte_ws_set_far_threshold(1200);
  EXPECT_EQ(1200, gte_ws_get_far_threshold());
  int mn = -1, mx = -1;
  u32 n = 1, far = 1;
  gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  gte_ws_note_sz(500);
  gte_ws_note_sz(1500);
  gte_ws_get_sz_stats(&mn, &mx, &n, &far);
  EXPECT_EQ(500, mn);
  EXPECT_EQ(1500, mx);
  EXPECT_EQ(2u, n);
  EXPECT_EQ(1u, far);
  gte_ws_get_sz_stats(&mn, &mx, &n, &far);
  EXPECT_EQ(0, mn + mx + static_cast<int>(n + far)) << "reset after reading";
  gte_ws_set_far_threshold(900);

  // Seven callers in use; a dump of five gives the first five in table order.
  gte_dome_probe(1, 3000);
  const u32 saved_ra = s_gte_caller_ra;
  for (u32 c = 1; c <= 7; ++c) {
    s_gte_caller_ra = 0x80020000u + 8 * c;
    gte_ws_probe_note(2999);  // below the threshold: not recorded
    gte_ws_probe_note(static_cast<u16>(3000 + c));
    gte_ws_probe_note(3000);
  }
  s_gte_caller_ra = saved_ra;
  u32 callers[8], counts[8];
  s32 max_sz[8];
  EXPECT_EQ(0, gte_dome_probe_dump(callers, counts, max_sz, 0));
  ASSERT_EQ(5, gte_dome_probe_dump(callers, counts, max_sz, 5));
  EXPECT_EQ(0x80020008u, callers[0]);
  EXPECT_EQ(2u, counts[0]);
  EXPECT_EQ(3001, max_sz[0]);
  EXPECT_EQ(0x80020028u, callers[4]);
  gte_dome_probe(0, 0);  // off keeps the table
  EXPECT_EQ(7, gte_dome_probe_dump(callers, counts, max_sz, 8));
  gte_dome_probe(1, 4000);  // on again clears it
  EXPECT_EQ(0, gte_dome_probe_dump(callers, counts, max_sz, 8));
  gte_dome_probe(0, 0);
}

}  // namespace
