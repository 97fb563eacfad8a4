// The guest test programs booted end to end: test BIOS from 0xBFC00000,
// translated kernel and shell, vblanks through the BIOS's own handler, then
// each program through psx_scheduler_run with a cycle limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/bios_hle.h"
#include "core/fntrace.h"
#include "core/lockstep.h"
#include "disc/crc32.h"
#include "guest/include/testbed.h"
#include "mods/text_xlate.h"
#include "tests/support/mdec_codec.h"
#include "tests/testbed/e2e/pad_input_host.h"
#include "tests/testbed/e2e/pgxp_host.h"
#include "tests/testbed/e2e/testbed_harness.h"
#include "tests/testbed/e2e/tone_measure.h"
#include "tests/testbed/e2e/widescreen_host.h"

// The generated game image's symbols (name, entry, translated function).
struct TestbedSymbol {
  const char* name;
  u32 address;
  void (*fn)(CPUState*);
};
extern const TestbedSymbol k_testbed_game_symbols[];

namespace {

// The text translation program's table, in the child's run folder: the text
// it prints through the BIOS's puts becomes "Hi!".
void testbed_xlate_host() {
  std::filesystem::create_directories("translations");
  std::ofstream("translations/testbed.toml")
      << "# printed through puts (A0 3Eh)\n[[entry]]\nsrc_hex = \"" TB_XLATE_SOURCE_HEX
         "\"\nen = \"Hi!\"\n";
  text_xlate_init(".", "en");
}

struct Program {
  u32 id;
  const char* name;
  const char* needs;
  const char* disc = nullptr;  // null: the boot disc
  void (*host)() = nullptr;  // host side the program talks to
};

const Program kPrograms[] = {
    {TBP_ARITH, "arith", ""},
    {TBP_BRANCH, "branch", ""},
    {TBP_LOADS, "loads", ""},
    {TBP_MULDIV, "muldiv", ""},
    {TBP_EXCEPTIONS, "exceptions", ""},
    {TBP_CRITICAL, "critical", ""},
    {TBP_THREADS, "threads", ""},
    {TBP_VBLANK, "vblank", ""},
    {TBP_ROOT_COUNTERS, "root_counters", "timers"},
    {TBP_DMA, "dma", "dma"},
    {TBP_BENCH, "compute_loop", ""},
    {TBP_DISPLAY, "display", ""},
    {TBP_SPU, "spu", "dma"},
    {TBP_SIO, "sio", ""},
    {TBP_PAD_INPUT, "pad_input", "", nullptr, testbed_pad_input_host},
    {TBP_AUDIO, "audio", ""},
    {TBP_IRQ_LOOP, "irq_loop", "timers"},
    {TBP_MDEC, "mdec", "dma"},
    {TBP_XA, "xa", "", KORVALITH_TESTBED_XA_DISC},
    {TBP_VBLANK_LOOP, "vblank_loop", ""},
    {TBP_CODE_SHAPES, "code_shapes", ""},
    {TBP_RAM_CODE, "ram_code", ""},
    {TBP_SELFCHECK, "selfcheck_loop", ""},
    {TBP_PGXP, "pgxp", "", nullptr, testbed_pgxp_host},
    {TBP_PGXP_QUAD, "pgxp_quad", "dma"},
    {TBP_WIDESCREEN, "widescreen", "dma", nullptr, testbed_widescreen_host_16_9},
    {TBP_OVERLAY, "overlay", ""},
    {TBP_TESTCARD, "testcard", ""},
    {TBP_XLATE, "xlate", "", nullptr, testbed_xlate_host},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class TestbedProgram : public ::testing::TestWithParam<Program> {};

TEST_P(TestbedProgram, PassesTranslated) {
  TestbedRequest rq;
  rq.program = GetParam().id;
  rq.needs = GetParam().needs;
  rq.disc = GetParam().disc;
  rq.host_setup = GetParam().host;
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  EXPECT_TRUE(r.passed()) << r.describe();
}

TEST_P(TestbedProgram, InterpretedRunAgreesWithTranslated) {
  TestbedRequest rq;
  rq.program = GetParam().id;
  rq.needs = GetParam().needs;
  rq.disc = GetParam().disc;
  rq.host_setup = GetParam().host;
  rq.keep_ram = true;
  const TestbedRun t = testbed_run(rq);
  rq.force_interpreter = true;
  const TestbedRun i = testbed_run(rq);
  ASSERT_EQ("", t.missing + i.missing) << "runtime pieces the test bed needs are missing";
  ASSERT_TRUE(t.passed()) << "translated: " << t.describe();
  ASSERT_TRUE(i.passed()) << "interpreted: " << i.describe();
  std::printf("testbed %-14s cycles translated %llu, interpreted %llu"
              " (instructions interpreted %llu vs %llu)\n",
              GetParam().name, static_cast<unsigned long long>(t.cycles),
              static_cast<unsigned long long>(i.cycles),
              static_cast<unsigned long long>(t.interp_insns),
              static_cast<unsigned long long>(i.interp_insns));
  EXPECT_GT(i.interp_insns, t.interp_insns + 100) << "the forced run ran translated game code";
  EXPECT_EQ("", testbed_first_difference(t, i)) << "first difference (translated vs interpreted)";
  // Both ways charge the same guest time: batching cycles inside a block
  // must not change what the latency and device rules see.
  EXPECT_EQ(t.cycles, i.cycles) << "guest cycles translated vs interpreted";
}

INSTANTIATE_TEST_SUITE_P(Guest, TestbedProgram, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// The BIOS alone: reset at 0xBFC00000 through translated ROM code, kernel
// and shell copied to RAM, two vblanks taken through its own handler, the
// program loaded from the boot disc, then the jump to its entry.
TEST(Testbed, BiosBootsThroughItsVblankHandlerToTheProgram) {
  TestbedRequest rq;
  rq.program = 0;
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  EXPECT_EQ(3, r.scheduler_kind) << r.describe();
  EXPECT_EQ(0u, r.console.find("bios: vblank ok\nbios: boot cdrom:\\TBPROGS.EXE;1\nbios: start\n"))
      << r.describe();
  EXPECT_GT(r.bios_table_hits, 0u);
  EXPECT_GT(r.cycles, 2u * 564480u) << "two vblanks at least";
}

// Switch cases reached through jump tables (the program's and the kernel's,
// found from the compiler's pattern or, for a hand-written one, from the
// table's relocations) and delay slots entered by branches all have
// translated entries (a computed jump's target through --entry), so the
// translated run interprets nothing and meets no unknown dispatch. A
// routine the CPU copied into RAM is the one thing that runs interpreted.
TEST(Testbed, JumpTablesAndDelaySlotEntriesRunTranslated) {
  TestbedRequest rq;
  rq.program = TBP_CODE_SHAPES;
  const TestbedRun shapes = testbed_run(rq);
  ASSERT_EQ("", shapes.missing) << "runtime pieces the test bed needs are missing";
  ASSERT_TRUE(shapes.passed()) << shapes.describe();
  EXPECT_EQ(0u, shapes.interp_insns) << "code without a translated entry ran interpreted";
  rq.program = TBP_RAM_CODE;
  const TestbedRun copied = testbed_run(rq);
  ASSERT_TRUE(copied.passed()) << copied.describe();
  EXPECT_GT(copied.interp_insns, 0u) << "the copied routine did not run from RAM";
}

// The harness must be able to fail: a program whose expected value is wrong
// yields a FAIL verdict that names the check and both values.
TEST(Testbed, DeliberatelyWrongProgramFailsReadably) {
  TestbedRequest rq;
  rq.program = TBP_WRONG;
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  EXPECT_FALSE(r.passed());
  const std::string text = r.describe();
  EXPECT_NE(std::string::npos, text.find("check 1: expected 0x00000005, got 0x00000004")) << text;
  EXPECT_NE(std::string::npos, text.find("tb: FAIL")) << text;
}

// The serial-port program's card write reaches the card file on disk, from
// translated and from interpreted code alike.
TEST(Testbed, SerialPortProgramLeavesItsSectorInTheCardFile) {
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    TestbedRequest rq;
    rq.program = TBP_SIO;
    rq.force_interpreter = interpreted;
    const TestbedRun r = testbed_run(rq);
    ASSERT_TRUE(r.missing.empty()) << r.missing;
    ASSERT_TRUE(r.passed()) << r.describe();
    ASSERT_EQ(131072u, r.card1.size());
    EXPECT_EQ('M', r.card1[0]);
    for (u32 i = 0; i < 128; ++i)
      ASSERT_EQ(TB_CARD_BYTE(i), r.card1[TB_CARD_SECTOR * 128 + i]) << "byte " << i;
  }
}

// Vblanks in a tight loop: with precise slicing the translated blocks the
// interrupts land in run sliced, and the machine ends as it does without,
// translated and interpreted alike.
TEST(Testbed, PreciseSlicingLeavesTheSameRegistersAndRam) {
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    TestbedRun runs[2];
    for (int precise = 0; precise < 2; ++precise) {
      TestbedRequest rq;
      rq.program = TBP_VBLANK_LOOP;
      rq.force_interpreter = interpreted;
      rq.keep_ram = true;
      rq.precise_slice = precise != 0;
      runs[precise] = testbed_run(rq);
      ASSERT_TRUE(runs[precise].missing.empty()) << runs[precise].missing;
      ASSERT_TRUE(runs[precise].passed()) << runs[precise].describe();
    }
    EXPECT_EQ(0u, runs[0].slices);
    if (!interpreted) {
      EXPECT_GT(runs[1].slices, 0u) << "no block was sliced";
    }
    EXPECT_EQ("", testbed_first_difference(runs[0], runs[1])) << "slicing off vs on";
  }
}

// Where slices hand control back, seen in the child each time control
// returns to the dispatch loop (through the BIOS call hook, which here only
// watches): slices that ended at the called function's entry, and slices
// that ended where translated code cannot resume (clean game text that is
// no function entry), with the first such pc.
u64 s_slices_seen;
u32 s_slice_callee, s_slices_at_callee, s_stray_slice_ends, s_first_stray_pc;

int watch_slice_ends(CPUState*, u32) {
  if (g_slice_fired == s_slices_seen) return 0;
  s_slices_seen = g_slice_fired;
  if ((g_slice_exit_pc & 0x1FFFFFFF) == (s_slice_callee & 0x1FFFFFFF)) ++s_slices_at_callee;
  if (!g_slice_exit_dispatchable && s_stray_slice_ends++ == 0) s_first_stray_pc = g_slice_exit_pc;
  return 0;
}

u32 game_symbol(const char* name) {
  for (const TestbedSymbol* s = k_testbed_game_symbols; s->name; s++)
    if (std::strcmp(s->name, name) == 0) return s->address;
  return 0;
}

// Every translated block offered to the slicer (PSX_PRECISE_ALWAYS) while
// the program's loop calls a function with interrupts off: no interrupt
// can end a slice, so each ends where control reaches a point translated
// code resumes from (the call, the return point, the loop head), and the
// result is the plain one. The game's entry is configured as in a real run,
// so its text counts as clean once it starts: a branch that lands elsewhere
// in it (each loop's exit) does not end a slice there.
TEST(Testbed, PreciseSlicesEndAtTheCallThatLeavesThem) {
  TestbedRequest rq;
  rq.program = TBP_SLICE_CALLS;
  rq.precise_slice = true;
  rq.host_setup = [] {
    setenv("PSX_PRECISE_ALWAYS", "1", 1);
    fntrace_set_game_range(game_symbol("_start"), 0);
    s_slice_callee = game_symbol("t_slice_step");
    g_psx_bios_hle_hook = watch_slice_ends;
  };
  rq.host_finish = [](u32* words) {
    words[0] = s_slice_callee;
    words[1] = s_slices_at_callee;
    words[2] = s_stray_slice_ends;
    words[3] = s_first_stray_pc;
    words[4] = static_cast<u32>(fntrace_is_game_started());
  };
  const TestbedRun r = testbed_run(rq);
  ASSERT_TRUE(r.missing.empty()) << r.missing;
  ASSERT_TRUE(r.passed()) << r.describe();
  ASSERT_NE(0u, r.host_words[0]) << "t_slice_step is not in the symbol table";
  ASSERT_EQ(1u, r.host_words[4]) << "the game never started";
  EXPECT_GE(r.slices, u64{TB_SLICE_ROUNDS}) << "one slice per call at least";
  EXPECT_EQ(r.host_words[1], u32{TB_SLICE_ROUNDS}) << "slices that ended at the call";
  EXPECT_EQ(0u, r.host_words[2]) << "slices that ended where translated code cannot resume, "
                                 << "the first at 0x" << std::hex << r.host_words[3];
  EXPECT_LE(r.interp_insns, 32 * r.slices) << "slices ran on past the calls";
}

// A run that cannot finish ends at the cycle limit and says so.
TEST(Testbed, CycleLimitEndsARunThatDoesNotFinish) {
  TestbedRequest rq;
  rq.program = TBP_VBLANK;
  rq.cycle_limit = 100'000;  // far less than the BIOS's two boot vblanks
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  EXPECT_EQ(4, r.scheduler_kind) << r.describe();
  EXPECT_FALSE(r.passed());
  EXPECT_NE(std::string::npos, r.describe().find("cycle limit reached")) << r.describe();
}

// The program uploads a square wave of 28 samples per period through DMA
// channel 4 and plays it at pitch 0x800 (787.5 Hz) with voice and main
// volumes 0x3FFF; its plateau, 7 << 12 through the Gaussian weights
// (32640 / 32768), the held sustain level (32759) and two volumes of 0x7FFE,
// is 28549. The capture runs on the guest clock, translated and interpreted
// alike.
TEST(Testbed, SpuToneHasItsFrequencyAndLevel) {
  constexpr double kHz = 44100.0 * 0x800 / 0x1000 / 28;
  constexpr double kPlateau = 28672.0 * 32640 / 32768 * 32759 / 32768 * 32766 / 32768 * 32766 / 32768;
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    TestbedRequest rq;
    rq.program = TBP_SPU;
    rq.needs = "dma";
    rq.capture_audio = true;
    rq.force_interpreter = interpreted;
    const TestbedRun r = testbed_run(rq);
    ASSERT_TRUE(r.missing.empty()) << "missing runtime pieces: " << r.missing;
    ASSERT_TRUE(r.passed()) << r.describe();
    const ToneMeasure m = measure_tone(r.audio);
    std::printf("testbed spu tone (%s): %zu frames, tone %zu-%zu, %.2f Hz, peak %d\n",
                interpreted ? "interpreted" : "translated", m.frames, m.first, m.last, m.hz,
                m.peak);
    ASSERT_GT(m.last, m.first + 6000) << "no sustained tone in the capture";
    EXPECT_NEAR(m.hz, kHz, kHz * 0.01);
    EXPECT_NEAR(m.peak, kPlateau, kPlateau * 0.01);
    EXPECT_TRUE(m.channels_equal);
    EXPECT_TRUE(m.silent_end) << "the key off released the voice";
  }
}

// The `span`-frame window inside [from, to) whose left channel has the
// largest RMS: a sustained stretch of tone.
struct Stretch {
  double rms = 0;
  size_t from = 0;
};
Stretch sustained(const std::vector<s16>& audio, size_t from, size_t to, size_t span) {
  Stretch best;
  for (size_t w = from; w + span <= to; w += span / 4) {
    double sum = 0;
    for (size_t i = w; i < w + span; ++i) sum += double(audio[2 * i]) * audio[2 * i];
    const double rms = std::sqrt(sum / static_cast<double>(span));
    if (rms > best.rms) best = {rms, w};
  }
  return best;
}

// Rising zero crossings of the left channel in a sustained stretch, in Hz.
double tone_hz(const std::vector<s16>& audio, size_t from, size_t to) {
  size_t first = 0, last = 0, n = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (audio[2 * (i - 1)] < 0 && audio[2 * i] >= 0) {
      if (n == 0) first = i;
      last = i;
      ++n;
    }
  }
  return n > 1 ? static_cast<double>(n - 1) * 44100.0 / static_cast<double>(last - first) : 0;
}

// With the float shadow mix on, the verifier judges the first window
// (65,536 frames from the boot, which hold several of the program's tone
// bursts) alike in level and shape, and the shadow is heard from then on:
// the same tone at the same level within the verifier's own tolerance.
TEST(Testbed, FloatShadowAgreesWithTheMixerOnTheTone) {
  constexpr size_t kWindow = 65536, kSpan = 4096;
  TestbedRequest rq;
  rq.program = TBP_AUDIO;
  rq.capture_audio = true;
  rq.spu_shadow = true;
  const TestbedRun r = testbed_run(rq);
  ASSERT_TRUE(r.missing.empty()) << "missing runtime pieces: " << r.missing;
  ASSERT_TRUE(r.passed()) << r.describe();
  std::printf("testbed shadow: accepted %u, correlation %.3f, level ratio %.3f, gain %.3f\n",
              r.shadow.accepted, r.shadow.last_correlation, r.shadow.last_level_ratio,
              r.shadow.gain);
  EXPECT_EQ(r.shadow.enabled, 1);
  EXPECT_EQ(r.shadow.accepted, 1u);
  EXPECT_EQ(r.shadow.degrade_count, 0u);
  EXPECT_GE(r.shadow.last_correlation, 0.7f);
  EXPECT_NEAR(r.shadow.last_level_ratio, 1.0f, 0.15f);
  const size_t frames = r.audio.size() / 2;
  ASSERT_GT(frames, kWindow + 4 * kSpan) << "the run ended before the shadow was heard";
  // The canonical mix before the verdict, the shadow's after it (the call
  // that held the verdict may already be the shadow's).
  const Stretch canon = sustained(r.audio, 0, kWindow - 2048, kSpan);
  const Stretch shadow = sustained(r.audio, kWindow + 2048, frames, kSpan);
  std::printf("testbed shadow: sustained RMS canon %.0f, shadow %.0f\n", canon.rms, shadow.rms);
  ASSERT_GT(canon.rms, 10000.0);
  EXPECT_NEAR(shadow.rms / canon.rms, 1.0, 0.15);
  const double kHz = 44100.0 * 0x800 / 0x1000 / 28;
  EXPECT_NEAR(tone_hz(r.audio, shadow.from, shadow.from + kSpan), kHz, kHz * 0.01);
  EXPECT_NEAR(tone_hz(r.audio, canon.from, canon.from + kSpan), kHz, kHz * 0.01);
}

// The tone through the real pump, ring and device callback on SDL's dummy
// driver for more than 2 s of guest time. The guest waits for the device's
// consumer (never the other way round), so once the ring has reached its
// target it never runs dry, however fast or slow either side runs.
TEST(Testbed, AudioToneRunsThroughTheOutputRingWithoutUnderrun) {
  TestbedRequest rq;
  rq.program = TBP_AUDIO;
  rq.audio_ring = true;
  const TestbedRun r = testbed_run(rq);
  ASSERT_TRUE(r.missing.empty()) << "missing runtime pieces: " << r.missing;
  ASSERT_TRUE(r.passed()) << r.describe();
  ASSERT_EQ(r.ring.opened, 1) << "SDL's dummy audio device or the ring did not open";
  std::printf("testbed ring: pushed %llu, pulled %llu, underruns %llu, dropped %llu, host audible %llu\n",
              static_cast<unsigned long long>(r.ring.pushed),
              static_cast<unsigned long long>(r.ring.pulled),
              static_cast<unsigned long long>(r.ring.underruns),
              static_cast<unsigned long long>(r.ring.dropped),
              static_cast<unsigned long long>(r.ring.host_audible));
  EXPECT_GE(r.cycles, 2ull * 33868800) << "less than 2 s of guest time";
  EXPECT_GE(r.ring.pushed, 2u * 44100);
  EXPECT_EQ(r.ring.paced, 1) << "the device's consumer stalled";
  EXPECT_EQ(r.ring.started, 1);
  EXPECT_EQ(r.ring.underruns, 0u);
  EXPECT_EQ(r.ring.dropped, 0u);
  EXPECT_EQ(r.ring.host_rate, 44100);
  EXPECT_GT(r.ring.host_audible, 44100u) << "the tone did not reach the device";
}

// The MDEC program decodes a frame through DMA channels 0 and 1 and uploads
// it to VRAM; the harness decodes the stream the program left in RAM with
// its own plain decoder and lays the macroblocks out the same way. Then a
// monochrome stream with trailing 0xFE00 padding: the program checks that no
// output is left over holding DMA input, the harness checks the bytes.
TEST(Testbed, MdecFrameInVramEqualsTheHostDecodeOfItsStream) {
  constexpr u32 kW = 16 * TB_MDEC_MB_COLS, kH = 16 * TB_MDEC_MB_ROWS;
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    TestbedRequest rq;
    rq.program = TBP_MDEC;
    rq.needs = "dma";
    rq.keep_ram = true;
    rq.keep_vram = true;
    rq.force_interpreter = interpreted;
    const TestbedRun r = testbed_run(rq);
    ASSERT_TRUE(r.missing.empty()) << "missing runtime pieces: " << r.missing;
    ASSERT_TRUE(r.passed()) << r.describe();
    u32 words = 0;
    std::memcpy(&words, &r.ram[TB_MDEC_STREAM_PHYS], 4);
    ASSERT_GT(words, 66u);
    ASSERT_LT(words, 0x2000u);
    std::vector<uint32_t> stream(words);
    std::memcpy(stream.data(), &r.ram[TB_MDEC_STREAM_PHYS + 4], 4 * words);
    mdec_codec::Decoder ref;
    ref.run(stream);
    ASSERT_EQ(size_t(TB_MDEC_MB_COLS) * TB_MDEC_MB_ROWS * 512, ref.out.size());
    std::vector<u16> want(kW * kH), got(kW * kH);
    for (u32 k = 0; k < TB_MDEC_MB_COLS * TB_MDEC_MB_ROWS; ++k)
      for (u32 i = 0; i < 256; ++i) {
        const u32 x = 16 * (k % TB_MDEC_MB_COLS) + i % 16, y = 16 * (k / TB_MDEC_MB_COLS) + i / 16;
        want[y * kW + x] = static_cast<u16>(ref.out[k * 512 + 2 * i] | ref.out[k * 512 + 2 * i + 1] << 8);
      }
    ASSERT_EQ(1024u * 512, r.vram.size());
    for (u32 y = 0; y < kH; ++y)
      for (u32 x = 0; x < kW; ++x) got[y * kW + x] = r.vram[(TB_MDEC_FRAME_Y + y) * 1024 + TB_MDEC_FRAME_X + x];
    const u32 crc_want = crc32_compute(want.data(), want.size() * 2);
    const u32 crc_got = crc32_compute(got.data(), got.size() * 2);
    std::printf("testbed mdec frame (%s): VRAM CRC %08X, host decode CRC %08X\n",
                interpreted ? "interpreted" : "translated", crc_got, crc_want);
    EXPECT_EQ(crc_want, crc_got);
    EXPECT_NE(want[0], want[kW * kH - 1]) << "a frame, not a flat fill";

    // The monochrome stream, decoded with the tables the first one uploaded:
    // its padding gave no block, so the bytes the program read are all of it.
    ASSERT_EQ(0x200000u, r.ram.size());
    u32 mono_words = 0;
    std::memcpy(&mono_words, &r.ram[TB_MDEC_MONO_PHYS], 4);
    ASSERT_GT(mono_words, 2u);
    ASSERT_LT(mono_words, 64u);
    std::vector<uint32_t> mono(mono_words);
    std::memcpy(mono.data(), &r.ram[TB_MDEC_MONO_PHYS + 4], 4 * mono_words);
    const size_t first = 1 + (mono[0] & 0xFFFF);
    ASSERT_LT(first, mono.size());
    ref.run(std::vector<uint32_t>(mono.begin(), mono.begin() + first));
    constexpr size_t kMonoBytes = TB_MDEC_MONO_BLOCKS * 64;
    ASSERT_EQ(kMonoBytes, ref.out.size());
    const std::vector<u8> mono_got(&r.ram[TB_MDEC_MONO_OUT_PHYS], &r.ram[TB_MDEC_MONO_OUT_PHYS] + kMonoBytes);
    EXPECT_EQ(ref.out, mono_got);
    EXPECT_NE(ref.out.front(), ref.out.back()) << "blocks of different levels";
    ref.run(std::vector<uint32_t>(mono.begin() + first, mono.end()));
    EXPECT_TRUE(ref.out.empty()) << "the second command is padding only";
  }
}

// A tone program run on the XA disc with its sound captured, and the
// capture measured over the whole stream.
struct ToneRun {
  TestbedRun run;
  ToneMeasure m;
  size_t gap = 0;  // longest silence between the first and last sound
  double hz = 0;   // over every zero crossing
};

ToneRun play_tone_program(u32 program, bool interpreted) {
  TestbedRequest rq;
  rq.program = program;
  rq.disc = KORVALITH_TESTBED_XA_DISC;
  rq.capture_audio = true;
  rq.force_interpreter = interpreted;
  ToneRun t;
  t.run = testbed_run(rq);
  t.m = measure_tone(t.run.audio);
  t.gap = longest_inner_silence(t.run.audio);
  t.hz = whole_capture_hz(t.run.audio);
  std::printf("testbed tone %u (%s): %zu frames, tone %zu-%zu, peak %d, %.2f Hz, "
              "longest silence %zu frames\n",
              program, interpreted ? "interpreted" : "translated", t.m.frames, t.m.first, t.m.last,
              t.m.peak, t.hz, t.gap);
  return t;
}

// The XA program reads channel 0 of the XA disc's TONE.XA with the filter
// on; its tone (1 kHz at half scale) comes out of the SPU's mix through the
// CD ring, the louder 3 kHz channels never do.
TEST(Testbed, XaTrackPlaysThroughTheDriveIntoTheSpu) {
  constexpr double kPeak = 16000.0 * 0x7FFF / 0x8000;
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    const ToneRun t = play_tone_program(TBP_XA, interpreted);
    const TestbedRun& r = t.run;
    const ToneMeasure& m = t.m;
    ASSERT_TRUE(r.missing.empty()) << "missing runtime pieces: " << r.missing;
    ASSERT_TRUE(r.passed()) << r.describe();
    ASSERT_GT(m.last, m.first + 20000) << "no sustained tone in the capture";
    // The whole stream, from its first sector on: no gap anywhere (the tone
    // itself crosses zero in one step, so two silent frames are already a
    // drop-out), and its periods all of one length.
    EXPECT_LE(t.gap, 1u) << "the stream drops out between its first and last sound";
    EXPECT_NEAR(t.hz, TB_XA_TONE_HZ, TB_XA_TONE_HZ * 0.005);
    EXPECT_NEAR(m.peak, kPeak, kPeak * 0.03);
    EXPECT_TRUE(m.channels_equal);
    EXPECT_TRUE(m.silent_end) << "Pause emptied the CD ring";
  }
}

// The CD-DA program plays the XA disc's audio track (a 500 Hz tone at half
// scale) to its end; every sector of it comes out of the SPU's mix through
// the CD ring, from the first on, with no gap.
TEST(Testbed, CddaTrackPlaysThroughTheDriveIntoTheSpu) {
  constexpr double kPeak = 16000.0 * 0x7FFF / 0x8000;
  constexpr size_t kTrackFrames = size_t{TB_CDDA_SECTORS} * 588;
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "translated");
    const ToneRun t = play_tone_program(TBP_CDDA, interpreted);
    const TestbedRun& r = t.run;
    const ToneMeasure& m = t.m;
    ASSERT_TRUE(r.missing.empty()) << "missing runtime pieces: " << r.missing;
    ASSERT_TRUE(r.passed()) << r.describe();
    // The loud part of the track is all of it but the quarter periods at
    // either end.
    EXPECT_LE(m.last - m.first, kTrackFrames);
    EXPECT_GT(m.last - m.first, kTrackFrames - 44100 / TB_CDDA_TONE_HZ);
    EXPECT_LE(t.gap, 1u) << "the track drops out between its first and last sound";
    EXPECT_NEAR(t.hz, TB_CDDA_TONE_HZ, TB_CDDA_TONE_HZ * 0.002);
    EXPECT_NEAR(m.peak, kPeak, kPeak * 0.03);
    EXPECT_TRUE(m.channels_equal);
    EXPECT_TRUE(m.silent_end) << "the track's end left sound in the CD ring";
  }
}

}  // namespace
