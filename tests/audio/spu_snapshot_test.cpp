// The SPU's save-state section: layout, exact round trip, refusals that
// leave the SPU unchanged.
#include <vector>

#include "disc/crc32.h"
#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

// Pins down the 3120-byte save-state section by raw byte offset and checks what loading one does
// to a running SPU. Registers fill bytes 0 to 511, voice records of 106 bytes follow, and the
// globals start at 3056. A fixture method first brings the SPU into a state with voices, sweeps,
// reverb and the interrupt in use. The tests then save, load a good or altered copy, and save
// again, since comparing two sections byte for byte shows whether the load changed anything. Sound
// RAM is not in the section, so a replay has to restore it separately.
std::vector<u8> section() {
  std::vector<u8> s(spu_snapshot_bytes());
  spu_snapshot_write(s.data());
  return s;
}

// Copied with memcpy because some offsets are odd, such as 3083 for the reverb position. The
// caller must keep at + 4 within the section.
void put32(std::vector<u8>& s, size_t at, u32 v) { std::memcpy(s.data() + at, &v, 4); }
void put16(std::vector<u8>& s, size_t at, u16 v) { std::memcpy(s.data() + at, &v, 2); }
u32 get32(const std::vector<u8>& s, size_t at) {
  u32 v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Voice 9's record starts at 512 + 954 = 1466, and 24 records end at 512 + 2544 = 3056, where the
// globals begin.
constexpr size_t kVoice = 512;  // + 106 x voice

class SpuSnapshot : public SpuTest {
 protected:
  // Two voices playing (one looping with reverb), sweeps, the interrupt
  // latched, the capture position and the reverb mid-way.
  void busy_spu() {
    std::vector<u8> blk = {0x24, 0x07};
    for (int i = 0; i < 14; ++i) blk.push_back(static_cast<u8>(0x17 * (i + 3)));
    put(0x1000, blk);
    // With flags 0x07 voice 1's block loops on itself; with flags 0 voice 9 runs on into the RAM
    // after its block.
    blk[1] = 0x00;
    put(0x2000, blk);
    setup_identity_voice(1, 0x1000, 0x0C00, 0x8A47, 0x5FCF);
    setup_identity_voice(9, 0x2000, 0x1800, 0x00FF, 0x1FC0);
    // Bit 15 selects sweep mode, so a voice sweep and the main sweep are under way when the
    // section is taken.
    vw(1, kVolR, 0x8025);
    w(kMainVolL, 0x9030);
    w(kRevStart, 0xF000);
    w(0x1F801D84, 0x3000);
    w(0x1F801DC6, 0x5000);
    w(0x1F801DD8, 0x0010);
    w(0x1F801DFC, 0x7000);
    w(0x1F801DD4, 0x0020);
    w(0x1F801DC4, 0x6000);
    w(kEonLow, 0x0202);
    w(kIrqAddr, 0x1008 / 8);  // voice 1 fetches this unit
    // Address registers count 8-byte units: 0x100 becomes byte address 0x800 in the globals.
    w(kTransferAddr, 0x100);
    w(kSpuCnt, kEnable | kReverbWrite | kIrqEnable | 0x1500);
    w(kKonLow, 0x0202);
    render(333);
  }
};

TEST_F(SpuSnapshot, SizeAndLayout) {
  EXPECT_EQ(spu_snapshot_bytes(), 3120u);
  busy_spu();
  const std::vector<u8> s = section();
  // Register n lies at byte 2n. The control value written last was 0x95C0, stored low byte first.
  EXPECT_EQ(std::memcmp(s.data() + 2 * 0xD5, "\xC0\x95", 2), 0) << "SPUCNT among the registers";
  EXPECT_EQ(get32(s, 3056), 0x800u + 0u) << "transfer address";
  EXPECT_EQ(get32(s, 3060), 2u) << "key-on count";
  EXPECT_EQ(s[3076], 1) << "the interrupt latched";
  const SpuVoiceState v9 = voice(9);
  EXPECT_EQ(get32(s, kVoice + 106 * 9 + 0), 1u);
  EXPECT_EQ(get32(s, kVoice + 106 * 9 + 4), static_cast<u32>(v9.current_addr));
  EXPECT_EQ(get32(s, kVoice + 106 * 9 + 74), v9.sample_index);
  EXPECT_EQ(s[kVoice + 106 * 9 + 93], v9.adsr_phase);
  SpuGlobalState g;
  spu_get_global_state(&g);
  EXPECT_EQ(get32(s, 3083), g.reverb_current);
  EXPECT_EQ(get32(s, 3104), g.capture_pos);
  s16 main_level;
  std::memcpy(&main_level, s.data() + 3108, 2);
  EXPECT_EQ(main_level, static_cast<s16>(r(kCurMainVolL)));
}

TEST_F(SpuSnapshot, RoundTripIsExactAndPlaysOnIdentically) {
  busy_spu();
  const std::vector<u8> saved = section();
  // RAM is copied before the 700 frames are rendered, because rendering writes the capture buffers
  // into it.
  const std::vector<u8> saved_ram(ram(), ram() + spu_get_ram_bytes());
  const std::vector<s16> expected = render(700);
  const std::vector<u8> after = section();

  spu_init();
  std::memcpy(ram(), saved_ram.data(), saved_ram.size());
  ASSERT_EQ(spu_snapshot_read(saved.data(), 3120), 1);
  EXPECT_EQ(section(), saved);
  EXPECT_EQ(render(700), expected);
  // Equal sections after the replay also catch a field that was restored wrongly but had not yet
  // become audible.
  EXPECT_EQ(section(), after);
}

TEST_F(SpuSnapshot, WrongSizesAndNullAreRefusedWithoutTouchingTheSpu) {
  busy_spu();
  const std::vector<u8> live = section();
  // One byte longer than a real section, so the read that claims 3121 bytes stays inside the
  // buffer.
  std::vector<u8> other(3121, 0);
  EXPECT_EQ(spu_snapshot_read(other.data(), 3119), 0);
  EXPECT_EQ(spu_snapshot_read(other.data(), 3121), 0);
  EXPECT_EQ(spu_snapshot_read(nullptr, 3120), 0);
  EXPECT_EQ(section(), live);
  spu_snapshot_write(nullptr);  // writes nothing, does not crash
}

// Values no SPU can hold are refused whole: the live SPU stays as it was.
TEST_F(SpuSnapshot, CraftedSectionsAreRefused) {
  struct Row {
    const char* what;
    size_t at;
    int bytes;
    u32 value;
  };
  const size_t v3 = kVoice + 106 * 3;
  // One field is spoiled per row. The values sit just outside the rule where they can: a sample
  // index of 28 is legal and means a new block is due, so 29 is the first one refused.
  const Row rows[] = {
      {"transfer address past RAM", 3056, 4, 0x80000},
      {"transfer address odd", 3056, 4, 0x1001},
      {"voice active neither 0 nor 1", v3 + 0, 4, 2},
      {"current address past RAM", v3 + 4, 4, 0x80010},
      {"current address off a block", v3 + 4, 4, 0x1008},
      {"repeat address past RAM", v3 + 8, 4, 0x80000},
      {"repeat address off a block", v3 + 8, 4, 0x0004},
      {"sample index past 28", v3 + 74, 4, 29},
      {"sample index negative", v3 + 74, 4, 0xFFFFFFFF},
      {"ADSR phase 4", v3 + 93, 1, 4},
      {"envelope level negative", v3 + 87, 2, 0x8000},
      {"envelope counter past its carry", v3 + 89, 4, 0x8000},
      {"voice sweep counter negative", v3 + 96, 4, 0xFFFFFFFF},
      {"interrupt flag 2", 3076, 1, 2},
      {"noise timer negative", 3079, 4, 0x80000000},
      {"reverb position odd", 3083, 4, 0x78001},
      {"reverb position below its work area", 3083, 4, 0x70000},
      {"reverb position past RAM", 3083, 4, 0x80000},
      {"reverb phase 2", 3087, 1, 2},
      {"capture position past its buffer", 3104, 4, 0x400},
      {"capture position odd", 3104, 4, 0x101},
      {"main sweep counter past its carry", 3110, 4, 0x10000},
  };
  busy_spu();
  const std::vector<u8> live = section();
  // Reverb start 0xF000 x 8 is 0x78000. The row that uses 0x70000 is below the work area only if
  // this holds.
  ASSERT_EQ(get32(live, 3083) >= 0x78000u, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<u8> s = live;
    if (row.bytes == 4) put32(s, row.at, row.value);
    if (row.bytes == 2) put16(s, row.at, static_cast<u16>(row.value));
    if (row.bytes == 1) s[row.at] = static_cast<u8>(row.value);
    EXPECT_EQ(spu_snapshot_read(s.data(), 3120), 0);
    EXPECT_EQ(section(), live);
  }
  // A work-area start moved above the saved position is refused as well.
  std::vector<u8> s = live;
  // Register 0xD1 is the reverb start: 0xFFFF x 8 = 0x7FFF8 lies above the saved position, so two
  // fields that are valid alone contradict each other.
  put16(s, 2 * 0xD1, 0xFFFF);
  EXPECT_EQ(spu_snapshot_read(s.data(), 3120), 0);
  EXPECT_EQ(section(), live);
}

TEST_F(SpuSnapshot, VoiceSavedBeforeItsFirstBlockDecodesThereAfterTheLoad) {
  std::vector<u8> blk = {0x00, 0x00};
  for (int i = 0; i < 14; ++i) blk.push_back(0x77);  // every sample 7 << 12
  put(0x3000, blk);
  setup_identity_voice(1, 0x3000, 0x1000, 0x000F, 0x1FC0);
  key_on(1);
  // Saved between key-on and the first frame, when the voice has an address but no decoded
  // samples.
  const std::vector<u8> saved = section();
  EXPECT_EQ(get32(saved, kVoice + 106 + 74), 28u);
  // Disturbs the live SPU, so the result below can only come from the load, which also brings back
  // the enable flag.
  w(kSpuCnt, 0);
  vw(1, kStart, 0);
  render(3);
  ASSERT_EQ(spu_snapshot_read(saved.data(), 3120), 1);
  render(1);
  // The single frame fetched the block at 0x3000, moved on 16 bytes and consumed one sample.
  EXPECT_EQ(voice(1).current_addr, 0x3010);
  EXPECT_EQ(voice(1).sample_index, 1);
}

TEST_F(SpuSnapshot, LoadLeavesTheCdRingAlone) {
  // Saved while nothing was pushed, so a load that touched the ring would not leave 588 frames
  // queued.
  const std::vector<u8> saved = section();
  const std::vector<s16> frames(2 * 588, 3);
  spu_cd_audio_push(frames.data(), 588);
  ASSERT_EQ(spu_snapshot_read(saved.data(), 3120), 1);
  EXPECT_EQ(info().cd_frames_queued, 588u);
}

TEST_F(SpuSnapshot, PartDigestsCoverRegistersVoicesAndGlobals) {
  busy_spu();
  const std::vector<u8> s = section();
  // Non-zero start values expose a digest that is never written. The three ranges, 512, 2544 and
  // 64 bytes, add up to the full 3120.
  u32 d[3] = {1, 1, 1};
  spu_snapshot_part_digests(d);
  EXPECT_EQ(d[0], crc32_compute(s.data(), 512));
  EXPECT_EQ(d[1], crc32_compute(s.data() + 512, 3056 - 512));
  EXPECT_EQ(d[2], crc32_compute(s.data() + 3056, 64));
}

}  // namespace
}  // namespace spu_test
