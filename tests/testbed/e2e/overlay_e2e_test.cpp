// The overlay program end to end: the routine it copies into RAM runs
// through the interpreter without an overlay and natively with a fixture
// overlay library of the same routine in the cache, with the same
// registers and RAM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "disc/crc32.h"
#include "guest/include/testbed.h"
#include "core/memory.h"
#include "disc/cdrom.h"
#include "diag/debug_server.h"
#include "gpu/gpu.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_clock.h"
#include "overlay/overlay_loader.h"
#include "platform/process.h"
#include "state/boot_state.h"
#include "tests/testbed/e2e/overlay_routine.h"
#include "tests/testbed/e2e/testbed_harness.h"

namespace {

namespace fs = std::filesystem;

fs::path s_cache;  // set before the run forks

void init_overlays() { overlay_loader_init(s_cache.c_str(), "TB", 0); }

void report_overlays(u32* words) {
  u64 native = 0;
  int dlls = 0;
  overlay_loader_get_counters(&dlls, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
  words[0] = static_cast<u32>(native);
  words[1] = static_cast<u32>(dlls);
}

bool run_tool(const std::vector<std::string>& argv) {
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  pid_t pid;
  std::string err;
  return platform::spawn_process(argv, opt, &pid, &err) && platform::wait_process(pid) == 0;
}

// The routine's translation in the shape overlay libraries have, and its
// manifest, in the gcc tier folder of the cache.
void build_overlay(const fs::path& cache) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "cg10_%08x_gc%08x_f0", boot_state_codegen_hash(), 0u);
  const fs::path dir = cache / "TB" / "gcc" / "linux-x64" / tag;
  fs::remove_all(cache);
  fs::create_directories(dir);
  for (fs::path p = dir; p != cache.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms(0755));
  const fs::path c = dir / "src.c", so = dir / (overlay_routine_entry() + "_00000001.so");
  FILE* f = std::fopen(c.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(overlay_routine_source().c_str(), f);
  std::fclose(f);
  const fs::path gcc = platform::find_program_on_path("gcc");
  ASSERT_FALSE(gcc.empty()) << "gcc not found";
  ASSERT_TRUE(run_tool({gcc.string(), "-shared", "-fPIC", "-O2", "-nostartfiles", "-o", so.string(), c.string()}));
  fs::remove(c);
  FILE* m = std::fopen(fs::path(so).replace_extension(".ranges").c_str(), "w");
  ASSERT_NE(m, nullptr);
  std::fputs(overlay_routine_manifest().c_str(), m);
  std::fclose(m);
}

TEST(TestbedOverlay, CopiedRoutineRunsNativelyWithTheSameResults) {
  s_cache = fs::path(KORVALITH_TEST_TMP) / "overlay_cache";
  build_overlay(s_cache);
  TestbedRequest rq;
  rq.program = TBP_OVERLAY;
  rq.keep_ram = true;
  rq.host_finish = report_overlays;
  const TestbedRun plain = testbed_run(rq);
  ASSERT_EQ("", plain.missing);
  ASSERT_TRUE(plain.passed()) << plain.describe();
  EXPECT_EQ(0u, plain.host_words[0]);
  rq.host_setup = init_overlays;
  const TestbedRun native = testbed_run(rq);
  ASSERT_TRUE(native.passed()) << native.describe();
  EXPECT_EQ(1u, native.host_words[1]) << "the overlay library was not loaded";
  EXPECT_EQ(8u, native.host_words[0]) << "native calls of the routine";
  EXPECT_EQ("", testbed_first_difference(plain, native)) << "interpreted vs native overlay";
}

// ---- capture, background compile, native run

constexpr u32 kMaxFrames = 20000;  // the program stops sooner when told
u32 s_frames = 0;                   // frames the next run asks for
fs::path s_dir;                     // the compile test's folder

u8* mailbox(u32 offset) { return memory_get_ram_ptr() + TB_MAILBOX_PHYS + offset; }

void set_frames() { std::memcpy(mailbox(TB_PARAM_OFF), &s_frames, 4); }

// What the vblank step does for the overlay pipeline; once a frame's calls
// of the routine ran natively the program is told to stop.
void pipeline_vblank() {
  ++s_frame_count;
  overlay_autocapture_tick();
  if (const CodeProvider* p = code_provider_active(); p && p->poll) p->poll();
  u64 native = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
  const u32 stop = 1;
  if (native >= TB_OVERLAY_CALLS_PER_FRAME) std::memcpy(mailbox(TB_OVERLAY_STOP_OFF), &stop, 4);
}

fs::path tier_dir(const fs::path& cache) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "cg10_%08x_gc%08x_f0", boot_state_codegen_hash(), 0u);
  return cache / "TB" / "gcc" / "linux-x64" / tag;
}

// The pipeline as the start-up step sets it up, with a fake toolchain
// (the test's tool script) as the user's compile command.
void start_pipeline() {
  set_frames();
  // Guest time, not host time: a slow (sanitized, loaded) host must see the
  // same sampling windows as a fast one.
  overlay_set_clock_for_tests(+[]() -> u64 { return s_frame_count * 50 / 3; });
  const fs::path cache = s_dir / "cache", store = s_dir / "captures" / "overlay_captures.json";
  overlay_loader_init(cache.c_str(), "TB", 0);
  overlay_capture_set_path(store.c_str());
  overlay_capture_set_enabled(1);
  // The program is not loaded by CD-ROM DMA, which arms the capture in a game.
  overlay_capture_arm_for_tests();
  autocompile_set_cache_paths(cache.c_str(), store.c_str());
  autocompile_configure(("sh '" + (s_dir / "tool.sh").string() + "'").c_str(), s_dir.c_str());
  overlay_autocapture_set_enabled(1);
  code_provider_init(nullptr, 1);
  gpu_set_vblank_callback(pipeline_vblank);
}

void report_pipeline(u32* words) {
  report_overlays(words);
  overlay_autocapture_get_status(nullptr, &words[2], nullptr);
  AutocompileCounters k{};
  autocompile_get_counters(&k);
  words[3] = k.runs;
  words[4] = k.fails;
  words[5] = static_cast<u32>(s_frame_count);
  u64 delta = 0;
  int enabled = 0;
  overlay_autocapture_get_status(&enabled, nullptr, &delta);
  words[6] = static_cast<u32>(delta);
  words[7] = static_cast<u32>(enabled);
  words[10] = static_cast<u32>(overlay_autocapture_last_insns_delta());
  words[11] = static_cast<u32>(cdrom_load_in_progress());
  std::memcpy(&words[12], mailbox(TB_OVERLAY_RAN_OFF), 4);
  overlay_autocapture_get_gates(reinterpret_cast<int*>(&words[8]), reinterpret_cast<int*>(&words[9]),
                                nullptr, nullptr, nullptr, nullptr);
}

// The fake toolchain: refuses until the capture store holds the routine's
// entry, then builds the routine's library with the system compiler,
// announces it and reports the run.
void write_fake_toolchain(const fs::path& dir) {
  const fs::path cache = dir / "cache", tier = tier_dir(cache);
  fs::remove_all(dir);
  fs::create_directories(tier);
  fs::create_directories(dir / "captures");
  for (fs::path p = tier; p != dir; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  std::ofstream(dir / "src.c") << overlay_routine_source();
  std::ofstream(dir / "routine.ranges") << overlay_routine_manifest();
  const std::string so = (tier / (overlay_routine_entry() + "_00000001.so")).string();
  std::ofstream(dir / "tool.sh")
      << "grep -q '\"0x" << overlay_routine_entry() << "\"' \"$PSX_OVERLAY_CAPTURES\" || "
      << "{ echo 'routine not captured yet'; exit 1; }\n"
      << "cc -shared -fPIC -O2 -nostartfiles -o '" << so << ".tmp' '" << (dir / "src.c").string() << "' || exit 1\n"
      << "cp '" << (dir / "routine.ranges").string() << "' '" << fs::path(so).replace_extension(".ranges").string()
      << "'\nmv '" << so << ".tmp' '" << so << "'\n"
      << "echo 'PSX_SHARD_PUBLISHED " << so << "'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n";
}

TEST(TestbedOverlay, CapturedRoutineIsCompiledInTheBackgroundAndThenRunsNatively) {
  s_dir = fs::path(KORVALITH_TEST_TMP) / "overlay_autocompile";
  write_fake_toolchain(s_dir);
  TestbedRequest rq;
  rq.program = TBP_OVERLAY;
  rq.keep_ram = true;
  rq.cycle_limit = u64{kMaxFrames + 100} * 564480;
  s_frames = kMaxFrames;
  rq.host_setup = start_pipeline;
  rq.host_finish = report_pipeline;
  const TestbedRun native = testbed_run(rq);
  ASSERT_EQ("", native.missing);
  ASSERT_TRUE(native.passed()) << native.describe();
  EXPECT_GE(native.host_words[2], 1u) << "compile requests the autocapture made; frames "
                                      << native.host_words[5] << ", last dispatch delta "
                                      << native.host_words[6] << ", enabled " << native.host_words[7]
                                      << ", armed " << native.host_words[8] << ", writer "
                                      << native.host_words[9] << ", insns " << native.host_words[10]
                                      << ", cd load " << native.host_words[11];
  EXPECT_EQ(1u, native.host_words[1]) << "the compiled library was not loaded; compile runs "
                                      << native.host_words[3] << ", failed " << native.host_words[4];
  EXPECT_GE(native.host_words[0], u64{TB_OVERLAY_CALLS_PER_FRAME}) << "later calls did not run natively";
  const u32 ran = native.host_words[12];
  EXPECT_LT(ran, kMaxFrames);
  EXPECT_LT(native.host_words[0], 8u + TB_OVERLAY_CALLS_PER_FRAME * ran) << "the first calls run in the interpreter";
  EXPECT_TRUE(fs::exists(s_dir / "captures" / "overlay_captures.json"));

  // The same frames without the pipeline: the same registers and RAM.
  s_frames = ran;
  rq.host_setup = set_frames;
  rq.host_finish = nullptr;
  TestbedRun plain = testbed_run(rq);
  ASSERT_TRUE(plain.passed()) << plain.describe();
  // Native code takes other cycles than the interpreter, so the spin counts
  // the vblank waits leave on the dead stack differ, and the runs asked for
  // different frame counts; nothing else may differ.
  TestbedRun compared = native;
  for (TestbedRun* r : {&plain, &compared}) {
    ASSERT_EQ(r->ram.size(), size_t{kRamSize});
    std::memset(r->ram.data() + (TB_STACK_TOP & 0x1FFFFF) - 0x1000, 0, 0x1000);
    std::memset(r->ram.data() + TB_MAILBOX_PHYS + TB_PARAM_OFF, 0, 4);
  }
  EXPECT_EQ("", testbed_first_difference(plain, compared)) << "interpreted vs native overlay";
}

}  // namespace
