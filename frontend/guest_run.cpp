/*
 * Runs the guest and takes the program down again by one of several exits. run_guest first admits
 * the netplay peer if a session is active, lets the scheduler run until the guest returns, writes
 * the exit trace and closes everything. A return to the lobby has its own teardown, which clears
 * flags and pointers so that a later start can build them anew. The other ends share
 * shutdown_runtime, which comes before the renderers and window are closed.
 */
#include "frontend/guest_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/psx_sdl_audio.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "core/traps.h"
#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "frontend/startup.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "input/memcard.h"
#include "input/players.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "platform/file_util.h"
#include "render_gl/display_cadence.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/netplay_frontend_glue.h"
#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"
#include "state/psx_rewind.h"

namespace {

platform::EnvSwitch s_env_exit_halt{"PSX_EXIT_HALT", platform::EnvRule::kSetNotZero};

// The ring is indexed by the low 22 bits of the sequence number (4 << 20 is 4194304), so record
// 4194305 sits in slot 1. The mask must agree with the ring's real length.
constexpr u32 kFnTraceMask = (4u << 20) - 1;
constexpr u64 kExitTraceTail = 128;
constexpr u32 kExitTraceStackWords = 40;

void close_players() {
  close_player(g_players[0]);
  close_player(g_players[1]);
}

void destroy_presenter_objects() {
  // Child before parent: the texture belongs to the renderer and the renderer to the window. The
  // pointers are not cleared, so this suits only the way out of the process; host_window_destroy
  // clears them.
  SDL_DestroyTexture(sdl_texture);
  SDL_DestroyRenderer(sdl_renderer);
  SDL_DestroyWindow(sdl_window);
}

// Back to the lobby instead of running (a netplay rematch asked for it).
int tear_down_for_lobby() {
  if (g_netplay_vsync_forced_off) {
    g_netplay_vsync_forced_off = 0;
    apply_present_cadence();
  }
  psx_netplay_shutdown();
  psx_rewind_shutdown();
  memcard_flush_all();
  sdl_audio_close_output();
  close_players();
  // Renderers go before the window they draw into, and each flag is cleared so that the next start
  // does not take a closed renderer for a live one.
  if (g_vk_active) {
    vk_renderer_shutdown();
    g_vk_active = false;
  }
  if (g_gl_active) {
    gl_renderer_shutdown();
    g_gl_active = false;
  }
  host_window_destroy();
  s_netplay_sw_gpu_locked = s_netplay_gl_present = s_netplay_sim_native_scale = 0;
  gl_renderer_set_cpu_auth_dual(0);
  psx_lobby_set_ready(0);
  psx_lobby_clear_launch_pending();
  psx_clear_return_to_lobby();
  psx_lobby_disconnect();
  SDL_Quit();
  return 0;
}

// Netplay waits for the peer before the first guest instruction; only ever
// reached while a session is active. False: do not run, return 0.
bool admit_netplay() {
  // Pumping first moves waiting system events into SDL's queue, where the flush can drop a
  // leftover quit request; otherwise it could end the new session at once.
  SDL_PumpEvents();
  SDL_FlushEvent(SDL_QUIT);
  std::printf("korvalith: netplay waiting for peer START + tick-0 admit\xE2\x80\xA6\n");
  std::fflush(stdout);
  if (psx_netplay_active()) netplay_barrier_admit(-1);
  if (psx_return_to_lobby_requested()) return false;
  g_netplay_vsync_forced_off = 1;
  apply_present_cadence();
  // Both peers must run the guest alike, so the local idle-skip and FMV-skip settings are turned
  // off.
  if (g_idle_skip_enabled > 0) {
    g_idle_skip_enabled = 0;
    std::printf("korvalith: netplay \xE2\x80\x94 idle_skip forced off\n");
    std::fflush(stdout);
  }
  g_auto_skip_fmv = 0;
  std::printf("korvalith: netplay lockstep armed (sim_tick=%u, vsync off)\n", psx_netplay_sim_tick());
  std::fflush(stdout);
  if (startup_session_count() >= 2) {
    char stall[96] = "";
    u32 sim = 0;
    int lead = 0;
    psx_netplay_admit_wait_info(stall, sizeof stall, &sim, &lead);
    std::fprintf(stderr, "korvalith: rematch enter-guest sim=%u stall=%s lead=%d device_svc=%d "
                         "call_unit=%d cyc=%llu\n",
                 sim, stall[0] ? stall : "-", lead, static_cast<int>(psx_in_device_service),
                 static_cast<int>(g_call_unit_depth),
                 static_cast<unsigned long long>(psx_get_cycle_count()));
    std::fflush(stderr);
  }
  return true;
}

void log_completion(const CPUState& cpu) {
  std::printf("korvalith runtime: execution completed, PC=0x%08X\n", cpu.pc);
  std::printf("korvalith runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu "
              "dirty_insns=%llu exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u "
              "in_text=%u want=%u\n",
              static_cast<unsigned long long>(g_slice_fired),
              static_cast<unsigned long long>(g_slice_irq_taken),
              static_cast<unsigned long long>(g_dirty_ram_insns_run), g_slice_exit_pc,
              g_slice_exit_reason, g_slice_exit_iter, g_slice_exit_dispatchable,
              g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want);
}

}  // namespace

// The trace is optional, but a user who looks for it learns why it is not there.
static bool exit_trace_not_written(const char* path) {
  // errno is saved first because lstat and the printing can overwrite it. lstat looks at the name
  // itself, so a link to a folder is not reported as a folder.
  const int err = errno;
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
    std::fprintf(stderr, "korvalith: exit trace not written: %s is a folder\n", path);
  else
    std::fprintf(stderr, "korvalith: exit trace not written: cannot write %s (%s)\n", path, std::strerror(err));
  std::fflush(stderr);
  return false;
}

bool write_exit_trace(const char* path, const CPUState& cpu) {
  platform::ReplacementFile out;
  std::FILE* f = platform::replacement_fopen(&out, path);
  if (!f) return exit_trace_not_written(path);
  const u32 sp = cpu.gpr[29];
  std::fprintf(f, "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n"
                  "  \"final_sp\": \"0x%08X\",\n  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
               cpu.pc, cpu.gpr[31], sp, static_cast<unsigned long long>(g_fntrace_seq));
  const FnTraceEntry* ring = fntrace_ring();
  // With 1000 calls traced this writes 872..999, with 50 it writes 0..49; n is never above the
  // counter, so the start cannot go below zero. No ring gives an empty list.
  const u64 n = ring ? std::min(g_fntrace_seq, kExitTraceTail) : 0;
  for (u64 seq = g_fntrace_seq - n; seq < g_fntrace_seq; ++seq) {
    const FnTraceEntry& e = ring[seq & kFnTraceMask];
    std::fprintf(f,
                 "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                 static_cast<unsigned long long>(seq), e.frame, e.target, e.ra, e.sp, e.a0, e.a1,
                 seq + 1 < g_fntrace_seq ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"stack\": [\n");
  // Starts 64 bytes below sp, rounded down to a word: sp 0x801FFF02 gives 0x801FFEC0, and the 40th
  // word is at 0x801FFF5C. Without a read callback the values are zeros but the addresses are
  // still listed.
  const u32 base = (sp - 64) & ~3u;
  for (u32 i = 0; i < kExitTraceStackWords; ++i) {
    const u32 addr = base + 4 * i;
    const u32 val = cpu.read_word ? cpu.read_word(addr) : 0;
    std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val,
                 i + 1 < kExitTraceStackWords ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  return platform::replacement_fclose(&out, f) || exit_trace_not_written(path);
}

void shutdown_runtime() {
  psx_netplay_shutdown();
  psx_rewind_shutdown();
  memcard_flush_all();
  autocompile_shutdown();
  overlay_autocapture_shutdown();
  // Waits for captures still in progress so that the JSON written next can include them.
  overlay_capture_wait_pending();
  overlay_capture_write_json();
  sdl_audio_close_output();
  close_players();
  debug_server_shutdown();
}

void exit_run_now(const char* origin) {
  // The origin is recorded before teardown, so it is known even if a shutdown step fails.
  // Renderers and window are not closed here.
  psx_crash_trace_set_exit_origin(origin);
  shutdown_runtime();
  psx_crash_trace_begin_exit();
  std::exit(0);
}

// The runtime, then the renderers and the window; the run's exit code.
static int close_run() {
  shutdown_runtime();
  if (g_gl_active) gl_renderer_shutdown();
  if (g_vk_active) vk_renderer_shutdown();
  destroy_presenter_objects();
  SDL_Quit();
  return 0;
}

int end_start_up_on_signal() {
  std::fprintf(stderr, "korvalith: interrupted during start-up\n");
  return close_run();
}

int run_guest(StartupValues& s) {
  if (psx_netplay_active() && !admit_netplay()) return tear_down_for_lobby();
  psx_scheduler_run(&s.cpu);
  write_exit_trace("psx_cps_exit_trace.json", s.cpu);
  // With the switch on, a return from the scheduler is halted for inspection instead of closed;
  // the trace has been attempted by then.
  if (s_env_exit_halt.on())
    psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
  log_completion(s.cpu);
  return close_run();
}
