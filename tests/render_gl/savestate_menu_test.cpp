// The save-state menu: the panel's pixels, the keys of the modal loop and
// the actions it submits; and the host volume.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <string>

#include "diag/crash_trace.h"
#include "input/memcard.h"
#include "platform/file_util.h"
#include "render_gl/host_osd.h"
#include "render_gl/savestate_menu_loop.h"
#include "state/savestate.h"
#include "state/savestate_menu.h"

namespace {

namespace fs = std::filesystem;

u64 s_clock = 1000;
u64 test_clock() { return s_clock; }


class SavestateMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    savestate_reset_for_tests();
    savestate_menu_reset_for_tests();
    savestate_menu_loop_reset_for_tests();
    host_osd_reset_for_tests();
    host_osd_set_clock_for_tests(test_clock);
    dir_ = fs::path(KORVALITH_TEST_TMP) / ("menu_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    savestate_configure(dir_.c_str(), 0x1111, 0x80010000, "bios", 0);
    ASSERT_EQ(1, savestate_configured());
  }
  void TearDown() override {
    savestate_reset_for_tests();
    savestate_menu_reset_for_tests();
    savestate_menu_loop_reset_for_tests();
    host_osd_reset_for_tests();
    host_osd_set_clock_for_tests(nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    fs::remove_all(dir_);
  }
  // What the vblank step does on the opening key.
  void open_with(SDL_Keycode key) {
    savestate_menu_open_key = key;
    savestate_menu_open = 1;
    savestate_menu_ignore_toggle_release = 1;
    psx_savestate_menu_set_state(1, savestate_menu_slot);
  }
  static void push_key(SDL_Keycode sym, bool down, bool repeat = false, u16 mod = 0) {
    SDL_Event ev{};
    ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    ev.key.repeat = repeat ? 1 : 0;
    ev.key.keysym.sym = sym;
    ev.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    ev.key.keysym.mod = mod;
    ASSERT_EQ(1, SDL_PushEvent(&ev));
  }
  static std::string message() { return host_osd_message_for_tests(); }
  fs::path dir_;
};

TEST_F(SavestateMenu, HeldOpeningKeyDoesNotCloseItANewPressDoes) {
  open_with(SDLK_F7);
  push_key(SDLK_F7, true, true);  // key repeat
  savestate_menu_run_modal();
  EXPECT_EQ(1, savestate_menu_open);
  push_key(SDLK_F7, true);  // still the remembered opening key
  savestate_menu_run_modal();
  EXPECT_EQ(1, savestate_menu_open);
  push_key(SDLK_F7, false);
  savestate_menu_run_modal();
  EXPECT_EQ(0, savestate_menu_open_key);
  EXPECT_EQ(1, savestate_menu_open);
  push_key(SDLK_F7, true);
  savestate_menu_run_modal();
  EXPECT_EQ(0, savestate_menu_open);
  EXPECT_EQ(0, psx_savestate_menu_needs_present());
  EXPECT_EQ("Save states closed", message());
  EXPECT_NE(0u, g_savestate_input_guard_max_until) << "input held back after closing";
}

TEST_F(SavestateMenu, KeysSelectAndWrapSlots) {
  open_with(0);
  struct Step {
    SDL_Keycode key;
    int slot;
  };
  const Step steps[] = {{SDLK_LEFT, 11}, {SDLK_RIGHT, 0}, {SDLK_UP, 11}, {SDLK_DOWN, 0},
                        {SDLK_5, 4},     {SDLK_0, 9},     {SDLK_MINUS, 10}, {SDLK_EQUALS, 11},
                        {SDLK_RIGHT, 0}};
  for (const Step& s : steps) {
    ASSERT_NO_FATAL_FAILURE(push_key(s.key, true));
    savestate_menu_run_modal();
    EXPECT_EQ(s.slot, savestate_menu_slot) << SDL_GetKeyName(s.key);
  }
  EXPECT_EQ(1, savestate_menu_open);
  push_key(SDLK_ESCAPE, true);
  savestate_menu_run_modal();
  EXPECT_EQ(0, savestate_menu_open);
}

TEST_F(SavestateMenu, LoadingAnEmptySlotSaysSoAndStaysOpen) {
  open_with(0);
  savestate_menu_slot = 4;
  push_key(SDLK_RETURN, true);
  savestate_menu_run_modal();
  EXPECT_EQ(1, savestate_menu_open);
  EXPECT_EQ(0, savestate_pending());
  EXPECT_EQ("Slot 5 is empty", message());
  s_clock += 1199;
  EXPECT_EQ("Slot 5 is empty", message());
  s_clock += 2;
  EXPECT_EQ("", message()) << "gone after 1200 ms";
}

TEST_F(SavestateMenu, ShiftReturnAndSSaveReturnAndLLoad) {
  open_with(0);
  push_key(SDLK_RETURN, true, false, KMOD_LSHIFT);
  savestate_menu_run_modal();
  EXPECT_EQ(0, savestate_menu_open) << "an accepted save closes the menu";
  EXPECT_EQ(1, savestate_pending());
  savestate_reset_for_tests();
  savestate_configure(dir_.c_str(), 0x1111, 0x80010000, "bios", 0);
  open_with(0);
  push_key(SDLK_s, true, false, KMOD_CAPS);
  savestate_menu_run_modal();
  EXPECT_EQ(1, savestate_pending());
  // A slot file present: Return loads it.
  savestate_reset_for_tests();
  savestate_configure(dir_.c_str(), 0x1111, 0x80010000, "bios", 0);
  char path[600];
  ASSERT_TRUE(savestate_slot_path(2, path, sizeof path));
  ASSERT_TRUE(platform::write_file_atomic(path, std::string(64, 'x')));
  open_with(0);
  savestate_menu_slot = 2;
  push_key(SDLK_l, true);
  savestate_menu_run_modal();
  EXPECT_EQ(0, savestate_menu_open);
  EXPECT_EQ(1, savestate_pending());
}

// The open menu holds the main thread: a termination signal ends the run
// from inside it, orderly (exit code 0, a card write still pending is on
// the card). In a fresh process, so that its exit leaves alone the X
// connection other tests of this one hold.
TEST_F(SavestateMenu, ATerminationSignalEndsTheRunFromTheOpenMenu) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The card goes into the folder of the test's own process, this
        // one's parent.
        fs::remove_all(dir_);
        const fs::path cards = fs::path(KORVALITH_TEST_TMP) / ("menu_" + std::to_string(getppid()));
        psx_crash_trace_install_handlers();
        memcard_init(cards.c_str());
        u8 sector[128];
        for (int i = 0; i < 128; ++i) sector[i] = static_cast<u8>(i * 5 + 3);
        if (memcard_write_sector(0, 9, sector) != 0) std::_Exit(4);
        open_with(0);
        ::raise(SIGTERM);
        for (int i = 0; i < 1000 && !psx_crash_trace_soft_exit_requested(); ++i) SDL_Delay(5);
        savestate_menu_run_modal();
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
  std::vector<u8> bytes;
  ASSERT_TRUE(platform::read_file_capped(dir_ / "card1.mcd", 1 << 20, bytes));
  ASSERT_EQ(bytes.size(), 131072u);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(bytes[9 * 128 + i], static_cast<u8>(i * 5 + 3)) << i;
}

TEST_F(SavestateMenu, PanelShowsThePageAndTitle) {
  psx_savestate_menu_set_state(1, 0);
  const u32* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(1, psx_savestate_menu_overlay_image(&px, &w, &h));
  ASSERT_EQ(640, w);
  ASSERT_EQ(480, h);
  auto at = [&](int x, int y) { return px[y * 640 + x]; };
  // 'S' at double size from (24, 14): its top row (0x1E) sets columns 1..4.
  EXPECT_EQ(0xFFFFD24Du, at(24 + 2, 14));
  EXPECT_EQ(0xFF171B25u, at(24, 14)) << "column 0 of 'S' is background";
  // The page text "01-03 / 12" at (24, 42): '0' top row 0x3E sets columns 1..5.
  EXPECT_EQ(0xFF7F8796u, at(25, 42));
  // Slot 0 selected: its card is outlined in the highlight colour.
  EXPECT_EQ(0xFFFFD24Du, at(28, 58));
  EXPECT_EQ(0xFF303746u, at(28, 58 + 114)) << "slot 2 is not selected";
  // From slot 11 the page is 10-12: the first digit '1' (0x0C: columns 2, 3).
  psx_savestate_menu_set_state(1, 11);
  ASSERT_EQ(1, psx_savestate_menu_overlay_image(&px, &w, &h));
  EXPECT_EQ(0xFF7F8796u, at(24 + 2, 42));
  EXPECT_EQ(0xFF7F8796u, at(24 + 1 + 8, 42)) << "'0' of 10";
  EXPECT_EQ(0xFFFFD24Du, at(28, 58 + 2 * 114)) << "slot 12 is the selected, third card";
  psx_savestate_menu_set_state(0, 11);
  EXPECT_EQ(0, psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr));
}

TEST_F(SavestateMenu, TextUsesCapitalsAndQuestionMarks) {
  u32 a[16 * 8] = {}, b[16 * 8] = {};
  osd_draw_text(a, 16, 8, 0, 0, "a[", 1, 1);
  osd_draw_text(b, 16, 8, 0, 0, "A?", 1, 1);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

TEST(HostVolume, StepsAreClamped) {
  host_osd_reset_for_tests();
  host_volume_set(3);
  host_volume_adjust(-5);
  EXPECT_EQ(0, host_volume_get());
  host_volume_set(98);
  host_volume_adjust(+5);
  EXPECT_EQ(100, host_volume_get());
  EXPECT_EQ(0, host_volume_set(250));
  EXPECT_EQ(100, host_volume_get());
  EXPECT_EQ(0, host_osd_volume_image(nullptr, nullptr, nullptr));
  host_osd_reset_for_tests();
}

}  // namespace
