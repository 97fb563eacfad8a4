#include "render_gl/vblank_diag.h"

#include <SDL.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/device_trace.h"
#include "frontend/frontend_globals.h"
#include "platform/text_buf.h"
#include "frontend/host_window.h"
#include "platform/env.h"
#include "render_gl/display_cadence.h"
#include "render_gl/host_osd.h"
#include "render_gl/host_time.h"
#include "state/psx_netplay.h"

RuntimePerf g_runtime_perf;
u32 g_stack_frame_now = 0, g_stack_used_now_kb = 0, g_stack_used_max_kb = 0;
StackProfSample g_stack_prof[512];
u32 g_stack_prof_seq = 0;

static int s_fps_telemetry_enabled = -1;
static u64 s_fps_last_time = 0, s_fps_last_frame = 0;
static std::string s_fps_base_title;

static platform::EnvSwitch s_env_fps{"PSX_FPS_TELEMETRY", platform::EnvRule::kSetNotZero};
static platform::EnvSwitch s_env_perf{"PSX_RUNTIME_PERF_DIAG", platform::EnvRule::kSetNotZero};

bool runtime_perf_parse_interval(const char* text, u32* ms) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *ms = static_cast<u32>(v < 250 ? 250 : v > 600000 ? 600000 : v);
  return true;
}

bool runtime_perf_parse_bench_window(const char* text, u64* start, u64* end) {
  if (!text) return false;
  errno = 0;
  char* p = nullptr;
  const unsigned long long a = std::strtoull(text, &p, 10);
  if (p == text || *p != ':' || errno != 0) return false;
  const char* second = p + 1;
  char* q = nullptr;
  const unsigned long long b = std::strtoull(second, &q, 10);
  if (q == second || *q != '\0' || errno != 0) return false;
  if (a < 1 || b <= a) return false;
  *start = a;
  *end = b;
  return true;
}

static void perf_setup() {
  RuntimePerf& rp = g_runtime_perf;
  rp.initialised = true;
  if (!s_env_perf.on()) return;
  rp.enabled = true;
  rp.frequency = psx_host_perf_frequency() ? psx_host_perf_frequency() : 1;
  if (const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
    if (!runtime_perf_parse_interval(v, &rp.interval_ms))
      std::fprintf(stderr, "korvalith: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", v);
  }
  if (const char* v = std::getenv("PSX_BENCH_WINDOW"); v && *v) {
    if (runtime_perf_parse_bench_window(v, &rp.bench_start, &rp.bench_end))
      rp.bench_armed = true;
    else
      std::fprintf(stderr,
                   "korvalith: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
                   v);
  }
  if (rp.bench_armed)
    std::printf("korvalith: runtime perf diagnostics enabled: interval=%u ms, bench=%llu:%llu\n", rp.interval_ms,
                static_cast<unsigned long long>(rp.bench_start), static_cast<unsigned long long>(rp.bench_end));
  else
    std::printf("korvalith: runtime perf diagnostics enabled: interval=%u ms\n", rp.interval_ms);
  std::fflush(stdout);
}

static double ms_of(u64 ticks) { return static_cast<double>(ticks) * 1000.0 / static_cast<double>(g_runtime_perf.frequency); }

static void bench_print(const RuntimePerfSnapshot& a, const RuntimePerfSnapshot& b) {
  const RuntimePerf& rp = g_runtime_perf;
  using ull = unsigned long long;
  std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
              "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
              "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
              "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
              "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
              static_cast<ull>(rp.bench_start), static_cast<ull>(rp.bench_end), static_cast<ull>(b.frame - a.frame),
              ms_of(b.time - a.time), ms_of(b.guest_work_ticks - a.guest_work_ticks), ms_of(b.pacer_ticks - a.pacer_ticks),
              ms_of(b.autocapture_ticks - a.autocapture_ticks), ms_of(b.provider_poll_ticks - a.provider_poll_ticks),
              static_cast<ull>(b.dirty_insns - a.dirty_insns), static_cast<ull>(b.dirty_dispatches - a.dirty_dispatches),
              static_cast<ull>(b.overlay_native - a.overlay_native), static_cast<ull>(b.overlay_interp - a.overlay_interp),
              b.overlay_loads - a.overlay_loads, b.overlay_invalidations - a.overlay_invalidations,
              b.overlay_unregistered - a.overlay_unregistered, static_cast<ull>(b.overlay_stale - a.overlay_stale),
              b.overlay_revalidations - a.overlay_revalidations, b.capture_triggers - a.capture_triggers,
              b.capture_overlays - a.capture_overlays, static_cast<ull>(b.capture_last_dispatch_delta));
  std::fflush(stdout);
}

void vblank_diag_perf_step() {
  RuntimePerf& rp = g_runtime_perf;
  if (!rp.initialised) perf_setup();
  if (!rp.enabled) return;
  const u64 now = psx_host_perf_counter();
  if (rp.end_of_step != 0 && rp.end_of_step <= now) rp.guest_work_ticks += now - rp.end_of_step;
  if (!rp.bench_armed || rp.bench_done) return;
  if (!rp.bench_started) {
    if (s_frame_count == rp.bench_start) {
      runtime_perf_snapshot(rp.bench_base, now);
      rp.bench_started = true;
    }
  } else if (s_frame_count == rp.bench_end) {
    RuntimePerfSnapshot end;
    runtime_perf_snapshot(end, now);
    bench_print(rp.bench_base, end);
    rp.bench_done = true;
  }
}

void vblank_diag_add_ticks(u64* accumulator, u64 t0) {
  if (!g_runtime_perf.enabled) return;
  const u64 now = psx_host_perf_counter();
  if (now >= t0) *accumulator += now - t0;
}

void vblank_diag_end_of_step() {
  if (g_runtime_perf.enabled) g_runtime_perf.end_of_step = psx_host_perf_counter();
}

void fps_readout_figures(u64 frames, u64 ticks, u64 frequency, double* fps, double* speed) {
  const double seconds = static_cast<double>(ticks) / static_cast<double>(frequency);
  *fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  *speed = *fps / 59.94;  // against NTSC on PAL discs too
}

void vblank_diag_fps_toggle() {
  if (s_fps_telemetry_enabled < 0) s_fps_telemetry_enabled = s_env_fps.on() ? 1 : 0;
  const bool was_on = s_fps_telemetry_enabled == 1;
  s_fps_telemetry_enabled = was_on ? 0 : 1;
  s_fps_last_time = 0;
  s_fps_last_frame = 0;
  if (was_on) {
    if (sdl_window && !s_fps_base_title.empty()) SDL_SetWindowTitle(sdl_window, s_fps_base_title.c_str());
    host_osd_set_status(nullptr);
    host_osd_push("FPS readout off", 1500);
  } else {
    host_osd_push("FPS readout on", 1500);
  }
  s_fps_base_title.clear();
}

void vblank_diag_fps_reset_sample() {
  s_fps_last_time = 0;
  s_fps_last_frame = 0;
}

void vblank_diag_fps_sample() {
  if (s_fps_telemetry_enabled < 0) s_fps_telemetry_enabled = s_env_fps.on() ? 1 : 0;
  if (s_fps_telemetry_enabled != 1 || psx_netplay_in_load_barrier()) return;
  const u64 now = psx_host_perf_counter(), freq = psx_host_perf_frequency();
  if (s_fps_last_time == 0) {
    s_fps_last_time = now;
    s_fps_last_frame = s_frame_count;
    if (sdl_window && s_fps_base_title.empty()) {
      const char* t = SDL_GetWindowTitle(sdl_window);
      s_fps_base_title = t ? t : "";
    }
    return;
  }
  if (freq == 0 || now - s_fps_last_time < freq) return;
  double fps, speed;
  fps_readout_figures(s_frame_count - s_fps_last_frame, now - s_fps_last_time, freq, &fps, &speed);
  double display = 0;
  if (g_frame_interpolation && g_gl_active)
    display = g_frame_interpolation_fps > 0 ? g_frame_interpolation_fps
                                            : (g_host_refresh_hz > 0 ? g_host_refresh_hz : 0);
  if (!g_headless) {
    if (sdl_window) {
      char title[256];
      if (display > 0)
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]", s_fps_base_title.c_str(),
                      fps, speed, display);
      else
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_fps_base_title.c_str(), fps, speed);
      SDL_SetWindowTitle(sdl_window, title);
    }
    char status[96];
    if (display > 0)
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, speed, display);
    else
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", fps, speed);
    host_osd_set_status(status);
  }
  std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed,
               static_cast<unsigned long long>(s_frame_count));
  std::fflush(stderr);
  s_fps_last_time = now;
  s_fps_last_frame = s_frame_count;
}

// The main thread's stack base: the top of its mapping (stacks grow down).
static uintptr_t stack_base() {
  static uintptr_t base = 0;
  if (base == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) base = reinterpret_cast<uintptr_t>(addr) + size;
      pthread_attr_destroy(&attr);
    }
  }
  return base;
}

void vblank_diag_stack_sample() {
  volatile char local = 0;
  const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
  const uintptr_t base = stack_base();
  const u32 kib = here < base ? static_cast<u32>((base - here) / 1024) : 0;
  g_stack_frame_now = static_cast<u32>(s_frame_count);
  g_stack_used_now_kb = kib;
  if (kib > g_stack_used_max_kb) g_stack_used_max_kb = kib;
  if (s_frame_count % 128 == 0) {
    g_stack_prof[g_stack_prof_seq % 512] = StackProfSample{static_cast<u32>(s_frame_count), kib};
    ++g_stack_prof_seq;
  }
}

int stack_profile_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  const u32 count = g_stack_prof_seq < 512 ? g_stack_prof_seq : 512;
  // 48 bytes hold a sample and the closing "]}" whole, so the text stays
  // valid JSON whenever the head fits.
  constexpr size_t kSampleRoom = 48;
  if (t.add_cut("{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":128,\"count\":%u,\"samples\":[",
                g_stack_frame_now, g_stack_used_now_kb, g_stack_used_max_kb, count) == 1) {
    for (u32 i = 0; i < count && t.room() >= kSampleRoom; ++i) {
      const StackProfSample& s = g_stack_prof[(g_stack_prof_seq - count + i) % 512];
      t.add("%s{\"f\":%u,\"kb\":%u}", i ? "," : "", s.frame, s.kib);
    }
    t.add_cut("]}");
  }
  return static_cast<int>(t.size());
}

void vblank_diag_reset_for_tests() {
  g_runtime_perf = RuntimePerf{};
  s_fps_telemetry_enabled = -1;
  s_fps_last_time = s_fps_last_frame = 0;
  s_fps_base_title.clear();
}
