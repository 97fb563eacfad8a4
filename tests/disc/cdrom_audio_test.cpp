// CD audio: XA-ADPCM sectors decoded, resampled and pushed into the SPU's
// CD ring; CD-DA playback with its reports, track ends and autopause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/spu.h"
#include "cdrom_audio_fixture.h"
#include "cdrom_fixture.h"
#include "core/interrupts.h"
#include "disc/cdrom_audio.h"

namespace {

using namespace cdrom_fixture;
using namespace cdrom_audio_fixture;

// ---- The signal path on its own ----------------------------------------------

std::vector<s16> decode(const std::vector<u8>& raw, bool stereo, s32 hl[2], s32 hr[2]) {
  // Sized for the largest sector first, then cut to what was decoded. The decoder returns frames
  // of two samples, hence the factor of 2. It updates both histories in place, so a second call
  // with the same arrays continues the stream.
  std::vector<s16> out(2 * cdaudio::kMaxDecodedFrames);
  out.resize(2 * cdaudio::xa_decode_sector(raw.data(), stereo, hl, hr, out.data()));
  return out;
}

// The first sample of unit 0 under each range and filter, from a history.
TEST(CdAudioPath, AdpcmSampleByRangeAndFilter) {
  // The nibble is shifted up by 12 and down by the range, then the weighted history is added. For
  // range 4, filter 1, nibble 1 and history 1000: 4096 >> 4 = 256, plus (60000 + 32) / 64 = 938,
  // gives 1194.
  struct Case {
    u8 range, filter;
    s32 last, older;
    int nibble;
    s16 expect;
  } cases[] = {
      {0, 0, 0, 0, 7, 7 << 12},
      {12, 0, 0, 0, -8, -8},
      {13, 0, 0, 0, 5, 5},    // ranges above 12 shift by 0
      {15, 0, 0, 0, -1, -1},
      {4, 1, 1000, 0, 1, 256 + (1000 * 60 + 32) / 64},
      {8, 2, 1000, 500, 0, (1000 * 115 - 500 * 52 + 32) >> 6},
      {8, 3, 1000, 500, 0, (1000 * 98 - 500 * 55 + 32) >> 6},  // weights 98 and -55
      {0, 1, 32767, 0, 7, 32767},                              // clamped
      {0, 1, -32768, 0, -8, -32768},
  };
  for (const Case& c : cases) {
    XaContent x;
    x.header = [&](int, int) { return u8(c.filter << 4 | c.range); };
    // Only the very first sample carries the nibble, so the first output frame depends on nothing
    // but this case's range, filter and history.
    x.nibble = [&](int g, int u, int j) { return g == 0 && u == 0 && j == 0 ? c.nibble : 0; };
    s32 hl[2] = {c.last, c.older}, hr[2] = {};
    const std::vector<s16> out = decode(xa_sector(0, 1, 0, kCodingMono378, x), false, hl, hr);
    EXPECT_EQ(c.expect, out[0]) << "range " << int(c.range) << " filter " << int(c.filter);
    EXPECT_EQ(out[0], out[1]) << "mono goes to both sides";
  }
}

TEST(CdAudioPath, SectorSizesAndResampledLengths) {
  XaContent x;
  x.nibble = [](int g, int u, int j) { return (g + 3 * u + j) % 16; };
  x.header = [](int g, int u) { return u8(((g + u) % 4) << 4 | (u + 2)); };
  const std::vector<u8> raw = xa_sector(0, 1, 0, kCodingStereo378, x);
  s32 hl[2] = {}, hr[2] = {};
  const std::vector<s16> st = decode(raw, true, hl, hr);
  // A sector has 18 groups of 8 units with 28 samples, 4032 in total. Stereo pairs them into 2016
  // frames; mono gives 4032 frames.
  EXPECT_EQ(2u * 2016, st.size());
  s32 ml[2] = {}, mr[2] = {};
  const std::vector<s16> mono = decode(raw, false, ml, mr);
  EXPECT_EQ(2u * 4032, mono.size());
  // Mono leaves the same history on both sides, so a following sector starts from matching values.
  EXPECT_EQ(ml[0], mr[0]);
  EXPECT_EQ(ml[1], mr[1]);

  std::vector<s16> out(2 * cdaudio::kMaxOutputFrames);
  struct {
    const std::vector<s16>* in;
    u32 rate, frames;
  } cases[] = {{&st, 37800, 2352}, {&st, 18900, 4704}, {&mono, 37800, 4704}, {&mono, 18900, 9408}};
  for (const auto& c : cases) {
    // 44100 / 37800 is 7/6 and 44100 / 18900 is 7/3, so lengths come out whole: 2016 becomes 2352
    // or 4704, and 4032 becomes 4704 or 9408.
    EXPECT_EQ(c.frames, cdaudio::resample_to_44100(c.in->data(), u32(c.in->size() / 2), c.rate, out.data()))
        << c.rate;
    EXPECT_EQ((*c.in)[0], out[0]) << "the first frame is the first decoded one";
    EXPECT_EQ((*c.in)[1], out[1]);
  }
}

TEST(CdAudioPath, VolumeMatrix) {
  // 0x80 is unity gain, so 0x40 halves and 0xFF nearly doubles: 32767 * 255 / 128 is about 65278,
  // which must clamp to 32767 instead of wrapping negative.
  const u8 identity[4] = {0x80, 0, 0, 0x80}, half[4] = {0x40, 0x40, 0x40, 0x40},
           loud[4] = {0xFF, 0xFF, 0, 0};
  s16 f[4] = {32767, 0, -1234, 77};
  cdaudio::apply_volume(f, 2, identity);
  EXPECT_EQ((std::vector<s16>{32767, 0, -1234, 77}), std::vector<s16>(f, f + 4));
  // Works on the first frame again, which the identity matrix left at {32767, 0}.
  cdaudio::apply_volume(f, 1, half);
  EXPECT_EQ(16383, f[0]) << "a left-only signal at half scale";
  EXPECT_EQ(16383, f[1]) << "on both sides";
  s16 g[2] = {32767, 0};
  cdaudio::apply_volume(g, 1, loud);
  EXPECT_EQ(32767, g[0]) << "clamped";
}

// ---- Through the drive -------------------------------------------------------

constexpr u32 kXaLba = 16;

// Joins the drive fixture to a live SPU: sectors read or played by the drive land in the SPU's CD
// ring, where tests count pushed frames or look at the next one.
class CdAudio : public CdromTest {
 protected:
  void SetUp() override {
    CdromTest::SetUp();
    spu_init();
    spu_write(0x1F801DAA, 0x8000);  // on: the ring drains into the capture buffers
  }
  SpuDebugInfo spu() {
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d;
  }
  // The raw CD frame the SPU takes next (from its capture buffers).
  std::pair<s16, s16> next_cd_frame() {
    // Rendering one frame makes the SPU take one CD frame and store it in its capture buffers, so
    // each call uses up a frame of the ring.
    s16 f[2];
    spu_render(f, 1);
    SpuGlobalState g;
    spu_get_global_state(&g);
    // The position has already moved on by one 2-byte sample, so this steps back one. The mask
    // handles the wrap: position 0 gives 0x3FE. The right channel's buffer starts 0x400 bytes
    // higher.
    const u32 at = (g.capture_pos + 0x400 - 2) & 0x3FF;
    s16 l, r;
    spu_ram_peek(at, reinterpret_cast<u8*>(&l), 2);
    spu_ram_peek(0x400 + at, reinterpret_cast<u8*>(&r), 2);
    return {l, r};
  }
  // Sets the mode, then the target position, then starts the read. Positions count from 150
  // sectors before LBA 0, so LBA 16 is sent as 00:02:16.
  void read_from(u32 lba, u8 mode) {
    answer(0x0E, {mode});
    const u32 p = lba + 150;
    answer(0x02, {disc_fixture::bcd(p / 4500), disc_fixture::bcd(p / 75 % 60), disc_fixture::bcd(p % 75)});
    answer(0x1B);
  }
  // Sectors must sit in the file at their own LBA: 16 data sectors, then the audio from kXaLba,
  // then 8 data sectors so the drive still finds something to read after the audio.
  static std::string disc(const char* name, const std::vector<std::vector<u8>>& xa) {
    std::vector<u8> bin;
    for (u32 i = 0; i < kXaLba; ++i) {
      const std::vector<u8> d = data_sector(i, u8(i));
      bin.insert(bin.end(), d.begin(), d.end());
    }
    for (const auto& s : xa) bin.insert(bin.end(), s.begin(), s.end());
    for (u32 i = 0; i < 8; ++i) {
      const std::vector<u8> d = data_sector(kXaLba + u32(xa.size()) + i, 0xAB);
      bin.insert(bin.end(), d.begin(), d.end());
    }
    return write_disc(name, bin, {{false, 0}});
  }
  // Mixes the four filters with ranges 4 to 9, so neighbouring units decode differently and a
  // swapped unit or group would show.
  static XaContent pattern() {
    XaContent x;
    x.nibble = [](int g, int u, int j) { return (g * 5 + u * 3 + j) % 16; };
    x.header = [](int g, int u) { return u8(((g + u) % 4) << 4 | (4 + u % 6)); };
    return x;
  }
};

TEST_F(CdAudio, StereoSectorAt37800PushesItsFramesIntoTheSpuRing) {
  const std::vector<u8> sector = xa_sector(kXaLba, 1, 0, kCodingStereo378, pattern());
  mount(disc("stereo", {sector}));
  read_from(kXaLba, 0xC0);  // double speed, XA-ADPCM
  // The first sector takes 0x6E400 cycles, 1/75 s, even at double speed; later ones follow every
  // 0x37200. The extra cycle steps past the deadline.
  run(0x6E400 + 1);
  EXPECT_EQ(2352u, spu().cd_push_frames);
  EXPECT_EQ(1, cdrom_xa_stream_active());
  EXPECT_EQ(0, flag()) << "the guest never sees an audio sector";
  s32 hl[2] = {}, hr[2] = {};
  // Zeroed histories match the start of a stream. Resampling keeps the first frame unchanged, so
  // decoded samples can be compared directly with what the SPU takes.
  const std::vector<s16> want = decode(sector, true, hl, hr);
  const auto first = next_cd_frame();
  EXPECT_EQ(want[0], first.first);
  EXPECT_EQ(want[1], first.second);
}

TEST_F(CdAudio, VolumeMatrixHalvesALeftOnlySignalOntoBothSides) {
  XaContent left_only;
  // Even units hold the left channel. With filter 0 there is no prediction, so the left side is a
  // constant 28672 and the right side is 0.
  left_only.nibble = [](int, int u, int) { return u % 2 == 0 ? 7 : 0; };  // range 0: 7 << 12
  mount(disc("matrix", {xa_sector(kXaLba, 1, 0, kCodingStereo378, left_only)}));
  // LL, LR through index 2; RL, RR through index 3; then apply.
  index(2);
  cdrom_write(kPort2, 0x40);
  cdrom_write(kPort3, 0x40);
  index(3);
  cdrom_write(kPort1, 0x40);
  cdrom_write(kPort2, 0x40);
  cdrom_write(kPort3, 0x20);
  index(0);
  read_from(kXaLba, 0xC0);
  run(0x6E400 + 1);
  ASSERT_EQ(2352u, spu().cd_push_frames);
  const auto f = next_cd_frame();
  EXPECT_EQ(28672 / 2, f.first);
  EXPECT_EQ(28672 / 2, f.second);
}

TEST_F(CdAudio, FilterDropsOtherFilesAndChannels) {
  const XaContent x = pattern();
  // One sector differs from the filter in channel and one in file; the first and last match, so
  // two of four should play.
  mount(disc("filter", {xa_sector(kXaLba, 1, 0, kCodingStereo378, x),
                        xa_sector(kXaLba + 1, 1, 1, kCodingStereo378, x),
                        xa_sector(kXaLba + 2, 2, 0, kCodingStereo378, x),
                        xa_sector(kXaLba + 3, 1, 0, kCodingStereo378, x)}));
  answer(0x0D, {1, 0});  // file 1, channel 0
  // 0xC8 is the 0xC0 of the other tests plus bit 3, which turns on the file and channel filter set
  // just before.
  read_from(kXaLba, 0xC8);
  run(0x6E400 + 3 * 0x37200 + 1);
  EXPECT_EQ(2u * 2352, spu().cd_push_frames);
  EXPECT_EQ(0, flag()) << "other channels are neither queued nor raise INT1";
  const CdTraceEntry* t = nullptr;
  const u64 n = cdrom_debug_get_trace(&t);
  int skipped = 0, played = 0;
  for (u64 i = 0; i < n; ++i) {
    // The trace marks a dropped audio sector with 'a' and a played one with 'A'.
    skipped += t[i].kind == 'a';
    played += t[i].kind == 'A';
  }
  EXPECT_EQ(2, skipped);
  EXPECT_EQ(2, played);
}

// The histories carry on while file, channel and coding stay; another coding
// restarts them from zero. Read back through the drive's section.
TEST_F(CdAudio, StreamContinuesOnlyWithTheSameCoding) {
  const XaContent x = pattern();
  const std::vector<u8> a = xa_sector(kXaLba, 1, 0, kCodingStereo378, x);
  const std::vector<u8> same = xa_sector(kXaLba + 1, 1, 0, kCodingStereo378, x);
  const std::vector<u8> other = xa_sector(kXaLba + 2, 1, 0, kCodingStereo189, x);
  mount(disc("coding", {a, same, other}));
  read_from(kXaLba, 0xC0);
  auto histories = [] {
    std::vector<u8> s(cdrom_snapshot_bytes());
    cdrom_snapshot_write(s.data());
    std::vector<s32> h(4);
    // The four histories sit at byte 4856 of the snapshot as 32-bit values, left pair first. This
    // offset is tied to the section's layout and must move with it.
    std::memcpy(h.data(), &s[4856], 16);
    return h;
  };
  s32 hl[2] = {}, hr[2] = {};
  decode(a, true, hl, hr);
  // Decodes into the same arrays as the sector before, giving the state the drive should hold if
  // it carried its histories across.
  decode(same, true, hl, hr);
  run(0x6E400 + 0x37200 + 1);
  EXPECT_EQ((std::vector<s32>{hl[0], hl[1], hr[0], hr[1]}), histories());
  s32 zl[2] = {}, zr[2] = {};
  decode(other, true, zl, zr);
  run(0x37200);
  EXPECT_EQ((std::vector<s32>{zl[0], zl[1], zr[0], zr[1]}), histories());
  // Two sectors at 37.8 kHz give 2352 frames each and the one at 18.9 kHz gives 4704, 9408
  // together.
  EXPECT_EQ(3u * 2352 + 2352, spu().cd_push_frames) << "18.9 kHz doubles the frames";
}

TEST_F(CdAudio, MutedOrUnsupportedAudioReachesTheGuestAsData) {
  XaContent x = pattern();
  mount(disc("muted", {xa_sector(kXaLba, 1, 0, kCodingStereo378, x),
                       xa_sector(kXaLba + 1, 1, 0, kCodingStereo378 | 0x10, x)}));  // 8-bit
  answer(0x0B);  // Mute
  read_from(kXaLba, 0xC0);
  EXPECT_NE(~0ull, run_until_flag());
  EXPECT_EQ(1, flag()) << "INT1: the sector is data while muted";
  EXPECT_EQ(0u, spu().cd_push_frames);
  // The first interrupt is read and acknowledged before the drive is asked for the next sector,
  // which then fails to play for its coding and not for the mute.
  responses();
  ack();
  answer(0x0C);  // Demute
  EXPECT_NE(~0ull, run_until_flag());
  EXPECT_EQ(1, flag()) << "8-bit samples are not decoded";
  EXPECT_EQ(0u, spu().cd_push_frames);
}

// ---- CD-DA -------------------------------------------------------------------

// Track 1 data (LBA 0-74), track 2 audio (75-174), track 3 audio (175-204).
constexpr u32 kTrack2 = 75, kTrack3 = 175, kEnd = 205;

// Stays between -10000 and 9999 and shifts with the LBA, so sectors have different contents and a
// report's peak shows which sector it was measured on.
s16 cdda_left(u32 lba, u32 i) { return s16(int((lba * 37 + i * 11) % 20000) - 10000); }

std::string cdda_disc() {
  std::vector<u8> bin;
  for (u32 lba = 0; lba < kEnd; ++lba) {
    std::vector<u8> s(2352);
    if (lba < kTrack2) {
      s = data_sector(lba, 0x11);
    } else {
      // 588 stereo frames of 4 bytes fill the 2352-byte sector exactly, with no header. The right
      // channel is half as loud, so the peak is on the left.
      for (u32 i = 0; i < 588; ++i) {
        const s16 l = cdda_left(lba, i), r = s16(-l / 2);
        std::memcpy(&s[4 * i], &l, 2);
        std::memcpy(&s[4 * i + 2], &r, 2);
      }
    }
    bin.insert(bin.end(), s.begin(), s.end());
  }
  return write_disc("cdda", bin, {{false, 0}, {true, kTrack2}, {true, kTrack3}});
}

constexpr u64 kSector = 0x6E400;

TEST_F(CdAudio, ReportModeReportsEveryTenthSectorOfASecond) {
  mount(cdda_disc());
  answer(0x0E, {0x04});
  EXPECT_EQ(0x82, answer(0x03, {0x02})[0]) << "playing, motor on";
  std::vector<std::vector<u8>> reports;
  while (reports.size() < 9) {
    ASSERT_NE(~0ull, run_until_flag(20 * kSector));
    ASSERT_EQ(1, flag());
    reports.push_back(responses());
    ack();
  }
  for (u32 k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    // Reports come at frames 0, 10 and so on to 70 of a second, then at frame 0 of the next. That
    // last gap is 5 sectors, so the ninth report is at offset 75, not 80.
    const u32 lba = kTrack2 + (k < 8 ? 10 * k : 75);  // the ninth: sector 0 of the next second
    const std::vector<u8>& r = reports[k];
    ASSERT_EQ(8u, r.size());
    EXPECT_EQ(0x82, r[0]);
    EXPECT_EQ(0x02, r[1]);
    EXPECT_EQ(0x01, r[2]);
    const u32 p = lba + 150, d = lba - kTrack2, ff = p % 75;
    // The tens digit of the absolute frame picks the form: even gives disc time, odd gives time
    // within the track. Frame 10, for example, is reported as 10 frames into the track, with bit 7
    // set on the seconds.
    if ((ff / 10) % 2 == 0) {
      EXPECT_EQ(disc_fixture::bcd(p / 4500), r[3]);
      EXPECT_EQ(disc_fixture::bcd(p % 4500 / 75), r[4]);
      EXPECT_EQ(disc_fixture::bcd(ff), r[5]);
    } else {
      EXPECT_EQ(disc_fixture::bcd(d / 4500), r[3]);
      EXPECT_EQ(disc_fixture::bcd(d % 4500 / 75) | 0x80, r[4]) << "relative, bit 7";
      EXPECT_EQ(disc_fixture::bcd(d % 75), r[5]);
    }
    s32 peak = 0;
    for (u32 i = 0; i < 588; ++i) peak = std::max(peak, std::abs(s32(cdda_left(lba, i))));
    EXPECT_EQ(peak, r[6] | r[7] << 8);
  }
}

TEST_F(CdAudio, AutopauseEndsPlayAtTheEndOfTheTrack) {
  mount(cdda_disc());
  answer(0x0E, {0x02});
  answer(0x03, {0x02});
  ASSERT_NE(~0ull, run_until_flag(120 * kSector));
  EXPECT_EQ(4, flag()) << "INT4";
  const std::vector<u8> r = responses();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0, r[0] & 0x80) << "the play bit is cleared";
  // Track 2 spans LBA 75 to 174, which is 100 sectors of 588 frames.
  EXPECT_EQ(100u * 588, spu().cd_push_frames) << "track 3 is audio but does not play";
  ack();
  run(10 * kSector);
  EXPECT_EQ(100u * 588, spu().cd_push_frames);
}

TEST_F(CdAudio, WithoutAutopausePlayGoesOnToTheDiscEnd) {
  mount(cdda_disc());
  answer(0x03, {0x02});
  // 110 sectors outlast the 100 of track 2, so play has to be inside track 3 by now.
  run(110 * kSector);
  const std::vector<u8> loc = answer(0x11);
  EXPECT_EQ(0x03, loc[0]) << "into track 3";
  ASSERT_NE(~0ull, run_until_flag(40 * kSector));
  EXPECT_EQ(4, flag()) << "the last track ended";
  EXPECT_EQ(u64(kEnd - kTrack2) * 588, spu().cd_push_frames);
}

TEST_F(CdAudio, OneAdvancePlaysAtMostSixteenSectors) {
  mount(cdda_disc());
  answer(0x03, {0x02});
  // Moves the clock in a single step instead of through run(), so 100 sectors fall due in one
  // call. The drive plays 16 of them, which bounds the work and the ring space one call can take.
  psx_cycle_count += 100 * kSector;
  cdrom_advance(100 * kSector);
  EXPECT_EQ(16u * 588, spu().cd_push_frames);
}

TEST_F(CdAudio, MutedCdDaPlaysSilence) {
  mount(cdda_disc());
  answer(0x0B);
  answer(0x03, {0x02});
  run(kSector + 1);
  // Muted CD-DA still pushes a full sector, of zeros, so the ring keeps its pace. Muted XA
  // sectors, by contrast, go to the guest as data.
  ASSERT_EQ(588u, spu().cd_push_frames);
  const auto f = next_cd_frame();
  EXPECT_EQ(0, f.first);
  EXPECT_EQ(0, f.second);
}

// A CD-DA sector is one of the drive's deadlines: the service loop stops on
// its cycle, and sectors arrive exactly 1/75 s apart, never late.
TEST_F(CdAudio, CdDaSectorsArriveOnTheirCycle) {
  mount(cdda_disc());
  answer(0x03, {0x02});
  std::vector<u64> arrivals;
  for (int step = 0; step < 2000 && arrivals.size() < 20; ++step) {
    const u64 before = spu().cd_push_frames;
    const u32 d = cdrom_cycles_to_irq(0xFFFFFFFFu);
    // Steps exactly to the next deadline but at most 0x4000 cycles, and by 1 when the deadline is
    // already due, so the loop cannot stand still.
    const u32 n = std::min<u32>(d == 0 ? 1 : d, 0x4000);
    psx_cycle_count += n;
    cdrom_advance(n);
    if (spu().cd_push_frames != before) arrivals.push_back(psx_cycle_count);
  }
  ASSERT_EQ(20u, arrivals.size());
  // Compares gaps between arrivals, not absolute times, so the delay before the first sector does
  // not matter.
  for (size_t k = 1; k < arrivals.size(); ++k)
    ASSERT_EQ(kSector, arrivals[k] - arrivals[k - 1]) << "sector " << k;
}

// ---- In step with the mixer --------------------------------------------------

// The mixer as the host runs it: the guest time since its last call, in
// whole 768-cycle frames; once a vblank, and whenever it is asked to catch up.
u64 s_mixed_frames = 0;
// The CPU clock of 33868800 Hz divided by 44100 is 768 cycles a frame. Rendering goes in chunks of
// 256 to fit the buffer, and a second call at the same cycle renders nothing.
void mix_to_now() {
  s16 buf[2 * 256];
  const u64 due = psx_cycle_count / 768;
  while (s_mixed_frames < due) {
    const u32 n = static_cast<u32>(std::min<u64>(due - s_mixed_frames, 256));
    spu_render(buf, static_cast<s32>(n));
    s_mixed_frames += n;
  }
}

class CdAudioMixed : public CdAudio {
 protected:
  void SetUp() override {
    CdAudio::SetUp();
    spu_write(0x1F801DAA, 0x8001);  // CD audio in: an empty ring counts underflow
    // Starts the mixer at the present time; from 0 it would first render the time that passed
    // before the test.
    s_mixed_frames = psx_cycle_count / 768;
    psx_set_midframe_audio_pump(mix_to_now);
  }
  void TearDown() override {
    // The hook is global, so it is removed before the base fixture tears down and cannot fire into
    // later tests.
    psx_set_midframe_audio_pump(nullptr);
    CdAudio::TearDown();
  }
  // Runs a vblank at a time, the mixer rendering each one after the fact.
  void run_until_pushed(u64 frames) {
    for (int frame = 0; frame < 600 && spu().cd_push_frames < frames; ++frame) {
      // 564480 cycles are 735 frames, 1/60 s. The drive runs through the whole span first and the
      // mixer follows, so the ring stays in step only if the drive asks the mixer to catch up
      // before pushing. The limit of 600 rounds ends a stalled stream.
      run(564480);
      mix_to_now();
    }
  }
};

// Every sector arrives exactly when the one before has been played: the
// mixer, which renders a vblank's time at once, must not play a sector
// before it arrived, or the ring runs dry once the next one is due.
TEST_F(CdAudioMixed, StreamsNeverLeaveTheRingEmpty) {
  {
    SCOPED_TRACE("XA, 37.8 kHz stereo, one sector in eight at double speed");
    // Channels repeat every eight sectors, so 48 sectors hold six of channel 0. At 150 sectors a
    // second that is 18.75 played, times 2352 frames: exactly 44100, with no slack in the ring.
    std::vector<std::vector<u8>> file;
    for (u32 i = 0; i < 48; ++i)
      file.push_back(xa_sector(kXaLba + i, 1, u8(i % 8), kCodingStereo378, pattern()));
    mount(disc("interleaved", file));
    answer(0x0D, {1, 0});
    read_from(kXaLba, 0xC8);
    run_until_pushed(6u * 2352);
    EXPECT_GE(spu().cd_push_frames, 6u * 2352);
    EXPECT_EQ(0u, spu().cd_underflow_frames);
  }
  {
    SCOPED_TRACE("CD-DA");
    mount(cdda_disc());
    answer(0x03, {0x02});
    run_until_pushed(90u * 588);
    EXPECT_GE(spu().cd_push_frames, 90u * 588);
    EXPECT_EQ(0u, spu().cd_underflow_frames);
  }
}

}  // namespace
