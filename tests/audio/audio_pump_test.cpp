// The host audio pump on the guest clock: elapsed cycles become SPU frames
// (768 cycles each), at vblanks and on the 768-cycle grid while the SPU
// interrupt is enabled.
#include "audio/psx_sdl_audio.h"
#include "tests/audio/spu_fixture.h"
#include "tests/core/core_fixture.h"

namespace spu_test {
namespace {

class AudioPump : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    spu_init();
    s_audio_gate = 0;
    psx_cycle_count = 1000;
    g_audio_cycle_resync = 1;
    sdl_audio_pump(false);  // the cycle base is now 1000
  }
  void TearDown() override {
    psx_set_midframe_audio_pump(nullptr);
    s_audio_gate = 0;
    CoreTest::TearDown();
  }
  static u64 rendered() {
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d.frames_rendered;
  }
};

TEST_F(AudioPump, ElapsedCyclesBecomeFramesWithACarry) {
  psx_cycle_count += 1000;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 1u);
  psx_cycle_count += 535;  // 232 carried + 535 = 767
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 1u) << "not yet a whole frame: kept in the carry";
  psx_cycle_count += 1;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 2u);
}

TEST_F(AudioPump, AtMost2048FramesPerCallAndTheRestIsDropped) {
  psx_cycle_count += 2048 * 768;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 2048u);
  psx_cycle_count += 5000 * 768 + 700;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 4096u);
  psx_cycle_count += 767;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 4096u) << "the carry was dropped with the time";
}

TEST_F(AudioPump, ResyncRestartsTheBaseAndRendersNothing) {
  psx_cycle_count += 100 * 768;
  g_audio_cycle_resync = 1;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 0u);
  psx_cycle_count += 768;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 1u);
}

// A base taken and set again puts the pump back where it was in guest time,
// carry included, in place of a pending resync: after the clock is wound
// back to the base the SPU is owed exactly what it was owed then.
TEST_F(AudioPump, ASetBaseReplacesAResync) {
  psx_cycle_count += 5 * 768 + 100;
  sdl_audio_pump(false);
  ASSERT_EQ(rendered(), 5u);
  const AudioPumpBase base = sdl_audio_pump_base();
  EXPECT_EQ(base.last_pumped, psx_cycle_count);
  EXPECT_EQ(base.carry, 100u);
  psx_cycle_count += 3 * 768;
  sdl_audio_pump(false);
  ASSERT_EQ(rendered(), 8u);

  psx_cycle_count = base.last_pumped;
  g_audio_cycle_resync = 1;
  sdl_audio_set_pump_base(base);
  EXPECT_EQ(g_audio_cycle_resync, 0);
  psx_cycle_count += 3 * 768;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 11u) << "the same three frames again";
  psx_cycle_count += 668;
  sdl_audio_pump(false);
  EXPECT_EQ(rendered(), 12u) << "the carry came back with the base";
}

TEST_F(AudioPump, GateMutesOrSinks) {
  s_audio_gate = 1;
  psx_cycle_count += 10 * 768;
  sdl_audio_pump_midframe();
  EXPECT_EQ(rendered(), 0u) << "muted: the SPU does not advance";
  s_audio_gate = 2;
  const u64 sunk = g_turbo_audio_sink_frames;
  sdl_audio_pump_midframe();
  EXPECT_EQ(rendered(), 10u);
  EXPECT_EQ(g_turbo_audio_sink_frames, sunk + 10);
}

// With the SPU interrupt enabled the guest clock's sample grid pumps once
// per 768 cycles, so an interrupt raised by a capture-buffer write arrives
// at the cycle of its frame.
TEST_F(AudioPump, SampleGridAdvancesTheSpuWithGuestTime) {
  const PsxDeviceRow rows[] = {
      {[](u32) { psx_spu_sample_event_service(); },
       [] { return psx_spu_sample_event_cycles_to_next(); }},
  };
  psx_cycles_set_devices_for_tests(rows, 1);
  psx_cycle_count = 768 * 100;
  psx_devices_service_to_now();  // the devices catch up before the pump is installed
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  g_audio_cycle_resync = 1;
  sdl_audio_pump(false);
  spu_write(kIrqAddr, (0x800 + 2 * 40) / 8);  // voice 1's capture slot of frame 40
  spu_write(kTransferAddr, 0);
  spu_write(kSpuCnt, kEnable | kIrqEnable);
  i_stat = 0;
  psx_cycle_count += 768 * 40 + 100;
  psx_devices_service_to_now();
  EXPECT_EQ(rendered(), 40u);
  EXPECT_EQ((i_stat >> 9) & 1u, 0u);
  psx_cycle_count += 668;
  psx_devices_service_to_now();
  EXPECT_EQ(rendered(), 41u);
  EXPECT_EQ((i_stat >> 9) & 1u, 1u);
  spu_write(kSpuCnt, 0);
}

}  // namespace
}  // namespace spu_test
