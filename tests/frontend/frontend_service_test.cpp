/*
 * Checks the calls through which mods, the presenter and the savestate code change frontend state.
 * Much of that state is process-wide, so the fixture writes known values around each test; a test
 * then makes a call and reads both its return value and the globals behind it. Refused calls
 * matter as much as accepted ones, since they must return 0 and leave the earlier values in place.
 * The later tests follow sequences instead: a screenshot name from request to take, its completion
 * report, and the resets after a state load. Some tests put back by hand what the fixture does not
 * cover.
 */
#include "frontend/frontend_service.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>

#include "audio/psx_sdl_audio.h"
#include "core/psx_translated.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "frontend/runtime_perf_diag.h"
#include "input/players.h"
#include "platform/env.h"
#include "render_gl/frame_pacing.h"
#include "render_gl/host_osd.h"
#include "render_gl/present_helpers.h"
#include "render_gl/presentation.h"
#include "render_gl/savestate_menu_loop.h"
#include "state/savestate.h"

namespace {

// Every test starts from the frontend's start-up values and leaves them so.
class FrontendService : public ::testing::Test {
 protected:
  void SetUp() override { restore(); }
  void TearDown() override { restore(); }
  // Runs on both sides of each test because the globals outlive it. In the mod settings -1 stands
  // for "not set", and the tests below rely on finding it again after a refused call.
  static void restore() {
    g_video_aspect_num = 4, g_video_aspect_den = 3;
    g_ws_adaptive_view = false;
    g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;
    // Both periods get the same value, about 16.6834 ms, since the guest period and the host
    // period must start out equal.
    g_guest_frame_period_ms = g_frame_period_ms = 1000.0 / 59.94;
    g_video_vsync = 1;
    g_video_renderer = 1;
    g_video_scanlines = false;
    g_video_scanline_strength = 0.5f;
    g_frame_interpolation = g_frame_interpolation_fps = g_frame_interpolation_blend = 0;
    g_auto_skip_fmv = 0;
    g_bezel_path.clear();
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -1;
    g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
    g_mod_controller_policy[0] = g_mod_controller_policy[1] = ModControllerPolicy{nullptr, 1, 0};
    g_headless = 0;
    g_vk_active = false;
    // A request left waiting would be handed to the next test, so it is taken here. The buffer
    // must hold the longest accepted name, 511 characters and the terminator; with a smaller one
    // the take would return 0 and leave the request pending.
    char drain[512];
    while (present_shot_take(drain, sizeof drain)) {
    }
  }
};

// One aspect request and whether it must be accepted, shared by the fixed and the adaptive test so
// that both are held to the same limits.
struct AspectCase {
  unsigned num, den;
  bool ok;
};
// Both limits are inclusive: 4:3 (1.33) and 32:9 (3.56) pass, while 3:4 (0.75) and 33:9 (3.67) lie
// just outside or further off. A zero denominator has no ratio and is refused.
constexpr AspectCase kAspects[] = {
    {4, 3, true}, {32, 9, true}, {16, 9, true}, {3, 4, false}, {33, 9, false}, {100, 9, false}, {16, 0, false},
};

TEST_F(FrontendService, FixedAspectFrom4By3To32By9) {
  for (const AspectCase& c : kAspects) {
    // 5:4 is not in the table, so finding it afterwards proves that a refused call wrote nothing.
    // The adaptive view starts on so that only an accepted call can be seen ending it.
    g_video_aspect_num = 5, g_video_aspect_den = 4;
    g_ws_adaptive_view = true;
    EXPECT_EQ(psx_mod_set_fixed_display_aspect(c.num, c.den), c.ok ? 1 : 0) << c.num << ":" << c.den;
    EXPECT_EQ(g_video_aspect_num, c.ok ? static_cast<int>(c.num) : 5) << c.num << ":" << c.den;
    EXPECT_EQ(g_video_aspect_den, c.ok ? static_cast<int>(c.den) : 4) << c.num << ":" << c.den;
    EXPECT_EQ(g_ws_adaptive_view, !c.ok) << "a fixed aspect ends the adaptive view";
  }
}

TEST_F(FrontendService, AdaptiveAspectKeepsTheSameBounds) {
  for (const AspectCase& c : kAspects) {
    // Set again for each row, otherwise the result of an accepted row would still be there when a
    // refused one is checked.
    g_ws_adaptive_view = false;
    g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;
    EXPECT_EQ(psx_mod_set_adaptive_display_aspect(c.num, c.den), c.ok ? 1 : 0) << c.num << ":" << c.den;
    EXPECT_EQ(g_ws_adaptive_view, c.ok);
    EXPECT_EQ(g_ws_adaptive_max_num, c.ok ? static_cast<int>(c.num) : 16);
    EXPECT_EQ(g_ws_adaptive_max_den, c.ok ? static_cast<int>(c.den) : 9);
  }
  EXPECT_EQ(g_video_aspect_num, 4) << "the display aspect itself is left alone";
}

TEST_F(FrontendService, NativeVblankRate) {
  // -1 differs from both the fixture's 1 and the 0 that other rates write, so any write to vsync
  // by the call for 60 would show.
  g_video_vsync = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(psx_mod_set_native_vblank_rate(60), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("at 60 FPS (16.6667 ms/frame)"), std::string::npos);
  EXPECT_NEAR(g_frame_period_ms, 16.6667, 1e-4);
  EXPECT_EQ(g_guest_frame_period_ms, g_frame_period_ms);
  EXPECT_EQ(g_video_vsync, -1) << "60 keeps vsync as it was";

  // 1000 / 120 = 8.3333 ms goes to both periods. Unlike 60, this rate also turns vsync off.
  EXPECT_EQ(psx_mod_set_native_vblank_rate(120), 1);
  EXPECT_NEAR(g_frame_period_ms, 8.3333, 1e-4);
  EXPECT_NEAR(g_guest_frame_period_ms, 8.3333, 1e-4);
  EXPECT_EQ(g_video_vsync, 0);

  g_video_vsync = 1;
  // 59 and 1001 are refused, and so is 1, which must not be taken for the special value 0. The
  // period expected after each refusal is the 8.3333 ms left by the call for 120, so these steps
  // depend on that order.
  for (unsigned bad : {59u, 1001u, 1u}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_native_vblank_rate(bad), 0) << bad;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected invalid native VBlank rate"), std::string::npos);
    EXPECT_NEAR(g_frame_period_ms, 8.3333, 1e-4) << bad;
    EXPECT_EQ(g_video_vsync, 1) << bad;
  }

  // Zero is accepted and stored as a period of 0 instead of being divided by. Vsync was set to 1
  // above, so the 0 found below comes from this call.
  EXPECT_EQ(psx_mod_set_native_vblank_rate(0), 1);
  EXPECT_EQ(g_frame_period_ms, 0.0);
  EXPECT_EQ(g_guest_frame_period_ms, 0.0);
  EXPECT_EQ(g_video_vsync, 0);
}

TEST_F(FrontendService, DiscSpeedAndLoadAcceleration) {
  // With divisor 0 the second argument is the rate and must lie in 1 to 256, so 0 and 257 fail.
  // The third call fails on its divisor, 1025, although its rate is valid.
  EXPECT_EQ(psx_mod_set_disc_speed(0, 0), 0);
  EXPECT_EQ(psx_mod_set_disc_speed(0, 257), 0);
  EXPECT_EQ(psx_mod_set_disc_speed(1025, 1), 0);
  EXPECT_EQ(g_mod_disc_speed_divisor, -1);
  EXPECT_EQ(g_mod_disc_instant_rate, -1);
  EXPECT_EQ(psx_mod_set_disc_speed(0, 256), 1);
  EXPECT_EQ(g_mod_disc_speed_divisor, 0);
  EXPECT_EQ(g_mod_disc_instant_rate, 256);
  // A nonzero divisor also puts the rate back to -1, so the 256 stored by the call before does not
  // linger.
  EXPECT_EQ(psx_mod_set_disc_speed(2, 999), 1) << "the budget is ignored with a divisor";
  EXPECT_EQ(g_mod_disc_speed_divisor, 2);
  EXPECT_EQ(g_mod_disc_instant_rate, -1);

  // Each refused call breaks one limit only, 1025 against 1024 and 61 against 60, so both
  // arguments are shown to be checked. The accepted call below sits exactly on both limits.
  EXPECT_EQ(psx_mod_set_load_acceleration(1025, 6), 0);
  EXPECT_EQ(psx_mod_set_load_acceleration(8, 61), 0);
  EXPECT_EQ(g_mod_load_wall_multiplier, -1);
  EXPECT_EQ(psx_mod_set_load_acceleration(1024, 60), 1);
  EXPECT_EQ(g_mod_load_wall_multiplier, 1024);
  EXPECT_EQ(g_mod_load_release_frames, 60);
}

// Needed for its address: the test compares the stored pointer and never calls the function
// itself.
int analog_policy(const ControllerPolicyQuery*) { return 1; }

TEST_F(FrontendService, SmallSettersAcceptOnlyTheirValues) {
  // Lambdas without captures convert to plain function pointers, so each row can carry its own
  // call and arguments.
  struct Case {
    const char* what;
    int (*call)();
    int ok;
  };
  const Case cases[] = {
      {"blend 1", [] { return psx_mod_set_frame_interpolation_blend(1); }, 1},
      {"blend 2", [] { return psx_mod_set_frame_interpolation_blend(2); }, 0},
      {"auto-skip 1", [] { return psx_mod_set_auto_skip_fmv(1); }, 1},
      {"auto-skip 2", [] { return psx_mod_set_auto_skip_fmv(2); }, 0},
      {"mode player 1 digital", [] { return psx_mod_set_controller_mode_override(1, 2); }, 1},
      {"mode player 2", [] { return psx_mod_set_controller_mode_override(2, 1); }, 0},
      {"mode 3", [] { return psx_mod_set_controller_mode_override(0, 3); }, 0},
      {"policy", [] { return psx_mod_set_controller_presentation_policy(0, analog_policy, 2, 7); }, 1},
      {"policy null", [] { return psx_mod_set_controller_presentation_policy(1, nullptr, 1, 0); }, 0},
      {"policy mode 0", [] { return psx_mod_set_controller_presentation_policy(1, analog_policy, 0, 0); }, 0},
      {"bezel empty", [] { return psx_mod_set_bezel_artwork(""); }, 0},
      {"bezel null", [] { return psx_mod_set_bezel_artwork(nullptr); }, 0},
      {"interpolation 59", [] { return psx_mod_set_frame_interpolation(59); }, 0},
  };
  // The rows run in order on the same globals. A refused value follows an accepted one, as with
  // blend 2 after blend 1, so the checks below also show that a refusal keeps the earlier value.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.ok) << c.what;
  EXPECT_EQ(g_frame_interpolation_blend, 1);
  EXPECT_EQ(g_auto_skip_fmv, 1);
  // The only call for index 0 asked for mode 3, so the override is still unset.
  EXPECT_EQ(g_mod_controller_mode_override[0], -1);
  EXPECT_EQ(g_mod_controller_mode_override[1], 2);
  EXPECT_EQ(g_mod_controller_policy[0].fn, analog_policy);
  EXPECT_EQ(g_mod_controller_policy[0].initial_mode, 2);
  // The 7 passed in is stored as 1: any nonzero flag counts as on.
  EXPECT_EQ(g_mod_controller_policy[0].flag, 1);
  EXPECT_EQ(g_mod_controller_policy[1].fn, nullptr);
  EXPECT_TRUE(g_bezel_path.empty());
  EXPECT_EQ(g_frame_interpolation, 0);
}

TEST_F(FrontendService, PresentationChoicesSelectOpenGl) {
  // Starts from the other renderer, because the fixture's value is already 1 and would hide a
  // setter that did not select it.
  g_video_renderer = 0;
  EXPECT_EQ(psx_mod_set_bezel_artwork("frame.png"), 1);
  EXPECT_EQ(g_bezel_path, "frame.png");
  EXPECT_EQ(g_video_renderer, 1);

  g_video_renderer = 0;
  testing::internal::CaptureStdout();
  // Zero does not switch interpolation off here. It selects blending at the display's refresh rate
  // and sets g_frame_interpolation to 1, while 144 below asks for a fixed rate. Vsync is turned
  // off as well.
  EXPECT_EQ(psx_mod_set_frame_interpolation(0), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("display-refresh presentation-only temporal blending"),
            std::string::npos);
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_EQ(g_video_vsync, 0);
  EXPECT_EQ(g_frame_interpolation, 1);
  EXPECT_EQ(psx_mod_set_frame_interpolation(144), 1);
  EXPECT_EQ(g_frame_interpolation_fps, 144);
}

TEST_F(FrontendService, ScanlinesKeepAStrengthOutOfRange) {
  float strength = -1;
  // The switch and the strength are handled separately: scanlines go on, while 1.5 is dropped and
  // the fixture's 0.5 stays.
  psx_video_set_scanlines(1, 1.5f);
  EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
  EXPECT_FLOAT_EQ(strength, 0.5f);
  // NaN compares false with both limits, so a check written as "too low or too high" would let it
  // through. It must be treated as out of range.
  psx_video_set_scanlines(1, std::nanf(""));
  EXPECT_FLOAT_EQ(g_video_scanline_strength, 0.5f);
  // A valid strength is stored even while switching off, so it is there when scanlines are turned
  // on again. The getter also accepts a null output.
  psx_video_set_scanlines(0, 0.25f);
  EXPECT_EQ(psx_video_get_scanlines(nullptr), 0);
  EXPECT_FLOAT_EQ(g_video_scanline_strength, 0.25f);
}

TEST_F(FrontendService, SmoothingNativeWideAndFmvConfig) {
  // Any nonzero argument is reduced to 1, so the flag can be compared with 1 directly.
  psx_smooth_60fps_set(7);
  EXPECT_EQ(g_smooth_60fps, 1);
  psx_smooth_60fps_set(0);
  EXPECT_EQ(g_smooth_60fps, 0);

  // The fixture does not reset this flag, so the test saves it and puts it back; the config path
  // below is treated the same way.
  const int wide = g_ws_native_wide;
  psx_ws_set_native_wide(0);
  EXPECT_EQ(psx_ws_get_native_wide(), 0);
  psx_ws_set_native_wide(5);
  EXPECT_EQ(psx_ws_get_native_wide(), 1);
  g_ws_native_wide = wide;

  const char* saved_path = g_active_config_path;
  g_active_config_path = nullptr;
  g_auto_skip_fmv = 1;
  // Each output starts at 9, so the skip value of 1 can only have come from the call.
  u32 skip = 9, table = 9, movie = 9, hold = 9;
  const char* path = nullptr;
  debug_get_fmv_config(&skip, &table, &movie, &hold, &path);
  EXPECT_EQ(skip, 1u);
  EXPECT_EQ(table, static_cast<u32>(g_fmv_skip_total_table));
  EXPECT_EQ(movie, static_cast<u32>(g_fmv_skip_movie_id));
  EXPECT_EQ(hold, static_cast<u32>(g_fmv_skip_no_xa_hold));
  // A missing config path is reported as the text "(null)", which a caller can print without
  // checking for a null pointer.
  EXPECT_STREQ(path, "(null)");
  debug_get_fmv_config(nullptr, nullptr, nullptr, nullptr, nullptr);  // every output may be absent
  g_active_config_path = "/games/x/game.toml";
  debug_get_fmv_config(nullptr, nullptr, nullptr, nullptr, &path);
  EXPECT_STREQ(path, "/games/x/game.toml");
  g_active_config_path = saved_path;
}

void hook_a();
void hook_b();
// Collects one letter per hook call, so the string shows both which hooks ran and in what order.
std::string s_hook_order;
void hook_a() { s_hook_order += "a"; }
void hook_b() { s_hook_order += "b"; }

TEST_F(FrontendService, FrameHooksKeepRegistrationOrder) {
  // The hook list is process-wide and may already hold entries, so the test counts from its
  // present size and runs only the hooks added after it.
  const size_t before = mod_frame_hooks::hooks.size();
  mod_register_frame_hook(hook_a);
  // Null is ignored rather than stored, hence two new entries from three calls. A stored null
  // would crash whatever runs the list.
  mod_register_frame_hook(nullptr);
  mod_register_frame_hook(hook_b);
  ASSERT_EQ(mod_frame_hooks::hooks.size(), before + 2);
  s_hook_order.clear();
  for (size_t i = before; i < mod_frame_hooks::hooks.size(); ++i) mod_frame_hooks::hooks[i]();
  EXPECT_EQ(s_hook_order, "ab");
  // Cuts off the two test hooks, which would otherwise stay registered for the rest of the
  // process.
  mod_frame_hooks::hooks.resize(before);
}

TEST_F(FrontendService, ScreenshotStaging) {
  char buf[512];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 'x') << "nothing pending leaves the buffer untouched";

  EXPECT_EQ(present_shot_request("first.png"), 1);
  // Only one name is held at a time: the second request replaces the first, and both report
  // success.
  EXPECT_EQ(present_shot_request("second.png"), 1);
  // A take with no room or no buffer returns 0 without using up the request, which is why the next
  // valid take still gets the name.
  EXPECT_EQ(present_shot_take(buf, 0), 0);
  EXPECT_EQ(present_shot_take(nullptr, 512), 0);
  ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "second.png");
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "one take per request";

  // The counter moves on failure as well as on success. A caller can therefore wait for it to
  // change and then read the result, which is reduced to 0 or 1: the 7 below reads back as 1.
  const u32 seq = present_shot_seq();
  present_shot_done(7);
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 1);
  present_shot_done(0);
  EXPECT_EQ(present_shot_seq(), seq + 2);
  EXPECT_EQ(present_shot_ok(), 0);
}

TEST_F(FrontendService, ScreenshotRequestsOutsideTheFolderAreRefused) {
  // 511 characters and the terminator fill a 512-byte buffer exactly; one character more no longer
  // fits.
  const std::string longest(511, 'a'), too_long(512, 'a');
  struct Case {
    const char* path;
    int ok;
  };
  const Case cases[] = {
      {"", 0},         {"/tmp/shot.png", 0}, {"../shot.png", 0},   {"..", 0},
      {"a/b.png", 0},  {"a\\b.png", 0},      {"shot\n.png", 0},    {too_long.c_str(), 0},
      {longest.c_str(), 1},
  };
  char buf[512];
  // The take must agree with the request: a refused name leaves nothing pending, and an accepted
  // one is removed so that the next row starts empty.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(present_shot_request(c.path), c.ok) << c.path;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(present_shot_take(buf, sizeof buf), c.ok) << c.path;
  }
  EXPECT_EQ(present_shot_request(nullptr), 0);

  // A buffer too small for the name is refused whole; the request waits.
  ASSERT_EQ(present_shot_request("shot.png"), 1);
  std::memset(buf, 'x', sizeof buf);
  // "shot.png" has 8 characters and needs 9 bytes with its terminator, so 8 is one short and 9 is
  // the smallest buffer that works.
  EXPECT_EQ(present_shot_take(buf, 8), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(present_shot_take(buf, 9), 1);
  EXPECT_STREQ(buf, "shot.png");

  g_headless = 1;
  EXPECT_EQ(present_shot_request("shot.png"), 0);
  g_headless = 0;
  g_vk_active = true;
  EXPECT_EQ(present_shot_request("shot.png"), 0);
  g_vk_active = false;
  // The requests refused in headless mode and with g_vk_active set must not have been queued for
  // later.
  EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
}

// One notification and the message it must show. Slots are passed counting from 0, so slot 11 is
// shown as 12.
struct NotifyCase {
  int is_load, slot, ok;
  const char* text;
};

TEST_F(FrontendService, SaveStateMessagesShowTheSlotFromOne) {
  const NotifyCase cases[] = {
      {0, 0, 1, "Saved slot 1"},
      {0, 11, 0, "Save failed slot 12"},
      {1, 0, 1, "Loaded slot 1"},
      {1, 4, 0, "Load failed slot 5"},
  };
  savestate_reset_for_tests();  // no reason of an earlier failure to add
  for (const NotifyCase& c : cases) {
    // Message and guard are cleared for each row, so neither can be left over from the row before.
    host_osd_reset_for_tests();
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    psx_frontend_on_savestate_notify(c.is_load, c.slot, c.ok);
    ASSERT_NE(host_osd_message_for_tests(), nullptr) << c.text;
    EXPECT_STREQ(host_osd_message_for_tests(), c.text);
    // Only a successful load opens the input guard; saves and failed loads leave both ends at 0.
    const bool guard = c.is_load && c.ok;
    EXPECT_EQ(g_savestate_input_guard_max_until != 0, guard) << c.text;
    // The two ends are compared with each other rather than with a fixed time, so the check does
    // not depend on when the test runs.
    if (guard) EXPECT_EQ(g_savestate_input_guard_max_until - g_savestate_input_guard_min_until, 610u);
  }
  host_osd_reset_for_tests();
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
}

TEST_F(FrontendService, StateLoadRestartsPresentationPacingAndAudio) {
  // Each value is set to something other than what the load must leave behind, so a reset that is
  // skipped shows up below.
  s_force_present_after_load = false;
  s_disabled_frame_presented = true;
  s_frame_pacer.deadline = 12345;
  g_audio_cycle_resync = 0;
  s_d24_cutover_blank = 3;
  s_d24_saw_gap = 1;
  s_d24_prev_mdec = 1;
  unsetenv("PSX_POST_LOAD_PROBE");
  // Environment values are cached, so removing the variable takes effect only once the cache is
  // dropped.
  platform::env_reset_cache_for_tests();
  psx_frontend_on_savestate_loaded();
  EXPECT_TRUE(s_force_present_after_load);
  EXPECT_FALSE(s_disabled_frame_presented);
  EXPECT_EQ(s_frame_pacer.deadline, 0u);
  EXPECT_EQ(g_audio_cycle_resync, 1);
  EXPECT_EQ(s_d24_cutover_blank, 0);
  EXPECT_EQ(s_d24_saw_gap, 0);
  EXPECT_EQ(s_d24_prev_mdec, 0) << "the display is not in 24-bit mode";

  // A rollback restore outside a movie only clears the cut-over blank (no
  // colour decode for far longer than the movie window).
  const u64 cycle = psx_cycle_count;
  psx_cycle_count = 100'000'000;
  s_force_present_after_load = false;
  s_d24_cutover_blank = 2;
  s_d24_saw_gap = 1;
  g_audio_cycle_resync = 0;
  psx_frontend_on_rb_snap_loaded();
  EXPECT_EQ(g_audio_cycle_resync, 1);
  EXPECT_EQ(s_d24_cutover_blank, 0);
  // Here the restore differs from a full load: the gap flag keeps its 1 and no present is forced,
  // while audio is resynchronised in both cases.
  EXPECT_EQ(s_d24_saw_gap, 1);
  EXPECT_FALSE(s_force_present_after_load);
  // The cycle counter is shared with other code and not covered by the fixture, so its earlier
  // value is put back.
  psx_cycle_count = cycle;
  g_audio_cycle_resync = 0;
  s_force_present_after_load = false;
}

}  // namespace
