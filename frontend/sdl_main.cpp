// SDL_main: the start-up as a list of steps in their fixed order, then the
// guest run. A step that fails has written its line; the program then ends
// with exit code 1 without the orderly shutdown.
#include <cstdio>

#include "diag/crash_trace.h"
#include "frontend/guest_run.h"
#include "frontend/startup.h"

namespace {

using StartupStep = bool (*)(StartupValues& s);

bool read_command_line(StartupValues& s) {
  startup_read_command_line(s);
  return true;
}

bool apply_user_settings(StartupValues& s) {
  startup_apply_user_settings(s);
  return true;
}

const StartupStep kStartupSteps[] = {
    read_command_line,
    startup_read_game_config,
    apply_user_settings,
    startup_prepare_state_and_mods,
    // The disc is settled before the mods are committed: the commit checks
    // the packages against (and builds a derived disc from) the disc the
    // drive will open, whether --disc, game.toml, disc.cfg or the dialog
    // named it.
    startup_resolve_bios_and_disc,
    startup_commit_mods,
    startup_choose_disc_to_mount,
    startup_reset_run_state,
    startup_load_bios,
    startup_select_renderer,
    startup_apply_screen_options,
    startup_init_devices,
    startup_mount_disc,
    startup_bind_memory_cards,
    startup_open_headless,
    startup_open_sdl,
    startup_set_up_input,
    startup_open_audio,
    startup_open_window,
    startup_open_presenter,
    startup_install_vblank_hook,
    startup_start_netplay,
    startup_build_cpu_state,
    startup_load_host_hotkeys,
    startup_configure_save_states,
    startup_bind_cpu_state,
    startup_arm_traces,
};

}  // namespace

int SDL_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 512);
  std::setvbuf(stderr, nullptr, _IOLBF, 512);
  std::fprintf(stderr, "korvalith: main() entered\n");
  std::fflush(stderr);
  psx_crash_trace_install_handlers();

  // Static: the CPU state in it stays registered for the report written
  // at exit, after this function has returned.
  static StartupValues s;
  s.argc = argc;
  s.argv = argv;
  s.argv0 = argc > 0 && argv[0] ? argv[0] : "";
  // A termination signal only raises a flag: start-up ends at the next
  // step boundary, on this thread, with the same teardown as a run.
  int code = -1;
  for (const StartupStep& step : kStartupSteps) {
    if (psx_crash_trace_soft_exit_requested()) {
      code = end_start_up_on_signal();
      break;
    }
    if (!step(s)) {
      code = 1;
      break;
    }
  }
  if (code < 0) code = psx_crash_trace_soft_exit_requested() ? end_start_up_on_signal() : run_guest(s);
  psx_crash_trace_begin_exit();
  return code;
}
