// The determinism self-check on a whole machine: a deterministic guest loop
// is snapshotted, recorded and replayed, and the verdict lines say so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <SDL.h>

#include "core/fntrace.h"
#include "core/memory.h"
#include "frontend/frontend_globals.h"
#include "gpu/gpu.h"
#include "guest/include/testbed.h"
#include "input/players.h"
#include "input/sio.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"
#include "tests/support/virtual_pad.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

// Host writes into guest RAM during one window (the frame end digests
// them, the program never reads them).
struct Noise {
  bool host_time;  // the host's vblank count, every frame of every replay
  // Or a marker in the chosen frames (bit i for frame i) of one replay;
  // replays count from 1, warm-up ones included.
  int replay;
  u32 frames;
};

// What the child run does, set by the test before the fork.
struct SelfcheckRun {
  char log[512];
  const char* env[8][2];
  u32 frames;
  bool save_during_record;
  Noise noise[8];  // by window, from window 1
  bool feed_pads;  // the host feeds pad 1 a new word and sticks every vblank
  // Or the pads are fed the program's way: two analog controllers whose
  // buttons and sticks change every vblank, sampled by the pad path (or
  // the mash words handed over, with PSX_RB_SELFCHECK_MASH).
  bool real_pads;
};
SelfcheckRun s_run;
bool s_save_asked = false;
u32 s_host_vblanks = 0;
int s_window = 0;      // windows opened so far
int s_replay = 0;      // replays of the window restored so far
u32 s_replay_idx = 0;  // frame of the current replay
constexpr u32 kNoisePhys = 0x00180000;  // a RAM word the program never uses

// The pad input the host feeds in a vblank: buttons and the four sticks.
struct FedPad {
  u16 buttons;
  u8 sticks[4];
};
SDL_Joystick* s_joy[2] = {};

FedPad fed_pad(u32 vblank) {
  const u32 x = vblank * 0x9E3779B9u;
  return FedPad{static_cast<u16>(~(vblank * 0x9E37u)),  // new every vblank
                {static_cast<u8>(x >> 8), static_cast<u8>(x >> 16), static_cast<u8>(x >> 24),
                 static_cast<u8>(vblank)}};
}

std::string pad_text(u16 buttons, const u8* s) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x %02x%02x%02x%02x", buttons, s[0], s[1], s[2], s[3]);
  return text;
}

// What the serial port holds for both pads.
std::string port_pads_text() {
  std::string text;
  for (int slot = 0; slot < 2; ++slot) {
    u8 sticks[4];
    sio_get_pad_sticks(slot, sticks);
    text += pad_text(static_cast<u16>(sio_get_pad_buttons_slot(slot)), sticks) + (slot == 0 ? " " : "");
  }
  return text;
}

// The controllers' state for a vblank, then the per-vblank step's pad
// feeding: the mash word when the self-check gives one, else the sample.
void feed_real_pads() {
  for (int i = 0; i < 2; ++i) {
    const FedPad p = fed_pad(2 * s_host_vblanks + i);
    SDL_JoystickSetVirtualButton(s_joy[i], SDL_CONTROLLER_BUTTON_A, p.buttons & 1);
    SDL_JoystickSetVirtualButton(s_joy[i], SDL_CONTROLLER_BUTTON_B, p.buttons >> 1 & 1);
    for (int a = 0; a < 4; ++a)  // full deflections, away from any dead zone
      SDL_JoystickSetVirtualAxis(s_joy[i], a, static_cast<Sint16>(p.sticks[a] & 0x80 ? 32767 : -32768));
  }
  SDL_JoystickUpdate();
  u16 word = 0xFFFF;
  if (psx_selfcheck_mash_override(&word)) apply_input_override_to_sio(word);
  else sample_pad_into_sio();
}

// The per-vblank step's self-check duties: the frame end, then a restore
// armed for the present (which does not return).
void selfcheck_vblank() {
  if (s_run.save_during_record && !s_save_asked && psx_selfcheck_phase() == 3) {
    s_save_asked = savestate_request_save(0) != 0;
  }
  ++s_host_vblanks;
  const int phase = psx_selfcheck_phase();
  static const Noise kQuiet{};
  const Noise& noise = s_window >= 1 && s_window <= 8 ? s_run.noise[s_window - 1] : kQuiet;
  if (noise.host_time) {
    // Host time leaking into the guest: no two replays see the same RAM.
    std::memcpy(memory_get_ram_ptr() + kNoisePhys, &s_host_vblanks, 4);
  } else if (noise.frames != 0) {
    // A marker in the chosen frames of one replay, gone again the frame after.
    const bool mark = phase == 5 && s_replay == noise.replay && (noise.frames >> s_replay_idx & 1) != 0;
    const u32 word = mark ? 0xDEAD0000u | s_replay_idx : 0;
    std::memcpy(memory_get_ram_ptr() + kNoisePhys, &word, 4);
  }
  if (s_run.feed_pads && !psx_selfcheck_replay_input()) {
    // As the pad sampler does: hand the word, the sticks and the pad type
    // (pad 1 analog, pad 2 digital) to the port and note them.
    std::string fed;
    for (int slot = 0; slot < 2; ++slot) {
      const FedPad p = fed_pad(2 * s_host_vblanks + slot);
      sio_set_pad_state_slot(slot, p.buttons);
      sio_set_pad_sticks(slot, p.sticks[0], p.sticks[1], p.sticks[2], p.sticks[3]);
      sio_request_pad_type(slot, slot == 0);
      psx_selfcheck_note_pad(slot, p.buttons, p.sticks[0], p.sticks[1], p.sticks[2], p.sticks[3],
                             slot == 0);
      fed += pad_text(p.buttons, p.sticks) + (slot == 0 ? " " : "");
    }
    if (phase == 3) std::fprintf(stderr, "tb pad fed %s\n", fed.c_str());
  }
  if (s_run.real_pads && !psx_selfcheck_replay_input()) {
    feed_real_pads();
    if (phase == 3) std::fprintf(stderr, "tb pad fed %s\n", port_pads_text().c_str());
  }
  psx_selfcheck_finish_frame(0);
  if ((s_run.feed_pads || s_run.real_pads) && phase == 5)
    std::fprintf(stderr, "tb pad replayed %s\n", port_pads_text().c_str());
  if (phase == 5) ++s_replay_idx;
  if (phase == 1 && psx_selfcheck_phase() == 2) {  // a window opened
    ++s_window;
    s_replay = 0;
  }
  if (psx_selfcheck_phase() == 4) {  // the restore below starts the next replay
    ++s_replay;
    s_replay_idx = 0;
  }
  psx_selfcheck_flush_load();
}

void selfcheck_host(CPUState* cpu) {
  if (!std::freopen(s_run.log, "w", stderr)) _exit(94);
  std::setvbuf(stderr, nullptr, _IONBF, 0);  // the child ends with _exit
  for (const auto& kv : s_run.env)
    if (kv[0] != nullptr) setenv(kv[0], kv[1], 1);
  std::memcpy(memory_get_ram_ptr() + TB_MAILBOX_PHYS + TB_PARAM_OFF, &s_run.frames, 4);
  // Windows open once the game runs: the programs' executable starts here.
  fntrace_set_game_range(0x80010000, 0);
  if (s_run.real_pads) {
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) _exit(95);
    for (int i = 0; i < 2; ++i) {
      const SDL_VirtualJoystickDesc d = testsupport::virtual_controller_desc("Self-check Pad");
      const int index = SDL_JoystickAttachVirtualEx(&d);
      s_joy[i] = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
      if (!s_joy[i]) _exit(96);
      g_players[i].kind = kDeviceController;
      g_players[i].mode = kPadAnalog;
    }
    g_offline_pad_count = 2;
    refresh_player_devices();
    if (!g_players[0].controller || !g_players[1].controller) _exit(97);
  }
  psx_selfcheck_init(cpu, memory_get_bios_checksum(), 0x80010000);
  gpu_set_vblank_callback(selfcheck_vblank);
}

std::string run_and_read(const TestbedRequest& base) {
  std::remove(s_run.log);
  TestbedRequest rq = base;
  rq.program = TBP_SELFCHECK;
  rq.cycle_limit = std::max<u64>(900'000'000, (s_run.frames + 200) * u64{564480});
  rq.host_setup_cpu = selfcheck_host;
  const TestbedRun r = testbed_run(rq);
  EXPECT_EQ("", r.missing);
  EXPECT_TRUE(r.passed()) << r.describe();
  std::ifstream f(s_run.log);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(s_run.log);
  return ss.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Selfcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    s_run = SelfcheckRun{};
    s_save_asked = false;
    s_host_vblanks = 0;
    s_window = 0;
    s_replay = 0;
    s_replay_idx = 0;
    std::snprintf(s_run.log, sizeof s_run.log, "%s/selfcheck_%d.log", KORVALITH_TEST_TMP,
                  static_cast<int>(getpid()));
    std::filesystem::create_directories(KORVALITH_TEST_TMP);
  }
};

// A save asked for while the first window records aborts it; the second
// window, INTERVAL frames on, passes with no mismatch between replays.
// SPAN=2 is raised to the smallest window, 4. Replay 1 against the
// recording drifts only where the saved state is knowingly lossy: the movie
// decoder stores "never decoded" as an age of 1000 cycles, which a restore
// turns into a recent decode (aux). CPU, clock and all else stay identical.
TEST_F(Selfcheck, DeterministicLoopPassesAndAUserSaveAbortsTheRecording) {
  namespace fs = std::filesystem;
  const fs::path states = fs::path(KORVALITH_TEST_TMP) / ("sc_states_" + std::to_string(getpid()));
  fs::create_directories(states);
  s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
  s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "2";
  s_run.env[2][0] = "PSX_RB_SELFCHECK_INTERVAL", s_run.env[2][1] = "120";
  s_run.frames = 1100;
  s_run.save_during_record = true;
  TestbedRequest rq;
  const std::string state_dir = states.string();
  rq.state_dir = state_dir.c_str();
  const std::string log = run_and_read(rq);
  fs::remove_all(states);
  EXPECT_NE(std::string::npos, log.find("korvalith: selfcheck enabled interval=120 span=4 fault=0 "
                                        "prime=1 mash=0 rate=75 seed=12648430\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("korvalith: selfcheck win#1 aborted (user savestate during record)\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("korvalith: selfcheck win#2 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) "
                     "mismatched=0/4; restore-drift "))
      << log;
  EXPECT_EQ(1u, count(log, " (pass=1 fail=0)\n")) << log;
  const size_t drift = log.find("restore-drift ", log.find("win#2 PASS"));
  ASSERT_NE(std::string::npos, drift) << log;
  EXPECT_EQ("restore-drift 4/4 (first idx=0 parts=aux)",
            log.substr(drift, log.find(" (pass=", drift) - drift))
      << log;
  EXPECT_EQ(0u, count(log, "DIVERGE")) << log;
  EXPECT_EQ(0u, count(log, " FAIL ")) << log;
  EXPECT_EQ(2u, count(log, "post_load MATCH parts=-")) << "each counted restore lands on one state";
}

// FAULT flips one recorded digest of replay 1: one COLD line at SPAN/2, one
// cold mismatch, and the window still passes (only #2 against #3 decides).
TEST_F(Selfcheck, InjectedFaultShowsAsOneColdMismatchAndStillPasses) {
  s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
  s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "6";
  s_run.env[2][0] = "PSX_RB_SELFCHECK_FAULT", s_run.env[2][1] = "7";
  s_run.env[3][0] = "PSX_RB_SELFCHECK_PRIME", s_run.env[3][1] = "0";
  s_run.frames = 940;
  const std::string log = run_and_read(TestbedRequest{});
  EXPECT_EQ(1u, count(log, "korvalith: selfcheck win#1 COLD idx=3 parts=ram ")) << log;
  EXPECT_NE(std::string::npos, log.find("korvalith: selfcheck win#1 fault injected idx=3\n")) << log;
  EXPECT_EQ(0u, count(log, "ambient-prime")) << "PRIME 0 counts the first replay";
  EXPECT_NE(std::string::npos,
            log.find("korvalith: selfcheck win#1 PASS warm-resim(#2vs#3) 6/6; cold(#1vs#2) "
                     "mismatched=1/6; restore-drift "))
      << log;
  EXPECT_EQ(1u, count(log, " (pass=1 fail=0)\n")) << log;
}

// The verdict rests on every frame of replay 3 against replay 2: a window
// fails when any of them differs, however few. Host time leaking into guest
// RAM makes every frame differ; a marker in some frames of one replay makes
// just those differ (replay 2's frames differ from both neighbours). One run,
// a window per case.
TEST_F(Selfcheck, AReplayThatDivergesFailsTheWindow) {
  struct {
    const char* what;
    Noise noise;
    const char* verdict;
    std::vector<int> diverged;
  } cases[] = {
      {"host time", {true, 0, 0},
       "FAIL warm-resim(#2vs#3) mismatched=6/6 first_idx=0; cold(#1vs#2) mismatched=6/6 "
       "first_idx=0; ",
       {0, 1, 2, 3, 4, 5}},
      {"frames 1 and 4 of replay 3", {false, 3, 0b010010},
       "FAIL warm-resim(#2vs#3) mismatched=2/6 first_idx=1; cold(#1vs#2) mismatched=0/6 "
       "first_idx=0; ",
       {1, 4}},
      {"the last frame of replay 3", {false, 3, 0b100000},
       "FAIL warm-resim(#2vs#3) mismatched=1/6 first_idx=5; cold(#1vs#2) mismatched=0/6 "
       "first_idx=0; ",
       {5}},
      {"frame 2 of replay 2", {false, 2, 0b000100},
       "FAIL warm-resim(#2vs#3) mismatched=1/6 first_idx=2; cold(#1vs#2) mismatched=1/6 "
       "first_idx=2; ",
       {2}},
      {"frame 3 of replay 1", {false, 1, 0b001000},
       "PASS warm-resim(#2vs#3) 6/6; cold(#1vs#2) mismatched=1/6; ", {}},
  };
  s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
  s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "6";
  s_run.env[2][0] = "PSX_RB_SELFCHECK_PRIME", s_run.env[2][1] = "0";
  s_run.env[3][0] = "PSX_RB_SELFCHECK_INTERVAL", s_run.env[3][1] = "120";
  s_run.frames = 1500;
  int window = 0;
  for (const auto& c : cases) s_run.noise[window++] = c.noise;
  const std::string log = run_and_read(TestbedRequest{});
  window = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string win = "korvalith: selfcheck win#" + std::to_string(++window) + " ";
    EXPECT_NE(std::string::npos, log.find(win + c.verdict + "restore-drift ")) << log;
    EXPECT_EQ(c.diverged.size(), count(log, win + "DIVERGE idx=")) << log;
    for (int idx : c.diverged)
      EXPECT_NE(std::string::npos, log.find(win + "DIVERGE idx=" + std::to_string(idx) + " parts=ram "))
          << log;
  }
  EXPECT_EQ(1u, count(log, " (pass=1 fail=4)\n")) << "every window judged, once" << log;
}

std::vector<std::string> lines_after(const std::string& log, const std::string& tag) {
  std::vector<std::string> out;
  for (size_t p = log.find(tag); p != std::string::npos; p = log.find(tag, p + 1))
    out.push_back(log.substr(p + tag.size(), log.find('\n', p) - p - tag.size()));
  return out;
}

// Six frames recorded, four replays of them (one warm-up and three
// counted), each frame replayed as it was recorded.
void expect_replays_match_the_recording(const std::string& log, std::vector<std::string>& fed) {
  fed = lines_after(log, "tb pad fed ");
  const std::vector<std::string> replayed = lines_after(log, "tb pad replayed ");
  ASSERT_EQ(6u, fed.size()) << log;
  ASSERT_EQ(4u * 6u, replayed.size()) << log;
  for (size_t i = 0; i < replayed.size(); ++i)
    ASSERT_EQ(fed[i % 6], replayed[i]) << "replay " << i / 6 << ", frame " << i % 6;
}

// Replay 1 drifts from the recording in no serial-port part.
void expect_no_serial_port_drift(const std::string& log) {
  const size_t drift = log.find("restore-drift ", log.find("win#1 PASS"));
  ASSERT_NE(std::string::npos, drift) << log;
  const std::string text = log.substr(drift, log.find(" (pass=", drift) - drift);
  EXPECT_EQ(std::string::npos, text.find("sio")) << text;
}

// While replaying, the host feeds nothing; every replay frame gets the
// buttons and the four stick bytes that were recorded for it, in every
// replay (one warm-up and three counted).
TEST_F(Selfcheck, ReplaysGetTheRecordedPadInput) {
  s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
  s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "6";
  s_run.frames = 940;
  s_run.feed_pads = true;
  const std::string log = run_and_read(TestbedRequest{});
  std::vector<std::string> fed;
  ASSERT_NO_FATAL_FAILURE(expect_replays_match_the_recording(log, fed));
  // Every field changes from one frame to the next: buttons, LX, LY, RX, RY.
  for (const auto& [at, n] : {std::pair{0, 4}, {5, 2}, {7, 2}, {9, 2}, {11, 2}}) {
    EXPECT_NE(fed[0].substr(at, n), fed[1].substr(at, n)) << fed[0] << " / " << fed[1];
  }
  EXPECT_NE(std::string::npos, log.find("korvalith: selfcheck win#1 PASS ")) << log;
  // The pad types too: replay 1 drifts from the recording in no serial-port part.
  expect_no_serial_port_drift(log);
}

// The same through the program's own pad feeding: what the recording keeps
// of each frame is what the pad path handed to the serial port (buttons,
// sticks and pad type of both pads), from the controllers' sample or from
// the mash words, so every replay frame gets the same.
TEST_F(Selfcheck, ReplaysGetWhatThePadPathHandedToThePort) {
  for (const char* mash : {"0", "1"}) {
    SCOPED_TRACE(std::string("mash ") + mash);
    SetUp();
    s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
    s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "6";
    s_run.env[2][0] = "PSX_RB_SELFCHECK_MASH", s_run.env[2][1] = mash;
    s_run.env[3][0] = "PSX_RB_SELFCHECK_MASH_RATE", s_run.env[3][1] = "100";
    s_run.frames = 940;
    s_run.real_pads = true;
    const std::string log = run_and_read(TestbedRequest{});
    std::vector<std::string> fed;
    ASSERT_NO_FATAL_FAILURE(expect_replays_match_the_recording(log, fed));
    // Pad 1's sticks are off centre in some recorded frame (and pad 2's
    // with the controllers), so a recording that kept other sticks shows.
    bool moved = false;
    for (const std::string& f : fed) moved |= f.substr(5, 8) != "80808080";
    EXPECT_TRUE(moved) << fed[0];
    EXPECT_NE(std::string::npos, log.find("korvalith: selfcheck win#1 PASS ")) << log;
    expect_no_serial_port_drift(log);
  }
}

}  // namespace
