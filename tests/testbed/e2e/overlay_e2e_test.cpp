// The overlay program end to end: the routine it copies into RAM runs
// through the interpreter without an overlay and natively with a fixture
// overlay library of the same routine in the cache, with the same
// registers and RAM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "disc/crc32.h"
#include "guest/include/testbed.h"
#include "overlay/overlay_loader.h"
#include "platform/process.h"
#include "state/boot_state.h"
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
  char entry[16];
  std::snprintf(entry, sizeof entry, "%08X", 0x80000000u | TB_OVERLAY_ROUTINE_PHYS);
  const fs::path c = dir / "src.c", so = dir / (std::string(entry + 0) + "_00000001.so");
  FILE* f = std::fopen(c.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f,
               "#include <stdint.h>\n"
               "typedef struct { uint32_t gpr[32]; uint32_t pc, hi, lo;\n"
               "  uint32_t cop0[32], gte_data[32], gte_ctrl[32];\n"
               "  uint32_t (*read_word)(uint32_t); void (*write_word)(uint32_t, uint32_t); } CPUState;\n"
               "uint32_t overlay_abi(void) { return 21u; }\n"
               "void overlay_init(const void* const* t) { (void)t; }\n"
               "void overlay_flush_cycles(void) {}\n"
               "void func_%s(CPUState* c) {\n"
               "  uint32_t v0 = (c->gpr[4] + c->gpr[5]) << 1;\n"
               "  c->write_word(c->gpr[6] + 0x40, v0);\n"
               "  c->gpr[2] = v0; c->gpr[3] = v0 + 7; c->pc = c->gpr[31];\n}\n",
               entry);
  std::fclose(f);
  const fs::path gcc = platform::find_program_on_path("gcc");
  ASSERT_FALSE(gcc.empty()) << "gcc not found";
  ASSERT_TRUE(run_tool({gcc.string(), "-shared", "-fPIC", "-O2", "-o", so.string(), c.string()}));
  fs::remove(c);
  const u32 words[] = {TB_OVERLAY_ROUTINE};
  FILE* m = std::fopen(fs::path(so).replace_extension(".ranges").c_str(), "w");
  ASSERT_NE(m, nullptr);
  std::fprintf(m, "F %s %08X\nR %s %X\n", entry, crc32_compute(words, sizeof words), entry,
               static_cast<unsigned>(sizeof words));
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

}  // namespace
