// The test card through the real program, as tools/run.sh shows it: the
// still card's screenshot on a private X server matches the software
// rasteriser's own rendering of the scene, a pressed key plays the tone
// through the host's audio output, the card file holds the written sector;
// and the moving card in a window shows that same scene.
#include <gmock/gmock.h>
#include <stb_image.h>

#include <chrono>
#include <thread>

#include "tests/support/xvfb.h"
#include "tests/testbed/e2e/program_fixture.h"
#include "tests/testbed/e2e/testcard_reference.h"
#include "tests/testbed/e2e/tone_measure.h"

using namespace program_fixture;

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB
  uint16_t pixel15(int x, int y) const {
    const uint32_t p = rgb[static_cast<size_t>(y) * width + x];
    return static_cast<uint16_t>((p >> 19 & 31) | (p >> 11 & 31) << 5 | (p >> 3 & 31) << 10);
  }
};

Picture load_png(const fs::path& path) {
  Picture pic;
  int ch = 0;
  unsigned char* data = stbi_load(path.c_str(), &pic.width, &pic.height, &ch, 3);
  if (!data) return pic;
  pic.rgb.resize(static_cast<size_t>(pic.width) * pic.height);
  for (size_t i = 0; i < pic.rgb.size(); ++i)
    pic.rgb[i] = uint32_t{data[3 * i]} << 16 | uint32_t{data[3 * i + 1]} << 8 | data[3 * i + 2];
  stbi_image_free(data);
  return pic;
}

class ProgramTestcard : public ProgramTest {
 protected:
  // The still card through the shot tool, as tools/run.sh runs it without
  // a display; its exit code.
  int shoot(const Env& env, bool press) {
    std::vector<std::string> argv{KORVALITH_TESTCARD_SHOT};
    if (press) argv.push_back("--press-cross");
    // The software rasteriser: its picture is the one the scene CRC pins.
    argv.insert(argv.end(), {shot(), KORVALITH_TESTBED_PROGRAM, "--renderer", "software", "--disc",
                             KORVALITH_TESTBED_CARD_STILL_DISC, "--memcard-dir", cards()});
    return finish(start_command(argv, env), 600);
  }
  std::string shot() const { return (dir / "testcard.png").string(); }
};

TEST_F(ProgramTestcard, StillCardShotToneAndCardSector) {
  const std::string raw = (dir / "audio.raw").string();
  ASSERT_EQ(shoot({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", raw}}, true), 0) << err << out;

  const Picture pic = load_png(shot());
  ASSERT_EQ(pic.width, kTestcardWidth) << err;
  ASSERT_EQ(pic.height, 240);
  const uint32_t crc = testcard_scene_crc([&](int x, int y) { return pic.pixel15(x, y); });
  EXPECT_EQ(crc, kTestcardSceneCrc) << std::hex << "scene CRC " << crc;
  // The card lamp: the sector came back.
  EXPECT_EQ(pic.rgb[205 * 320 + 235] & 0xF8F8F8u, 0x00D000u);

  // What the host's audio device was given: the tone while X was held.
  const std::string pcm = read_text(raw);
  std::vector<s16> audio(pcm.size() / 2);
  std::memcpy(audio.data(), pcm.data(), audio.size() * 2);
  const ToneMeasure m = measure_tone(audio);
  ASSERT_GT(m.last, m.first + 6000) << "no sustained tone in " << raw << " (" << m.frames
                                    << " frames)";
  const double hz = host_tone_hz(audio, m.first, m.last);
  std::printf("testcard: host audio %zu frames, tone %zu-%zu, %.2f Hz\n", m.frames, m.first,
              m.last, hz);
  EXPECT_NEAR(hz, TB_TESTCARD_TONE_HZ_X2 / 2.0, TB_TESTCARD_TONE_HZ_X2 / 100.0);  // 2%: the host rate control

  const std::string card = read_text(fs::path(cards()) / "card1.mcd");
  ASSERT_GE(card.size(), (TB_CARD_SECTOR + 1) * 128u);
  for (u32 i = 0; i < 128; ++i)
    ASSERT_EQ(static_cast<u8>(card[TB_CARD_SECTOR * 128 + i]), TB_CARD_BYTE(i)) << "byte " << i;
}

// tools/run.sh with a display: the moving card in a window. Two seconds in,
// everything but the turning cube, the lamps and the counters is the still
// card's picture, pixel for pixel.
TEST_F(ProgramTestcard, WindowShowsTheSceneOfTheStillShot) {
  ASSERT_EQ(shoot({{"SDL_AUDIODRIVER", "dummy"}}, false), 0) << err << out;
  const Picture still = load_png(shot());
  ASSERT_EQ(still.width, kTestcardWidth);

  testsupport::XvfbDisplay x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = start({"--renderer", "software", "--disc", KORVALITH_TESTBED_CARD_DISC, "--memcard-dir", cards()},
                          {{"DISPLAY", x.name()}, {"SDL_AUDIODRIVER", "dummy"}});
  testsupport::XCapture c;
  bool shown = false;
  for (int i = 0; i < 6000 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shown = testsupport::x_capture(x.name(), 0, 0, 320, 240, c) && c.at(4, 4) != 0 &&
            c.at(4, 4) == still.rgb[4 * 320 + 4];
  }
  ASSERT_TRUE(shown) << "the card's background never showed";
  std::printf("testcard: first picture %.2f s after the start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(testsupport::x_capture(x.name(), 0, 0, 320, 240, c));
  ::kill(pid, SIGTERM);
  ASSERT_EQ(finish(pid, 120), 0) << err;

  int differ = 0;
  for (int y = 0; y < kTestcardSceneRows; ++y)
    for (int xx = 0; xx < 320; ++xx) {
      if (y >= 48 && xx >= 168) continue;  // the cube turns
      if (c.at(xx, y) != still.rgb[static_cast<size_t>(y) * 320 + xx]) ++differ;
    }
  EXPECT_EQ(differ, 0) << "pixels of the scene that differ from the still shot";
}

}  // namespace
