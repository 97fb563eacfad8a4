// Audio taps, the audio event ring and the WAV dump (written into a
// scratch working folder, which is where diagnostics go).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/psx_sdl_audio.h"
#include "core/cpu_state.h"
#include "platform/file_util.h"
#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

namespace fs = std::filesystem;

// Feeds known frames and events into the audio trace, then checks what comes back through its
// counters, its event reads and the WAV files it dumps, which are parsed byte by byte. The trace
// keeps its state outside the fixture, so each test begins with the rings armed and then
// initialised, and a test that needs a clean count repeats that pair. Dumps take bare file names,
// so the fixture moves the whole process into a scratch folder of its own and leaves it again at
// the end.
u32 le32(const std::string& b, size_t at) {
  // The top byte is widened to u32 before its shift: 128 or more moved up 24 places as an int
  // would reach the sign bit.
  return static_cast<u8>(b[at]) | static_cast<u8>(b[at + 1]) << 8 | static_cast<u8>(b[at + 2]) << 16 |
         static_cast<u32>(static_cast<u8>(b[at + 3])) << 24;
}
u32 le16(const std::string& b, size_t at) { return static_cast<u8>(b[at]) | static_cast<u8>(b[at + 1]) << 8; }

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk, which the exact size and offset checks depend
  // on.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class AudioTrace : public SpuTest {
 protected:
  void SetUp() override {
    SpuTest::SetUp();
    audio_trace_arm_rings();  // as when the debug server starts
    audio_trace_init();
    old_cwd_ = fs::current_path();
    // The process id keeps test processes that run at the same time out of each other's folders. A
    // leftover folder of the same name is removed first, because tests compare the complete
    // listing.
    dir_ = fs::path(KORVALITH_TEST_TMP) / ("audio_trace_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working folder is restored before the scratch folder is deleted, so the process is never
    // left standing in a removed directory.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    // Tap rates outlive audio_trace_init, so a 48000 set by one test would otherwise reach the
    // next.
    audio_trace_set_tap_rate(2, 44100);
    SpuTest::TearDown();
  }
  // Frames whose left sample counts up from `first` (mod 2^15).
  static std::vector<s16> counting(u32 first, u32 n) {
    std::vector<s16> f(2 * static_cast<size_t>(n));
    for (u32 i = 0; i < n; ++i) {
      f[2 * i] = static_cast<s16>((first + i) & 0x7FFF);
      // The right channel is the negated left, so swapped or shifted channels show up in a dump.
      // The mask limits the left to 0..32767, whose negation still fits an s16.
      f[2 * i + 1] = static_cast<s16>(-static_cast<s32>((first + i) & 0x7FFF));
    }
    return f;
  }
  // Lists folders as well as files. Directory order is unspecified, so callers compare only an
  // empty or a one-entry result.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path old_cwd_, dir_;
};

// The tap and event rings are read only by the debug server: before it
// starts the counters run but nothing is kept (no 80 MiB of rings).
TEST_F(AudioTrace, RingsWaitForTheDebugServer) {
  audio_trace_release_rings_for_tests();
  audio_trace_init();
  const std::vector<s16> f = counting(1, 100);
  audio_trace_pcm(0, f.data(), 100);
  audio_trace_event(kAudioEvPump, 735, 30);
  EXPECT_EQ(audio_trace_tap_total(0), 100u);
  EXPECT_EQ(audio_trace_events_total(), 0u);
  AudioTraceEvent e[4];
  EXPECT_EQ(audio_trace_events_get(e, 4), 0u);
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  // The pump is counted although its event was not kept: the counters do not depend on the rings.
  EXPECT_EQ(s.pump_calls, 1u);
  EXPECT_EQ(audio_trace_dump_wav(0, "t.wav", -1, 0), -1);
  EXPECT_TRUE(files().empty());

  audio_trace_arm_rings();
  audio_trace_init();
  audio_trace_pcm(0, f.data(), 100);
  audio_trace_event(kAudioEvPump, 735, 30);
  EXPECT_EQ(audio_trace_events_get(e, 4), 1u);
  // 100 and not 200: the frames pushed before arming were never stored and are not in the dump.
  EXPECT_EQ(audio_trace_dump_wav(0, "t.wav", -1, 0), 100);
}

TEST_F(AudioTrace, TapsCountSilenceAudibilityAndPeak) {
  // Five stereo frames: only (0,0) is silent, giving 4 non-silent. Of the rest, 300 and -32768
  // exceed 256 in magnitude while 1 and exactly 256 do not, giving 2 audible. The peak is 32768,
  // one more than an s16 can hold.
  const s16 f[] = {0, 0, 1, -1, 300, 0, -32768, 5, 0, 256};
  audio_trace_pcm(1, f, 5);
  // A null buffer, a count of zero and tap 4, one past the last, must each leave the counters
  // alone.
  audio_trace_pcm(1, nullptr, 5);
  audio_trace_pcm(1, f, 0);
  audio_trace_pcm(4, f, 5);
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.tap_total[1], 5u);
  EXPECT_EQ(s.tap_nonsilent[1], 4u);
  EXPECT_EQ(s.tap_audible[1], 2u) << "above 256 only";
  EXPECT_EQ(s.tap_peak[1], 32768);
  EXPECT_EQ(s.tap_total[0] + s.tap_total[2] + s.tap_total[3], 0u);
  EXPECT_EQ(audio_trace_tap_total(1), 5u);
  EXPECT_EQ(audio_trace_tap_total(4), 0u);
  audio_trace_set_tap_rate(2, 48000);
  // A rate of 0 and an unknown tap are both ignored, so tap 2 keeps 48000. Reading the rate of an
  // unknown tap answers 44100.
  audio_trace_set_tap_rate(2, 0);
  audio_trace_set_tap_rate(7, 1000);
  EXPECT_EQ(audio_trace_tap_rate(2), 48000);
  EXPECT_EQ(audio_trace_tap_rate(9), 44100);
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.tap_total[1], 0u);
  EXPECT_EQ(s.tap_peak[1], 0);
  EXPECT_EQ(audio_trace_tap_rate(2), 48000) << "rates survive the reset";
}

TEST_F(AudioTrace, EventsAreStampedCountedAndReadOldestFirst) {
  const s16 f[4] = {1, 1, 2, 2};
  audio_trace_pcm(0, f, 2);
  audio_trace_note_frame(0x100000007ull);
  audio_trace_event(kAudioEvPump, 735, 30);
  audio_trace_event(kAudioEvPump, 735, 10);
  audio_trace_event(kAudioEvPumpSkip, 40000, 0);
  audio_trace_event(kAudioEvUnderrun, 3, 1);
  audio_trace_event(kAudioEvMute, 1764, 0);
  audio_trace_event(kAudioEvUnmute, 1764, 2);
  audio_trace_event(kAudioEvDmaToSpu, 16, 0x1000);
  std::vector<AudioTraceEvent> e(10);
  ASSERT_EQ(audio_trace_events_get(e.data(), 10), 7u);
  EXPECT_EQ(e[0].seq, 0u);
  EXPECT_EQ(e[0].type, kAudioEvPump);
  EXPECT_EQ(e[0].value, 735);
  EXPECT_EQ(e[0].extra, 30u);
  EXPECT_EQ(e[0].frame, 7u) << "the frame's low 32 bits";
  EXPECT_EQ(e[0].tap0_total, 2u);
  EXPECT_EQ(e[6].type, kAudioEvDmaToSpu);
  EXPECT_EQ(e[6].extra, 0x1000u);
  ASSERT_EQ(audio_trace_events_get(e.data(), 2), 2u);
  // Seven events have numbers 0 to 6. A request for two returns 5 and 6, still oldest first.
  EXPECT_EQ(e[0].seq, 5u) << "the newest two";
  EXPECT_EQ(audio_trace_events_get(nullptr, 2), 0u);
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.pump_calls, 2u);
  EXPECT_EQ(s.pump_skips, 1u);
  EXPECT_EQ(s.underruns, 1u);
  EXPECT_EQ(s.queue_high_water, 30u);
  // Only pump events move the water marks: the skip carries 0 and the underrun 1 as their extra
  // value, yet the low mark stays at 10.
  EXPECT_EQ(s.queue_low_water, 10u);
  EXPECT_EQ(s.mute_events, 1u);
  EXPECT_EQ(s.unmute_events, 1u);
  EXPECT_EQ(s.event_head, 7u);
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.queue_low_water, 0u) << "none seen";
  EXPECT_EQ(audio_trace_events_total(), 0u);
}

TEST_F(AudioTrace, EventRingKeepsTheNewest) {
  // The bound is inclusive, so one event more than the ring holds is written and number 0 is
  // overwritten.
  for (u32 i = 0; i <= kAudioEventRingSize; ++i) audio_trace_event(kAudioEvRegWrite, i, 0);
  std::vector<AudioTraceEvent> e(kAudioEventRingSize);
  // The oversized request has to be cut to the ring size, which is all that the vector has room
  // for.
  ASSERT_EQ(audio_trace_events_get(e.data(), 1000000), kAudioEventRingSize);
  EXPECT_EQ(e.front().seq, 1u);
  EXPECT_EQ(e.front().value, 1);
  EXPECT_EQ(e.back().seq, kAudioEventRingSize);
}

// Ten seconds of guest time through the pump: tap 0 holds 441,000 frames,
// and a dump from the oldest frame writes all of them behind a valid
// header, beginning with the first frame rendered.
TEST_F(AudioTrace, WavDumpAfterTenSecondsOfGuestTime) {
  auto start_tone = [] {
    // Starting from spu_init makes the tone repeatable: the second call must give the same samples
    // as the first for the byte comparison below.
    spu_init();
    setup_identity_voice(0, 0x1000, 0x0800, 0x00FF, 0x1FCA);
    std::vector<u8> block(16, 0x37);
    block[0] = 0x00;
    block[1] = 0x07;  // loops on itself
    std::memcpy(spu_get_ram() + 0x1000, block.data(), 16);
    key_on(0);
  };
  start_tone();
  s_audio_gate = 0;
  psx_cycle_count = 5000;
  g_audio_cycle_resync = 1;
  sdl_audio_pump(false);
  // One pump call renders at most 2048 frames and drops the rest, so time advances in steps of
  // 2000: 220 full steps and a last one of 1000. Whole multiples of 768 cycles leave no carry.
  for (u64 left = 441000; left > 0;) {
    const u64 n = std::min<u64>(left, 2000);
    psx_cycle_count += n * 768;
    sdl_audio_pump(false);
    left -= n;
  }
  ASSERT_EQ(audio_trace_tap_total(0), 441000u);
  ASSERT_EQ(audio_trace_dump_wav(0, "ten.wav", -1, 0), 441000);
  const std::string b = slurp("ten.wav");
  ASSERT_EQ(b.size(), 44u + 441000u * 4);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 1764044 in the file, 1764036 here.
  EXPECT_EQ(le32(b, 4), 441000u * 4 + 36);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u);
  EXPECT_EQ(le16(b, 22), 2u);
  EXPECT_EQ(le32(b, 24), 44100u);
  EXPECT_EQ(le32(b, 28), 44100u * 4);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(le16(b, 34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(le32(b, 40), 441000u * 4);
  // The same tone rendered again from the start is the file's beginning.
  start_tone();
  std::vector<s16> first(2 * 2000);
  spu_render(first.data(), 2000);
  EXPECT_EQ(std::memcmp(b.data() + 44, first.data(), first.size() * 2), 0);
  // Count limits the frames, oldest first.
  ASSERT_EQ(audio_trace_dump_wav(0, "ten.wav", -1, 10), 10);
  EXPECT_EQ(slurp("ten.wav").size(), 44u + 40);
  EXPECT_EQ(slurp("ten.wav").substr(44), b.substr(44, 40));
}

TEST_F(AudioTrace, DumpFromAStartAfterTheRingWrapped) {
  // The ring wraps by 1000 frames, so frames 0 to 999 are gone and the oldest one held has the
  // left sample 1000.
  const u32 total = kAudioTapFrames + 1000;
  for (u32 done = 0; done < total;) {
    const u32 n = std::min<u32>(total - done, 1u << 20);
    const std::vector<s16> f = counting(done, n);
    audio_trace_pcm(1, f.data(), static_cast<s32>(n));
    done += n;
  }
  ASSERT_EQ(audio_trace_dump_wav(1, "wrap.wav", 0, 10), 10) << "start 0 begins at the oldest held";
  std::string b = slurp("wrap.wav");
  EXPECT_EQ(static_cast<s16>(le16(b, 44)), 1000);
  // A count of 0 means everything from the start on, here the last three frames.
  ASSERT_EQ(audio_trace_dump_wav(1, "tail.wav", total - 3, 0), 3);
  b = slurp("tail.wav");
  EXPECT_EQ(static_cast<s16>(le16(b, 44)), static_cast<s16>((total - 3) & 0x7FFF));
  EXPECT_EQ(static_cast<s16>(le16(b, 46)), static_cast<s16>(-static_cast<s32>((total - 3) & 0x7FFF)));
  // One huge append keeps only its newest frames.
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
  const std::vector<s16> big = counting(0, kAudioTapFrames + 5);
  audio_trace_pcm(3, big.data(), static_cast<s32>(kAudioTapFrames + 5));
  ASSERT_EQ(audio_trace_dump_wav(3, "big.wav", -1, 1), 1);
  // Frames 0 to 4 of the oversized append do not fit, so the oldest one kept is 5.
  EXPECT_EQ(static_cast<s16>(le16(slurp("big.wav"), 44)), 5);
}

// Nothing to write, a tap that does not exist, or a name that is not a
// bare file name in the diagnostics folder: -1 and no file anywhere.
TEST_F(AudioTrace, DumpRefusalsCreateNothing) {
  const std::vector<s16> f = counting(0, 100);
  audio_trace_pcm(0, f.data(), 100);
  // The frames held are 0 to 99, so a start of 100 is the first with nothing to write.
  EXPECT_EQ(audio_trace_dump_wav(0, "beyond.wav", 100, 0), -1);
  EXPECT_EQ(audio_trace_dump_wav(4, "tap4.wav", -1, 0), -1);
  EXPECT_EQ(audio_trace_dump_wav(2, "empty.wav", -1, 0), -1);
  EXPECT_EQ(audio_trace_dump_wav(0, nullptr, -1, 0), -1);
  // The folder exists so that "sub/x.wav" is refused for its name and not because its directory is
  // missing.
  fs::create_directories("sub");
  const fs::path outside = dir_.parent_path() / ("outside_" + std::to_string(getpid()) + ".wav");
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                 std::string("../escape.wav"), std::string("sub/x.wav"),
                                 std::string("sub\\x.wav"), outside.string(),
                                 std::string("a\nb.wav"), std::string("..wav")}) {
    EXPECT_EQ(audio_trace_dump_wav(0, name.c_str(), -1, 0), -1) << name;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.wav"));
  EXPECT_TRUE(fs::is_empty("sub"));
  EXPECT_EQ(files(), std::vector<std::string>{"sub"});
}

// A write that fails part-way leaves no file (and no temporary), and an
// older dump of the same name as it was.
TEST_F(AudioTrace, FailedWriteLeavesNoFile) {
  const std::vector<s16> f = counting(0, 1000);
  audio_trace_pcm(0, f.data(), 1000);
  platform::set_atomic_write_fail_after_for_tests(100);
  EXPECT_EQ(audio_trace_dump_wav(0, "new.wav", -1, 0), -1);
  EXPECT_TRUE(files().empty());
  { std::ofstream("old.wav") << "old"; }
  // The failure is set again for this write because it lasts for one: the later dump to the same
  // name succeeds with nothing reset.
  platform::set_atomic_write_fail_after_for_tests(100);
  EXPECT_EQ(audio_trace_dump_wav(0, "old.wav", -1, 0), -1);
  EXPECT_EQ(slurp("old.wav"), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"old.wav"});
  EXPECT_EQ(audio_trace_dump_wav(0, "old.wav", -1, 0), 1000);
  // 1000 frames of 4 bytes behind the 44-byte header: the new dump has fully replaced the old
  // text.
  EXPECT_EQ(slurp("old.wav").size(), 4044u);
}

}  // namespace
}  // namespace spu_test
