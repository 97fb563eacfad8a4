#include "render_gl/speed_control.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/bios_hle.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "diag/device_trace.h"
#include "disc/cdrom.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "render_gl/host_osd.h"
#include "render_gl/present_rings.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"

int g_turbo_loads_enabled = 0;
int g_turbo_audio_sink_enabled = 0;
u64 g_turbo_loads_frames = 0;
int g_turbo_audio_sink_active = 0;

namespace {
struct SpeedState {
  // Loads.
  int load_run = 0, release_run = 0;
  int prev_read = 0, prev_loading = 0, prev_turbo = 0;
  int s_turbo_present_skip = 0;
  // Movie skip.
  int s_fmv_skip_last_mdec = 0, s_fmv_skip_hold = 0, s_fmv_skip_present_skip = 0;
  // Audio.
  int muted = 0, hangover = 0, sink_was_active = 0;
  // Fast forward.
  int ff_value = -2;  // -2 not read yet
  int turbo_was_down = 0, turbo_skip = 0;
};
SpeedState s;
}  // namespace

static bool resimulating() { return psx_selfcheck_resim_active() != 0; }

int load_accel_update(int loading) {
  int active = 0;
  if (g_turbo_loads_enabled && !psx_netplay_active() && !resimulating()) {
    if (loading) {
      if (s.load_run <= 0xFFFFF) ++s.load_run;
      active = (s.load_run > 3 || s.release_run > 0) ? 1 : 0;
      if (active) s.release_run = g_turbo_load_release_frames;
    } else {
      s.load_run = 0;
      if (s.release_run > 0) {
        --s.release_run;
        active = 1;
      }
    }
  } else {
    s.load_run = s.release_run = 0;
  }
  return active;
}

int speed_loads_step() {
  const int loading =
      fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active()) ? 1 : 0;
  const int active = load_accel_update(loading);
  const int turbo = (psx_bios_hle_boot_turbo_active() || active) ? 1 : 0;
  const int read = cdrom_data_read_active() ? 1 : 0;
  if (read != s.prev_read || loading != s.prev_loading || turbo != s.prev_turbo) {
    load_transition_record(static_cast<u32>(s_frame_count), SDL_GetTicks(), s.load_run, read, loading,
                           turbo);
    s.prev_read = read;
    s.prev_loading = loading;
    s.prev_turbo = turbo;
  }
  return turbo;
}

int movie_skip_decide(int count, int xa) {
  const bool new_frame = count != s.s_fmv_skip_last_mdec;
  s.s_fmv_skip_last_mdec = count;
  if (new_frame && xa) {
    s.s_fmv_skip_hold = 4;
    return 1;
  }
  if (new_frame) {
    if (g_fmv_skip_no_xa) {
      s.s_fmv_skip_hold = g_fmv_skip_no_xa_hold;
      return s.s_fmv_skip_hold > 0 ? 1 : 0;
    }
    if (s.s_fmv_skip_hold > 0) --s.s_fmv_skip_hold;
    return 0;
  }
  if (s.s_fmv_skip_hold <= 0) return 0;
  if (--s.s_fmv_skip_hold == 0) return 0;
  return (xa || g_fmv_skip_no_xa) ? 1 : 0;
}

int movie_autoskip_step() {
  if (!g_auto_skip_fmv || psx_netplay_active() || resimulating()) return 0;
  if (!movie_skip_decide(mdec_get_decode_count(), cdrom_xa_stream_active())) return 0;
  if (g_fmv_skip_total_table != 0) {
    // Lowering the movie's frame total makes the game end it itself.
    const u32 idx = psx_read_byte(static_cast<u32>(g_fmv_skip_movie_id));
    psx_write_half(static_cast<u32>(g_fmv_skip_total_table) + 2 * idx, static_cast<u32>(g_fmv_skip_end_total) & 0xFFFF);
  } else {
    sio_set_pad_state_slot(0, 0xFFF7);  // Start held on pad 1
  }
  return 1;
}

// One last block of SPU output, ramped down to silence so muting clicks not.
static void audio_fade_out_block() {
  const double gain = (1.0 - static_cast<double>(sdl_audio_fadein_left) / kAudioFadeFrames) *
                      (host_volume_get() / 100.0);
  sdl_audio_fadein_left = 0;
  s16* buf = sdl_audio_buf;
  spu_render(buf, kAudioFadeFrames);
  for (int i = 0; i < kAudioFadeFrames; ++i) {
    const double g = gain - i * gain / kAudioFadeFrames;
    buf[2 * i] = static_cast<s16>(static_cast<int>(buf[2 * i] * g));
    buf[2 * i + 1] = static_cast<s16>(static_cast<int>(buf[2 * i + 1] * g));
  }
  audio_trace_event(5, kAudioFadeFrames, 0);
  if (sdl_audio_device != 0) sdl_audio_output_block(buf, kAudioFadeFrames);
}

int audio_gate_step(int turbo, int skipping) {
  const bool sink = turbo && g_turbo_audio_sink_enabled;
  audio_trace_note_frame(s_frame_count);
  if (skipping) {
    if (!s.muted) {
      audio_fade_out_block();
      s.muted = 1;
    }
    s_audio_gate = 1;
    s.hangover = 8;
    return 1;
  }
  if (s.muted) {
    if (s.hangover > 0) {
      --s.hangover;
      return 1;
    }
    s.muted = 0;
    sdl_audio_fadein_left = kAudioFadeFrames;
    audio_trace_event(6, kAudioFadeFrames, 0);
    g_audio_unmute_resync = 1;
  }
  if (sink) {
    if (!s.sink_was_active) {
      s.sink_was_active = 1;
      audio_trace_event(5, 0, 2);
    }
    g_turbo_audio_sink_active = 1;
    s_audio_gate = 2;
    sdl_audio_pump(true);
    return 2;
  }
  g_turbo_audio_sink_active = 0;
  if (s.sink_was_active) {
    s.sink_was_active = 0;
    sdl_audio_fadein_left = kAudioFadeFrames;
    audio_trace_event(6, kAudioFadeFrames, 2);
    g_audio_unmute_resync = 1;
  }
  s_audio_gate = 0;
  sdl_audio_pump(false);
  return 0;
}

int manual_fast_forward_multiplier() {
  if (s.ff_value == -2) {
    const char* v = std::getenv("PSX_FAST_FORWARD_SPEED");
    int value = 4;
    if (v && *v) {
      if (std::strcmp(v, "max") == 0 || std::strcmp(v, "MAX") == 0 || std::strcmp(v, "0") == 0) {
        value = -1;
      } else {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && n >= 2 && n <= 16) value = static_cast<int>(n);
      }
    }
    s.ff_value = value;
  }
  return s.ff_value;
}

FastForwardStep fast_forward_step(int held) {
  FastForwardStep r{0, 0, 0.0};
  if (!held) {
    s.turbo_skip = 0;
    s.turbo_was_down = 0;
    return r;
  }
  r.held = 1;
  const int value = manual_fast_forward_multiplier();
  char msg[40];
  int divisor = 4;
  if (value == -1) {
    std::snprintf(msg, sizeof msg, "Fast forward: max");
  } else {
    std::snprintf(msg, sizeof msg, "Fast forward: %dx", value);
    divisor = value <= 4 ? 2 : 4;
    if (g_frame_period_ms > 0) r.wait_ms = g_frame_period_ms / value;
  }
  if (!s.turbo_was_down) host_osd_push(msg, 900);
  s.turbo_was_down = 1;
  s.turbo_skip = (s.turbo_skip + 1) % divisor;
  r.skip = s.turbo_skip != 0 ? 1 : 0;
  return r;
}

int load_accel_present_step(double* wait_ms) {
  ++g_turbo_loads_frames;
  *wait_ms = 0;
  if (g_turbo_load_wall_multiplier > 1 && g_frame_period_ms > 0)
    *wait_ms = g_frame_period_ms / g_turbo_load_wall_multiplier;
  s.s_turbo_present_skip = (s.s_turbo_present_skip + 1) % 30;
  return s.s_turbo_present_skip != 0 ? 1 : 0;
}

int movie_present_skip_step(int skipping) {
  if (!skipping) return 0;
  s.s_fmv_skip_present_skip = (s.s_fmv_skip_present_skip + 1) % 30;
  return s.s_fmv_skip_present_skip != 0 ? 1 : 0;
}

void speed_control_reset_for_tests() {
  s = SpeedState{};
  g_turbo_loads_frames = 0;
  g_turbo_audio_sink_active = 0;
  s_audio_gate = 0;
  sdl_audio_fadein_left = 0;
  g_audio_unmute_resync = 0;
}
