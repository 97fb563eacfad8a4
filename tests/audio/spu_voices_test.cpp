// Voices and mixing: reference renders worked out by hand from the SPU's
// arithmetic (ADPCM decoding, Gaussian interpolation, envelopes, sweeps),
// loop flags, ENDX, noise and the key-on/key-off life cycle.
#include <vector>

#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

// Builds an ADPCM block from 28 four-bit values.
std::vector<u8> block(u8 header, u8 flags, const std::vector<int>& nibbles) {
  // The header's high nibble is the filter and its low nibble the shift. The list must hold at
  // least 28 values, as the loop reads that far without checking.
  std::vector<u8> b = {header, flags};
  // The earlier sample goes into the low nibble: 7 then -8 gives 0x87, since -8 & 15 is 8.
  for (size_t i = 0; i < 28; i += 2)
    b.push_back(static_cast<u8>((nibbles[i] & 15) | (nibbles[i + 1] & 15) << 4));
  return b;
}

// At shift 0 a nibble is scaled by 4096, so the peak of 7 decodes to 28672.
const std::vector<int> kRampUpDown = {1, 2, 3,  4,  5,  6,  7,  -1, -2, -3, -4, -5, -6, -7,
                                      0, 1, 2,  3,  4,  5,  6,  7,  6,  5,  4,  3,  2,  1};
const std::vector<int> kRampDownUp = {-1, -2, -3, -4, -5, -6, -7, -8, -7, -6, -5, -4, -3, -2,
                                      -1, 0,  1,  2,  3,  4,  5,  6,  7,  7,  3,  0,  -3, -7};

// The decoded samples of voice v, as the save-state section holds them.
std::vector<s16> decoded_samples(int v) {
  // Samples start 12 bytes into a voice's 106-byte record: for voice 2 that is 512 + 212 + 12 =
  // 736. The 56 bytes are 28 samples of 16 bits.
  std::vector<u8> s(spu_snapshot_bytes());
  spu_snapshot_write(s.data());
  std::vector<s16> out(28);
  std::memcpy(out.data(), s.data() + 512 + 106 * v + 12, 56);
  return out;
}

class SpuVoices : public SpuTest {};

TEST_F(SpuVoices, GaussTableMeetsItsAnchors) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(spu_gauss_table[i], -1) << i;
  EXPECT_EQ(spu_gauss_table[255], 4807);
  EXPECT_EQ(spu_gauss_table[256], 4871);
  EXPECT_EQ(spu_gauss_table[511], 22963);
  // These are the four weights applied together at one interpolation phase. For i = 0 they are
  // 4807 + 22963 + 4871 - 1 = 32640, slightly under 32768, so a steady signal comes out a little
  // lower and cannot overflow.
  for (int i = 0; i < 256; ++i) {
    const int sum = spu_gauss_table[255 - i] + spu_gauss_table[511 - i] +
                    spu_gauss_table[256 + i] + spu_gauss_table[i];
    ASSERT_GE(sum, 32639) << "phase " << i;
    ASSERT_LE(sum, 32641) << "phase " << i;
  }
}

// Header, then the 28 samples of a first block (no history) and of the same
// bytes decoded once more right after it, worked out with x = nibble << 12
// >> shift and s = x + ((f0 h1 + f1 h2 + 32) >> 6).
TEST_F(SpuVoices, AdpcmDecodingByFilterAndShift) {
  // Holds both extremes and runs of equal values, so sign extension and the build-up of the
  // prediction both show in the results.
  const std::vector<int> nibbles = {7, -8, 3, -3, 1, 0, 0, 0, 2, -1, 5, 6, 7, 7,
                                    7, -8, -8, -8, 0, 0, 1, 2, 3, 4, 5, 6, 7, -1};
  struct Row {
    const char* what;
    u8 header;
    std::vector<s16> first, second;
  };
  // In the first row 7 << 12 >> 4 is 1792. The next sample is -2048 plus the prediction (115 x
  // 1792 + 32) >> 6 = 3220, which gives 1172.
  const Row rows[] = {
      {"filter 2, shift 4", 0x24,
       {1792, 1172, 1418, 828, 592, 391, 222, 81, 477, 535, 1854, 4433, 8251, 13016,
        18476, 20576, 19913, 17015, 14395, 12041, 10196, 9050, 8745, 9385, 11038, 13745, 17522,
        20061},
       {23602, 24062, 24828, 24294, 23737, 22914, 21887, 20711, 19944, 18753, 18772, 20030,
        22531, 26003, 30210, 31108, 29304, 25332, 21709, 18426, 15727, 13800, 12787, 12788,
        13869, 16067, 19394, 21538}},
      {"filter 3, shift 15 acts as 12", 0x3F,
       {7, 3, 2, -3, -5, -5, -3, 0, 5, 7, 11, 17, 24, 29, 31, 15, -12, -39, -49, -42, -21, 6,
        30, 45, 48, 41, 29, 8},
       {-6, -24, -29, -27, -15, 0, 13, 20, 21, 14, 8, 6, 9, 16, 24, 15, -6, -30, -41, -37, -20,
        3, 25, 40, 45, 41, 31, 11}},
      {"filter 5 predicts nothing", 0x5C,
       {7, -8, 3, -3, 1, 0, 0, 0, 2, -1, 5, 6, 7, 7, 7, -8, -8, -8, 0, 0, 1, 2, 3, 4, 5, 6, 7, -1},
       {7, -8, 3, -3, 1, 0, 0, 0, 2, -1, 5, 6, 7, 7, 7, -8, -8, -8, 0, 0, 1, 2, 3, 4, 5, 6, 7, -1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    spu_init();
    put(0x1000, block(row.header, 0, nibbles));
    // The flags are 0, so the voice does not loop but runs on into this copy. Its history then
    // comes from the first block, which is why the second results differ wherever the filter
    // predicts.
    put(0x1010, block(row.header, 0, nibbles));
    setup_identity_voice(2, 0x1000, 0x1000, 0x000F, 0x1FC0);
    key_on(2);
    render(1);
    EXPECT_EQ(decoded_samples(2), row.first);
    // At pitch 0x1000 a frame uses one sample. Frames 1 to 28 use up the first block, and frame 29
    // decodes the second.
    render(28);
    EXPECT_EQ(decoded_samples(2), row.second);
  }
}

// Voice 1 plays block A (loop start) then block B (loop end + repeat) with
// attack rate 0; the output path is an identity (volumes -0x8000 twice), so
// each frame is (Gaussian sample x envelope level) >> 15, as is voice 1's
// capture buffer. The envelope is 0 in the first frame.
TEST_F(SpuVoices, ReferenceRendersByPitch) {
  struct Row {
    u16 pitch;
    std::vector<s16> frames;
  };
  // Frame 3 at pitch 0x1000 weighs samples 4096, 8192, 12288 and 16384 by 4807, 22963, 4871 and
  // -1. The sum >> 15 is 8167, and at envelope level 32767 that becomes 8166.
  const Row rows[] = {
      {0x1000, {0, 266, 3576, 8166, 12246, 16326, 20406, 24487, 23088, 117, -8168, -12248,
                -16328, -20408, -24489, -23698}},
      {0x0800, {0, 23, 532, 2098, 4086, 6126, 8166, 10206, 12246, 14286, 16326, 18366, 20406,
                22446, 24487, 26049}},
      {0x3FFF, {0, 5351, 20251, -16313, -3661, 16311, 24487, 8166, 3485, -28553, -20408, -4088,
                12231, 27950, -12818, -21319}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "pitch 0x" << std::hex << row.pitch);
    // Starting afresh puts the capture position back to 0, which the capture check relies on to
    // find frame f at 0x800 + 2f.
    spu_init();
    put(0x1000, block(0x00, 0x04, kRampUpDown));
    // Only the 0x3FFF row reaches this block's end: frame 15 stands at sample 59, which is sample
    // 3 of block A after the repeat.
    put(0x1010, block(0x00, 0x03, kRampDownUp));
    setup_identity_voice(1, 0x1000, row.pitch, 0x00FF, 0x1FC0);
    key_on(1);
    const std::vector<s16> out = render(16);
    for (size_t f = 0; f < 16; ++f) {
      EXPECT_EQ(out[2 * f], row.frames[f]) << "frame " << f;
      EXPECT_EQ(out[2 * f + 1], row.frames[f]) << "frame " << f;
      EXPECT_EQ(ram16(0x800 + 2 * static_cast<u32>(f)), row.frames[f]) << "capture, frame " << f;
    }
  }
}

// Envelope level (the +C register), ADSR phase and activity at checkpoint
// frames, for one setting of each phase (a silent looping block plays).
TEST_F(SpuVoices, AdsrShapes) {
  // Frame counts the frames rendered since key-on, and the points of a row must be in ascending
  // order because rendering only moves forward.
  struct Point {
    int frame, level, phase, active;
  };
  struct Row {
    const char* what;
    u16 low, high;
    int key_off_after;  // -1: never
    std::vector<Point> points;
  };
  // The attack rate is the high byte of low: 0x28 adds 14 a frame, so 100 frames give 1400. In
  // high, 0x1FC0 >> 6 is sustain rate 0x7F, which never steps; this holds the level at 16290 after
  // the decay. Its low bits of 0 select the fastest release.
  const Row rows[] = {
      {"attack, linear, rate 0x28", 0x280F, 0x1FC0, -1,
       {{1, 14, 0, 1}, {3, 42, 0, 1}, {5, 70, 0, 1}, {100, 1400, 0, 1}, {400, 5600, 0, 1}}},
      {"attack, exponential, slows above 0x6000", 0x900F, 0x1FC0, -1,
       {{1, 896, 0, 1}, {20, 17920, 0, 1}, {50, 30016, 0, 1}, {100, 16383, 2, 1}}},
      {"decay, rate 4, to sustain level 7", 0x0047, 0x1FC0, -1,
       {{1, 14336, 0, 1}, {3, 32767, 0, 1}, {4, 31743, 1, 1}, {5, 30751, 1, 1},
        {20, 19095, 1, 1}, {50, 16290, 2, 1}, {400, 16290, 2, 1}}},
      {"sustain, exponential decrease", 0x000F, 0xCC00, -1,
       {{4, 16383, 2, 1}, {5, 16383, 2, 1}, {20, 16351, 2, 1}, {100, 16191, 2, 1},
        {400, 15591, 2, 1}}},
      {"sustain, linear increase", 0x000F, 0x0A00, -1,
       {{4, 16383, 2, 1}, {5, 16397, 2, 1}, {100, 17727, 2, 1}, {400, 21927, 2, 1}}},
      {"release, linear, slow", 0x000F, 0x1FD0, 4,
       {{5, 16383, 3, 1}, {20, 16383, 3, 1}, {50, 16375, 3, 1}, {400, 16287, 3, 1}}},
      {"release, exponential", 0x000F, 0x1FEC, 4,
       {{5, 16383, 3, 1}, {20, 16351, 3, 1}, {400, 15591, 3, 1}}},
      {"release, linear, fastest, ends the voice", 0x000F, 0x1FC0, 4,
       {{4, 16383, 2, 1}, {5, 0, 3, 0}, {400, 0, 3, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    spu_init();
    put(0x1000, {0x00, 0x07});
    setup_identity_voice(0, 0x1000, 0x1000, row.low, row.high);
    key_on(0);
    int frame = 0;
    for (const Point& p : row.points) {
      for (; frame < p.frame; ++frame) {
        // Key-off comes before the frame that follows the given count, so with 4 the release first
        // shows at frame 5.
        if (frame == row.key_off_after) key_off(0);
        render(1);
      }
      EXPECT_EQ(vr(0, kEnvelope), p.level) << "frame " << p.frame;
      EXPECT_EQ(voice(0).adsr_phase, p.phase) << "frame " << p.frame;
      EXPECT_EQ(voice(0).active, p.active) << "frame " << p.frame;
    }
  }
}

// The main volume in sweep mode, read back as the current main volume.
TEST_F(SpuVoices, VolumeSweeps) {
  struct Row {
    const char* what;
    u16 start;  // fixed volume written first (level = start x 2)
    u16 sweep;
    std::vector<std::pair<int, int>> levels;  // frame, level
  };
  // Rate 0x20 moves 56 a frame. In the exponential increase the level starts at 0x2F80 x 2 = 24320
  // and passes 0x6000 at frame 5 with 24600. From there it gains 14 a frame on average, which
  // gives 24670 at frame 10.
  const Row rows[] = {
      {"linear increase, rate 0x20", 0, 0x8020,
       {{1, 56}, {2, 112}, {10, 560}, {100, 5600}, {1000, 32767}}},
      {"exponential decrease, rate 0x10", 0x3FFF, 0xE010,
       {{1, 31742}, {2, 30750}, {10, 23850}, {100, 1354}, {1000, 0}}},
      {"negative phase, linear increase", 0, 0x9020,
       {{1, -56}, {2, -112}, {10, -560}, {100, -5600}, {1000, -32767}}},
      {"exponential increase slows above 0x6000", 0x2F80, 0xC020,
       {{1, 24376}, {2, 24432}, {10, 24670}, {100, 25930}, {1000, 32767}}},
      {"rate 0x7F never moves", 0x3FFF, 0xA07F, {{1, 32766}, {1000, 32766}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    spu_init();
    w(kSpuCnt, kEnable);
    // The order matters: the sweep starts from the level the fixed volume left behind, so 0x3FFF
    // gives a start of 32766.
    w(kMainVolL, row.start);
    w(kMainVolL, row.sweep);
    int frame = 0;
    for (auto [at, level] : row.levels) {
      // Checkpoints count from the start of the sweep, so only the difference to the previous one
      // is rendered.
      render(at - frame);
      frame = at;
      EXPECT_EQ(static_cast<s16>(r(kCurMainVolL)), level) << "frame " << at;
    }
  }
}

TEST_F(SpuVoices, VoiceSweepsRestWhileNoVoicePlays) {
  w(kSpuCnt, kEnable);
  vw(5, kVolL, 0x8020);
  render(10);
  EXPECT_EQ(vr(5, kVolL), 0);
  put(0x1000, {0x00, 0x07});
  setup_identity_voice(0, 0x1000, 0x1000, 0x000F, 0x1FC0);
  key_on(0);
  render(10);
  // Ten steps of 56. Had the first ten frames counted too, the level would be 1120.
  EXPECT_EQ(vr(5, kVolL), 560) << "voice 5 is silent, but the voice stage runs";
}

TEST_F(SpuVoices, LoopEndWithRepeatLoopsForeverAndRecordsEachLoop) {
  put(0x1000, block(0x00, 0x03, kRampUpDown));
  setup_identity_voice(4, 0x1000, 0x1000, 0x000F, 0x1FC0);
  // Flags 0x03 carry no loop start, so the block does not set this register itself.
  vw(4, kRepeat, 0x1000 / 8);  // repeat pointing at the block itself
  key_on(4);
  EXPECT_EQ(r(kEndxLow) & 0x10, 0);
  render(1);
  EXPECT_EQ(r(kEndxLow) & 0x10, 0x10) << "ENDX rises when the loop-end block starts";
  // With the frame above this makes 141 frames. The block starts in frames 1, 29, 57, 85, 113 and
  // 141, and the first is no repeat, which leaves five loop events.
  render(28 * 5);
  EXPECT_EQ(voice(4).active, 1);
  std::vector<SpuEvent> loops;
  for (const SpuEvent& e : events())
    if (e.type == kSpuEvLoopRepeat) loops.push_back(e);
  ASSERT_EQ(loops.size(), 5u);
  for (const SpuEvent& e : loops) {
    EXPECT_EQ(e.voice, 4);
    EXPECT_EQ(e.value, 0x1000);
    EXPECT_EQ(e.pitch, 0x1000);
  }
}

TEST_F(SpuVoices, LoopEndWithoutRepeatEndsTheVoiceInTheFrameItLeaves) {
  put(0x1000, block(0x00, 0x01, kRampUpDown));
  setup_identity_voice(17, 0x1000, 0x1000, 0x000F, 0x1FC0);
  // Differs from the start address, so the value of the loop-end event can be told to be the
  // repeat address.
  vw(17, kRepeat, 0x3000 / 8);
  key_on(17);
  render(1);
  // The high half starts at voice 16, so voice 17 is bit 1.
  EXPECT_EQ(r(kEndxLow + 2), 0x02) << "voice 17 in the high ENDX half";
  render(27);
  EXPECT_EQ(voice(17).active, 1) << "still inside its block";
  // Frame 29 is the first to need a sample beyond the block's 28; the voice ends there and adds
  // nothing to that frame.
  const std::vector<s16> out = render(1);
  EXPECT_EQ(voice(17).active, 0);
  EXPECT_EQ(out[0], 0);
  const std::vector<SpuEvent> e = events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().type, kSpuEvLoopEnd);
  EXPECT_EQ(e.back().value, 0x3000);
}

TEST_F(SpuVoices, LoopStartSetsTheRepeatRegister) {
  put(0x1800, block(0x00, 0x04, kRampUpDown));
  setup_identity_voice(3, 0x1800, 0x1000, 0x000F, 0x1FC0);
  key_on(3);
  // Key-on alone leaves the register as it was. The loop-start flag acts when the block is
  // fetched, in the first frame.
  EXPECT_EQ(vr(3, kRepeat), 0);
  render(1);
  EXPECT_EQ(vr(3, kRepeat), 0x1800 / 8);
  EXPECT_EQ(voice(3).repeat_addr, 0x1800);
}

TEST_F(SpuVoices, StartAddressIsRoundedDownToABlock) {
  w(kSpuCnt, kEnable);
  vw(0, kStart, 0x0201);  // byte 0x1008
  key_on(0);
  EXPECT_EQ(voice(0).current_addr, 0x1000);
  // An index of 28 marks the block as used up, so the first frame fetches one from the current
  // address before it plays.
  EXPECT_EQ(voice(0).sample_index, 28);
  const std::vector<SpuEvent> e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, kSpuEvKeyOn);
  EXPECT_EQ(e[0].value, 0x1000);
}

// Only the low 14 bits count: 0x4000 holds the voice, and 0x5000 plays as
// 0x1000.
TEST_F(SpuVoices, PitchCountsFourteenBits) {
  struct Row {
    u16 pitch;
    int index_after_ten;
    u32 counter_after_ten;
  };
  // At 0x3FFF ten frames advance 163830 / 4096 = 39 samples with 4086 (0xFF6) left over. The
  // looping block brings 39 back to index 11.
  for (const Row& row : {Row{0x4000, 0, 0}, Row{0x5000, 10, 0}, Row{0x0800, 5, 0},
                         Row{0x3FFF, 11, 0xFF6}}) {
    SCOPED_TRACE(testing::Message() << "pitch 0x" << std::hex << row.pitch);
    spu_init();
    put(0x1000, block(0x00, 0x07, kRampUpDown));
    setup_identity_voice(0, 0x1000, row.pitch, 0x000F, 0x1FC0);
    key_on(0);
    render(10);
    EXPECT_EQ(voice(0).sample_index, row.index_after_ten);
    EXPECT_EQ(voice(0).pitch_counter, row.counter_after_ten);
  }
}

TEST_F(SpuVoices, KeyOffAtLevelZeroEndsTheVoiceNextFrame) {
  put(0x1000, {0x00, 0x07});
  setup_identity_voice(0, 0x1000, 0x1000, 0x7F0F, 0x1FC0);  // attack rate 0x7F: never rises
  key_on(0);
  render(3);
  // The level has to be 0 while the voice is still in its attack, or the key-off would start an
  // ordinary release instead of this edge case.
  EXPECT_EQ(vr(0, kEnvelope), 0);
  key_off(0);
  // Key-off only changes the phase; the voice is ended by the next rendered frame.
  EXPECT_EQ(voice(0).active, 1);
  render(1);
  EXPECT_EQ(voice(0).active, 0);
  key_off(0);  // an inactive voice is not touched
  EXPECT_EQ(events().back().type, kSpuEvKeyOff);
  // One key-on and one key-off: the second key-off reached an inactive voice and logged nothing.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(SpuVoices, MainVolumeOfFourThousandHexInvertsTheSignal) {
  put(0x1000, block(0x00, 0x07, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  setup_identity_voice(0, 0x1000, 0x1000, 0x000F, 0x1FC0);
  vw(0, kVolL, 0x3FFF);
  vw(0, kVolR, 0x3FFF);
  w(kMainVolL, 0x3FFF);
  // A fixed volume is a signed 15-bit value that is doubled: 0x4000 becomes -32768, while 0x3FFF
  // becomes 32766. The two sides therefore differ slightly in size as well as in sign, hence the
  // tolerance of 2.
  w(kMainVolR, 0x4000);
  key_on(0);
  const std::vector<s16> out = render(8);
  // Entries 14 and 15 are left and right of frame 7, late enough for the envelope and the
  // interpolation to have settled.
  EXPECT_GT(out[14], 0);
  EXPECT_LT(out[15], 0);
  EXPECT_NEAR(out[14], -out[15], 2);
}

// Noise with step 0: the timer loses 4 a frame; shift 15 gives a period of
// 4, so the register steps every frame, shift 14 every second frame.
TEST_F(SpuVoices, NoiseRegisterStepsWithItsClock) {
  // The register shifts left and takes in a new low bit. That bit is 1 up to 0x7FF, where bit 10
  // is set for the first time and turns the next one into 0, giving 0xFFE.
  const u16 expected[13] = {0x1,  0x3,   0x7,   0xF,   0x1F,  0x3F,  0x7F,
                            0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFE, 0x1FFD};
  w(kSpuCnt, kEnable | 0x3C00);
  SpuGlobalState g;
  for (u16 want : expected) {
    render(1);
    spu_get_global_state(&g);
    EXPECT_EQ(g.noise, want);
  }
  spu_init();
  w(kSpuCnt, kEnable | 0x3800);
  render(4);
  spu_get_global_state(&g);
  // Four frames at half the speed are two steps: 0, 1, 3.
  EXPECT_EQ(g.noise, 0x3);
}

// A noise voice plays the noise register as its sample: the value before
// this frame's noise step.
TEST_F(SpuVoices, NoiseVoicePlaysTheRegister) {
  put(0x1000, {0x00, 0x07});
  setup_identity_voice(1, 0x1000, 0x1000, 0x000F, 0x1FC0);
  // Shift 15 steps the noise register once a frame, so each expected value below uses a different
  // noise level.
  w(kSpuCnt, kEnable | 0x3C00);
  w(kNonLow, 0x0002);
  key_on(1);
  const std::vector<s16> out = render(5);
  // Levels 0, 14336, 28672, 32767, 16383; noise 0, 1, 3, 7, 0xF.
  const s16 want[5] = {0, (1 * 14336) >> 15, (3 * 28672) >> 15, (7 * 32767) >> 15,
                       (0xF * 16383) >> 15};
  for (int f = 0; f < 5; ++f) EXPECT_EQ(ram16(0x800 + 2 * f), want[f]) << f;
  (void)out;
}

TEST_F(SpuVoices, DisabledSpuIsSilentAndStandsStill) {
  put(0x1000, block(0x00, 0x07, kRampUpDown));
  setup_identity_voice(0, 0x1000, 0x1000, 0x000F, 0x1FC0);
  key_on(0);
  render(5);
  const SpuVoiceState before = voice(0);
  w(kSpuCnt, 0);
  const std::vector<s16> out = render(100);
  for (s16 s : out) ASSERT_EQ(s, 0);
  const SpuVoiceState after = voice(0);
  EXPECT_EQ(after.sample_index, before.sample_index);
  EXPECT_EQ(after.env_level, before.env_level);
  // Frames rendered while the SPU is disabled still count, 5 + 100, although the voice did not
  // move.
  EXPECT_EQ(info().frames_rendered, 105u);
}

}  // namespace
}  // namespace spu_test
