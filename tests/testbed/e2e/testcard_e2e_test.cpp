// The test card in the test bed: its still frame as the software rasteriser
// draws it, the tone while the harness holds Cross, and the memory-card
// sector it writes and reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "guest/include/testbed.h"
#include "tests/testbed/e2e/testbed_harness.h"
#include "tests/testbed/e2e/testcard_reference.h"
#include "tests/testbed/e2e/tone_measure.h"

namespace {

void still_frames() {
  const u32 frames = TB_TESTCARD_STILL_FRAMES;
  std::memcpy(memory_get_ram_ptr() + TB_MAILBOX_PHYS + TB_PARAM_OFF, &frames, 4);
}

constexpr u16 rgb15(u32 r, u32 g, u32 b) { return static_cast<u16>(r >> 3 | (g >> 3) << 5 | (b >> 3) << 10); }

TEST(Testcard, StillFrameToneAndCardSector) {
  static_assert((TB_PAD0_BUTTONS & 0x4000) == 0, "the harness holds Cross");
  TestbedRequest rq;
  rq.program = TBP_TESTCARD;
  rq.host_setup = still_frames;
  rq.cycle_limit = 400'000'000;
  rq.keep_vram = true;
  rq.capture_audio = true;
  const TestbedRun r = testbed_run(rq);
  ASSERT_EQ("", r.missing) << "runtime pieces the test bed needs are missing";
  ASSERT_TRUE(r.passed()) << r.describe();

  // The last frame went into the buffer its number picks.
  ASSERT_EQ(r.vram.size(), 1024u * 512u);
  const int base = ((TB_TESTCARD_STILL_FRAMES - 1) & 1) ? 240 : 0;
  auto pixel = [&](int x, int y) { return static_cast<u16>(r.vram[(base + y) * 1024 + x] & 0x7FFF); };
  const u32 crc = testcard_scene_crc(pixel);
  std::printf("testcard scene CRC %08X\n", crc);
  EXPECT_EQ(crc, kTestcardSceneCrc) << std::hex << "scene CRC " << crc;
  // What the lamps say: the card came back (green), Cross is held (white),
  // Select is not (grey), this is the run's last frame (white).
  EXPECT_EQ(pixel(235, 205), rgb15(0, 0xD0, 0));
  EXPECT_EQ(pixel(259, 205), rgb15(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(pixel(16 + 14 * 12 + 5, 205), rgb15(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(pixel(16 + 5, 205), rgb15(0x40, 0x40, 0x40));

  const ToneMeasure m = measure_tone(r.audio);
  ASSERT_GT(m.last, m.first + 6000) << "no sustained tone in the capture";
  EXPECT_NEAR(m.hz, TB_TESTCARD_TONE_HZ_X2 / 2.0, 8.0);

  ASSERT_GE(r.card1.size(), (TB_CARD_SECTOR + 1) * 128u);
  for (u32 i = 0; i < 128; ++i)
    ASSERT_EQ(r.card1[TB_CARD_SECTOR * 128 + i], TB_CARD_BYTE(i)) << "byte " << i;
}

}  // namespace
