// Reverb: an impulse through the network, checked against the reflection,
// comb and all-pass formulas step by step; writes disabled; the interrupt
// inside the work area; the work-area start register.
#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

// Work-area start register 0xDC00: a size of 0x12000, no power of two, so
// that a wrap by another divisor or an offset read unsigned lands elsewhere.
constexpr u32 kBase = 0x6E000;

s32 mul15(s32 a, s32 b) { return (a * b) >> 15; }
s32 sat(s32 v) { return v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v; }

class SpuReverb : public SpuTest {
 protected:
  // A network reduced to its taps: the same-side left reflection (one pole,
  // reflection volume one half, no wall), comb 1 reading it four steps
  // later, and both all-pass stages with volume 0 and distance 0, which pass
  // the comb sum through. The input comes from the CD, fed into the reverb.
  void configure(u16 control) {
    w(kRevStart, kBase / 8);
    const std::pair<u32, u16> regs[] = {
        {0x1F801D84, 0x7FFF}, {0x1F801D86, 0x7FFF},  // output volumes
        {0x1F801DFC, 0x7FFF}, {0x1F801DFE, 0x7FFF},  // input volumes
        {0x1F801DC4, 0x4000},                        // reflection volume
        {0x1F801DC6, 0x7FFF},                        // comb 1 volume
        {0x1F801DD4, 0x0100}, {0x1F801DD6, 0x0200},  // same-side targets
        {0x1F801DE0, 0x0300}, {0x1F801DE2, 0x0300},  // same-side sources
        {0x1F801DE4, 0x0400}, {0x1F801DE6, 0x0500},  // cross targets
        {0x1F801DF0, 0x0300}, {0x1F801DF2, 0x0300},  // cross sources
        {0x1F801DD8, 0x00FF}, {0x1F801DDA, 0x01FF},  // comb 1: one unit behind
        {0x1F801DF4, 0x0600}, {0x1F801DF6, 0x0700},  // all-pass 1
        {0x1F801DF8, 0x0800}, {0x1F801DFA, 0x0900},  // all-pass 2
    };
    for (auto [a, v] : regs) w(a, v);
    w(kCdVolL, 0x7FFF);
    w(kCdVolR, 0x7FFF);
    w(kMainVolL, 0x4000);  // -0x8000
    w(kMainVolR, 0x4000);
    w(kSpuCnt, control);
  }
};

TEST_F(SpuReverb, ImpulseFollowsTheFormulaForTheFirstTaps) {
  configure(kEnable | kReverbWrite | kCdReverb | kCdEnable);
  const s16 impulse[2] = {16384, 0};
  spu_cd_audio_push(impulse, 1);
  constexpr int kFrames = 40;
  const std::vector<s16> out = render(kFrames);

  // Frame 0 holds the input; every odd frame runs one step on the average
  // of two frames' input and outputs the mean of the old and new outputs.
  std::vector<s32> y;  // the reflection written at step k
  s32 hold = 0, rev_out = 0;
  for (int f = 0; f < kFrames; ++f) {
    const s32 rin = f == 0 ? mul15(0x7FFF, 16384) : 0;
    s32 rev;
    if (f % 2 == 0) {
      hold = rin;
      rev = rev_out;
    } else {
      const s32 in = sat((hold + rin) >> 1);
      const s32 li = mul15(in, 0x7FFF);
      const s32 prev = y.empty() ? 0 : y.back();
      y.push_back(sat(prev + mul15(li + 0 - prev, 0x4000)));
      const size_t k = y.size() - 1;
      const s32 comb = k >= 4 ? mul15(0x7FFF, y[k - 4]) : 0;
      const s32 new_out = mul15(sat(sat(comb)), 0x7FFF);
      rev = (rev_out + new_out) >> 1;
      rev_out = new_out;
    }
    const s32 expected = sat(mul15(sat(rin + rev), -0x8000));
    EXPECT_EQ(out[2 * f], expected) << "frame " << f;
    EXPECT_EQ(out[2 * f + 1], 0) << "frame " << f;
  }
  EXPECT_EQ(y[0], 4095);
  EXPECT_EQ(y[1], 2047);
  for (size_t k = 0; k < y.size(); ++k)
    ASSERT_EQ(ram16(kBase + 0x800 + 2 * static_cast<u32>(k)), y[k]) << "reflection, step " << k;
}

TEST_F(SpuReverb, WithWritesDisabledOldReflectionsKeepSounding) {
  // All-pass 2 (volume 0, distance 0) passes what its buffer holds when
  // nothing is written: old reflections there still reach the output.
  configure(kEnable | kCdReverb | kCdEnable);
  std::vector<u8> old(64);
  for (size_t i = 0; i < old.size(); i += 2) old[i + 1] = 0x10;  // 0x1000 each
  put(kBase + 0x4000, old);
  const std::vector<u8> before(ram() + kBase, ram() + 0x80000);
  const std::vector<s16> out = render(20);
  EXPECT_EQ(out[2 * 19], -mul15(0x1000, 0x7FFF)) << "old reflections keep sounding";
  EXPECT_EQ(0, std::memcmp(before.data(), ram() + kBase, before.size())) << "nothing written";
}

// Reads and writes alike: with writes on, the same-side left reflection
// writes its unit at step 16, one step before it reads it back.
TEST_F(SpuReverb, InterruptInsideTheWorkAreaFiresWhenTheReverbReachesIt) {
  const struct {
    const char* what;
    u32 unit_at;
    u16 control;
  } rows[] = {
      {"all-pass 2 left reads it, writes off", kBase + 0x4000 + 0x20, kEnable | kIrqEnable},
      {"same-side left writes it", kBase + 0x800 + 0x20, kEnable | kIrqEnable | kReverbWrite},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    spu_init();
    i_stat = 0;
    w(kIrqAddr, static_cast<u16>(r.unit_at / 8));
    configure(r.control);
    render(32);
    EXPECT_FALSE(irq9());
    render(2);
    EXPECT_TRUE(irq9()) << "at step 16";
  }
}

TEST_F(SpuReverb, StartRegisterMovesThePositionAtOnce) {
  configure(kEnable | kReverbWrite);
  render(10);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.reverb_current, kBase + 2 * 5);
  w(kRevStart, 0xF000);
  spu_get_global_state(&g);
  EXPECT_EQ(g.reverb_current, 0x78000u);
  EXPECT_EQ(g.reverb_start, 0x78000u);
}

// A work area of one unit (start 0xFFFF) stays inside its eight bytes.
TEST_F(SpuReverb, SmallestWorkAreaWrapsInsideItself) {
  configure(kEnable | kReverbWrite | kCdReverb | kCdEnable);
  w(kRevStart, 0xFFFF);
  std::vector<s16> loud(2 * 64, 12000);
  spu_cd_audio_push(loud.data(), 64);
  const std::vector<u8> low(ram(), ram() + 0x7FFF8);
  render(66);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(g.reverb_current, 0x7FFFAu) << "33 steps round four halfwords";
  // Below the work area only the capture buffers change.
  EXPECT_EQ(0, std::memcmp(low.data() + 0x1000, ram() + 0x1000, low.size() - 0x1000));
}


// ---- Steps against the formulas, one term at a time ----

constexpr u32 kOut = 0x1F801D84, kIn = 0x1F801DFC, kApfDist1 = 0x1F801DC0,
              kApfDist2 = 0x1F801DC2, kRefl = 0x1F801DC4, kComb1 = 0x1F801DC6,
              kComb2 = 0x1F801DC8, kComb3 = 0x1F801DCA, kComb4 = 0x1F801DCC,
              kWall = 0x1F801DCE, kApfVol1 = 0x1F801DD0, kApfVol2 = 0x1F801DD2;

// The network written out from its formulas, over a copy of SPU RAM. Every
// register has its own slot, so a read from the wrong one shows.
struct ReverbModel {
  std::vector<u8> ram;
  std::vector<s16> regs = std::vector<s16>(0x200);
  u32 cur = 0;

  s32 reg(u32 a) const { return regs[(a - 0x1F801C00) / 2]; }
  u32 at(u32 r, s32 bytes) const {
    const s32 base = static_cast<s32>(u32{static_cast<u16>(reg(kRevStart))} * 8);
    const s32 size = 0x80000 - base;
    const s32 x = (reg(r) * 8 + static_cast<s32>(cur) + bytes - base) % size;
    return static_cast<u32>(x < 0 ? x + 0x80000 : x + base) & 0x7FFFE;
  }
  s32 rd(u32 r, s32 bytes = 0) const {
    const u32 a = at(r, bytes);
    return static_cast<s16>(static_cast<u16>(ram[a] | ram[a + 1] << 8));
  }
  void wr(u32 r, s32 v) {
    const u32 a = at(r, 0);
    const s32 s = sat(v);
    ram[a] = static_cast<u8>(s);
    ram[a + 1] = static_cast<u8>(s >> 8);
  }
  static s32 m(s64 a, s64 b) { return static_cast<s32>((a * b) >> 15); }

  // Returns the step's left and right outputs.
  std::pair<s32, s32> step(s32 in_l, s32 in_r, bool write) {
    const s32 wall = reg(kWall), rv = reg(kRefl);
    const s32 li = m(in_l, reg(0x1F801DFC)), ri = m(in_r, reg(0x1F801DFE));
    const auto reflection = [&](u32 target, u32 source, s32 in) {
      const s32 before = rd(target, -2);
      const s32 v = before + m(in + m(rd(source), wall) - before, rv);
      if (write) wr(target, v);
    };
    reflection(0x1F801DD4, 0x1F801DE0, li);
    reflection(0x1F801DD6, 0x1F801DE2, ri);
    reflection(0x1F801DE4, 0x1F801DF2, li);
    reflection(0x1F801DE6, 0x1F801DF0, ri);
    const s32 c1 = reg(kComb1), c2 = reg(kComb2), c3 = reg(kComb3), c4 = reg(kComb4);
    s32 l = m(c1, rd(0x1F801DD8)) + m(c2, rd(0x1F801DDC)) + m(c3, rd(0x1F801DE8)) +
            m(c4, rd(0x1F801DEC));
    s32 r = m(c1, rd(0x1F801DDA)) + m(c2, rd(0x1F801DDE)) + m(c3, rd(0x1F801DEA)) +
            m(c4, rd(0x1F801DEE));
    const auto all_pass = [&](u32 rl, u32 rr, s32 a, u32 dist, s32& x, s32& y) {
      const s32 back = -reg(dist) * 8;
      x -= m(a, rd(rl, back));
      s32 px = m(a, sat(x));
      if (write) wr(rl, x);
      px += rd(rl, back);
      y -= m(a, rd(rr, back));
      if (write) wr(rr, y);
      const s32 py = rd(rr, back) + m(a, sat(y));
      x = px;
      y = py;
    };
    all_pass(0x1F801DF4, 0x1F801DF6, reg(kApfVol1), kApfDist1, l, r);
    all_pass(0x1F801DF8, 0x1F801DFA, reg(kApfVol2), kApfDist2, l, r);
    return {m(sat(l), reg(kOut)), m(sat(r), reg(kOut + 2))};
  }
};

// A work-area sample set before the run: at an offset register's address
// (as the first step sees it) plus `bytes`.
struct Poke {
  u32 reg;
  s32 bytes;
  s16 value;
};

struct TermCase {
  const char* name;
  std::vector<std::pair<u32, u16>> regs;  // on top of the layout below
  s16 in_l, in_r;
  bool write;
  std::vector<Poke> pokes = {};
  std::vector<s16> cd = {};  // four stereo frames in place of the pattern below
};

void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class SpuReverbTerms : public SpuTest, public ::testing::WithParamInterface<TermCase> {};

// Every tap at its own place, every work-area sample different: a term read
// from the wrong register, dropped or added with the wrong sign changes
// either a written sample or the output. Two steps run on four CD frames
// that differ per frame and per side, so each side's input is the average
// of its own two frames and each odd frame's output the mean of the last
// two steps' outputs.
TEST_P(SpuReverbTerms, StepsMatchTheFormulas) {
  const TermCase& c = GetParam();
  ReverbModel model;
  const std::pair<u32, u16> layout[] = {
      {0x1F801DD4, 0x0100}, {0x1F801DD6, 0x0180}, {0x1F801DE0, 0x0200}, {0x1F801DE2, 0x0280},
      {0x1F801DE4, 0x0300}, {0x1F801DE6, 0x0380}, {0x1F801DF0, 0x0400}, {0x1F801DF2, 0x0480},
      {0x1F801DD8, 0x0500}, {0x1F801DDA, 0x0580}, {0x1F801DDC, 0x0600}, {0x1F801DDE, 0x0680},
      {0x1F801DE8, 0x0700}, {0x1F801DEA, 0x0780}, {0x1F801DEC, 0x0800}, {0x1F801DEE, 0x0880},
      {0x1F801DF4, 0x0900}, {0x1F801DF6, 0x0980}, {0x1F801DF8, 0x0A00}, {0x1F801DFA, 0x0A80},
      {kApfDist1, 0x0040},  {kApfDist2, 0x0020},  {kOut, 0x6000},       {kOut + 2, 0xB000},
      {kIn, 0x5000},        {kIn + 2, 0x3000},
  };
  const auto set = [&](u32 a, u16 v) {
    w(a, v);
    model.regs[(a - 0x1F801C00) / 2] = static_cast<s16>(v);
  };
  set(kRevStart, kBase / 8);
  set(kCdVolL, 0x7FFF);
  set(kCdVolR, 0x7FFF);
  for (auto [a, v] : layout) set(a, v);
  for (auto [a, v] : c.regs) set(a, v);
  // A different value in every work-area halfword, within +-0x3FFF.
  u32 seed = 12345;
  for (u32 a = kBase; a < 0x80000; a += 2) {
    seed = seed * 1103515245u + 12345u;
    const u16 v = static_cast<u16>((seed >> 16) & 0x7FFF) - 0x4000;
    ram()[a] = static_cast<u8>(v);
    ram()[a + 1] = static_cast<u8>(v >> 8);
  }
  model.cur = kBase;
  for (const Poke& k : c.pokes) {
    const u32 a = model.at(k.reg, k.bytes);
    ram()[a] = static_cast<u8>(k.value);
    ram()[a + 1] = static_cast<u8>(static_cast<u16>(k.value) >> 8);
  }
  model.ram.assign(ram(), ram() + 0x80000);

  // Four CD frames, every one and every side different (for a row with
  // input); a fifth frame finds the ring empty.
  s16 cd[8] = {c.in_l,
               c.in_r,
               static_cast<s16>(c.in_r / 2),
               static_cast<s16>(c.in_l / 4),
               static_cast<s16>(-c.in_l / 3),
               static_cast<s16>(c.in_r / 5),
               static_cast<s16>(c.in_r / 7),
               static_cast<s16>(-c.in_l / 2)};
  if (!c.cd.empty()) std::copy(c.cd.begin(), c.cd.end(), cd);
  spu_cd_audio_push(cd, 4);
  w(kMainVolL, 0x4000);  // -0x8000
  w(kMainVolR, 0x4000);
  w(kSpuCnt, kEnable | kCdEnable | kCdReverb | (c.write ? kReverbWrite : 0));
  constexpr int kFrames = 5;
  const std::vector<s16> out = render(kFrames);

  // The mixer around the model: frame 2k holds its input, frame 2k + 1 runs
  // a step on the mean of the two and outputs the mean of the old and new
  // results; the dry CD passes too.
  s32 hold[2] = {0, 0}, rev_out[2] = {0, 0};
  for (int f = 0; f < kFrames; ++f) {
    s32 dry[2] = {0, 0}, rev[2];
    if (f < 4)
      for (int s = 0; s < 2; ++s) dry[s] = mul15(model.reg(kCdVolL + 2 * s), cd[2 * f + s]);
    if (f % 2 == 0) {
      for (int s = 0; s < 2; ++s) {
        hold[s] = dry[s];
        rev[s] = rev_out[s];
      }
    } else {
      const auto [l, r] = model.step(sat((hold[0] + dry[0]) >> 1), sat((hold[1] + dry[1]) >> 1),
                                     c.write);
      model.cur = std::max(kBase, (model.cur + 2) & 0x7FFFE);
      const s32 now[2] = {l, r};
      for (int s = 0; s < 2; ++s) {
        rev[s] = (rev_out[s] + now[s]) >> 1;
        rev_out[s] = now[s];
      }
    }
    for (int s = 0; s < 2; ++s)
      EXPECT_EQ(out[2 * f + s], sat(-sat(dry[s] + rev[s])))
          << c.name << ": frame " << f << (s ? ", right" : ", left");
  }

  for (u32 a = kBase; a < 0x80000; a += 2) {
    const s16 want = static_cast<s16>(static_cast<u16>(model.ram[a] | model.ram[a + 1] << 8));
    if (ram16(a) != want) {
      ADD_FAILURE() << c.name << ": work area at 0x" << std::hex << a << std::dec << " holds "
                    << ram16(a) << ", the formulas give " << want;
      break;
    }
  }
}

// Loud combs for the rows that clip: every comb at full volume over taps of
// +0x7800 on the left and -0x7800 on the right sums to about +-0x1E000. The
// all-pass pokes sit where the stages read back (0x40 and 0x20 units).
const std::vector<std::pair<u32, u16>> kLoudCombs = {
    {kComb1, 0x7FFF}, {kComb2, 0x7FFF}, {kComb3, 0x7FFF}, {kComb4, 0x7FFF}};
const std::vector<Poke> kLoudTaps = {
    {0x1F801DD8, 0, 0x7800},  {0x1F801DDC, 0, 0x7800},  {0x1F801DE8, 0, 0x7800},
    {0x1F801DEC, 0, 0x7800},  {0x1F801DDA, 0, -0x7800}, {0x1F801DDE, 0, -0x7800},
    {0x1F801DEA, 0, -0x7800}, {0x1F801DEE, 0, -0x7800}};

std::vector<std::pair<u32, u16>> loud_combs_and(std::vector<std::pair<u32, u16>> more) {
  more.insert(more.begin(), kLoudCombs.begin(), kLoudCombs.end());
  return more;
}
std::vector<Poke> loud_taps_and(std::vector<Poke> more) {
  more.insert(more.begin(), kLoudTaps.begin(), kLoudTaps.end());
  return more;
}

INSTANTIATE_TEST_SUITE_P(
    EachTerm, SpuReverbTerms,
    ::testing::Values(
        TermCase{"input only", {{kRefl, 0x7000}}, 9000, -7000, true},
        TermCase{"wall only", {{kRefl, 0x6000}, {kWall, 0x5800}}, 0, 0, true},
        TermCase{"negative wall", {{kRefl, 0x5000}, {kWall, 0xA800}}, 0, 0, true},
        TermCase{"reflections", {{kRefl, 0x4800}, {kWall, 0x3000}}, -6000, 11000, true},
        TermCase{"comb 1", {{kComb1, 0x7000}}, 0, 0, true},
        TermCase{"comb 2", {{kComb2, 0x6000}}, 0, 0, true},
        TermCase{"comb 3", {{kComb3, 0x5000}}, 0, 0, true},
        TermCase{"comb 4", {{kComb4, 0xB000}}, 0, 0, true},
        TermCase{"all-pass 1", {{kApfVol1, 0x6000}, {kComb1, 0x4000}}, 0, 0, true},
        TermCase{"all-pass 2", {{kApfVol2, 0x5800}, {kComb2, 0x4000}}, 0, 0, true},
        TermCase{"negative all-pass volumes",
                 {{kApfVol1, 0xA000}, {kApfVol2, 0xC000}, {kComb3, 0x3000}}, 0, 0, true},
        TermCase{"distances of zero",
                 {{kApfDist1, 0}, {kApfDist2, 0}, {kApfVol1, 0x3000}, {kApfVol2, 0x2000},
                  {kComb4, 0x5000}},
                 0, 0, true},
        TermCase{"all-pass reads wrap below the start",
                 {{kApfDist1, 0x0A00}, {kApfDist2, 0x0B00}, {kApfVol1, 0x3000},
                  {kApfVol2, 0x2000}, {kComb1, 0x5000}},
                 0, 0, true},
        // All-pass 1 left 0x12A00 bytes on, past the end; comb 2 right a
        // negative offset, -0x8000 bytes.
        TermCase{"taps past the end and at negative offsets",
                 {{0x1F801DF4, 0x2540}, {0x1F801DDE, 0xF000}, {kApfVol1, 0x3000},
                  {kComb2, 0x5000}},
                 0, 0, true},
        // Each tap reads what a step before it wrote: comb 1 left and the
        // cross-left source the same-side left target, the same-side right
        // source the cross-left target (still old), all-pass 2 left behind
        // all-pass 1 left.
        TermCase{"taps read what earlier steps wrote",
                 {{0x1F801DD8, 0x0100}, {0x1F801DF2, 0x0100}, {0x1F801DE2, 0x0300},
                  {0x1F801DF8, 0x0920}, {kRefl, 0x5000}, {kWall, 0x4000}, {kComb1, 0x6000},
                  {kApfVol1, 0x3000}, {kApfVol2, 0x2800}},
                 7000, -5000, true},
        // Full-scale wall source and input over a floor of -0x8000 behind the
        // target: the reflection's difference needs 18 bits and its product 33.
        TermCase{"reflection difference past 16 bits",
                 {{kRefl, 0x7FFF}, {kWall, 0x7FFF}, {kIn, 0x7FFF}},
                 32767, 32767, true,
                 {{0x1F801DD4, -2, -0x8000}, {0x1F801DE0, 0, 0x7FFF}}},
        // CD volume -0x8000 on samples of -0x8000 gives 0x8000: the averaged
        // input clips to 0x7FFF before its volume.
        TermCase{"input past 16 bits",
                 {{kCdVolL, 0x8000}, {kCdVolR, 0x8000}, {kRefl, 0x7FFF}, {kIn, 0x7FFF},
                  {kIn + 2, 0x7FFF}},
                 0, 0, true, {}, std::vector<s16>(8, -0x8000)},
        TermCase{"everything at once",
                 {{kRefl, 0x4000}, {kWall, 0x2800}, {kComb1, 0x3000}, {kComb2, 0x2000},
                  {kComb3, 0x1800}, {kComb4, 0x1000}, {kApfVol1, 0x3800}, {kApfVol2, 0x2800}},
                 5000, -3000, true},
        TermCase{"everything, writes off",
                 {{kRefl, 0x4000}, {kWall, 0x2800}, {kComb1, 0x3000}, {kComb2, 0x2000},
                  {kComb3, 0x1800}, {kComb4, 0x1000}, {kApfVol1, 0x3800}, {kApfVol2, 0x2800}},
                 5000, -3000, false},
        // All-pass 1 gets about +-0x1B000: its product and its writes take
        // the saturated value, and all-pass 2 (volume 0) writes what follows.
        TermCase{"all-pass 1 saturates",
                 loud_combs_and({{kApfVol1, 0x6000}}), 6000, -9000, true,
                 loud_taps_and({{0x1F801DF4, -0x40 * 8, -0x2000}, {0x1F801DF6, -0x40 * 8, 0x2000}})},
        // All-pass 1 passes about +-0xFFFF on, all-pass 2 clips it and adds
        // +-0x7000: both outputs clip before their volumes.
        TermCase{"all-pass 2 and the outputs saturate",
                 loud_combs_and({{kApfVol1, 0x7FFF}, {kApfVol2, 0x7FFF}}), -4000, 7000, true,
                 loud_taps_and({{0x1F801DF4, -0x40 * 8, 0x7FFF},
                                {0x1F801DF6, -0x40 * 8, -0x8000},
                                {0x1F801DF8, -0x20 * 8, 0x7000},
                                {0x1F801DFA, -0x20 * 8, -0x7000}})}),
    [](const ::testing::TestParamInfo<TermCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace spu_test
