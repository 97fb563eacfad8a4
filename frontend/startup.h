// The program's start-up: SDL_main and the values its steps hand on to one
// another, from the command line to the call that runs the guest.
#pragma once
#include <SDL.h>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/vsync_query.h"
#include "diag/device_trace.h"
#include "diag/freeze_heartbeat.h"
#include "diag/latency_ring.h"
#include "disc/disc_identity.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_pipeline.h"
#include "render_gl/gpu_gl_renderer.h"
#include "state/netplay_frontend_glue.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"

// The whole program: start-up, the guest run and shutdown. 0 after a
// completed run, 1 after a start-up failure (its line is already written).
int SDL_main(int argc, char** argv);

// What start-up carries from one step to the next (later sources replace
// earlier ones in the order of the steps).
struct StartupValues {
  int argc = 0;
  char** argv = nullptr;
  const char* argv0 = "";
  // Joined path arguments live here until SDL_main returns.
  std::vector<std::string> owned_paths;

  std::string bios_path = "bios/SCPH1001.BIN";
  bool bios_explicit = false;
  bool have_game_toml = false;
  std::string game_toml;
  const char* game_argument = nullptr;
  const char* disc_argument = nullptr;
  std::string disc_path;
  int disc_index = 1;
  const char* memcard_dir_argument = nullptr;
  std::string state_dir;
  std::string card_path[2];
  bool card_enabled[2] = {true, true};
  int renderer_argument = -1;
  bool debug_server_wanted = false;  // --debug-port given
  int debug_port = 0;
  const char* window_title_argument = nullptr;
  std::string display_title = "Korvalith";
  std::string language = "en";
  std::string player_device[2] = {"keyboard", "none"};
  int player_mode[2] = {1, 1};
  int player_deadzone[2] = {3277, 3277};
  int default_deadzone = -1;
  bool lock_mode = false;
  int locked_mode[2] = {1, 1};
  int configured_players = 1;
  u32 entry_pc = 0, load_address = 0;
  std::string exe_path;
  u32 disc_crc = 0;
  bool has_disc_crc = false;
  bool fast_boot = false, bios_hle = false, bios_hle_keep_intro = false;
  bool vulkan_offered = false;
  std::string name, id, region;
  std::vector<std::filesystem::path> discs;
  std::string disc_speed;
  int instant_budget = 0;
  std::vector<KorvalithV4::RuntimeConfig::WarmCdRoute> warm_routes;
  bool overlay_wanted = false;
  OverlayStartup overlay;
  PsxNetplayConfig netplay{};

  // The launch check's identity of disc_path (meaningless while disc_path
  // is empty): the start-up takes the region from it rather than scanning
  // the disc again.
  KorvalithV4::DiscIdentity disc_identity;

  // Settled by the BIOS and disc steps: the stock disc or the mods' derived
  // one (the drive opens what resolving it mounts).
  std::string disc_to_mount;

  // The guest CPU, one for the whole run.
  CPUState cpu{};
};

// Steps of the start-up that tests drive one by one. Each returns false
// after writing why start-up cannot go on (SDL_main then returns 1).

// Command line: the netplay record, every option, the positional BIOS path.
void startup_read_command_line(StartupValues& s);
// PSX_HEADLESS, the game.toml to use and everything taken from it.
bool startup_read_game_config(StartupValues& s);
// settings.toml (a broken file is moved aside), what mods own, the
// environment overrides.
void startup_apply_user_settings(StartupValues& s);
// The writable-state directory, game options, the mods found and the
// overlay set-up.
bool startup_prepare_state_and_mods(StartupValues& s);
// The BIOS and the disc, asked for in that order when nothing names them.
bool startup_resolve_bios_and_disc(StartupValues& s);
// The mod selection committed against the resolved disc, its plugins
// activated, then the launch title and renderer.
bool startup_commit_mods(StartupValues& s);
// The stock disc, or the derived one the committed mods built.
bool startup_choose_disc_to_mount(StartupValues& s);

// The machine, in the order it comes up (each a step of SDL_main).
bool startup_reset_run_state(StartupValues& s);
bool startup_load_bios(StartupValues& s);
bool startup_select_renderer(StartupValues& s);
bool startup_apply_screen_options(StartupValues& s);
bool startup_init_devices(StartupValues& s);
bool startup_mount_disc(StartupValues& s);
bool startup_bind_memory_cards(StartupValues& s);
bool startup_open_headless(StartupValues& s);
bool startup_open_sdl(StartupValues& s);
bool startup_set_up_input(StartupValues& s);
bool startup_open_audio(StartupValues& s);
bool startup_open_window(StartupValues& s);
bool startup_open_presenter(StartupValues& s);
bool startup_install_vblank_hook(StartupValues& s);
bool startup_start_netplay(StartupValues& s);
bool startup_build_cpu_state(StartupValues& s);
// The CPU record before the BIOS runs: zeroed, no load pending, the bus
// callbacks on the memory map, the GTE's registers in read-back form.
void startup_fresh_cpu(CPUState* cpu);
bool startup_load_host_hotkeys(StartupValues& s);
bool startup_configure_save_states(StartupValues& s);
bool startup_bind_cpu_state(StartupValues& s);
bool startup_arm_traces(StartupValues& s);
// Start-ups in this process (2 or more: a rematch).
int startup_session_count();

// A copy without leading and trailing white space.
std::string trim_copy(const std::string& text);
std::string uppercase_ascii(std::string text);
// settings.toml's hotkey pad code: out-of-range codes give the default.
int normalize_hotkey_pad(int value, int fallback);
