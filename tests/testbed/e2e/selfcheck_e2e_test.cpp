// The determinism self-check on a whole machine: a deterministic guest loop
// is snapshotted, recorded and replayed, and the verdict lines say so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fntrace.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "guest/include/testbed.h"
#include "input/sio.h"
#include "state/psx_selfcheck.h"
#include "state/savestate.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

// What the child run does, set by the test before the fork.
struct SelfcheckRun {
  char log[512];
  const char* env[8][2];
  u32 frames;
  bool save_during_record;
  bool host_noise;  // the host writes a vblank count into guest RAM
  bool feed_pads;   // the host feeds pad 1 a new word every vblank
};
SelfcheckRun s_run;
bool s_save_asked = false;
u32 s_host_vblanks = 0;
constexpr u32 kNoisePhys = 0x00180000;  // a RAM word the program never uses

// The per-vblank step's self-check duties: the frame end, then a restore
// armed for the present (which does not return).
void selfcheck_vblank() {
  if (s_run.save_during_record && !s_save_asked && psx_selfcheck_phase() == 3) {
    s_save_asked = savestate_request_save(0) != 0;
  }
  ++s_host_vblanks;
  // Host time leaking into the guest: no two replays see the same RAM.
  if (s_run.host_noise) std::memcpy(memory_get_ram_ptr() + kNoisePhys, &s_host_vblanks, 4);
  const int phase = psx_selfcheck_phase();
  if (s_run.feed_pads && !psx_selfcheck_replay_input()) {
    // As the pad sampler does: hand the word to the port and note it.
    const u16 word = static_cast<u16>(~(s_host_vblanks * 0x9E37u));  // new every vblank
    sio_set_pad_state_slot(0, word);
    psx_selfcheck_note_pad(0, word, 0x80, 0x80, 0x80, 0x80, 0);
    if (phase == 3) std::fprintf(stderr, "tb pad fed %04x\n", word);
  }
  psx_selfcheck_finish_frame(0);
  if (s_run.feed_pads && phase == 5)
    std::fprintf(stderr, "tb pad replayed %04x\n", sio_get_pad_buttons_slot(0) & 0xFFFF);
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
  psx_selfcheck_init(cpu, memory_get_bios_checksum(), 0x80010000);
  gpu_set_vblank_callback(selfcheck_vblank);
}

std::string run_and_read(const TestbedRequest& base) {
  std::remove(s_run.log);
  TestbedRequest rq = base;
  rq.program = TBP_SELFCHECK;
  rq.cycle_limit = 900'000'000;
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

// Host time leaking into guest RAM makes every replay differ from the one
// before: each frame of replay 3 diverges from replay 2 and the window fails.
TEST_F(Selfcheck, AReplayThatDivergesFailsTheWindow) {
  s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
  s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "6";
  s_run.env[2][0] = "PSX_RB_SELFCHECK_PRIME", s_run.env[2][1] = "0";
  s_run.frames = 940;
  s_run.host_noise = true;
  const std::string log = run_and_read(TestbedRequest{});
  EXPECT_NE(std::string::npos,
            log.find("korvalith: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=6/6 "
                     "first_idx=0; cold(#1vs#2) mismatched=6/6 first_idx=0; restore-drift "))
      << log;
  EXPECT_EQ(1u, count(log, " (pass=0 fail=1)\n")) << log;
  EXPECT_EQ(0u, count(log, " PASS ")) << log;
  EXPECT_EQ(6u, count(log, "korvalith: selfcheck win#1 DIVERGE idx=")) << log;
  EXPECT_NE(std::string::npos, log.find("korvalith: selfcheck win#1 DIVERGE idx=0 parts=ram ")) << log;
}

std::vector<std::string> words_after(const std::string& log, const std::string& tag) {
  std::vector<std::string> out;
  for (size_t p = log.find(tag); p != std::string::npos; p = log.find(tag, p + 1))
    out.push_back(log.substr(p + tag.size(), 4));
  return out;
}

// While replaying, the host feeds nothing; every replay frame gets the word
// that was recorded for it, in every replay (one warm-up and three counted).
TEST_F(Selfcheck, ReplaysGetTheRecordedPadInput) {
  s_run.env[0][0] = "PSX_RB_SELFCHECK", s_run.env[0][1] = "1";
  s_run.env[1][0] = "PSX_RB_SELFCHECK_SPAN", s_run.env[1][1] = "6";
  s_run.frames = 940;
  s_run.feed_pads = true;
  const std::string log = run_and_read(TestbedRequest{});
  const std::vector<std::string> fed = words_after(log, "tb pad fed ");
  const std::vector<std::string> replayed = words_after(log, "tb pad replayed ");
  ASSERT_EQ(6u, fed.size()) << log;
  ASSERT_EQ(4u * 6u, replayed.size()) << log;
  for (size_t i = 0; i < replayed.size(); ++i)
    EXPECT_EQ(fed[i % 6], replayed[i]) << "replay " << i / 6 << ", frame " << i % 6;
  EXPECT_NE(fed[0], fed[1]);
  EXPECT_NE(std::string::npos, log.find("korvalith: selfcheck win#1 PASS ")) << log;
}

}  // namespace
