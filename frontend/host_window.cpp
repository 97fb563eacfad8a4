// SDL, input, audio, the window and the presenter. Headless runs skip all
// of it but the audio pump, which keeps the SPU in step with the guest.
#include "frontend/host_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/psx_sdl_audio.h"
#include "core/interrupts.h"
#include "frontend/bezel_artwork.h"
#include "frontend/frontend_globals.h"
#include "frontend/psx_window_icon.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "input/controller_map.h"
#include "input/players.h"
#include "render_gl/display_cadence.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "render_gl/speed_control.h"

SDL_Window* sdl_window = nullptr;
// The renderer, texture and pixel buffer are created only by the software presenter and stay null
// under OpenGL.
SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
u32* sdl_pixel_buf = nullptr;
bool g_gl_active = false, g_vk_active = false;
int g_logical_w = 0;
SDL_AudioDeviceID sdl_audio_device = 0;
RabState s_drc{};
bool s_drc_ready = false;
int g_audio_host_rate = 44100;
int s_netplay_gl_present = 0, s_netplay_sim_native_scale = 0, s_netplay_sw_gpu_locked = 0;

void host_window_destroy() {
  // Destroys child before parent and nulls each pointer, so a second call does nothing and a later
  // start-up can open a new window.
  if (sdl_texture) SDL_DestroyTexture(sdl_texture);
  if (sdl_renderer) SDL_DestroyRenderer(sdl_renderer);
  if (sdl_window) SDL_DestroyWindow(sdl_window);
  sdl_texture = nullptr;
  sdl_renderer = nullptr;
  sdl_window = nullptr;
  std::free(sdl_pixel_buf);
  sdl_pixel_buf = nullptr;
}

WindowSize window_size_for(bool bounds_known, int usable_w, int usable_h, int win_w, int num,
                           int den) {
  // Either bad term replaces both, which also keeps the calculations below from dividing by zero.
  if (num <= 0 || den <= 0) num = 4, den = 3;
  if (!bounds_known) {
    // With bounds unknown, 4:3 and no requested width give 1280x960, and a request for 320 is
    // raised to 640x480.
    const int w = win_w > 0 ? std::max(win_w, 640) : 1280;
    return {w, den * w / num};
  }
  // The display limit is applied last and so wins over the 640 minimum: 320 asked on a 600-wide
  // display gives 600.
  int w = win_w > 0 ? std::min(std::max(win_w, 640), usable_w) : usable_w;
  int h = den * w / num;
  // Too tall, so the height decides. With 1920x1040 usable at 4:3, a width of 1920 would need 1440
  // lines; the width becomes 1386 and the height, recomputed from that rounded width, 1039, which
  // cannot exceed the limit.
  if (h > usable_h) {
    w = usable_h * num / den;
    h = den * w / num;
  }
  return {w, h};
}

namespace {

bool any_netplay_flag() {
  return s_netplay_sw_gpu_locked || s_netplay_gl_present || s_netplay_sim_native_scale;
}

// The pump's first call, by the gate the vblank step keeps.
void prime_audio_pump() {
  // Registered whatever the gate says; gate 1 skips only this first pump, and gate 2 passes true
  // to it.
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  if (s_audio_gate == 1) return;
  sdl_audio_pump(s_audio_gate == 2);
}

}  // namespace

bool startup_open_headless(StartupValues&) {
  if (!g_headless) return true;
  audio_trace_init();
  prime_audio_pump();
  std::printf("korvalith: headless frontend enabled\n");
  return true;
}

bool startup_open_sdl(StartupValues&) {
  if (g_headless) return true;
  // Hints are set before SDL_Init because the joystick ones are read as its subsystems start.
  SDL_SetHint("SDL_RENDER_SCALE_QUALITY", g_video_aa ? "1" : "0");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  // Override priority makes this win over an environment variable of the same name, which a plain
  // SDL_SetHint does not.
  SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1", SDL_HINT_OVERRIDE);
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
  const Uint32 wanted = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
  // Video and controllers may already be up from an earlier step; a second init is skipped, and
  // the DPI hints with it, since they matter only before video starts.
  if (SDL_WasInit(wanted) == wanted) return true;
  SDL_SetHint("SDL_WINDOWS_DPI_AWARENESS", "permonitorv2");
  SDL_SetHint("SDL_WINDOWS_DPI_SCALING", "0");
  if (SDL_Init(wanted) != 0) {
    std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
    return false;
  }
  return true;
}

bool startup_set_up_input(StartupValues& s) {
  if (g_headless) return true;
  load_input_config(s.argv0);
  // A negative value means not set. A player's own value wins, then the default, then 3277, a
  // tenth of the full 32767 range; a player value of 40000 is cut to 32767.
  const int base = s.default_deadzone < 0 ? 3277 : std::min(s.default_deadzone, 32767);
  for (int p = 0; p < 2; ++p)
    g_players[p].deadzone = s.player_deadzone[p] < 0 ? base : std::min(s.player_deadzone[p], 32767);
  controller_deadzone = g_players[0].deadzone;
  refresh_player_devices();
  audio_trace_init();
  return true;
}

// No audio device is not an error: the run goes on silent, and the pump
// keeps the SPU advancing.
bool startup_open_audio(StartupValues&) {
  if (g_headless) return true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    const bool legacy = audio_legacy_mode();
    PsxAudioSpec want{};
    want.freq = g_audio_freq;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    // Outside legacy mode the device may choose its own rate, since the resampler set up below
    // converts 44100 Hz to whatever was granted.
    want.allow_frequency_change = legacy ? 0 : 1;
    want.callback = legacy ? nullptr : sdl_drc_callback;
    PsxAudioSpec got{};
    sdl_audio_device = psx_sdl_audio_open(&want, &got);
    if (sdl_audio_device != 0) {
      if (!legacy) {
        RabConfig c{};
        rab_config_defaults(&c);
        c.channels = 2;
        c.input_rate = 44100.0;
        c.output_rate = got.freq;
        c.taps = 32;
        c.phases = 512;
        // At 44100 Hz, 180 ms is 7938 sample frames and the 280 ms limit is 12348, which leaves
        // 100 ms of room above the target.
        c.target_fill_ms = 180.0;
        c.fill_limit_ms = 280.0;
        c.proportional_gain = 0.02;
        c.integral_gain = 0.0;
        c.correction_bound = 0.005;
        c.smoothing_ms = 75.0;
        c.slew = 0.75;
        c.deadband_ms = 1.0;
        if (rab_init(&s_drc, &c) == 0) s_drc_ready = true;
      }
      g_audio_host_rate = got.freq;
      audio_trace_set_tap_rate(2, got.freq);
      // Resumed last: from here the callback can run on the audio thread, so the resampler and
      // rates are set up beforehand.
      psx_sdl_audio_resume(sdl_audio_device);
    }
  }
  prime_audio_pump();
  return true;
}

bool startup_open_window(StartupValues& s) {
  if (g_headless) return true;
  Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
  if (g_video_renderer == 1) {
    // SDL applies these attributes when the window and context are created, so they must be set
    // before SDL_CreateWindow: a 3.3 core context with an 8-bit stencil.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    flags |= SDL_WINDOW_OPENGL;
  }
  if (g_fullscreen == 1) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  else if (g_fullscreen == 2) flags |= SDL_WINDOW_FULLSCREEN;
  SDL_Rect usable{};
  const bool known = SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0;
  const WindowSize size = window_size_for(known, usable.w, usable.h, g_video_win_w,
                                          g_video_aspect_num, g_video_aspect_den);
  sdl_window = SDL_CreateWindow(s.display_title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                SDL_WINDOWPOS_CENTERED_DISPLAY(0), size.width, size.height, flags);
  if (!sdl_window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    return false;
  }
  psx_apply_window_icon(sdl_window, s.argv0);
  // Only a windowed run without an explicit width is maximized; a chosen width would otherwise be
  // lost.
  if (g_fullscreen == 0 && !g_video_win_w_explicit) SDL_MaximizeWindow(sdl_window);
  refresh_host_display_cadence(1, 1);
  return true;
}

namespace {

void load_bezel(const StartupValues& s) {
  if (g_bezel_path.empty()) return;
  BezelImage img;
  std::string why;
  if (!bezel_artwork_load(g_bezel_path, exe_dir_from_argv(s.argv0) / "mods", img, why)) {
    std::printf("korvalith: bezel artwork not loaded: %s (%s)\n", g_bezel_path.c_str(), why.c_str());
    return;
  }
  gl_renderer_set_bezel(img.rgba.data(), img.width, img.height);
  std::printf("korvalith: bezel artwork %dx%d from %s\n", img.width, img.height,
              g_bezel_path.c_str());
}

void open_opengl(const StartupValues& s) {
  gl_renderer_set_swap_interval(present_effective_swap_interval());
  g_gl_active = gl_renderer_init_context(sdl_window) != 0;
  if (g_gl_active) {
    load_bezel(s);
    if (s.netplay.enabled || s_netplay_gl_present) {
      gl_renderer_set_cpu_auth_dual(1);
      g_gl_fbo_present = 1;
      s_netplay_gl_present = 1;
      s_netplay_sim_native_scale = 1;
    }
  } else {
    // Without a context the OpenGL settings are undone, and since g_gl_active is false
    // startup_open_presenter goes on to the software presenter. Netplay also drops to scale 1.
    gr_set_backend(0);
    gl_renderer_set_cpu_auth_dual(0);
    g_gl_fbo_present = 0;
    s_netplay_gl_present = 0;
    if (s.netplay.enabled) {
      gr_set_scale(1);
      s_netplay_sim_native_scale = 1;
    }
  }
  // Reads back the scale in effect, which may differ from the one asked for; a scale forced by
  // netplay must not overwrite the stored setting.
  if (!s_netplay_sw_gpu_locked && !s_netplay_sim_native_scale) g_video_scale = gr_scale();
  // A 16.6667 ms period gives 60; an uncapped run has period 0, and 59.94 is used to avoid
  // dividing by it.
  const double guest_fps = g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 59.94;
  gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz,
                                static_cast<double>(g_frame_interpolation_fps), guest_fps,
                                g_frame_interpolation_blend);
}

// The software path: SDL's 2D renderer at the logical size, the staging
// buffer for the largest display at the scale, and the streaming texture.
bool open_software_presenter() {
  SDL_SetHint("SDL_RENDER_DRIVER", "opengl");
  const Uint32 vsync = present_effective_swap_interval() >= 1 ? SDL_RENDERER_PRESENTVSYNC : 0;
  sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED | vsync);
  if (!sdl_renderer) sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED);
  if (!sdl_renderer) {
    std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
    return false;
  }
  const int scale = any_netplay_flag() ? 1 : g_video_scale;
  const int logical_h = 480 * scale;
  // Multiplying before dividing limits rounding: scale 2 at 16:9 gives 15360 / 9 = 1706 by 960,
  // and at 4:3 1280 by 960.
  g_logical_w = scale * g_video_aspect_num * 480 / g_video_aspect_den;
  SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, logical_h);
  // Memory grows with the square of the scale; the casts do the product in size_t rather than int.
  const size_t bytes = static_cast<size_t>(scale) * static_cast<size_t>(scale) * kStagingBytesPerScale;
  sdl_pixel_buf = static_cast<u32*>(std::malloc(bytes));
  if (!sdl_pixel_buf) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", scale);
    return false;
  }
  sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888,
                                  SDL_TEXTUREACCESS_STREAMING, 640 * scale, 576 * scale);
  if (!sdl_texture) {
    std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
    return false;
  }
  SDL_SetTextureScaleMode(sdl_texture, g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  return true;
}

void report_cadence() {
  // The order of tests matters: vsync ownership comes first, then a zero period, and the third
  // case is a wanted vsync that is not in use though neither interpolation nor netplay turned it
  // off.
  if (present_vsync_owns_cadence()) {
    std::printf("korvalith: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f "
                "ms/frame)\n",
                g_host_refresh_hz, g_frame_period_ms);
  } else if (g_frame_period_ms <= 0) {
    std::printf("korvalith: present cadence: uncapped (no pacer, no vsync)\n");
  } else if (g_video_vsync && !g_frame_interpolation && !g_netplay_vsync_forced_off) {
    if (g_host_refresh_hz > 0)
      std::printf("korvalith: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off "
                  "on %.0f Hz panel\n",
                  g_frame_period_ms, g_host_refresh_hz);
    else
      std::printf("korvalith: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off "
                  "(host refresh unknown)\n",
                  g_frame_period_ms);
  } else {
    std::printf("korvalith: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
  }
}

}  // namespace

bool startup_open_presenter(StartupValues& s) {
  if (g_headless) return true;
  if (g_video_renderer == 1) open_opengl(s);
  latency_ring_set_backend(g_vk_active ? "vulkan" : g_gl_active ? "opengl" : "software");
  latency_ring_set_present_mode(present_effective_swap_interval());
  // Tests the outcome and not the setting, so a failed OpenGL start still gets a picture; only a
  // software presenter failure stops start-up here.
  if (!g_gl_active && !g_vk_active && !open_software_presenter()) return false;
  report_cadence();
  return true;
}
