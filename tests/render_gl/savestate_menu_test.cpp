// The save-state menu: the panel's pixels, the keys of the modal loop and
// the actions it submits; and the host volume.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "diag/freeze_heartbeat.h"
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

// The guest makes no frames while the menu is open, however long the
// player keeps it open: the freeze watchdog writes no dump for that, before,
// during or after. Once the menu is closed a guest that stops is a freeze
// as ever, judged from the first window that lies wholly after the menu.
TEST_F(SavestateMenu, AnOpenMenuIsNotAFreeze) {
  struct Restore {
    fs::path cwd = fs::current_path();
    u64 frames = s_frame_count;
    u32 fn = g_debug_current_func_addr;
    ~Restore() {
      freeze_heartbeat_reset_for_tests();
      s_frame_count = frames;
      g_debug_current_func_addr = fn;
      fs::current_path(cwd);
    }
  } restore;
  fs::current_path(dir_);
  freeze_heartbeat_reset_for_tests();
  freeze_heartbeat_set_sampler_for_tests(nullptr);  // the machine's own counters
  auto dumps = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      n += e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0;
    return n;
  };
  // Each heartbeat sample stands for 100 ms: six frames of a running game
  // (its code on the move), or passes of the open menu's loop.
  auto running = [](int samples) {
    for (int i = 0; i < samples; ++i) {
      s_frame_count += 6;
      g_debug_current_func_addr += 4;
      heartbeat_write();
      ASSERT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy) << "running, sample " << i;
    }
  };
  s_frame_count = 100;
  ASSERT_NO_FATAL_FAILURE(running(25));
  open_with(SDLK_F7);
  for (int i = 0; i < 60; ++i) {  // three whole windows with the menu open
    savestate_menu_run_modal();
    heartbeat_write();
    ASSERT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy) << "menu open, sample " << i;
  }
  push_key(SDLK_ESCAPE, true);
  savestate_menu_run_modal();
  ASSERT_EQ(0, savestate_menu_open);
  ASSERT_NO_FATAL_FAILURE(running(25));
  EXPECT_EQ(dumps(), 0);

  open_with(SDLK_F7);
  for (int i = 0; i < 5; ++i) {
    savestate_menu_run_modal();
    heartbeat_write();
  }
  push_key(SDLK_ESCAPE, true);
  savestate_menu_run_modal();
  ASSERT_EQ(0, savestate_menu_open);
  for (int i = 0; i < 19; ++i) {  // the guest stops right after the menu closed
    heartbeat_write();
    ASSERT_EQ(freeze_heartbeat_last_kind(), kWedgeHealthy) << "the window still holds the menu, sample " << i;
  }
  heartbeat_write();
  EXPECT_EQ(freeze_heartbeat_last_kind(), kWedgeHardFreeze);
  EXPECT_EQ(dumps(), 1);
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

// A start without save states (no game.toml): the panel says so and why,
// with no slot to pick, and every save or load key says the same on screen
// instead of doing nothing or calling a slot empty.
constexpr const char* kNoStates = "Save states need a game.toml for this game";

TEST_F(SavestateMenu, WithoutSaveStatesThePanelSaysWhyAndOffersNoSlot) {
  savestate_reset_for_tests();
  savestate_set_unavailable_reason(kNoStates);
  psx_savestate_menu_set_state(1, 0);
  const u32* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(1, psx_savestate_menu_overlay_image(&px, &w, &h));
  ASSERT_EQ(640, w);
  auto at = [&](int x, int y) { return px[y * 640 + x]; };
  EXPECT_EQ(0xFFFFD24Du, at(24 + 2, 14)) << "the title stays";
  EXPECT_EQ(0xFF0F1118u, at(28, 58)) << "no slot card";
  EXPECT_EQ(0xFF171B25u, at(25, 42)) << "no page of slots, only the band";
  // The reason's line, pixel for pixel, and nothing else in its rows.
  std::vector<u32> want(640 * 8, 0xFF0F1118u);
  osd_draw_text(want.data(), 640, 8, kMenuUnavailableX, 0, kNoStates, 0xFFE2E5EBu, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 640; ++x)
      ASSERT_EQ(want[y * 640 + x], at(x, kMenuUnavailableReasonY + y)) << x << "," << y;
  // Once configured, the slots are back.
  savestate_configure(dir_.c_str(), 0x1111, 0x80010000, "bios", 0);
  psx_savestate_menu_note_slots_changed();
  ASSERT_EQ(1, psx_savestate_menu_overlay_image(&px, &w, &h));
  EXPECT_EQ(0xFFFFD24Du, at(28, 58));
}

TEST_F(SavestateMenu, WithoutSaveStatesTheSaveAndLoadKeysSayWhy) {
  savestate_reset_for_tests();
  savestate_set_unavailable_reason(kNoStates);
  struct Key {
    SDL_Keycode sym;
    u16 mod;
  } keys[] = {{SDLK_s, 0}, {SDLK_l, 0}, {SDLK_RETURN, 0}, {SDLK_RETURN, KMOD_LSHIFT}, {SDLK_SPACE, 0}};
  for (const Key& k : keys) {
    SCOPED_TRACE(testing::Message() << SDL_GetKeyName(k.sym) << " mod " << k.mod);
    host_osd_reset_for_tests();
    open_with(0);
    savestate_menu_slot = 2;
    testing::internal::CaptureStderr();
    push_key(k.sym, true, false, k.mod);
    savestate_menu_run_modal();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(kNoStates, message());
    ASSERT_EQ(1, savestate_menu_open) << "nothing was queued, so the menu stays";
    ASSERT_EQ(0, savestate_pending());
  }
}

TEST_F(SavestateMenu, TextUsesCapitalsAndQuestionMarks) {
  u32 a[16 * 8] = {}, b[16 * 8] = {};
  osd_draw_text(a, 16, 8, 0, 0, "a[", 1, 1);
  osd_draw_text(b, 16, 8, 0, 0, "A?", 1, 1);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

// A message wider than the screen (a failure with its reason) is shown
// whole: cut at a space onto a second line, not clipped at both ends.
TEST(HostOsd, AMessageTooWideForOneLineIsShownWholeOnTwo) {
  struct Restore {
    ~Restore() {
      host_osd_reset_for_tests();
      host_osd_set_clock_for_tests(nullptr);
    }
  } restore;
  host_osd_reset_for_tests();
  host_osd_set_clock_for_tests(test_clock);
  const char* text = "Save failed slot 12: no space left on the disk";
  host_osd_push(text, 2000);
  const u32* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(1, host_osd_image(&px, &w, &h));
  ASSERT_EQ(640, w);
  // Every lit pixel of every glyph at double size, wherever it lands.
  size_t want = 0;
  for (const char* c = text; *c; ++c) {
    u32 glyph[16 * 16] = {};
    const char one[2] = {*c, 0};
    osd_draw_text(glyph, 16, 16, 0, 0, one, 0xFFFFFFFF, 2);
    for (u32 p : glyph) want += p == 0xFFFFFFFF;
  }
  size_t lit = 0;
  int top = h, bottom = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (px[y * w + x] == 0xFFFFFFFF) {
        ++lit;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  EXPECT_EQ(want, lit) << "part of the message is off screen";
  EXPECT_GE(bottom - top, 16 + 8) << "one line only";
  EXPECT_LT(bottom, h);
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
