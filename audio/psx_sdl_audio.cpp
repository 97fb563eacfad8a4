// Host audio output: the resampling ring, the SDL device wrappers and the
// pump that feeds them from the SPU on the guest clock.
#include "audio/psx_sdl_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/cpu_state.h"
#include "frontend/host_window.h"
#include "platform/env.h"
#include "render_gl/host_osd.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"

namespace {
// Carries sound from the SPU to the SDL device at the pace of the guest clock. sdl_audio_pump
// turns elapsed guest cycles into frames, renders them, applies fade and volume, and hands them to
// sdl_audio_output_block. In legacy mode they go to SDL's queue; otherwise rab_push puts them in a
// ring that sdl_drc_callback drains through rab_pull on the audio thread. rab_pull resamples and
// nudges its rate to hold the ring near a target fill. The ring has no lock of its own, so pushes
// run under SDL's device lock, and the device is closed before the ring is freed.
constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr u64 kCyclesPerFrame = 768;  // 33,868,800 / 44,100
constexpr s32 kMaxFrames = kSdlAudioBufFrames;
constexpr u32 kLegacyQueueLimit = 35280;  // 200 ms of 44100 Hz stereo s16
constexpr double kLegacyBytesPerSecond = 176400.0;

u64 s_last_pumped = 0;  // 0: not set yet
// Guest cycles too few for a whole frame, kept for the next pump so that rounding does not add up
// to drift.
u64 s_cycle_carry = 0;
int s_had_audio = 0;  // legacy: something was ever queued
// The ring's underrun count as last seen by the pump, which logs just the growth since then.
u64 s_prev_underruns = 0;

platform::EnvSwitch s_env_legacy{"KORVALITH_AUDIO_LEGACY", platform::EnvRule::kSetNotZero};

// Clamping comes before rounding, so loud filter overshoot saturates instead of wrapping to the
// opposite sign.
inline s16 to_s16(double v) {
  return static_cast<s16>(std::lrint(std::clamp(v, -32768.0, 32767.0)));
}
}  // namespace

s16 sdl_audio_buf[2 * kSdlAudioBufFrames];

// Read by sdl_audio_pump_midframe: 1 skips the pump, 2 runs it with its output discarded, other
// values pump normally.
int s_audio_gate = 0;
// When non-zero, the next pump restarts the cycle count from the present and renders nothing, so
// the time before it is never turned into sound.
int g_audio_cycle_resync = 0;
int g_audio_unmute_resync = 0;
// Frames still to go in the fade-in, counted down by sdl_audio_shape_block; 0 means full level.
int sdl_audio_fadein_left = 0;
u64 g_turbo_audio_sink_frames = 0;
u64 g_legacy_underruns = 0;

// ---- Resampling ring ----

void rab_config_defaults(RabConfig* c) {
  if (c == nullptr) return;
  c->channels = 2;
  c->input_rate = 48000.0;
  c->output_rate = 48000.0;
  c->taps = 32;
  c->phases = 512;
  c->target_fill_ms = 180.0;
  c->fill_limit_ms = 280.0;
  // With these defaults the correction reaches its bound at a fill error of 25%: at 225 ms against
  // a target of 180 ms, 0.02 * 0.25 = 0.005.
  c->proportional_gain = 0.02;
  // At 0 the integrator stays at 0 and the control is purely proportional.
  c->integral_gain = 0.0;
  c->correction_bound = 0.005;
  c->smoothing_ms = 75.0;
  // In percent per second: going from no correction to the 0.5% bound takes about 0.67 s.
  c->slew = 0.75;
  c->deadband_ms = 1.0;
}

// Returns 0 on success or a different code for each kind of refusal. The state is written only
// after both allocations succeed, so a failure leaves *s as it was. Buffers already held by s are
// not released here; call rab_free before initialising it again.
int rab_init(RabState* s, const RabConfig* c) {
  if (s == nullptr || c == nullptr) return 1;
  if (c->channels != 1 && c->channels != 2) return 2;
  // The count must be even because the filter window places half of its taps on each side of the
  // read position.
  if (c->taps < 4 || (c->taps & 1)) return 3;
  if (c->phases < 16) return 4;
  if (!(c->input_rate > 0) || !(c->output_rate > 0)) return 5;
  const size_t table_n = static_cast<size_t>(c->phases) * static_cast<size_t>(c->taps);
  // Room for the larger of the fill limit and the target plus 40 ms, and for one filter window.
  // The defaults give 280 ms at 48000 Hz, 13,440 frames, plus 32 + 2: 13,474.
  const double ring_d =
      std::floor(std::max(c->target_fill_ms + 40.0, c->fill_limit_ms) * c->input_rate / 1000.0) +
      c->taps + 2;
  // A ring beyond 2^31 frames is no configuration anyone means: refuse it
  // as an allocation that cannot be had.
  if (table_n > (size_t{1} << 28)) return 6;
  auto* table = static_cast<float*>(std::malloc(table_n * sizeof(float)));
  if (table == nullptr) return 6;
  // The negated comparison also refuses a NaN size.
  if (!(ring_d > 0) || ring_d > 2147483647.0) {
    std::free(table);
    return 7;
  }
  const s64 ring_frames = static_cast<s64>(ring_d);
  auto* ring = static_cast<float*>(
      std::calloc(static_cast<size_t>(ring_frames) * static_cast<size_t>(c->channels), sizeof(float)));
  if (ring == nullptr) {
    std::free(table);
    return 7;
  }

  // Blackman-windowed sinc, one row per fractional phase, each row
  // normalised to unity gain.
  const double cutoff = c->input_rate > c->output_rate ? 0.92 * c->output_rate / c->input_rate : 0.92;
  const int half = c->taps / 2;
  constexpr double pi = std::numbers::pi;
  for (int p = 0; p < c->phases; ++p) {
    float* row = table + static_cast<size_t>(p) * static_cast<size_t>(c->taps);
    double sum = 0;
    for (int k = 0; k < c->taps; ++k) {
      // Distance in input frames from the read position to tap k. With 32 taps and phase 0 it runs
      // from -15 to 16, which matches the window rab_pull reads, from g - half + 1 to g + half.
      const double x = (k + 1 - half) - static_cast<double>(p) / c->phases;
      const double xn = x / half;
      const double w = (xn > -1 && xn < 1)
                           ? 0.42 - 0.5 * std::cos(pi * (xn + 1)) + 0.08 * std::cos(2 * pi * (xn + 1))
                           : 0.0;
      // The cutoff is a fraction of the input's Nyquist frequency, lowered when the output rate is
      // smaller so that high tones do not alias: 48000 to 44100 gives about 0.845.
      const double cx = cutoff * x;
      // At the centre the quotient would be 0 / 0, so its limit is used instead.
      const double h = std::fabs(cx) < 1e-9 ? cutoff : cutoff * std::sin(pi * cx) / (pi * cx);
      row[k] = static_cast<float>(w * h);
      sum += row[k];
    }
    // Without this, each phase would have a slightly different level and a steady signal would
    // ripple as the read position moves.
    if (sum > 1e-12)
      for (int k = 0; k < c->taps; ++k) row[k] = static_cast<float>(row[k] / sum);
  }

  s->config = *c;
  s->half_taps = half;
  s->table = table;
  s->ring = ring;
  s->ring_frames = ring_frames;
  s->write_count.store(0, kRelaxed);
  // The first filter window then begins exactly at frame 0, so no index before the ring's start is
  // needed.
  s->read_position.store(half - 1, kRelaxed);
  s->step = c->input_rate / c->output_rate;
  s->smoothed_error = s->correction = s->integrator = s->gain = 0;
  s->started.store(0, kRelaxed);
  s->last_left = s->last_right = 0;
  s->pushed_frames.store(0, kRelaxed);
  s->pulled_frames.store(0, kRelaxed);
  s->underrun_frames.store(0, kRelaxed);
  s->dropped_frames.store(0, kRelaxed);
  s->fill_ms.store(0, kRelaxed);
  s->reported_correction.store(0, kRelaxed);
  return 0;
}

void rab_free(RabState* s) {
  if (s == nullptr) return;
  std::free(s->table);
  std::free(s->ring);
  // Null pointers make a second rab_free harmless, turn rab_push into a no-op and make rab_pull
  // deliver silence.
  s->table = nullptr;
  s->ring = nullptr;
}

// Both this and rab_pull load read_position, change it and store it back, so the two must not
// overlap; the atomics alone do not prevent a lost update. sdl_audio_output_block holds the device
// lock for that reason.
void rab_push(RabState* s, const s16* frames, s32 count) {
  if (s == nullptr || frames == nullptr || count <= 0 || s->ring == nullptr) return;
  const s32 ch = s->config.channels;
  const u64 wc = s->write_count.load(kRelaxed);
  double rp = s->read_position.load(kRelaxed);
  const double full = static_cast<double>(s->ring_frames - 1);
  const u64 frames_n = static_cast<u64>(s->ring_frames);
  u64 dropped = 0;
  for (s32 i = 0; i < count; ++i) {
    const u64 at = wc + static_cast<u64>(i);
    // When the ring is full the new frame wins: the read position moves up by one whole frame,
    // keeping its fraction, and the frame skipped is counted as dropped.
    if (static_cast<double>(at) - rp >= full) {
      rp += 1;  // the oldest frame goes
      ++dropped;
    }
    float* slot = s->ring + static_cast<size_t>(at % frames_n) * static_cast<size_t>(ch);
    // Scaled to fractions of full scale; rab_pull multiplies by 32768 again.
    for (s32 c = 0; c < ch; ++c) slot[c] = frames[i * ch + c] * (1.0f / 32768.0f);
  }
  s->read_position.store(rp, kRelaxed);
  s->write_count.store(wc + static_cast<u64>(count), kRelaxed);
  s->pushed_frames.fetch_add(static_cast<u64>(count), kRelaxed);
  if (dropped) s->dropped_frames.fetch_add(dropped, kRelaxed);
}

// Fills the whole buffer whatever the ring holds: resampled frames, a fading held sample or
// silence. The return value is therefore count and says nothing about underruns.
s32 rab_pull(RabState* s, s16* out, s32 count) {
  if (s == nullptr || out == nullptr || count <= 0) return 0;
  const RabConfig& c = s->config;
  const s32 ch = c.channels;
  if (s->ring == nullptr || s->table == nullptr) {
    std::memset(out, 0, static_cast<size_t>(count) * static_cast<size_t>(ch) * sizeof(s16));
    return count;
  }
  const u64 wc = s->write_count.load(kRelaxed);
  double rp = s->read_position.load(kRelaxed);
  const double fill = std::max(0.0, static_cast<double>(wc) - rp) * 1000.0 / c.input_rate;
  s->fill_ms.store(fill, kRelaxed);
  s32 started = s->started.load(kRelaxed);
  // Playback waits until the target fill is first reached. The flag then stays set through later
  // underruns, so sound resumes as soon as one filter window is available.
  if (!started && fill >= c.target_fill_ms) {
    started = 1;
    s->started.store(1, kRelaxed);
  }

  // Drift control: a smoothed, dead-banded fill error drives a bounded,
  // slew-limited ratio correction.
  double dt = std::min(count * 1000.0 / c.output_rate, 100.0);
  // Together with the 100 ms cap, this keeps a very small or very large request from distorting
  // the control steps below.
  if (dt < 0.1) dt = 0.1;
  const double dt_s = dt / 1000.0;
  const double target = c.target_fill_ms;
  const bool in_band = fill > target - c.deadband_ms && fill < target + c.deadband_ms;
  // The error is relative to the target: a fill of 189 ms against 180 gives 0.05. A target of 0
  // gives no error instead of a division by zero.
  const double e = in_band || !(target > 0) ? 0.0 : (fill - target) / target;
  // The weight follows the block length: for 10 ms with 75 ms smoothing, the value moves 10 / 85,
  // about 12%, of the way.
  s->smoothed_error += dt / (c.smoothing_ms + dt) * (e - s->smoothed_error);
  const double sm = s->smoothed_error, bound = c.correction_bound;
  double u = c.proportional_gain * sm + s->integrator;
  // The integrator moves only while the output is within its bound or the error pulls it back;
  // otherwise it would wind up and overshoot later.
  if ((u >= -bound && u <= bound) || (u > bound && sm < 0) || (u < -bound && sm > 0))
    s->integrator = std::clamp(s->integrator + c.integral_gain * dt_s * sm, -bound, bound);
  u = std::clamp(u, -bound, bound);
  const double max_move = c.slew / 100.0 * dt_s;
  s->correction += std::clamp(u - s->correction, -max_move, max_move);
  s->reported_correction.store(s->correction, kRelaxed);
  // Too full a ring gives a positive correction and so a larger step, which uses up input faster.
  // A correction of 0.001 at equal rates makes the step 1.001.
  s->step = c.input_rate / c.output_rate * (1.0 + s->correction);

  const double ramp = 1.0 / (c.output_rate * 0.003);  // 3 ms
  const s64 half = s->half_taps, rf = s->ring_frames;
  const s32 taps = c.taps, phases = c.phases;
  const float* ring = s->ring;
  double gain = s->gain;
  float last_l = s->last_left, last_r = s->last_right;
  u64 underruns = 0;
  for (s32 f = 0; f < count; ++f) {
    const s64 g = static_cast<s64>(std::floor(rp));
    // g + half is the last frame the filter reads, so it must already have been written.
    if (started && g + half < static_cast<s64>(wc)) {
      // The fraction picks the table row: position 100.25 with 512 phases uses row 128. The limit
      // keeps rounding from reaching past the last row.
      const s32 phase = std::min(static_cast<s32>((rp - static_cast<double>(g)) * phases), phases - 1);
      const float* row = s->table + static_cast<size_t>(phase) * static_cast<size_t>(taps);
      const s64 base = (g - half + 1) % rf;
      float l = 0, r = 0;
      // Most windows lie in one piece and need no wrapping; the other branch takes the index
      // modulo the ring length for each tap.
      if (base + taps <= rf) {
        const float* p = ring + static_cast<size_t>(base) * static_cast<size_t>(ch);
        if (ch == 2) {
          for (s32 k = 0; k < taps; ++k) {
            l += p[2 * k] * row[k];
            r += p[2 * k + 1] * row[k];
          }
        } else {
          for (s32 k = 0; k < taps; ++k) l += p[k] * row[k];
        }
      } else {
        for (s32 k = 0; k < taps; ++k) {
          const float* p = ring + static_cast<size_t>((base + k) % rf) * static_cast<size_t>(ch);
          l += p[0] * row[k];
          if (ch == 2) r += p[1] * row[k];
        }
      }
      // Stored before the gain is applied, so that an underrun fades from the true level and does
      // not apply the gain twice.
      last_l = l;
      last_r = ch == 2 ? r : l;
      rp += s->step;
      gain = std::min(1.0, gain + ramp);
    } else {
      // Empty: hold the last sample and fade it out.
      gain = std::max(0.0, gain - ramp);
      // Waiting for the first fill is not counted as an underrun. The read position stands still
      // here, so no input is skipped.
      if (started) ++underruns;
    }
    out[f * ch] = to_s16(last_l * gain * 32768.0);
    if (ch == 2) out[f * ch + 1] = to_s16(last_r * gain * 32768.0);
  }
  s->gain = gain;
  s->last_left = last_l;
  s->last_right = last_r;
  s->read_position.store(rp, kRelaxed);
  if (underruns) s->underrun_frames.fetch_add(underruns, kRelaxed);
  s->pulled_frames.fetch_add(static_cast<u64>(count), kRelaxed);
  return count;
}

double rab_fill_ms(const RabState* s) {
  if (s == nullptr || !(s->config.input_rate > 0)) return 0;
  // Uses the counters as they are now, unlike the fill_ms field, which keeps the value from the
  // start of the last pull.
  const double have = static_cast<double>(s->write_count.load(kRelaxed)) - s->read_position.load(kRelaxed);
  return std::max(0.0, have) * 1000.0 / s->config.input_rate;
}

void rab_get_stats(const RabState* s, RabStats* out) {
  if (s == nullptr || out == nullptr) return;
  out->pushed_frames = s->pushed_frames.load(kRelaxed);
  out->pulled_frames = s->pulled_frames.load(kRelaxed);
  out->underrun_frames = s->underrun_frames.load(kRelaxed);
  out->dropped_frames = s->dropped_frames.load(kRelaxed);
  out->fill_ms = s->fill_ms.load(kRelaxed);
  out->reported_correction = s->reported_correction.load(kRelaxed);
}

// ---- SDL device ----

SDL_AudioDeviceID psx_sdl_audio_open(const PsxAudioSpec* desired, PsxAudioSpec* obtained) {
  if (desired == nullptr) return 0;
  SDL_AudioSpec want{}, have{};
  want.freq = desired->freq;
  want.format = desired->format;
  want.channels = desired->channels;
  want.samples = desired->samples;
  want.callback = desired->callback;
  want.userdata = desired->userdata;
  // Without this permission SDL converts from the requested rate itself, and the obtained rate
  // equals the requested one.
  int allowed = desired->allow_frequency_change ? SDL_AUDIO_ALLOW_FREQUENCY_CHANGE : 0;
  if (desired->callback == nullptr) {
    // Queue mode plays the SPU's frames as they are; at any other rate
    // the sound would run fast or slow.
    want.freq = kSpuOutputRate;
    allowed = 0;
  }
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, allowed);
  if (dev == 0) return 0;
  if (obtained != nullptr) {
    *obtained = *desired;
    obtained->freq = have.freq;
    obtained->format = have.format;
    obtained->channels = have.channels;
    obtained->samples = have.samples;
  }
  return dev;
}

void psx_sdl_audio_resume(SDL_AudioDeviceID dev) { SDL_PauseAudioDevice(dev, 0); }
void psx_sdl_audio_close(SDL_AudioDeviceID dev) { SDL_CloseAudioDevice(dev); }
void psx_sdl_audio_clear(SDL_AudioDeviceID dev) { SDL_ClearQueuedAudio(dev); }
u32 psx_sdl_audio_queued_size(SDL_AudioDeviceID dev) { return SDL_GetQueuedAudioSize(dev); }
int psx_sdl_audio_queue(SDL_AudioDeviceID dev, const void* data, u32 bytes) {
  return SDL_QueueAudio(dev, data, bytes);
}
void psx_sdl_audio_lock(SDL_AudioDeviceID dev) { SDL_LockAudioDevice(dev); }
void psx_sdl_audio_unlock(SDL_AudioDeviceID dev) { SDL_UnlockAudioDevice(dev); }

// Runs on SDL's audio thread. It treats the buffer as 16-bit stereo, 4 bytes a frame, so the
// device must be opened in that format and s_drc set up with two channels.
void sdl_drc_callback(void*, Uint8* buffer, int bytes) {
  if (buffer == nullptr || bytes <= 0) return;
  // The ready flag is set before the device is unpaused and cleared after
  // it is closed; both cross SDL's device lock.
  if (!s_drc_ready) {
    std::memset(buffer, 0, static_cast<size_t>(bytes));
    return;
  }
  const s32 frames = bytes / 4;
  auto* out = reinterpret_cast<s16*>(buffer);
  rab_pull(&s_drc, out, frames);
  if (bytes % 4) std::memset(buffer + 4 * frames, 0, static_cast<size_t>(bytes % 4));
  // Tap 2 is recorded after resampling here, but in legacy mode before queueing, so its frames are
  // at the host rate in one case and the SPU's rate in the other.
  audio_trace_pcm(2, out, frames);
}

bool audio_legacy_mode() { return s_env_legacy.on(); }

int psx_audio_out_stats(double* fill_ms, double* target_ms, u64* underruns, u64* overflow_drops,
                        double* correction, int* legacy, int* host_rate) {
  const bool leg = audio_legacy_mode();
  if (legacy) *legacy = leg;
  if (host_rate) *host_rate = g_audio_host_rate;
  // With no ring in use the figures describe SDL's queue: 35,280 queued bytes are reported as 200
  // ms. Each output pointer may be null, and the result is 1 when an output is open.
  if (leg || !s_drc_ready) {
    const bool open = sdl_audio_device != 0;
    if (fill_ms)
      *fill_ms = open ? psx_sdl_audio_queued_size(sdl_audio_device) / kLegacyBytesPerSecond * 1000.0 : 0;
    if (target_ms) *target_ms = 0;
    if (underruns) *underruns = g_legacy_underruns;
    if (overflow_drops) *overflow_drops = 0;
    if (correction) *correction = 0;
    return open ? 1 : 0;
  }
  if (fill_ms) *fill_ms = rab_fill_ms(&s_drc);
  if (target_ms) *target_ms = s_drc.config.target_fill_ms;
  if (underruns) *underruns = s_drc.underrun_frames.load(kRelaxed);
  if (overflow_drops) *overflow_drops = s_drc.dropped_frames.load(kRelaxed);
  if (correction) *correction = s_drc.reported_correction.load(kRelaxed);
  return 1;
}

// ---- Pump ----

void sdl_audio_output_block(const s16* frames, int count) {
  if (frames == nullptr || count <= 0 || sdl_audio_device == 0) return;
  if (audio_legacy_mode()) {
    audio_trace_pcm(2, frames, count);
    psx_sdl_audio_queue(sdl_audio_device, frames, static_cast<u32>(count) * 4);
    s_had_audio = 1;
  } else if (s_drc_ready) {
    // Keeps the callback from running rab_pull while rab_push changes the read position and the
    // samples.
    psx_sdl_audio_lock(sdl_audio_device);
    rab_push(&s_drc, frames, count);
    psx_sdl_audio_unlock(sdl_audio_device);
  }
}

void sdl_audio_close_output() {
  if (sdl_audio_device != 0) {
    psx_sdl_audio_clear(sdl_audio_device);
    // Closing the device ends the callbacks, so this must come before rab_free releases the memory
    // they read.
    psx_sdl_audio_close(sdl_audio_device);
    sdl_audio_device = 0;
  }
  if (s_drc_ready) {
    rab_free(&s_drc);
    s_drc_ready = false;
  }
}

void sdl_audio_shape_block(s16* frames, s32 count, int volume) {
  if (frames == nullptr || count <= 0) return;
  // Fade-in after a mute: a linear ramp that continues across pumps.
  if (sdl_audio_fadein_left > 0) {
    const s32 m = sdl_audio_fadein_left;
    const s32 k = std::min(count, m);
    // The gain follows from the frames left: with half of kAudioFadeFrames to go the block starts
    // at 0.5. That is how the ramp carries on without a step when a fade spans several blocks.
    const double g0 = 1.0 - static_cast<double>(m) / kAudioFadeFrames;
    const double inc = ((1.0 - static_cast<double>(m - k) / kAudioFadeFrames) - g0) / k;
    for (s32 i = 0; i < k; ++i) {
      const double g = g0 + inc * i;
      frames[2 * i] = static_cast<s16>(static_cast<s32>(frames[2 * i] * g));
      frames[2 * i + 1] = static_cast<s16>(static_cast<s32>(frames[2 * i + 1] * g));
    }
    sdl_audio_fadein_left -= k;
  }
  // The product is formed in s32 because it does not fit s16: -32768 at volume 50 becomes -16384.
  // At 100 or more the samples pass unchanged.
  if (volume < 100) {
    for (s32 i = 0; i < 2 * count; ++i) frames[i] = static_cast<s16>(s32{frames[i]} * volume / 100);
  }
}

// Works out first whether the frames can be played, then how many are due, then renders them. The
// SPU is rendered even if the result is thrown away, so its state keeps up with the guest clock.
void sdl_audio_pump(bool sink) {
  // Where the frames go, and what the host side looks like now.
  bool output = false;
  u32 host_fill = 0;
  if (!sink && sdl_audio_device != 0) {
    if (audio_legacy_mode()) {
      const u32 queued = psx_sdl_audio_queued_size(sdl_audio_device);
      host_fill = queued;
      if (queued > kLegacyQueueLimit) {
        // output stays false, so this block is rendered and discarded, which lets an overfull
        // queue drain.
        audio_trace_event(kAudioEvPumpSkip, queued, 0);
      } else {
        output = true;
        // An empty queue counts as an underrun only once something has been queued; at start-up it
        // is simply empty.
        if (queued == 0 && s_had_audio) {
          ++g_legacy_underruns;
          audio_trace_event(kAudioEvUnderrun, 0, 0);
        }
      }
    } else if (s_drc_ready) {
      output = true;
      const u64 under = s_drc.underrun_frames.load(kRelaxed);
      if (g_audio_unmute_resync) {
        // The silence of a mute is no underrun.
        s_prev_underruns = under;
        g_audio_unmute_resync = 0;
      } else if (under > s_prev_underruns) {
        audio_trace_event(kAudioEvUnderrun, static_cast<u32>(under - s_prev_underruns), 1);
        s_prev_underruns = under;
      }
      host_fill = static_cast<u32>(rab_fill_ms(&s_drc));
    }
  }

  if (g_audio_cycle_resync) {
    s_last_pumped = psx_cycle_count;
    s_cycle_carry = 0;
    g_audio_cycle_resync = 0;
    // Legacy mode drops what is still queued. The ring keeps its contents and instead asks the
    // next pump to take the current underrun count as its new baseline.
    if (audio_legacy_mode() && sdl_audio_device != 0)
      psx_sdl_audio_clear(sdl_audio_device);
    else
      g_audio_unmute_resync = 1;
    return;
  }

  const u64 now = psx_cycle_count;
  // The first pump sets only the starting point: elapsed is 0 and nothing is rendered.
  if (s_last_pumped == 0) s_last_pumped = now;
  // After 2000 cycles there are 2 frames and a carry of 464; another 1072 cycles make 1536,
  // exactly 2 more frames with no carry.
  const u64 elapsed = now + s_cycle_carry - s_last_pumped;
  s_last_pumped = now;
  u64 frames = elapsed / kCyclesPerFrame;
  s_cycle_carry = elapsed % kCyclesPerFrame;
  if (frames == 0) return;
  // The limit is the capacity of sdl_audio_buf, so it also keeps spu_render inside the buffer.
  if (frames > kMaxFrames) {
    // Too far behind to catch up audibly: the rest of the time is dropped.
    frames = kMaxFrames;
    s_cycle_carry = 0;
  }
  const s32 n = static_cast<s32>(frames);
  audio_trace_event(kAudioEvPump, static_cast<u32>(n), host_fill);
  s16* buf = sdl_audio_buf;
  spu_render(buf, n);
  if (sink) {
    g_turbo_audio_sink_frames += frames;
    audio_trace_event(kAudioEvSinkDrop, static_cast<u32>(n), 0);
  }
  // Discarded blocks leave before shaping, so a pending fade-in is not used up while nothing is
  // heard.
  if (!output) return;
  sdl_audio_shape_block(buf, n, host_volume_get());
  sdl_audio_output_block(buf, n);
}

AudioPumpBase sdl_audio_pump_base() { return AudioPumpBase{s_last_pumped, s_cycle_carry}; }

// Pairs with sdl_audio_pump_base to put back a saved clock position. A pending resync is
// cancelled, because the next pump would otherwise replace the restored values with the current
// cycle count.
void sdl_audio_set_pump_base(const AudioPumpBase& base) {
  s_last_pumped = base.last_pumped;
  s_cycle_carry = base.carry;
  g_audio_cycle_resync = 0;
}

void sdl_audio_pump_midframe() {
  if (s_audio_gate == 1) return;
  sdl_audio_pump(s_audio_gate == 2);
}
