// Host audio output. On the main thread the pump turns the guest time that
// passed since its last call into SPU frames (768 guest cycles per 44100 Hz
// frame), renders them, applies the fade-in and the host volume and pushes
// them into the resampling ring. On SDL's audio thread the device callback
// pulls from that ring through a polyphase windowed-sinc resampler whose
// ratio a small controller nudges so that the ring hovers at its target
// fill: that absorbs the drift between the paced guest clock and the sound
// card's clock. Legacy mode (KORVALITH_AUDIO_LEGACY) queues the frames on
// the SDL device instead.
//
// The guest clock calls the pump at every vblank and, while the SPU
// interrupt is enabled, at every multiple of 768 cycles (installed with
// psx_set_midframe_audio_pump), so the SPU advances with guest time and
// never from the host's audio thread.
//
// Threads: the main thread pushes into the ring only under the device lock
// (psx_sdl_audio_lock); SDL holds the same lock while the callback pulls.
// Figures read without the lock (fill, counters, correction) are atomics.
#pragma once
#include <SDL.h>

#include <atomic>

#include "platform/types.h"

constexpr int kSpuOutputRate = 44100;
constexpr int kAudioFadeFrames = 1764;  // 40 ms at 44100 Hz

// ---- Resampling ring ----

struct RabConfig {
  s32 channels;  // 1 or 2
  double input_rate, output_rate;  // Hz
  s32 taps;    // even, at least 4
  s32 phases;  // at least 16
  double target_fill_ms, fill_limit_ms;
  double proportional_gain, integral_gain, correction_bound;
  double smoothing_ms;  // time constant of the error filter
  double slew;          // percent of the ratio per second
  double deadband_ms;
};

struct RabState {
  RabConfig config;
  s32 half_taps;
  float* table;  // phases x taps, one row per phase
  float* ring;   // ring_frames frames, channels interleaved
  s64 ring_frames;
  std::atomic<u64> write_count;       // frames ever written
  std::atomic<double> read_position;  // absolute input-frame position
  double step;  // input frames per output frame
  double smoothed_error;
  double correction;  // ratio offset in use
  double integrator;
  double gain;  // 0..1
  std::atomic<s32> started;  // set once, when the fill first reaches the target
  float last_left, last_right;
  std::atomic<u64> pushed_frames, pulled_frames, underrun_frames, dropped_frames;
  std::atomic<double> fill_ms;  // as the last pull measured it
  std::atomic<double> reported_correction;
};

struct RabStats {
  u64 pushed_frames, pulled_frames, underrun_frames, dropped_frames;
  double fill_ms, reported_correction;
};

// 2 channels, 48000 / 48000 Hz, 32 taps, 512 phases, target 180 ms, limit
// 280 ms, gains 0.02 / 0, bound 0.005, 75 ms, slew 0.75, deadband 1 ms.
void rab_config_defaults(RabConfig* config);
// 0 on success, else 1 null pointer, 2 channels, 3 taps, 4 phases, 5 a rate
// not above 0, 6 table allocation, 7 ring allocation. A state that holds
// buffers must be given to rab_free first.
int rab_init(RabState* state, const RabConfig* config);
void rab_free(RabState* state);
// Producer (device lock held): interleaved s16 frames; when the ring is
// full the oldest frame goes first and is counted.
void rab_push(RabState* state, const s16* frames, s32 count);
// Consumer (device lock held): writes count interleaved s16 frames;
// silence until the fill first reaches the target; returns count.
s32 rab_pull(RabState* state, s16* out, s32 count);
double rab_fill_ms(const RabState* state);
void rab_get_stats(const RabState* state, RabStats* out);

// ---- SDL device ----

// A device request and what was obtained.
struct PsxAudioSpec {
  int freq;
  u16 format;
  u8 channels;
  u16 samples;
  int allow_frequency_change;
  SDL_AudioCallback callback;  // null: SDL's queue mode
  void* userdata;
};
// Opens the default output device; 0 on failure. Queue mode always opens
// at 44100 Hz: the queued frames are the SPU's and nothing resamples them.
SDL_AudioDeviceID psx_sdl_audio_open(const PsxAudioSpec* desired, PsxAudioSpec* obtained);
void psx_sdl_audio_resume(SDL_AudioDeviceID dev);
void psx_sdl_audio_close(SDL_AudioDeviceID dev);
void psx_sdl_audio_clear(SDL_AudioDeviceID dev);
u32 psx_sdl_audio_queued_size(SDL_AudioDeviceID dev);  // bytes
int psx_sdl_audio_queue(SDL_AudioDeviceID dev, const void* data, u32 bytes);
void psx_sdl_audio_lock(SDL_AudioDeviceID dev);
void psx_sdl_audio_unlock(SDL_AudioDeviceID dev);

// The ring-mode device callback: silence while the ring is not ready, else
// rab_pull from the ring; the frames also go to audio tap 2.
void sdl_drc_callback(void* userdata, Uint8* buffer, int bytes);

// KORVALITH_AUDIO_LEGACY set, non-empty and not starting with '0'; read once.
bool audio_legacy_mode();

// Fill and counters of the output. fill_ms etc. may be null. Legacy mode or
// no ready ring: the queued audio as ms (0 without a device), target 0, the
// legacy underrun count, 0 overflows, 0 correction; returns 1 when a device
// is open. Ring mode: the ring's figures; returns 1.
int psx_audio_out_stats(double* fill_ms, double* target_ms, u64* underruns, u64* overflow_drops,
                        double* correction, int* legacy, int* host_rate);

// ---- Pump (main thread) ----

// 0 normal, 1 muted (the pump does nothing), 2 sink (render, drop output);
// the per-vblank step sets it.
extern int s_audio_gate;
// Set after a save-state load: the next pump restarts its cycle base and
// renders nothing.
extern int g_audio_cycle_resync;
// Set on unmute: the next ring pump takes the ring's underrun count as its
// baseline instead of reporting the silence as an underrun.
extern int g_audio_unmute_resync;
// Frames of fade-in still to apply (the vblank step sets 1764 on unmute).
extern int sdl_audio_fadein_left;
// Frames rendered and dropped by sink pumps.
extern u64 g_turbo_audio_sink_frames;
// Times the legacy queue was found empty after something had been queued.
extern u64 g_legacy_underruns;
// The pump's render buffer (stereo frames); the vblank step's mute render
// uses it too.
constexpr int kSdlAudioBufFrames = 2048;
extern s16 sdl_audio_buf[2 * kSdlAudioBufFrames];

// Renders the frames the guest clock owes, at most 2048 per call (time
// beyond that is dropped), and hands them to the device unless sink is set.
// The first call only sets the cycle base.
void sdl_audio_pump(bool sink);
// The pump's cycle base: the guest cycle count of the last pump and the
// cycles carried below one frame. The SPU advances only when pumped, so this
// is the SPU's own position in guest time; the self-check keeps it with its
// snapshot. Setting it drops a pending resync.
struct AudioPumpBase {
  u64 last_pumped, carry;
};
AudioPumpBase sdl_audio_pump_base();
void sdl_audio_set_pump_base(const AudioPumpBase& base);
// The mid-frame hook: nothing, a sink pump or a normal pump by s_audio_gate.
void sdl_audio_pump_midframe();
// The pump's last touch before output: the pending fade-in (continuing
// across calls, sdl_audio_fadein_left counts down) and the host volume
// (0..100, truncating).
void sdl_audio_shape_block(s16* frames, s32 count, int volume);
// Hands finished frames to the device: queued (and tapped) in legacy mode,
// pushed into a ready ring under the device lock otherwise; nothing
// without a device.
void sdl_audio_output_block(const s16* frames, int count);

// Closes the output device, then frees its ring (the callback stops with the
// device; only then may the ring go).
void sdl_audio_close_output();
