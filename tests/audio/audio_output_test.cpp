// The pump's output stage on a real SDL audio device (the dummy driver,
// whose thread runs the callback as a sound card's would): the ring fed from
// guest cycles, silence until the target fill, underruns and recovery, the
// legacy queue, the fade-in and host volume, and the output figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/psx_sdl_audio.h"
#include "audio/spu.h"
#include "core/cpu_state.h"
#include "platform/env.h"
#include "tests/audio/spu_fixture.h"
#include "tests/support/audio_device.h"

namespace spu_test {
namespace {

constexpr u64 kCyclesPerFrame = 768;

// Waits (generously) for something the audio thread does.
bool eventually(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<AudioTraceEvent> audio_events() {
  std::vector<AudioTraceEvent> e(4096);
  e.resize(audio_trace_events_get(e.data(), static_cast<u32>(e.size())));
  return e;
}

class AudioOutput : public SpuTest {
 protected:
  void SetUp() override {
    SpuTest::SetUp();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("KORVALITH_AUDIO_LEGACY");
    platform::env_reset_cache_for_tests();
    audio_trace_arm_rings();  // as when the debug server starts
    audio_trace_init();
    s_audio_gate = 0;
    g_audio_unmute_resync = 0;
    sdl_audio_fadein_left = 0;
    psx_cycle_count = 1000;
    g_audio_cycle_resync = 1;
    sdl_audio_pump(false);  // the cycle base
  }
  void TearDown() override {
    testsupport::close_audio_device();
    unsetenv("KORVALITH_AUDIO_LEGACY");
    platform::env_reset_cache_for_tests();
    SpuTest::TearDown();
  }
  // A steady level out of the SPU: CD audio at full volume, main volume
  // 0x3FFF (the same value on every frame).
  void steady_level(s32 frames) {
    w(kSpuCnt, kEnable | kCdEnable);
    w(kMainVolL, 0x3FFF);
    w(kMainVolR, 0x3FFF);
    w(kCdVolL, 0x7FFF);
    w(kCdVolR, 0x7FFF);
    std::vector<s16> cd(2 * static_cast<size_t>(frames), 12000);
    spu_cd_audio_push(cd.data(), frames);
  }
  static void pump_frames(u64 frames) {
    while (frames > 0) {
      const u64 n = std::min<u64>(frames, 2048);
      psx_cycle_count += n * kCyclesPerFrame;
      sdl_audio_pump(false);
      frames -= n;
    }
  }
  static u64 pushed() { return s_drc.pushed_frames.load(); }
};

TEST_F(AudioOutput, RingPumpPushesWhatTheGuestClockOwes) {
  ASSERT_TRUE(testsupport::open_ring_device(48000));
  psx_cycle_count += 1572864;  // 2048 x 768
  sdl_audio_pump(false);
  EXPECT_EQ(pushed(), 2048u);
  psx_cycle_count += 5000 * kCyclesPerFrame + 700;
  sdl_audio_pump(false);
  EXPECT_EQ(pushed(), 4096u) << "at most 2048 per call";
  psx_cycle_count += 767;
  sdl_audio_pump(false);
  EXPECT_EQ(pushed(), 4096u) << "the carry went with the dropped time";
  const std::vector<AudioTraceEvent> e = audio_events();
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[e.size() - 2].type, kAudioEvPump);
  EXPECT_EQ(e[e.size() - 2].value, 2048);
  EXPECT_EQ(e.back().value, 2048);
  EXPECT_EQ(e.back().extra, 46u) << "the fill in whole ms: 2048 frames less the filter's 15";
  // A sink pump renders and drops.
  psx_cycle_count += 100 * kCyclesPerFrame;
  sdl_audio_pump(true);
  EXPECT_EQ(pushed(), 4096u);
}

// The device's own thread pulls. Nothing is heard while less than 180 ms is
// queued; once it plays, a producer that stops is an underrun (counted,
// reported by the next pump) and new frames bring the sound back.
TEST_F(AudioOutput, SilentUntil180MsThenUnderrunIsCountedAndRecovers) {
  ASSERT_TRUE(testsupport::open_ring_device(44100));
  steady_level(60000);
  psx_sdl_audio_resume(sdl_audio_device);
  pump_frames(7497);  // 170 ms
  ASSERT_TRUE(eventually([] { return s_drc.pulled_frames.load() >= 3 * 1024; }));
  EXPECT_EQ(s_drc.started.load(), 0);
  EXPECT_EQ(audio_trace_tap_total(2) > 0, true);
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.tap_nonsilent[2], 0u) << "nothing is heard below the target fill";

  pump_frames(1000);  // past 180 ms
  ASSERT_TRUE(eventually([] {
    AudioTraceStats s;
    audio_trace_get_stats(&s);
    return s.tap_audible[2] > 0;
  }));
  EXPECT_EQ(s_drc.started.load(), 1);

  // The producer stops: the ring runs dry.
  ASSERT_TRUE(eventually([] { return s_drc.underrun_frames.load() > 0; }));
  const u64 underruns_before = audio_trace_events_total();
  pump_frames(1);
  bool reported = false;
  for (const AudioTraceEvent& ev : audio_events())
    if (ev.seq >= underruns_before && ev.type == kAudioEvUnderrun && ev.extra == 1 && ev.value > 0)
      reported = true;
  EXPECT_TRUE(reported) << "the next pump reports the grown underrun count";

  audio_trace_get_stats(&st);
  const u64 audible = st.tap_audible[2];
  pump_frames(8000);
  ASSERT_TRUE(eventually([&] {
    AudioTraceStats s;
    audio_trace_get_stats(&s);
    return s.tap_audible[2] > audible + 2048;
  })) << "the sound came back";
}

// A paused device's ring, consumed by the test itself: an unmute takes the
// underrun count as its new baseline instead of reporting the mute's silence.
TEST_F(AudioOutput, UnmuteResyncSwallowsTheMuteSilence) {
  ASSERT_TRUE(testsupport::open_ring_device(44100));
  steady_level(20000);
  pump_frames(8000);
  std::vector<s16> out(2 * 9000);
  rab_pull(&s_drc, out.data(), 9000);
  ASSERT_GT(s_drc.underrun_frames.load(), 0u);
  g_audio_unmute_resync = 1;
  u64 seq = audio_trace_events_total();
  pump_frames(10);
  for (const AudioTraceEvent& ev : audio_events())
    EXPECT_FALSE(ev.seq >= seq && ev.type == kAudioEvUnderrun);
  EXPECT_EQ(g_audio_unmute_resync, 0);
  rab_pull(&s_drc, out.data(), 100);
  seq = audio_trace_events_total();
  pump_frames(10);
  int reported = 0;
  for (const AudioTraceEvent& ev : audio_events())
    reported += ev.seq >= seq && ev.type == kAudioEvUnderrun && ev.value > 0;
  EXPECT_EQ(reported, 1);
  // A state load restarts the cycle base and arms the same baseline.
  psx_cycle_count += 50 * kCyclesPerFrame;
  g_audio_cycle_resync = 1;
  const u64 before = pushed();
  sdl_audio_pump(false);
  EXPECT_EQ(pushed(), before);
  EXPECT_EQ(g_audio_unmute_resync, 1);
}

TEST_F(AudioOutput, FadeInRampsAcrossPumpsAndHostVolumeScales) {
  std::vector<s16> a(2 * 1000, 10000), b(2 * 1000, 10000);
  sdl_audio_fadein_left = 1764;
  sdl_audio_shape_block(a.data(), 1000, 100);
  sdl_audio_shape_block(b.data(), 1000, 100);
  EXPECT_EQ(sdl_audio_fadein_left, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NEAR(a[2 * i], 10000 * i / 1764, 1) << i;
    ASSERT_EQ(a[2 * i], a[2 * i + 1]);
  }
  for (int i = 0; i < 764; ++i) ASSERT_NEAR(b[2 * i], 10000 * (1000 + i) / 1764, 1) << i;
  for (int i = 764; i < 1000; ++i) ASSERT_EQ(b[2 * i], 10000) << i;
  std::vector<s16> v = {10000, -10001, 3, -3};
  sdl_audio_shape_block(v.data(), 2, 50);
  EXPECT_EQ(v, (std::vector<s16>{5000, -5000, 1, -1}));
  sdl_audio_shape_block(v.data(), 2, 0);
  EXPECT_EQ(v, (std::vector<s16>{0, 0, 0, 0}));
}

TEST_F(AudioOutput, LegacyModeSelection) {
  struct Case {
    const char* value;
    bool legacy;
  };
  for (const Case k : {Case{nullptr, false}, Case{"", false}, Case{"0", false},
                       Case{"0yes", false}, Case{"1", true}, Case{"yes", true}}) {
    if (k.value)
      setenv("KORVALITH_AUDIO_LEGACY", k.value, 1);
    else
      unsetenv("KORVALITH_AUDIO_LEGACY");
    platform::env_reset_cache_for_tests();
    EXPECT_EQ(audio_legacy_mode(), k.legacy) << (k.value ? k.value : "(unset)");
  }
}

// Legacy mode queues 44100 Hz frames, so it opens the device at 44100 Hz
// whatever rate is configured; a full queue skips output while the SPU
// still advances; an empty queue after output counts an underrun.
TEST_F(AudioOutput, LegacyQueueOpensAt44100AndKeepsItsLimit) {
  setenv("KORVALITH_AUDIO_LEGACY", "1", 1);
  platform::env_reset_cache_for_tests();
  ASSERT_EQ(testsupport::open_queue_device(48000), 44100);  // paused: nothing drains
  steady_level(20000);
  pump_frames(100);
  EXPECT_EQ(psx_sdl_audio_queued_size(sdl_audio_device), 400u);
  EXPECT_EQ(audio_trace_tap_total(2), 100u);
  pump_frames(8800);  // 35,600 bytes queued
  ASSERT_GT(psx_sdl_audio_queued_size(sdl_audio_device), 35280u);
  const u64 seq = audio_trace_events_total();
  const u64 rendered = info().frames_rendered;
  pump_frames(10);
  EXPECT_EQ(info().frames_rendered, rendered + 10) << "the SPU still advances";
  EXPECT_EQ(psx_sdl_audio_queued_size(sdl_audio_device), 35600u) << "nothing more queued";
  bool skipped = false;
  for (const AudioTraceEvent& ev : audio_events())
    skipped |= ev.seq >= seq && ev.type == kAudioEvPumpSkip && ev.value == 35600;
  EXPECT_TRUE(skipped);

  double fill = -1, target = -1, corr = -1;
  u64 under = 1, over = 1;
  int legacy = 0, rate = 0;
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate), 1);
  EXPECT_NEAR(fill, 35600 / 176.4, 1e-9);
  EXPECT_EQ(target, 0);
  EXPECT_EQ(legacy, 1);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(over, 0u);

  const u64 before = g_legacy_underruns;
  psx_sdl_audio_clear(sdl_audio_device);
  pump_frames(10);
  EXPECT_EQ(g_legacy_underruns, before + 1);
  EXPECT_EQ(audio_events().back().type, kAudioEvPump);
  EXPECT_EQ(audio_events()[audio_events().size() - 2].type, kAudioEvUnderrun);
  // A state load empties the device's queue.
  g_audio_cycle_resync = 1;
  sdl_audio_pump(false);
  EXPECT_EQ(psx_sdl_audio_queued_size(sdl_audio_device), 0u);
}

TEST_F(AudioOutput, OutputFiguresOfTheRingAndOfNoDevice) {
  double fill = -1, target = -1, corr = -1;
  u64 under = 1, over = 1;
  int legacy = 1, rate = 0;
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate), 0);
  EXPECT_EQ(fill, 0);
  EXPECT_EQ(legacy, 0);
  ASSERT_TRUE(testsupport::open_ring_device(48000));
  pump_frames(4410 + 15);
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate), 1);
  EXPECT_NEAR(fill, 100.0, 1e-9);
  EXPECT_EQ(target, 180.0);
  EXPECT_EQ(under, 0u);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(psx_audio_out_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

}  // namespace
}  // namespace spu_test
