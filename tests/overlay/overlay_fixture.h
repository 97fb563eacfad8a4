// Fixture overlay libraries: hand-written C built into real shared objects
// with the host gcc when the test runs, with their ".ranges" manifests, in
// an overlay cache folder of the test's own.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "disc/crc32.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "platform/process.h"
#include "tests/core/interp_guest.h"

namespace ovltest {

namespace fs = std::filesystem;

// The guest CPU record as the fixture C sees it (the fields it touches).
inline const char* kCpuDecl = R"(#include <stdint.h>
typedef struct {
  uint32_t gpr[32]; uint32_t pc, hi, lo;
  uint32_t cop0[32], gte_data[32], gte_ctrl[32];
  uint32_t (*read_word)(uint32_t); void (*write_word)(uint32_t, uint32_t);
} CPUState;
)";

// An ordinary library exporting the given body plus the interface; abi is
// what overlay_abi returns (kNoAbi: no such export). Extra exports and
// code go in `body`.
constexpr unsigned kNoAbi = ~0u;
inline std::string overlay_source(const std::string& body, unsigned abi = 21,
                                  bool with_init = true, bool with_flush = true) {
  std::string s = kCpuDecl;
  s += "static const void* const* g_table;\n";
  if (abi != kNoAbi) s += "uint32_t overlay_abi(void) { return " + std::to_string(abi) + "u; }\n";
  if (with_init) s += "void overlay_init(const void* const* t) { g_table = t; }\n";
  if (with_flush) s += "void overlay_flush_cycles(void) {}\n";
  s += "const void* fixture_slot(int i) { return g_table ? g_table[i] : (const void*)1; }\n";
  return s + body;
}

// Builds `source` into `so` with gcc, without the start files (the loader
// refuses a library that would run code when loaded); false (and a test
// failure) on error. `startfiles` keeps them, as a plain build would;
// `link` adds arguments at the end of the command.
inline bool build_library(const fs::path& so, const std::string& source, bool startfiles = false,
                          const std::vector<std::string>& link = {}) {
  const fs::path c = fs::path(so).replace_extension(".c");
  fs::create_directories(so.parent_path());
  if (FILE* f = std::fopen(c.c_str(), "w")) {
    std::fputs(source.c_str(), f);
    std::fclose(f);
  }
  const fs::path gcc = platform::find_program_on_path("gcc");
  if (gcc.empty()) {
    ADD_FAILURE() << "gcc not found";
    return false;
  }
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  pid_t pid;
  std::string err;
  std::vector<std::string> argv = {gcc.string(), "-shared", "-fPIC", "-O2", "-o", so.string(), c.string()};
  if (!startfiles) argv.push_back("-nostartfiles");
  argv.insert(argv.end(), link.begin(), link.end());
  if (!platform::spawn_process(argv, opt, &pid, &err) || platform::wait_process(pid) != 0) {
    ADD_FAILURE() << "gcc failed for " << so << " " << err;
    return false;
  }
  fs::remove(c);
  return true;
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

inline u32 crc_of(const std::vector<u32>& words) {
  return crc32_compute(words.data(), words.size() * 4);
}

// "F entry crc" and one "R" line per range.
inline std::string manifest_line(u32 entry, u32 crc, u32 start, u32 length) {
  char b[96];
  std::snprintf(b, sizeof b, "F %08X %08X\nR %08X %X\n", entry, crc, start, length);
  return b;
}

inline fs::path manifest_of(const fs::path& so) { return fs::path(so).replace_extension(".ranges"); }

// A machine with guest programs (GuestRun) and a fresh overlay loader over a
// cache folder of this test.
class OverlayTest : public GuestRun {
 protected:
  void SetUp() override {
    GuestRun::SetUp();
    overlay_loader_reset_for_tests();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(KORVALITH_TEST_TMP) / "overlay" / (std::string(info->test_suite_name()) + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    cache_ = root_ / "cache";
  }
  void TearDown() override {
    overlay_loader_reset_for_tests();
    GuestRun::TearDown();
  }
  void init_loader() { overlay_loader_init(cache_.c_str(), "GAME", 0x1234u); }
  fs::path tier(int t) { return overlay_loader_tier_dir(t); }

  fs::path root_, cache_;
};

}  // namespace ovltest
