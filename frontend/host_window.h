// The host objects start-up creates and presentation uses: the window, the
// SDL 2D renderer and streaming texture of the software path, the staging
// buffer the display is scanned into, which presenter is active, and the
// audio device with its resampling ring. All of them are used on the main
// thread only (the audio callback reads the ring under SDL's audio lock).
#pragma once
#include <SDL.h>

#include "audio/psx_sdl_audio.h"
#include "platform/types.h"

extern SDL_Window* sdl_window;
extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;  // software path only: ARGB8888, 640 x 576 x scale
// 640 x 576 ARGB pixels per scale step squared, allocated once at start-up
// (1x under netplay); presentation never allocates per frame.
extern u32* sdl_pixel_buf;
extern bool g_gl_active, g_vk_active;
extern int g_logical_w;  // logical width of the software renderer
extern SDL_AudioDeviceID sdl_audio_device;  // 0: none
extern RabState s_drc;
extern bool s_drc_ready;  // the ring exists and the callback may pull
extern int g_audio_host_rate;  // the rate the device opened with

// Netplay presentation flags (never set outside a netplay session).
extern int s_netplay_gl_present, s_netplay_sim_native_scale, s_netplay_sw_gpu_locked;

// Bytes of the staging buffer for a scale (640 x 576 x 4 per scale step
// squared).
constexpr size_t kStagingBytesPerScale = 640u * 576u * 4u;

// Destroys the software path's texture, the renderer and the window and
// frees the staging buffer; each may be missing.
void host_window_destroy();

struct WindowSize {
  int width, height;
};
// The window for a display's usable area (known = the query worked) and the
// display aspect num:den; a configured width of at least 640 wins up to the
// usable width.
WindowSize window_size_for(bool bounds_known, int usable_w, int usable_h, int win_w, int num,
                           int den);
