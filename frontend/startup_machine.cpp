// From the BIOS and disc to the first guest instruction: the run state is
// reset, the BIOS loaded, the renderer, GPU and every device brought up in
// order, the disc mounted with its region's timing, the memory cards bound,
// and the CPU state built at the reset vector.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "audio/spu_shadow.h"
#include "config/game_options.h"
#include "core/bios_hle.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "core/traps.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "disc/cdrom.h"
#include "disc/disc_identity.h"
#include "disc/disc_path.h"
#include "frontend/bios_resolve.h"
#include "frontend/disc_resolve.h"
#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "frontend/launcher.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "geometry/gte.h"
#include "frontend/text_image_guard.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_render.h"
#include "gpu/mdec.h"
#include "input/host_keymap.h"
#include "input/memcard.h"
#include "input/players.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "render_gl/present_helpers.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "render_gl/vblank_step.h"
#include "state/psx_lobby_client.h"
#include "state/psx_netplay.h"
#include "state/psx_rewind.h"
#include "state/savestate.h"

namespace fs = std::filesystem;

namespace {

// Start-ups in this process (the program enters SDL_main once; a second
// start-up is a rematch and says so).
int s_emu_session = 0;

// Depends on the counter that startup_choose_disc_to_mount raises, so a message printed before
// that step in a second start-up would still lack the suffix.
const char* rematch_suffix() { return s_emu_session >= 2 ? " (rematch)" : ""; }

// An environment switch read where the step runs: on when set, non-empty
// and not starting with '0'.
bool env_on(const char* name) {
  return platform::env_rule_applies(std::getenv(name), platform::EnvRule::kSetNotZero);
}

// Must run after validate_bios_for_launch, because it prints the anchors of the BIOS image active
// at that moment. The first start-up prints nothing.
void report_rematch_bios() {
  if (s_emu_session < 2) return;
  std::printf("korvalith: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x "
              "shell_entry=0x%x\n",
              psx_bios_image.name ? psx_bios_image.name : "?", psx_bios_image.redistributable ? 1 : 0,
              psx_bios_image.deliver_event_anchor, psx_bios_image.shell_entry);
  std::fflush(stdout);
}

// Called once the environment has had its say, so it reports the final switches. The hint appears
// at a scale of 1, where the correction is on but cannot be seen.
void log_geometry_options() {
  const bool gc = g_video_geometry_correction != 0, pt = g_video_perspective_texturing != 0;
  if (!gc && !pt) return;
  std::printf("korvalith: geometry correction %s, perspective texturing %s%s\n", gc ? "on" : "off",
              pt ? "on" : "off",
              gc && g_video_scale == 1 ? " (needs [video] supersampling >= 2 to be visible)" : "");
}

// A device text: "" and "none" no device, "keyboard", "auto" / "gamepad" /
// "controller" any controller; anything else is the GUID of the one
// controller to bind, matched in the case it was written in.
void configure_player(PlayerInput& p, const std::string& device, int mode, int deadzone) {
  // The players are globals that outlive a start-up, so the GUID of an earlier controller is wiped
  // first. An empty GUID with kDeviceController means any controller will do.
  std::memset(p.guid, 0, sizeof p.guid);
  p.mode = mode;
  const std::string trimmed = trim_copy(device);
  // Two copies are kept: the lower-case one is compared with the keywords, so " Keyboard " still
  // matches, while the trimmed one supplies a GUID in its original case.
  std::string lower = trimmed;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "none") {
    p.kind = kDeviceNone;
  } else if (lower == "keyboard") {
    p.kind = kDeviceKeyboard;
  } else {
    p.kind = kDeviceController;
    if (lower != "auto" && lower != "gamepad" && lower != "controller")
      std::snprintf(p.guid, sizeof p.guid, "%s", trimmed.c_str());
  }
  p.deadzone = deadzone;
}

void connect_pad(int port, const PlayerInput& p, bool any_input) {
  // The first port counts as connected even without a device when any input is allowed to drive
  // it; the second port needs a device of its own.
  const bool connected = p.kind != kDeviceNone || (port == 0 && any_input);
  sio_set_pad_connected(port, connected ? 1 : 0);
  // A keyboard has no sticks, and a pad on the multitap is held to digital unless multitap analog
  // is on. Both are set to digital with centred sticks (0x80) and cannot be switched by the game's
  // config commands, whatever p.mode says.
  if (p.kind == kDeviceKeyboard || (sio_pad_on_multitap(port) && !sio_get_multitap_analog())) {
    sio_set_pad_analog(port, 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_config_capable(port, 0);
    return;
  }
  sio_set_pad_analog(port, p.mode == kPadAnalog, 0x80, 0x80, 0x80, 0x80);
  // A pad set to digital is not config capable, so a game cannot talk it into analog; every other
  // mode leaves that open.
  sio_set_pad_config_capable(port, p.mode != kPadDigital);
}

void say_disc_not_mounted(const std::string& disc, const KorvalithV4::DiscPathResolution& r) {
  std::string text =
      "The disc image was found and verified, but the CD-ROM drive could not mount it, so the "
      "game would boot with an empty drive.\n\nSelected:\n" +
      disc;
  // The mounted path is added when it differs from the selected one, as when a BIN was traded for
  // its cue sheet; otherwise the text would name the same file twice.
  if (!r.mount.empty() && r.mount.string() != disc) text += "\nMounted as:\n" + r.mount.string();
  if (!r.message.empty()) text += "\n\n" + r.message;
  text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; "
          "selecting the .bin directly also works.";
  launcher_warning("Disc Could Not Be Mounted", text);
}

// The disc's identity for its region. The launch check identified the
// stock disc already: a second scan of its area would cost a real-size
// disc's start that time again. A derived disc is identified itself.
KorvalithV4::DiscIdentity identity_of_disc_to_mount(const StartupValues& s) {
  if (s.disc_path.empty() || s.disc_to_mount != s.disc_path)
    return KorvalithV4::identify_disc(s.disc_to_mount, s.id, s.disc_crc, s.has_disc_crc, false, nullptr);
  // Works on a copy, so the region worked out here does not alter the identity stored by
  // startup_resolve_bios_and_disc.
  KorvalithV4::DiscIdentity id = s.disc_identity;
  id.region = KorvalithV4::region_for(id, s.id);  // the check expected the disc list's serial
  return id;
}

// The licence letters the drive reports and, for PAL, the 50 Hz frame.
void apply_disc_region(const StartupValues& s) {
  const KorvalithV4::DiscIdentity id = identity_of_disc_to_mount(s);
  if (id.region == "PAL") {
    cdrom_set_disc_scex("SCEE");
    // One frame at 50 Hz lasts 1000 / 50 = 20 ms, and the 33.8688 MHz CPU clock gives 33868800 /
    // 50 = 677376 cycles for it. The host period and the guest cycle count describe the same frame
    // and must change together.
    g_guest_frame_period_ms = g_frame_period_ms = 20.0;
    vblank_cycles = 677376;
  } else if (id.region == "NTSC-J") {
    cdrom_set_disc_scex("SCEI");
  } else if (id.region == "NTSC-U") {
    cdrom_set_disc_scex("SCEA");
  }
  if (!id.region.empty())
    std::printf("korvalith: disc region %s (serial %s)\n", id.region.c_str(), id.boot_serial.c_str());
}

// A divisor of 0 stands for instant and 1 for normal speed, which is also what unknown or empty
// text gives. A mod's choice beats game.toml: "4x" with a mod divisor of 0 ends up instant.
void apply_disc_speed(const StartupValues& s) {
  int divisor = 1;
  if (s.disc_speed == "instant") divisor = 0;
  else if (s.disc_speed == "4x") divisor = 4;
  else if (s.disc_speed == "2x") divisor = 2;
  // The test is >= 0 and not > 0 because 0 is a real choice, instant; a negative value means no
  // mod has asked for a speed.
  if (g_mod_disc_speed_divisor >= 0) divisor = g_mod_disc_speed_divisor;
  cdrom_set_game_speed(divisor);
  // The mod's rate comes first, then game.toml's budget. If neither is above 0, the drive keeps
  // its rate.
  if (g_mod_disc_instant_rate > 0) cdrom_set_instant_rate(g_mod_disc_instant_rate);
  else if (s.instant_budget > 0) cdrom_set_instant_rate(s.instant_budget);
  if (divisor != 1)
    std::printf("korvalith: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n",
                divisor, cdrom_get_instant_rate());
}

// The input player netplay samples: a valid 0 or 1 stays; otherwise the
// first player (or the configured slot) that has a device.
int resolve_input_player(const PsxNetplayConfig& n) {
  if (n.input_player == 0 || n.input_player == 1) return n.input_player;
  const bool slot_ok = n.slot == 0 || n.slot == 1;
  // From here input_player was out of range, for example -1. If the first player has a device the
  // answer is 0; if just the second has one it is 1; with no devices at all it falls back to 0.
  if (g_players[0].kind != 0) return 0;
  if (g_players[1].kind != 0) return slot_ok && g_players[n.slot].kind != 0 ? n.slot : 1;
  return slot_ok && g_players[n.slot].kind != 0 ? n.slot : 0;
}

bool check_netplay_disc(const StartupValues& s) {
  if (s.disc_path.empty()) {
    // Without a disc path there is nothing to identify, so the result of an earlier check is
    // accepted, provided it passed and left a fingerprint.
    if (g_session_netplay_disc_ok && !g_session_disc_fp.empty()) return true;
    std::fprintf(stderr, "korvalith: netplay refused — no verified disc TOC fingerprint (mount the "
                         "supported .cue dump)\n");
    return false;
  }
  // A copy, so that the fingerprint required for this one disc does not leak into the expectations
  // shared by the others.
  KorvalithV4::NetplayDiscExpect expect = g_netplay_disc_expect;
  // Must build the key as take_disc_list does: the upper-case file stem, without folder or
  // extension.
  const auto fp = g_disc_netplay_fps.find(uppercase_ascii(fs::path(s.disc_path).stem().string()));
  if (fp != g_disc_netplay_fps.end()) expect.required_disc_fp = fp->second;
  const KorvalithV4::DiscIdentity id = KorvalithV4::identify_disc(
      s.disc_path, expected_serial_for_disc(s.disc_path, s.id), s.disc_crc, s.has_disc_crc, false,
      &expect);
  // The outcome is stored before the verdict is returned, so a refused disc also replaces the
  // fingerprint and flag of an earlier one.
  g_session_disc_fp = id.toc_fingerprint;
  g_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
  psx_lobby_set_disc_fp(id.toc_fingerprint.c_str());
  if (id.netplay_ok) return true;
  std::fprintf(stderr, "korvalith: netplay refused — disc mount not valid for online (%s)\n",
               id.netplay_message.empty() ? "TOC fingerprint missing or policy failed"
                                          : id.netplay_message.c_str());
  return false;
}

}  // namespace

// Reads 0 until startup_choose_disc_to_mount has run for the first time.
int startup_session_count() { return s_emu_session; }

// ---- BIOS, disc and run state

bool startup_resolve_bios_and_disc(StartupValues& s) {
  const fs::path bios = resolve_bios_for_runtime(s.bios_path, s.argv0, s.bios_explicit);
  if (bios.empty()) {
    std::fprintf(stderr, "korvalith: no BIOS selected; exiting.\n");
    return false;
  }
  s.bios_path = bios.string();
  // With no game.toml, no disc argument and no path, the disc lookup is skipped and the console
  // starts with an empty drive.
  if (s.have_game_toml || s.disc_argument || !s.disc_path.empty()) {
    // The lookup also fills s.disc_identity, which identity_of_disc_to_mount reuses later instead
    // of scanning the disc again.
    s.disc_path =
        resolve_disc_for_runtime(s.disc_path, s.disc_argument, s.id, s.argv0, &s.disc_identity).string();
    // A configured game cannot run without its disc, so an empty result ends the start. Without a
    // game.toml it is accepted.
    if (s.have_game_toml && s.disc_path.empty()) {
      std::fprintf(stderr, "korvalith: no disc image selected; exiting.\n");
      return false;
    }
  }
  return true;
}

// disc_path keeps naming the stock disc and disc_to_mount what the drive opens. Later steps
// compare the two to tell whether a derived disc is in use, so neither may be overwritten with the
// other.
bool startup_choose_disc_to_mount(StartupValues& s) {
  const std::string derived = KorvalithV4::mod_runtime_effective_disc_path().string();
  if (!derived.empty()) {
    s.disc_to_mount = derived;
    std::printf("korvalith: stock disc remains %s; mounting private mod cache %s\n",
                s.disc_path.c_str(), derived.c_str());
  } else {
    s.disc_to_mount = s.disc_path;
  }
  // The counter goes up here, ahead of the BIOS load, so the messages of this start-up and the
  // one-time work in startup_bind_memory_cards see the right number.
  ++s_emu_session;
  std::printf("korvalith runtime: loading BIOS from %s%s\n", s.bios_path.c_str(), rematch_suffix());
  return true;
}

// These counters and records are globals of the process, so a rematch would otherwise begin with
// the frame count and call depths of the run before it.
bool startup_reset_run_state(StartupValues&) {
  psx_cycles_reset_for_boot();
  starvation_ring_reset();
  gpu_vblank_clear_deferred_present();
  psx_netplay_cold_reset();
  s_frame_count = 0;
  g_debug_current_func_addr = 0;
  g_debug_last_store_pc = 0;
  g_call_unit_depth = 0;
  g_psx_dispatch_depth = 0;
  return true;
}

// The order matters: validation activates the BIOS image, the rematch report prints its fields,
// and memory_init then loads the file. If validation fails, memory is not touched.
bool startup_load_bios(StartupValues& s) {
  if (!validate_bios_for_launch(s.bios_path)) {
    std::fprintf(stderr, "korvalith: BIOS activate failed for %s%s\n", s.bios_path.c_str(),
                 rematch_suffix());
    return false;
  }
  report_rematch_bios();
  memory_init(s.bios_path.c_str());
  return true;
}

// ---- renderer, GPU and the devices

bool startup_select_renderer(StartupValues& s) {
  if (g_video_renderer == 2) {
    std::printf("korvalith: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); "
                "using OpenGL instead.\n");
    g_video_renderer = 1;
  }
  // Cleared on each start, because the netplay branches below set them and an offline start after
  // such a session must not inherit them.
  s_netplay_gl_present = s_netplay_sim_native_scale = 0;
  gl_renderer_set_cpu_auth_dual(0);
  const bool gl = g_video_renderer == 1;
  if (!s.netplay.enabled) {
    gr_set_backend(gl ? 1 : 0);
    std::printf("korvalith: renderer backend requested: %s\n", gl ? "opengl" : "software");
  } else if (gl) {
    // Netplay keeps the software rasteriser authoritative at 1x; OpenGL
    // only presents.
    s_netplay_sim_native_scale = 1;
    s_netplay_gl_present = 1;
    g_gl_fbo_present = 1;
    gl_renderer_set_cpu_auth_dual(1);
    gr_set_backend(1);
    std::printf("korvalith: netplay — dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                "readback)\n");
    std::printf("korvalith: renderer backend requested: opengl (netplay dual-raster)\n");
  } else {
    s_netplay_sim_native_scale = 1;
    gr_set_backend(0);
    std::printf("korvalith: renderer backend requested: software (netplay sim)\n");
  }
  // Comes after the backend has been chosen in one of the branches above; the scale and texture
  // filter are set on the renderer afterwards.
  gpu_init();
  // game.toml's number arrives here unclamped: 8 becomes 4 and 0 becomes 1.
  g_video_scale = std::clamp(g_video_scale, 1, 4);
  // Supersampling is allowed offline, or in netplay when OpenGL only presents and the 1x software
  // raster stays authoritative. Software netplay is held to 1x, since there the scaled picture
  // would be the simulation itself.
  if (!s.netplay.enabled || (gl && gl_renderer_cpu_auth_dual())) {
    gr_set_scale(g_video_scale);
    if (s.netplay.enabled && g_video_scale > 1)
      std::printf("korvalith: netplay GL present supersampling %dx (SW authority stays 1x)\n",
                  g_video_scale);
  } else {
    gr_set_scale(1);
    if (g_video_scale > 1)
      std::printf("korvalith: netplay sim supersampling clamped to 1x (settings %dx kept for "
                  "offline)\n",
                  g_video_scale);
  }
  // The renderer has the last word on the scale, so it is read back; the messages in
  // startup_apply_screen_options then report what is in use.
  g_video_scale = gr_scale();
  gr_set_texture_filter(g_video_texfilter);
  return true;
}

bool startup_apply_screen_options(StartupValues&) {
  // The environment is read last and so beats game.toml and the settings. An unset variable
  // changes nothing, while an empty one, or one starting with '0', switches the option off. This
  // has to happen before the setters below hand the values on.
  if (const char* v = std::getenv("PSX_GEOMETRY_CORRECTION")) g_video_geometry_correction = v[0] && v[0] != '0';
  if (const char* v = std::getenv("PSX_PERSPECTIVE_TEXTURING"))
    g_video_perspective_texturing = v[0] && v[0] != '0';
  if (const char* v = std::getenv("PSX_PGXP_CPU_MODE")) g_video_pgxp_cpu_mode = v[0] && v[0] != '0';
  gte_geometry_correction_set(g_video_geometry_correction);
  gpu_texture_correction_set(g_video_perspective_texturing);
  pgxp_set_cpu_mode(g_video_pgxp_cpu_mode);
  pgxp_set_tolerance(g_video_pgxp_tolerance);
  if (const char* v = std::getenv("PSX_SCANLINES")) g_video_scanlines = v[0] && v[0] != '0';
  if (const char* v = std::getenv("PSX_SCANLINE_STRENGTH")) {
    const float f = static_cast<float>(std::atof(v));
    // A strength outside 0..1 is ignored and the configured one stays: "0.4" is taken, "40" is
    // not.
    if (f >= 0.0f && f <= 1.0f) g_video_scanline_strength = f;
  }
  gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
  log_geometry_options();
  gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
  // Compares the aspect with 4:3 by cross-multiplying, which avoids division and rounding. 16:9
  // gives 48 against 36 and counts as wide; 4:3 and 8:6 give equal products and do not.
  if (3 * g_video_aspect_num != 4 * g_video_aspect_den) {
    // Widescreen starts disengaged so that the BIOS screens keep their normal shape until the game
    // is entered.
    g_ws_engaged = 0;
    std::printf("korvalith: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                g_video_aspect_den,
                g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr != 0 ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
  }
  gpu_set_screen_kind(static_cast<unsigned>(g_video_screen));
  if (g_video_scale > 1 || g_video_texfilter != 0)
    std::printf("korvalith: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_scale,
                g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
  if (g_video_screen != 0)
    std::printf("korvalith: screen-colour model %s\n",
                g_video_screen == 1 ? "crt" : g_video_screen == 2 ? "composite" : "trinitron");
  return true;
}

bool startup_init_devices(StartupValues& s) {
  dma_init();
  mdec_init();
  timers_init();
  interrupts_init();
  sio_init();
  psx_event_step_conservative_env_init();
  // Both players are set up before any port is connected, because connect_pad reads the device
  // kind and mode stored here.
  for (int p = 0; p < 2; ++p)
    configure_player(g_players[p], s.player_device[p], s.player_mode[p], s.player_deadzone[p]);
  // A netplay session gives its two pads a common form instead of deriving them from the devices
  // plugged into this machine, which can differ between the peers.
  if (s.netplay.enabled) {
    sio_netplay_canonicalize_session_pads(2);
  } else {
    for (int port = 0; port < 2; ++port) connect_pad(port, g_players[port], dev_any_input_enabled());
  }
  // The choice is made before spu_init runs; keep the two in this order.
  spu_shadow_set_enabled(g_audio_spu_hq);
  if (g_audio_spu_hq) std::printf("korvalith: SPU float-shadow enabled (verified-enhancement)\n");
  spu_init();
  return true;
}

// Every way a disc arrives ends here: the drive opens what the resolution
// mounts, so a BIN chosen beside its cue sheet (or a cue traded for its BIN
// on the way) keeps the disc's CD audio tracks.
bool startup_mount_disc(StartupValues& s) {
  const bool have_disc = !s.disc_to_mount.empty();
  const KorvalithV4::DiscPathResolution mount =
      have_disc ? resolve_disc_mount(s.disc_to_mount) : KorvalithV4::DiscPathResolution{};
  // The pointer refers to the path inside mount, so mount has to live through this call. Null
  // starts the drive empty.
  cdrom_init(have_disc ? mount.mount.c_str() : nullptr);
  // A disc was asked for but the drive has none, so the start ends with a warning. A start that
  // never had a disc passes this test.
  if (have_disc && !cdrom_has_disc()) {
    say_disc_not_mounted(s.disc_to_mount, mount);
    return false;
  }
  for (const auto& r : s.warm_routes) {
    const int per_frame = static_cast<int>(r.instant_max_per_frame);
    cdrom_register_warm_route(static_cast<int>(r.arm_lba), r.lbas.data(),
                              static_cast<u32>(r.lbas.size()), per_frame);
    std::printf("korvalith: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n",
                static_cast<int>(r.arm_lba), r.lbas.size(), per_frame);
  }
  // Has to follow cdrom_init, since the licence letters are handed to the drive that call sets up.
  if (have_disc) apply_disc_region(s);
  // The guard needs the executable's path and load address, and both come from game.toml.
  if (s.have_game_toml) arm_text_image_guard(s.exe_path, s.load_address, mount.mount.string());
  mod_runtime_enable_disc_patches();
  apply_disc_speed(s);
  return true;
}

bool startup_bind_memory_cards(StartupValues& s) {
  // The slots point into the strings of s and do not own them. An empty path is passed as null, so
  // the card code can tell that none was configured.
  const MemcardSlotConfig slots[2] = {
      {s.card_path[0].empty() ? nullptr : s.card_path[0].c_str(), s.card_enabled[0] ? 1 : 0},
      {s.card_path[1].empty() ? nullptr : s.card_path[1].c_str(), s.card_enabled[1] ? 1 : 0},
  };
  memcard_init_slots(s.state_dir.c_str(), slots);
  // Done once per process: registering the handlers again on a rematch would make each of them run
  // twice at exit.
  if (s_emu_session <= 1) {
    // Last registered runs first: the options are saved before the cards
    // are flushed.
    std::atexit(memcard_flush_all);
    std::atexit(game_options_save_now);
    freeze_heartbeat_start("psx-runtime");
  }
  if (s.entry_pc != 0) fntrace_set_game_range(s.entry_pc, 0);
  return true;
}

// ---- the vblank hook, netplay, the CPU

bool startup_install_vblank_hook(StartupValues&) {
  gpu_set_vblank_callback(sdl_vblank_present);
  return true;
}

// Netplay cannot start a session in this program, so a request always ends
// here with exit code 1, after the checks a real start would make.
bool startup_start_netplay(StartupValues& s) {
  if (!s.netplay.enabled) return true;
  if (!check_netplay_disc(s)) return false;
  PsxNetplayConfig& n = s.netplay;
  // Refused here with the values in the message, rather than passing an empty address on to
  // psx_netplay_start.
  if (n.bind[0] == '\0') {
    std::fprintf(stderr, "korvalith: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n",
                 n.bind, n.peer, n.session_id);
    return false;
  }
  // Reads g_players, so startup_init_devices must have configured them by now.
  n.input_player = resolve_input_player(n);
  // A count of 1 or less takes game.toml's number of players, raised to at least 2, and the next
  // line settles every other count on 2. Four configured players therefore still give two slots.
  if (n.slots <= 1) n.slots = std::max(s.configured_players, 2);
  if (n.slots != 2) n.slots = 2;
  const int rc = psx_netplay_start(&n);
  if (rc != 0) {
    std::fprintf(stderr, "korvalith: netplay start failed (%d) — built without tidewire, or "
                         "bind/peer invalid (slot=%d bind=%s peer=%s)\n",
                 rc, n.slot, n.bind, n.peer);
    return false;
  }
  apply_netplay_local_viewport_aspect(true);
  const char* transport = psx_netplay_transport_name();
  // The ICE transport is shown as "(ice)" in place of the configured peer text.
  std::printf("korvalith: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d "
              "bind=%s peer=%s session=%u\n",
              transport, n.slot, n.input_player, n.delay, n.force_turn, n.bind,
              std::strcmp(transport, "ice") == 0 ? "(ice)" : n.peer, n.session_id);
  return true;
}

// Gives a CPU with no program counter or status yet; startup_build_cpu_state adds those. The
// memory callbacks have to be set after the memset, which would clear them.
void startup_fresh_cpu(CPUState* cpu) {
  std::memset(cpu, 0, sizeof *cpu);
  // Registers are numbered 0 to 31, so 32 says that no delayed load is waiting. The 0 left by the
  // memset would name a real register.
  cpu->pending_load_target = 32;
  cpu->read_word = psx_read_word;
  cpu->write_word = psx_write_word;
  cpu->read_half = psx_read_half;
  cpu->write_half = psx_write_half;
  cpu->read_byte = psx_read_byte;
  cpu->write_byte = psx_write_byte;
  // As the console reads them (LZCR is 32 for a zero LZCS), and as every
  // restored record is: a zeroed GTE would make the first restore of a run
  // differ from the run it was taken from.
  gte_canonicalize_cpu_state(cpu);
}

bool startup_build_cpu_state(StartupValues& s) {
  CPUState& cpu = s.cpu;
  startup_fresh_cpu(&cpu);
  psx_icache_reset();

  const char* image = psx_bios_image.name ? psx_bios_image.name : "?";
  const char* hle_env = std::getenv("PSX_BIOS_HLE");
  const char* intro_env = std::getenv("PSX_BIOS_HLE_KEEP_INTRO");
  BiosHlePlanInput in{};
  // A variable that is merely set overrides game.toml, and env_on then judges its value:
  // PSX_BIOS_HLE=0 turns HLE off even if the file turns it on. The intro switch below works the
  // same way.
  in.hle_requested = hle_env ? env_on("PSX_BIOS_HLE") : s.bios_hle;
  in.keep_intro = intro_env ? env_on("PSX_BIOS_HLE_KEEP_INTRO") : s.bios_hle_keep_intro;
  in.fast_boot = s.fast_boot;
  // An anchor address of 0 means this BIOS image has none. The plan then reports the matching
  // shortcut as unavailable, and the real BIOS code runs instead.
  in.image_has_deliver_anchor = psx_bios_image.deliver_event_anchor != 0;
  in.image_has_shell_entry = psx_bios_image.shell_entry != 0;
  in.game_entry_configured = s.entry_pc != 0;
  const BiosHlePlan plan = psx_bios_hle_plan(in);
  if (plan.native_calls_unavailable)
    std::printf("korvalith: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); "
                "kernel calls stay LLE\n",
                image);
  if (plan.boot_skip_unavailable)
    std::printf("korvalith: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the "
                "real intro\n",
                image);
  // The plan only computes; this call puts it into effect. The line printed next asks the backend
  // itself, so it shows the resulting state and not the request.
  psx_bios_hle_configure(plan.use_native_calls, plan.boot_skip);
  std::printf("korvalith: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
              psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image);

  // The MIPS reset vector in uncached ROM space, so execution begins with the first BIOS
  // instruction even when the shell is to be skipped later.
  cpu.pc = 0xBFC00000u;
  cpu.cop0[kCop0Sr] = 0x00400000u;  // BEV set, interrupts off
  return true;
}

bool startup_load_host_hotkeys(StartupValues& s) {
  struct stat st {};
  const fs::path beside = exe_dir_from_argv(s.argv0) / "config.ini";
  // The file beside the program wins over one in the working directory. S_ISREG passes over a
  // folder that happens to be called config.ini, and null tells the keymap that no file was found.
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) host_keymap_load(beside.c_str());
  else if (::stat("config.ini", &st) == 0 && S_ISREG(st.st_mode)) host_keymap_load("config.ini");
  else host_keymap_load(nullptr);
  return true;
}

// A missing entry address switches save states and rewind set-up off, but the start still
// succeeds, so true is returned on both paths.
bool startup_configure_save_states(StartupValues& s) {
  // States are named and checked by the game's entry address: a start
  // without one keeps them off, and the save-state menu says why.
  if (s.entry_pc == 0) {
    savestate_set_unavailable_reason(s.have_game_toml
                                         ? "Save states need the game's entry_pc in game.toml"
                                         : "Save states need a game.toml for this game");
    return true;
  }
  const u32 checksum = memory_get_bios_checksum();
  const char* token = psx_bios_image.redistributable ? "openbios" : "scph1001";
  const BiosBackend* bundled = psx_bios_bundled();
  // The reference stays 0 when this build carries no bundled BIOS image to compare with.
  const u32 reference = bundled && bundled->image ? bundled->image->expected_word_sum : 0;
  // Sets of several discs keep their states apart by disc index; a single disc uses 0 whatever
  // disc_index holds.
  savestate_set_disc_scope(s.discs.size() > 1 ? s.disc_index : 0);
  savestate_configure(s.state_dir.c_str(), checksum, s.entry_pc, token, reference);
  // Staging comes after savestate_configure, which supplies the folder, checksum and entry address
  // that identify a state.
  savestate_stage_startup_load();
  psx_rewind_set_enabled(g_rewind_enabled);
  psx_rewind_set_depth(g_rewind_depth);
  psx_rewind_set_interval(g_rewind_interval);
  psx_rewind_configure(checksum, s.entry_pc);
  return true;
}

// From here on other modules hold pointers to s.cpu and its cop0 registers, so s must neither move
// nor be destroyed while the guest runs. The CPU has to be built first, because the closing
// message and the self-check read it.
bool startup_bind_cpu_state(StartupValues& s) {
  CPUState& cpu = s.cpu;
  psx_netplay_bind_guest_saves();
  memory_set_sr_ptr(&cpu.cop0[kCop0Sr]);
  psx_irq_set_cause_ptr(&cpu.cop0[kCop0Cause]);
  debug_server_set_cpu(&cpu);
  if (s.debug_server_wanted) {
    debug_server_init(s.debug_port);
    // debug_server_init returns nothing that is checked here, so the status is queried. A port
    // that could not be opened leaves this at 0 and the rings unarmed.
    int listening = 0;
    debug_server_get_status(&listening, nullptr, nullptr);
    if (listening) {  // the rings only the debug server reads: none without a server to read them
      gpu_debug_rings_arm();
      audio_trace_arm_rings();
      sio_debug_rings_arm();
      spu_debug_events_arm();
    }
  }
  psx_netplay_bind_cpu(&cpu);
  psx_selfcheck_init(&cpu, memory_get_bios_checksum(), s.entry_pc);
  std::printf("korvalith runtime: executing from PC=0x%08X\n", cpu.pc);
  std::printf("korvalith: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);
  return true;
}

namespace {

// A hex or decimal address from the environment, or the fallback.
u32 env_address(const char* name, u32 fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset. Base 0 reads a 0x prefix as hex, and text without a number
  // gives 0 instead of the fallback.
  return v && *v ? static_cast<u32>(std::strtoul(v, nullptr, 0)) : fallback;
}

// At most six comma-separated addresses; empty items are skipped.
int parity_watch_list(u32 (&watch)[6]) {
  static const u32 kDefault[6] = {0x801FEB78, 0x8006D9AC, 0x800CD3F8,
                                  0x800CD3FC, 0x800CD404, 0x800200F4};
  const char* v = std::getenv("PSX_PARITY_WATCH");
  if (!v || !*v) {
    std::memcpy(watch, kDefault, sizeof watch);
    return 6;
  }
  int n = 0;
  // "0x10,,0x20" stores two addresses and returns 2, as the empty middle item takes no place.
  // Reading stops after six, and entries past the returned count are not written, which is why the
  // caller zeroes the array.
  for (const char* p = v; *p && n < 6;) {
    const char* comma = std::strchr(p, ',');
    const std::string item(p, comma ? static_cast<size_t>(comma - p) : std::strlen(p));
    if (!item.empty()) watch[n++] = static_cast<u32>(std::strtoul(item.c_str(), nullptr, 0));
    // No further comma means this was the last item; without the break, p would be set from a null
    // pointer.
    if (!comma) break;
    p = comma + 1;
  }
  return n;
}

}  // namespace

bool startup_arm_traces(StartupValues&) {
  const bool parity = env_on("PSX_PARITY_TRACE");
  if (parity) {
    const u32 tcb = env_address("PSX_PARITY_TCB", 0xA000E35C);
    const u32 trigger = env_address("PSX_PARITY_TRIGGER", 0x800CD3F8);
    u32 watch[6] = {};
    const int count = parity_watch_list(watch);
    // Configured before it is armed, so the trace never runs with the addresses of an earlier
    // set-up.
    parity_trace_config(tcb, trigger, 0x88, 0, watch, count);
    parity_trace_arm(1);
    std::printf("korvalith: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger,
                count);
    std::fflush(stdout);
  }
  // A parity trace brings the device trace with it; PSX_DEVTRACE arms the device trace alone.
  if (parity || env_on("PSX_DEVTRACE")) {
    device_trace_arm(1);
    std::printf("korvalith: device-event trace ARMED\n");
    std::fflush(stdout);
  }
  return true;
}
