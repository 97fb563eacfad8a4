/*
 * Gathers the running totals of the emulator's subsystems and prints how far they moved since the
 * previous line. The tick reads the clock once, takes a snapshot plus the audio, upload and
 * overlay load figures, formats the differences against a static baseline, then makes the new
 * readings the baseline. The baseline has no locking, so the tick and its reset belong on one
 * thread.
 */
#include "frontend/runtime_perf_diag.h"

#include <cstdio>

#include "audio/audio_trace.h"
#include "audio/psx_sdl_audio.h"
#include "core/dirty_ram_interp.h"
#include "diag/device_trace.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_time.h"
#include "render_gl/vblank_diag.h"

namespace {

// The previous cadence line's values (its baseline).
struct CadenceBase {
  // False until one tick has stored its readings; until then the other fields are zeros, and
  // differencing against them would report totals since start as one interval's work.
  bool have_last = false;
  RuntimePerfSnapshot last{};
  // Audio and load totals are not part of RuntimePerfSnapshot, so their previous values are kept
  // beside it.
  u64 last_spu = 0, last_underruns = 0, last_overflows = 0, last_overlay_load_us = 0;
  GlRuntimeDiag last_up{};
};
CadenceBase s_cadence;

using ull = unsigned long long;

}  // namespace

// The caller passes the time so that the snapshot and its own interval test use the same reading.
// Apart from the hot entry, the values are copied as they stand, and turning them into rates is
// left to the caller.
void runtime_perf_snapshot(RuntimePerfSnapshot& out, u64 t) {
  const RuntimePerf& rp = g_runtime_perf;
  out = RuntimePerfSnapshot{};
  out.time = t;
  out.frame = s_frame_count;
  out.guest_work_ticks = rp.guest_work_ticks;
  out.pacer_ticks = rp.pacer_ticks;
  out.autocapture_ticks = rp.autocapture_ticks;
  out.provider_poll_ticks = rp.provider_poll_ticks;
  out.dirty_insns = g_dirty_ram_insns_run;
  out.dirty_dispatches = g_dirty_window_dispatches;
  // The loader hands these counts back through int pointers, so they go through locals before
  // being stored as u32.
  int loads = 0, invalidations = 0, unregistered = 0, revalidations = 0;
  overlay_loader_get_counters(&loads, &invalidations, &unregistered, &out.overlay_native, &out.overlay_interp,
                              &out.overlay_stale, nullptr, nullptr, nullptr, nullptr, &revalidations);
  out.overlay_loads = static_cast<u32>(loads);
  out.overlay_invalidations = static_cast<u32>(invalidations);
  out.overlay_unregistered = static_cast<u32>(unregistered);
  out.overlay_revalidations = static_cast<u32>(revalidations);
  // This read consumes what it reports: a snapshot taken by another caller between two cadence
  // lines takes the hot entry away from the next line.
  overlay_loader_take_hot_native(&out.hot_native_pc, &out.hot_native_count);
  overlay_loader_get_shadow_summary(&out.shadow_calls, &out.shadow_divergences, &out.first_divergence);
  overlay_autocapture_get_status(nullptr, &out.capture_triggers, &out.capture_last_dispatch_delta);
  out.capture_overlays = overlay_capture_count();
}

void runtime_perf_diag_tick() {
  const RuntimePerf& rp = g_runtime_perf;
  if (!rp.enabled) return;
  const u64 now = psx_host_perf_counter();
  CadenceBase& b = s_cadence;
  // Milliseconds become counter ticks: 500 ms at 1,000,000,000 ticks per second is 500,000,000
  // ticks. Widening to 64 bits and multiplying before dividing keep the product from wrapping at
  // 32 bits and the fraction from being lost. The test comes before the snapshot, so an early tick
  // leaves the hot table alone.
  if (b.have_last && now - b.last.time < u64{rp.interval_ms} * rp.frequency / 1000) return;

  RuntimePerfSnapshot s;
  runtime_perf_snapshot(s, now);
  AudioTraceStats audio{};
  audio_trace_get_stats(&audio);
  double fill_ms = 0, ratio = 0, corr = 0;
  u64 underruns = 0, overflows = 0;
  int legacy = 0, host_rate = 0;
  psx_audio_out_stats(&fill_ms, &ratio, &underruns, &overflows, &corr, &legacy, &host_rate);
  GlRuntimeDiag up{};
  gl_renderer_runtime_diag(&up);
  u64 load_total_us = 0, load_max_us = 0, load_last_us = 0;
  overlay_loader_get_load_timing(&load_total_us, &load_max_us, &load_last_us);
  const u64 spu = audio.tap_total[0];

  if (b.have_last) {
    const RuntimePerfSnapshot& l = b.last;
    const double freq = static_cast<double>(rp.frequency);
    const double dt = static_cast<double>(now - l.time) / freq;
    // Rates divide by the time that really passed, not the configured interval, so a late tick
    // does not inflate them: 120 frames over 2 s print as 60.00 Hz.
    const auto per_s = [dt](u64 delta) { return static_cast<double>(delta) / dt; };
    // Host milliseconds spent per second of wall time: at 1,000,000,000 ticks per second,
    // 30,000,000 ticks over 2 s give 15.0 ms/s.
    const auto ms_per_s = [dt, freq](u64 ticks) { return static_cast<double>(ticks) * 1000.0 / freq / dt; };
    // Arguments must follow the format string in order and type. Most figures are differences, but
    // audio_fill, corr, first_div, last_dispatch_delta and the load max and last are printed as
    // read. hot_native also goes out undifferenced, because taking it already restarts its count.
    std::printf(
        "korvalith: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
        "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
        "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
        "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu "
        "div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; "
        "capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
        per_s(s.frame - l.frame), per_s(spu - b.last_spu), fill_ms, static_cast<ull>(underruns - b.last_underruns),
        static_cast<ull>(overflows - b.last_overflows), corr, per_s(up.calls - b.last_up.calls),
        per_s(up.rects - b.last_up.rects), per_s(up.pixels - b.last_up.pixels) / 1000000.0,
        ms_per_s(up.cpu_ticks - b.last_up.cpu_ticks), ms_per_s(up.tex_ticks - b.last_up.tex_ticks),
        ms_per_s(up.draw_ticks - b.last_up.draw_ticks), ms_per_s(s.guest_work_ticks - l.guest_work_ticks),
        ms_per_s(s.pacer_ticks - l.pacer_ticks), ms_per_s(s.autocapture_ticks - l.autocapture_ticks),
        ms_per_s(s.provider_poll_ticks - l.provider_poll_ticks), per_s(s.dirty_insns - l.dirty_insns),
        per_s(s.dirty_dispatches - l.dirty_dispatches), static_cast<ull>(s.overlay_native - l.overlay_native),
        static_cast<ull>(s.overlay_interp - l.overlay_interp), s.hot_native_pc, static_cast<ull>(s.hot_native_count),
        static_cast<ull>(s.shadow_calls - l.shadow_calls),
        static_cast<ull>(s.shadow_divergences - l.shadow_divergences), s.first_divergence,
        s.overlay_loads - l.overlay_loads, s.overlay_revalidations - l.overlay_revalidations,
        static_cast<double>(load_total_us - b.last_overlay_load_us) / 1000.0, static_cast<double>(load_max_us) / 1000.0,
        static_cast<double>(load_last_us) / 1000.0, s.capture_triggers - l.capture_triggers,
        s.capture_overlays - l.capture_overlays, static_cast<ull>(s.capture_last_dispatch_delta));
    std::fflush(stdout);
  }
  // Runs on the silent first pass too, which is how the baseline comes to exist. All fields move
  // together, so the next line's differences cover the same span as its dt.
  b.have_last = true;
  b.last = s;
  b.last_spu = spu;
  b.last_underruns = underruns;
  b.last_overflows = overflows;
  b.last_overlay_load_us = load_total_us;
  b.last_up = up;
}

void runtime_perf_diag_reset_for_tests() { s_cadence = CadenceBase{}; }
