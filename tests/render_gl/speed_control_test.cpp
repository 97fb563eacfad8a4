#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "disc/cdrom.h"
#include "frontend/frontend_globals.h"
#include "frontend/frontend_service.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/mdec.h"
#include "input/players.h"
#include "input/sio.h"
#include "platform/env.h"
#include "render_gl/frame_pacing.h"
#include "render_gl/host_osd.h"
#include "render_gl/host_time.h"
#include "render_gl/savestate_menu_loop.h"
#include "render_gl/speed_control.h"
#include "render_gl/vblank_step.h"
#include "state/psx_rewind.h"
#include "state/psx_selfcheck.h"
#include "state/savestate_menu.h"
#include "tests/disc/cdrom_audio_fixture.h"
#include "tests/support/virtual_pad.h"

namespace {

class SpeedControl : public ::testing::Test {
 protected:
  void SetUp() override {
    speed_control_reset_for_tests();
    g_turbo_loads_enabled = 1;
    g_turbo_load_release_frames = 6;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_audio_sink_enabled = 0;
    g_fmv_skip_no_xa = 0;
    g_fmv_skip_no_xa_hold = 4;
    g_frame_period_ms = 1000.0 / 59.94;
  }
  void TearDown() override {
    unsetenv("PSX_FAST_FORWARD_SPEED");
    g_turbo_loads_enabled = 0;
    speed_control_reset_for_tests();
  }
};

TEST_F(SpeedControl, LoadAccelerationStartsOnTheFourthLoadingVblankWithASixVblankTail) {
  std::vector<int> active;
  for (int i = 0; i < 6; ++i) active.push_back(load_accel_update(1));
  EXPECT_EQ(active, (std::vector<int>{0, 0, 0, 1, 1, 1}));
  active.clear();
  for (int i = 0; i < 8; ++i) active.push_back(load_accel_update(0));
  EXPECT_EQ(active, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0}));
  // Loading again during a tail accelerates at once.
  load_accel_update(1);
  load_accel_update(1);
  load_accel_update(1);
  load_accel_update(1);
  load_accel_update(0);
  EXPECT_EQ(load_accel_update(1), 1);
  g_turbo_loads_enabled = 0;
  EXPECT_EQ(load_accel_update(1), 0);
}

TEST_F(SpeedControl, UnderLoadAccelerationOneVblankInThirtyIsShown) {
  int shown = 0;
  for (int i = 0; i < 90; ++i) {
    double wait = -1;
    if (!load_accel_present_step(&wait)) ++shown;
    ASSERT_EQ(wait, 0);  // a wall multiplier of 1 or less paces nothing
  }
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(g_turbo_loads_frames, 90u);
  g_turbo_load_wall_multiplier = 4;
  double wait = 0;
  load_accel_present_step(&wait);
  EXPECT_DOUBLE_EQ(wait, g_frame_period_ms / 4);
}

TEST_F(SpeedControl, FastForwardSpeeds) {
  struct Row {
    const char* env;
    int value;
    int divisor;
    double wait_div;  // 0 = no wait
  };
  const Row rows[] = {{"3", 3, 2, 3}, {"8", 8, 4, 8}, {"max", -1, 4, 0},
                      {"1", 4, 2, 4}, {"20", 4, 2, 4}, {nullptr, 4, 2, 4}};
  for (const Row& r : rows) {
    speed_control_reset_for_tests();
    if (r.env)
      setenv("PSX_FAST_FORWARD_SPEED", r.env, 1);
    else
      unsetenv("PSX_FAST_FORWARD_SPEED");
    std::vector<int> shown;
    for (int i = 0; i < 8; ++i) {
      const FastForwardStep s = fast_forward_step(1);
      shown.push_back(!s.skip);
      if (r.wait_div > 0)
        EXPECT_DOUBLE_EQ(s.wait_ms, g_frame_period_ms / r.wait_div) << r.env;
      else
        EXPECT_EQ(s.wait_ms, 0) << r.env;
    }
    EXPECT_EQ(manual_fast_forward_multiplier(), r.value) << (r.env ? r.env : "unset");
    int presented = 0;
    for (int v : shown) presented += v;
    EXPECT_EQ(presented, 8 / r.divisor) << (r.env ? r.env : "unset");
    EXPECT_EQ(shown[r.divisor - 1], 1) << "every divisor-th vblank is shown";
  }
  // Releasing the key restarts the count.
  EXPECT_EQ(fast_forward_step(0).held, 0);
}

TEST_F(SpeedControl, MovieSkipHoldsFourVblanksAfterTheLastFrameWithXaAudio) {
  // New movie frames with XA audio on vblanks 1..3, then none.
  const int counts[] = {1, 2, 3, 3, 3, 3, 3, 3};
  std::vector<int> acts;
  for (int c : counts) acts.push_back(movie_skip_decide(c, 1));
  EXPECT_EQ(acts, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0}));
  // New frames without XA, without the option, wear the hold down.
  speed_control_reset_for_tests();
  acts.clear();
  for (auto [count, xa] : {std::pair{1, 1}, {2, 0}, {3, 0}, {3, 1}, {3, 1}})
    acts.push_back(movie_skip_decide(count, xa));
  EXPECT_EQ(acts, (std::vector<int>{1, 0, 0, 1, 0}));
  // Without XA the skip needs the option, and holds as long as it says.
  speed_control_reset_for_tests();
  EXPECT_EQ(movie_skip_decide(1, 0), 0);
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_no_xa_hold = 10;
  EXPECT_EQ(movie_skip_decide(2, 0), 1);
  int held = 0;
  while (held < 100 && movie_skip_decide(2, 0)) ++held;
  EXPECT_EQ(held, 9);  // the hold of 10 counts down to 0
}

TEST_F(SpeedControl, MovieSkipShowsOneVblankInThirty) {
  int shown = 0;
  for (int i = 0; i < 60; ++i) shown += movie_present_skip_step(1) ? 0 : 1;
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(movie_present_skip_step(0), 0);
}

TEST_F(SpeedControl, AudioReturnsEightVblanksAfterAMovieSkipWithAFadeIn) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(audio_gate_step(0, 1), 1);
  EXPECT_EQ(s_audio_gate, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(audio_gate_step(0, 0), 1) << "hang-over vblank " << i;
  EXPECT_EQ(sdl_audio_fadein_left, 0);
  EXPECT_EQ(audio_gate_step(0, 0), 0);
  EXPECT_EQ(sdl_audio_fadein_left, kAudioFadeFrames);
  EXPECT_EQ(kAudioFadeFrames, 1764);
  EXPECT_EQ(g_audio_unmute_resync, 1);
  EXPECT_EQ(s_audio_gate, 0);
}

TEST_F(SpeedControl, TurboSinkSwallowsAudioAndFadesBackIn) {
  g_turbo_audio_sink_enabled = 1;
  EXPECT_EQ(audio_gate_step(1, 0), 2);
  EXPECT_EQ(g_turbo_audio_sink_active, 1);
  EXPECT_EQ(audio_gate_step(0, 0), 0);
  EXPECT_EQ(g_turbo_audio_sink_active, 0);
  EXPECT_EQ(sdl_audio_fadein_left, 1764);
  EXPECT_EQ(g_audio_unmute_resync, 1);
}

// One decoded movie frame: a decode command of one parameter word.
void decode_one_movie_frame() {
  mdec_write(0x1F801820, 0x20000001);
  mdec_write(0x1F801820, 0xFE00FE00);
}

// Without a movie table the skip holds Start on pad 1, and only there, in
// every vblank it acts, even when the game names where its movie id lives
// (a table at 0 would put movie 3's total at address 6, which stays as it
// was); with a table it lowers the movie's frame total and leaves the pads
// alone.
TEST_F(SpeedControl, MovieAutoSkipPressesStartOnPadOneWithoutATable) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;  // no XA stream in this test
  g_fmv_skip_total_table = 0;
  g_fmv_skip_movie_id = static_cast<int>(0x80000F00u);
  g_fmv_skip_end_total = 0x1234;
  u8* ram = memory_get_ram_ptr();
  ram[0x0F00] = 3;  // the movie playing
  ram[0x0006] = ram[0x0007] = 0xAB;
  mdec_init();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    sio_set_pad_state_slot(0, 0xFFFF);  // the pads as sampled this vblank
    sio_set_pad_state_slot(1, 0xFFFF);
    decode_one_movie_frame();
    ASSERT_EQ(movie_autoskip_step(), 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    EXPECT_EQ(ram[0x0006] | ram[0x0007] << 8, 0xABAB);
  }

  ram[0x1006] = ram[0x1007] = 0;
  g_fmv_skip_total_table = static_cast<int>(0x80001000u);
  sio_set_pad_state_slot(0, 0xFFFF);
  decode_one_movie_frame();
  ASSERT_EQ(movie_autoskip_step(), 1);
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
  EXPECT_EQ(ram[0x1006] | ram[0x1007] << 8, 0x1234);
  g_auto_skip_fmv = 0;
  g_fmv_skip_total_table = g_fmv_skip_movie_id = g_fmv_skip_end_total = 0;
}

// While the self-check records or replays, a movie is not skipped (and no
// load is accelerated): the guest must see what it saw when recorded.
TEST_F(SpeedControl, NoMovieSkipWhileTheSelfCheckRecordsOrReplays) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_total_table = 0;
  mdec_init();
  for (int phase : {3, 4, 5}) {
    SCOPED_TRACE(phase);
    psx_selfcheck_set_phase_for_tests(phase);
    sio_set_pad_state_slot(0, 0xFFFF);
    decode_one_movie_frame();
    EXPECT_EQ(movie_autoskip_step(), 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(load_accel_update(1), 0);
  }
  psx_selfcheck_reset_for_tests();
  decode_one_movie_frame();
  EXPECT_EQ(movie_autoskip_step(), 1) << "and once it is off, it is";
  g_auto_skip_fmv = 0;
}

// Whole vblank steps without a window (nothing is drawn, and the Turbo key
// needs no focus). Each pacing wait moves the pacer's deadline by its own
// period. A step starts one period late: inside the pacer's catch-up window
// (twelve of its waits, even for an eighth of a period), so every wait
// returns at once and how far the deadline moved counts the waits made,
// whatever the clock does.
class StepPacing : public SpeedControl {
 protected:
  void SetUp() override {
    SpeedControl::SetUp();
    g_turbo_loads_enabled = 0;
    g_auto_skip_fmv = 0;
    g_headless = 0;
    sdl_window = nullptr;
    fntrace_set_game_range(0x80010000, 0);  // the game has not started
    gr_set_backend(0);
    gpu_init();
    g_frame_period_ms = 2000;
  }
  void TearDown() override {
    keys()[SDL_SCANCODE_TAB] = 0;
    host_osd_reset_for_tests();  // the turbo message would darken later pictures
    s_frame_pacer.deadline = 0;
    g_frame_period_ms = 1000.0 / 59.94;
    SpeedControl::TearDown();
  }
  // SDL's own key-state array: with the dummy video driver no event
  // changes it, so a key set here stays held.
  static u8* keys() { return const_cast<u8*>(SDL_GetKeyboardState(nullptr)); }
  static u64 ticks(double ms) {
    return static_cast<u64>(ms / 1000.0 * static_cast<double>(psx_host_perf_frequency()));
  }
  static u64 step() {
    const u64 start = psx_host_perf_counter() - ticks(g_frame_period_ms);
    s_frame_pacer.deadline = start;
    sdl_vblank_present();
    return s_frame_pacer.deadline - start;
  }
};

// A fast-forward vblank that is shown was paced by fast forward (or, at
// max, needs no pacing at all): the regular wait does not follow.
TEST_F(StepPacing, FastForwardVblanksAreNotPacedTwice) {
  struct {
    const char* speed;
    int divisor;
    double wait_div;  // 0: no wait
  } rows[] = {{"3", 2, 3}, {"8", 4, 8}, {"max", 4, 0}};
  keys()[SDL_SCANCODE_TAB] = 1;  // the Turbo key
  for (const auto& r : rows) {
    SCOPED_TRACE(r.speed);
    speed_control_reset_for_tests();
    setenv("PSX_FAST_FORWARD_SPEED", r.speed, 1);
    const u64 wait = r.wait_div > 0 ? ticks(g_frame_period_ms / r.wait_div) : 0;
    for (int i = 0; i < 2 * r.divisor; ++i) {
      const u64 moved = step();
      const bool shown = vblank_step_result().tail_skip == 0;
      EXPECT_EQ(shown, (i + 1) % r.divisor == 0) << "vblank " << i;
      EXPECT_EQ(moved, wait) << "vblank " << i << (shown ? " (shown)" : "");
    }
  }
}

// Movie auto-skip through whole vblank steps, headless and not: the pads
// are fed first and the skip then holds Start on port 1, so that is what the
// guest reads after every vblank that ends without a present. The one
// vblank in 30 that is presented samples the host's pads again after its
// wait (here Cross held on the keyboard). Port 2 never gets Start.
TEST_F(StepPacing, MovieAutoSkipHoldsStartForTheGuestThroughWholeSteps) {
  g_frame_period_ms = 0;  // no pacing wait
  const int low_latency = g_low_latency_input;
  g_low_latency_input = 1;
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 1;  // no XA stream here
  g_fmv_skip_no_xa_hold = 4;
  g_fmv_skip_total_table = 0;
  const int kind = g_players[0].kind;
  g_players[0].kind = kDeviceKeyboard;
  keys()[SDL_SCANCODE_X] = 1;  // Cross
  for (int headless : {1, 0}) {
    SCOPED_TRACE(headless ? "headless" : "without a window");
    speed_control_reset_for_tests();
    g_headless = headless;
    mdec_init();
    sio_set_pad_state_slot(1, 0xFFFF);
    const int host = headless ? 0xFFFF : 0xBFFF;
    // A movie frame decoded in each of 60 vblanks, then none: the skip holds
    // three more vblanks.
    for (int i = 0; i < 66; ++i) {
      SCOPED_TRACE(i);
      if (i < 60) decode_one_movie_frame();
      sio_set_pad_state_slot(0, 0);  // what the guest's last frame saw
      sdl_vblank_present();
      const bool skipping = i < 63;
      const bool presented = !headless && (!skipping || i % 30 == 29);
      EXPECT_EQ(vblank_step_result().tail_skip, presented ? 0 : 1);
      EXPECT_EQ(sio_get_pad_buttons_slot(0), skipping && !presented ? 0xFFF7 : host);
      EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    }
  }
  keys()[SDL_SCANCODE_X] = 0;
  g_players[0].kind = kind;
  g_low_latency_input = low_latency;
  g_headless = 0;
  g_auto_skip_fmv = 0;
  g_fmv_skip_no_xa = 0;
}

// A state loaded while Start is held (here on the keyboard): from the load
// on, what the guest's pad answers is released, first with the sample taken
// before the load still in the port and then through whole vblank steps,
// each of which samples the pads twice (before and after its wait). The
// hold ends at the first step after the minimum with nothing held, and a
// button pressed after it reaches the guest.
TEST_F(StepPacing, AButtonHeldFromBeforeALoadDoesNotReachTheGuest) {
  g_frame_period_ms = 0;
  const int low_latency = g_low_latency_input;
  g_low_latency_input = 1;
  const int kind = g_players[0].kind;
  g_players[0].kind = kDeviceKeyboard;
  auto guest_reads = [](int slot) {
    u8 st[4];
    sio_get_pad_sticks(slot, st);
    return std::pair<int, u32>{sio_get_pad_buttons_slot(slot),
                               u32{st[0]} << 24 | u32{st[1]} << 16 | u32{st[2]} << 8 | st[3]};
  };
  const std::pair<int, u32> released{0xFFFF, 0x80808080u};
  keys()[SDL_SCANCODE_RETURN] = 1;  // Start
  sdl_vblank_present();
  ASSERT_EQ(guest_reads(0).first, 0xFFF7);
  sio_set_pad_state_slot(1, 0xBFFF);  // what player 2 held then
  sio_set_pad_sticks(1, 0x00, 0xFF, 0x10, 0x20);

  psx_frontend_on_savestate_notify(1, 0, 1);  // the load, halfway through a frame
  ASSERT_NE(g_savestate_input_guard_max_until, 0u);
  // The maximum far away: the verdict does not depend on how fast steps run.
  g_savestate_input_guard_max_until = SDL_GetTicks() + 100000;
  EXPECT_EQ(guest_reads(0), released) << "before the next vblank";
  EXPECT_EQ(guest_reads(1), released) << "before the next vblank";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    sdl_vblank_present();
    EXPECT_EQ(guest_reads(0), released);
  }
  g_savestate_input_guard_min_until = SDL_GetTicks() - 1;  // the minimum is over
  sdl_vblank_present();
  EXPECT_EQ(guest_reads(0), released) << "Start is still held";
  keys()[SDL_SCANCODE_RETURN] = 0;
  sdl_vblank_present();
  EXPECT_EQ(g_savestate_input_guard_max_until, 0u) << "nothing held after the minimum";
  keys()[SDL_SCANCODE_X] = 1;  // Cross, pressed after the hold
  sdl_vblank_present();
  EXPECT_EQ(guest_reads(0).first, 0xBFFF);
  keys()[SDL_SCANCODE_X] = 0;
  g_players[0].kind = kind;
  g_low_latency_input = low_latency;
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  host_osd_reset_for_tests();
}

// Start held on the keyboard (both players' binding) into a pause that
// ends without a load: the save-state menu opened with F7 and closed with
// Circle on player 1's controller, or the rewind view. The step that ends
// the pause gives the guest both pads released, whether it reads the sample
// taken before the pacing wait or the one after it. Nothing releases the
// port here but the hold itself. The hold's end is judged against the
// step's length: a step slower than the 700 ms maximum gives no verdict.
TEST_F(StepPacing, ButtonsHeldIntoAPauseDoNotReachTheGuestAfterIt) {
  g_frame_period_ms = 0;
  // Player 1 on a virtual controller, player 2 on the keyboard; all put
  // back however the test ends.
  struct Setup {
    bool had_background = SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS) != nullptr;
    std::string background = had_background ? SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS) : "";
    int low_latency = g_low_latency_input;
    PlayerInput players[2] = {g_players[0], g_players[1]};
    SDL_Joystick* pad = nullptr;
    ~Setup() {
      keys()[SDL_SCANCODE_RETURN] = 0;
      savestate_menu_loop_reset_for_tests();
      savestate_menu_reset_for_tests();
      psx_rewind_hold_open_for_tests(0);
      close_player(g_players[0]);
      g_players[0] = players[0];
      g_players[1] = players[1];
      g_low_latency_input = low_latency;
      if (pad) {
        const SDL_JoystickID id = SDL_JoystickInstanceID(pad);
        SDL_JoystickClose(pad);
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
          if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
      }
      SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
      if (had_background) SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, background.c_str());
      else SDL_ResetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS);
    }
  } setup;
  // As the program's window does: a window another test left without the
  // focus must not hide the pad.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc = testsupport::virtual_controller_desc("Menu Pad");
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  setup.pad = SDL_JoystickOpen(index);
  ASSERT_NE(setup.pad, nullptr) << SDL_GetError();
  auto circle = [&](bool down) {
    SDL_JoystickSetVirtualButton(setup.pad, SDL_CONTROLLER_BUTTON_B, down ? 1 : 0);
    SDL_JoystickUpdate();
  };
  g_players[0] = PlayerInput{};
  g_players[0].kind = kDeviceController;
  g_players[1] = PlayerInput{};
  g_players[1].kind = kDeviceKeyboard;
  refresh_player_devices();
  ASSERT_NE(g_players[0].controller, nullptr);
  enum Pause { kMenu, kRewind };
  const struct {
    Pause pause;
    int low_latency;
  } rows[] = {{kMenu, 0}, {kMenu, 1}, {kRewind, 0}, {kRewind, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pause == kMenu ? "menu" : "rewind") + (r.low_latency ? ", late sample" : ""));
    savestate_menu_loop_reset_for_tests();
    g_low_latency_input = r.low_latency;
    keys()[SDL_SCANCODE_RETURN] = 1;  // Start
    sdl_vblank_present();
    ASSERT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7);
    ASSERT_EQ(sio_get_pad_buttons_slot(1), 0xFFF7);
    if (r.pause == kMenu) {
      SDL_Event ev{};
      ev.type = SDL_KEYDOWN;
      ev.key.state = SDL_PRESSED;
      ev.key.keysym.sym = SDLK_F7;
      ev.key.keysym.scancode = SDL_SCANCODE_F7;
      ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
      circle(true);  // cancels the menu in its first pass
      // Unseen, the menu would never close.
      ASSERT_EQ(SDL_GameControllerGetButton(g_players[0].controller, SDL_CONTROLLER_BUTTON_B), 1);
    } else {
      psx_rewind_hold_open_for_tests(1);
    }
    const u32 before = SDL_GetTicks();
    sdl_vblank_present();
    const u32 took = SDL_GetTicks() - before;
    ASSERT_EQ(savestate_menu_open, 0);
    ASSERT_EQ(psx_rewind_is_open(), 0);
    if (r.pause == kMenu) {
      ASSERT_STREQ(host_osd_message_for_tests(), "Save states closed");
    }
    if (took < 700) {
      ASSERT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
      ASSERT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    }
    keys()[SDL_SCANCODE_RETURN] = 0;
    circle(false);
  }
}

// A movie with XA sound, as a game plays it: the drive streams the movie's
// audio sectors into the SPU while the guest decodes a frame per vblank.
// Skipping it mutes the SPU from the first skipped vblank (one faded-out
// block, no pump) through the rest of the skip, the 4-vblank hold after the
// last frame that XA sound gives (not the hold for movies without XA) and
// the 8-vblank hang-over; neither the vblank nor the pump halfway through
// the guest's frame renders. Then the pumps come back, with one fade-in.
TEST_F(StepPacing, MovieWithXaSoundIsMutedThroughTheWholeSkip) {
  using namespace cdrom_audio_fixture;
  constexpr u32 kFirstXa = 16, kXaSectors = 120;
  constexpr u64 kFrameCycles = 33868800 / 60;
  std::vector<u8> bin;
  for (u32 lba = 0; lba < kFirstXa; ++lba) {
    const std::vector<u8> d = data_sector(lba, 0);
    bin.insert(bin.end(), d.begin(), d.end());
  }
  XaContent tone;
  tone.nibble = [](int, int u, int j) { return (u + j) % 2 ? 5 : -5; };
  for (u32 i = 0; i < kXaSectors; ++i) {
    const std::vector<u8> x = xa_sector(kFirstXa + i, 1, 0, kCodingStereo378, tone);
    bin.insert(bin.end(), x.begin(), x.end());
  }
  const std::string disc = write_disc("xa_movie", bin, {{false, 0}});
  cdrom_set_game_speed(1);
  cdrom_set_instant_rate(32);
  // The drive's clock, moved as the device service moves it.
  auto run_drive = [](u64 n) {
    while (n > 0) {
      const u32 d = cdrom_cycles_to_irq(0xFFFFFFFFu);
      const u64 step = std::min<u64>({d == 0 ? 1 : d, n, 0x4000});
      psx_cycle_count += step;
      cdrom_advance(static_cast<u32>(step));
      n -= step;
    }
  };
  auto command = [](u8 c, std::initializer_list<u8> params) {
    cdrom_write(0x1F801800, 0);
    for (u8 p : params) cdrom_write(0x1F801802, p);
    cdrom_write(0x1F801801, c);
    while (cdrom_read(0x1F801800) & 0x20) cdrom_read(0x1F801801);
    cdrom_write(0x1F801800, 1);
    cdrom_write(0x1F801803, 0x1F);
    cdrom_write(0x1F801800, 0);
  };
  auto rendered = [] {
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d.frames_rendered;
  };

  g_frame_period_ms = 0;  // no pacing wait
  g_auto_skip_fmv = 1;
  g_fmv_skip_no_xa = 0;  // XA movies are skipped without it
  g_fmv_skip_no_xa_hold = 10;
  g_fmv_skip_total_table = 0;
  constexpr int kLead = 2, kMovie = 10, kHold = 3, kHangover = 8;
  for (int headless : {1, 0}) {
    SCOPED_TRACE(headless ? "headless" : "without a window");
    g_headless = headless;
    speed_control_reset_for_tests();
    movie_skip_decide(mdec_get_decode_count(), 0);  // the frames decoded so far are no movie
    audio_trace_init();
    mdec_init();
    spu_init();
    spu_write(0x1F801DAA, 0xC001);  // on, CD audio in
    cdrom_init(disc.c_str());
    command(0x0E, {0xC0});  // double speed, XA-ADPCM
    const u32 p = kFirstXa + 150;
    command(0x02, {disc_fixture::bcd(p / 4500), disc_fixture::bcd(p / 75 % 60), disc_fixture::bcd(p % 75)});
    command(0x1B, {});
    run_drive(kFrameCycles);
    sdl_vblank_present();
    ASSERT_EQ(cdrom_xa_stream_active(), 1) << "the movie's sound streams";
    const int skip_end = kLead + kMovie + kHold, quiet_end = skip_end + kHangover;
    for (int i = 0; i < quiet_end + 2; ++i) {
      SCOPED_TRACE(i);
      // The guest's frame: the drive streams, the pump runs halfway, and a
      // movie frame is decoded.
      const u64 r0 = rendered();
      run_drive(kFrameCycles / 2);
      sdl_audio_pump_midframe();
      run_drive(kFrameCycles - kFrameCycles / 2);
      if (i >= kLead && i < kLead + kMovie) decode_one_movie_frame();
      const u64 r1 = rendered();
      sio_set_pad_state_slot(0, 0);
      sdl_vblank_present();
      const u64 r2 = rendered();
      const bool skipping = i >= kLead && i < skip_end;
      if (skipping) EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7);
      EXPECT_EQ(r1 - r0 > 0, i <= kLead || i > quiet_end) << "the pump in the guest's frame";
      if (i == kLead)
        EXPECT_EQ(r2 - r1, static_cast<u64>(kAudioFadeFrames)) << "one faded-out block";
      else
        EXPECT_EQ(r2 - r1 > 0, i < kLead || i >= quiet_end) << "the vblank's pump";
    }
    EXPECT_EQ(cdrom_xa_stream_active(), 1);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.mute_events, 1u);
    EXPECT_EQ(st.unmute_events, 1u);
  }
  cdrom_init("");
  spu_init();
  g_headless = 0;
  g_auto_skip_fmv = 0;
  g_fmv_skip_no_xa_hold = 4;
}

// Under load acceleration with a wall multiplier each vblank waits a
// quarter period; the one vblank in 30 that is shown waits no more.
TEST_F(StepPacing, LoadAccelerationVblanksAreNotPacedTwice) {
  g_turbo_load_wall_multiplier = 4;
  const u32 shell = psx_bios_image.shell_entry;
  psx_bios_image.shell_entry = 0xBFC06FF0;
  psx_bios_hle_configure(0, 1);  // boot turbo: until the game starts
  ASSERT_EQ(psx_bios_hle_boot_turbo_active(), 1);
  int shown = 0;
  for (int i = 0; i < 30; ++i) {
    const u64 moved = step();
    shown += vblank_step_result().tail_skip == 0 ? 1 : 0;
    EXPECT_EQ(moved, ticks(g_frame_period_ms / 4)) << "vblank " << i;
  }
  EXPECT_EQ(shown, 1);
  // Without acceleration the same step paces one whole period.
  psx_bios_hle_configure(0, 0);
  psx_bios_image.shell_entry = shell;
  g_turbo_load_wall_multiplier = 0;
  EXPECT_EQ(step(), ticks(g_frame_period_ms));
  EXPECT_EQ(vblank_step_result().tail_skip, 0);
}

// Fast forward held while loads are accelerated, at 4x wall clock or
// uncapped (multiplier 0, the default): every vblank waits fast forward's
// share of the period and nothing more (at max: no wait at all), also the
// ones fast forward shows and the one of 30 of those that the load
// acceleration shows too. A quarter period more would be the load
// acceleration's wait made a second time; a whole one the regular wait
// after both.
TEST_F(StepPacing, FastForwardDuringLoadAccelerationPacesEachVblankOnce) {
  const u32 shell = psx_bios_image.shell_entry;
  psx_bios_image.shell_entry = 0xBFC06FF0;
  psx_bios_hle_configure(0, 1);  // boot turbo: until the game starts
  ASSERT_EQ(psx_bios_hle_boot_turbo_active(), 1);
  keys()[SDL_SCANCODE_TAB] = 1;  // the Turbo key
  struct {
    int multiplier;
    const char* speed;
    int divisor;
    double wait_div;  // 0: no wait
  } rows[] = {{4, "3", 2, 3}, {4, "8", 4, 8}, {4, "max", 4, 0},
              {0, "3", 2, 3}, {0, "8", 4, 8}, {0, "max", 4, 0}};
  // A failed row returns from here only: the boot turbo is undone below.
  [&] {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.speed) + " with load multiplier " + std::to_string(r.multiplier));
      speed_control_reset_for_tests();
      g_turbo_load_wall_multiplier = r.multiplier;
      setenv("PSX_FAST_FORWARD_SPEED", r.speed, 1);
      const u64 wait = r.wait_div > 0 ? ticks(g_frame_period_ms / r.wait_div) : 0;
      int shown = 0;
      for (int i = 0; i < 30 * r.divisor; ++i) {
        ASSERT_EQ(step(), wait) << "vblank " << i;
        shown += vblank_step_result().tail_skip == 0 ? 1 : 0;
      }
      ASSERT_EQ(g_turbo_loads_frames, 30u) << "the vblanks fast forward shows still count as accelerated";
      ASSERT_EQ(shown, 1) << "of those, the load acceleration shows one in 30";
    }
  }();
  g_turbo_load_wall_multiplier = 0;
  psx_bios_hle_configure(0, 0);
  psx_bios_image.shell_entry = shell;
}

}  // namespace
