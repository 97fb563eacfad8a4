// Guest programs for the interpreter tests, assembled when the test runs
// with Debian's mipsel binutils (nothing prebuilt is kept), loaded into RAM
// and run through dirty_ram_dispatch.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/dirty_ram_interp.h"
#include "core/interp.h"
#include "core/psx_bios_backend.h"
#include "platform/process.h"
#include "tests/core/core_fixture.h"

// Assembles `body` (after a noreorder prologue with the _start label)
// linked at `origin`; empty with a test failure when a tool fails.
inline std::vector<u32> assemble_guest(const std::string& name, const std::string& body,
                                       u32 origin) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "interp_guest";
  fs::create_directories(dir);
  const fs::path src = dir / (name + ".s"), obj = dir / (name + ".o"), elf = dir / (name + ".elf"),
                 bin = dir / (name + ".bin");
  if (FILE* f = std::fopen(src.c_str(), "w")) {
    std::fprintf(f, "\t.set noreorder\n\t.set noat\n\t.text\n\t.globl _start\n_start:\n%s\n",
                 body.c_str());
    std::fclose(f);
  }
  char text_arg[32];
  std::snprintf(text_arg, sizeof text_arg, "-Ttext=0x%08X", origin);
  const std::vector<std::vector<std::string>> steps = {
      {"mipsel-linux-gnu-as", "-march=r3000", "-mno-pdr", "-o", obj, src},
      {"mipsel-linux-gnu-ld", text_arg, "-e", "_start", "-o", elf, obj},
      {"mipsel-linux-gnu-objcopy", "-O", "binary", "-j", ".text", elf, bin},
  };
  for (std::vector<std::string> argv : steps) {
    const fs::path tool = platform::find_program_on_path(argv[0]);
    if (tool.empty()) {
      ADD_FAILURE() << argv[0] << " not found (install binutils-mipsel-linux-gnu)";
      return {};
    }
    argv[0] = tool;
    platform::SpawnOptions opt;
    opt.env = platform::environment_with({});
    pid_t pid;
    std::string err;
    if (!platform::spawn_process(argv, opt, &pid, &err) || platform::wait_process(pid) != 0) {
      ADD_FAILURE() << "guest program " << name << ": " << argv[0] << " failed " << err;
      return {};
    }
  }
  std::vector<u32> words;
  if (FILE* f = std::fopen(bin.c_str(), "rb")) {
    u32 w;
    while (std::fread(&w, 4, 1, f) == 1) words.push_back(w);
    std::fclose(f);
  }
  return words;
}

// A quiet machine with the program in RAM at its origin, its pages marked
// as loaded code, and ra pointing at a stop address outside it.
class GuestRun : public CoreTest {
 protected:
  static constexpr u32 kStop = 0x801FFF00;  // return address the runs stop at

  void SetUp() override {
    CoreTest::SetUp();
    dirty_ram_reset_for_boot();
    dirty_ram_ld_delay_discard();
    g_psx_call_bail = 0;
    g_psx_dispatch_depth = 0;
  }

  bool load(const std::string& name, const std::string& body, u32 origin) {
    words_ = assemble_guest(name, body, origin);
    if (words_.empty()) return false;
    origin_ = origin;
    const u32 off = origin & 0x1FFFFF;
    std::memcpy(memory_get_ram_ptr() + off, words_.data(), words_.size() * 4);
    dirty_ram_mark_executable_range(off, static_cast<u32>(words_.size() * 4));
    ctx.gpr[31] = kStop;
    ctx.gpr[29] = 0x801FF000;
    return true;
  }

  // One dispatch at the program's start; returns its result.
  int run(u32 stop = kStop) {
    g_unsupported_seen = 0;
    return dirty_ram_dispatch(&ctx, origin_, stop);
  }

  u32 origin_ = 0;
  std::vector<u32> words_;
};
