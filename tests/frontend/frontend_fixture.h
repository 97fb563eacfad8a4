// Scratch folders standing in for "beside the executable", a fake dialog
// tool on PATH, and captured output for the frontend tests.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/bios_resolve.h"
#include "frontend/frontend_globals.h"
#include "frontend/runtime_paths.h"
#include "tests/disc/disc_fixture.h"

namespace frontend_fixture {

namespace fs = std::filesystem;
using disc_fixture::write_file;
using disc_fixture::write_text;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zenity that records its arguments and prints the file named in
// FAKE_PICK (exit 1, a cancel, when it is empty). Other uses of zenity
// (message boxes some toolkits draw with it) just succeed.
inline void install_fake_zenity(const fs::path& bin_dir) {
  fs::create_directories(bin_dir);
  const fs::path tool = bin_dir / "zenity";
  write_text(tool,
             "#!/bin/sh\n"
             "case \"$1\" in --file-selection) ;; *) exit 0 ;; esac\n"
             "printf '%s\\n' \"$@\" > \"$FAKE_ARGS\"\n"
             "[ -n \"$FAKE_PICK\" ] || exit 1\n"
             "printf '%s\\n' \"$FAKE_PICK\"\n");
  ::chmod(tool.c_str(), 0755);
}

// Each test gets its own executable folder, headless by default, with no
// display and an empty PATH so that no real dialog tool is found.
class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = disc_fixture::scratch(std::string(info->test_suite_name()) + "_" + info->name());
    exe_dir = root / "app";
    fs::create_directories(exe_dir);
    exe_dir_override_for_tests(exe_dir);
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("FAKE_ARGS", (root / "dialog_args.txt").c_str(), 1);
    ::unsetenv("FAKE_PICK");
    g_headless = 1;
    s_openbios_allowed = true;
    s_bundled_bios_rel = "bios/openbios.bin";
    s_picker_game_name = "Korvalith";
    g_disc_serials.clear();
  }
  void TearDown() override {
    exe_dir_override_for_tests({});
    ::setenv("PATH", saved_path.c_str(), 1);
    g_headless = 0;
  }
  // A desktop session whose dialog tool is the fake zenity.
  void use_fake_dialog(const fs::path& pick) {
    install_fake_zenity(root / "bin");
    ::setenv("DISPLAY", "korvalith-test-no-display:0", 1);
    ::setenv("FAKE_PICK", pick.c_str(), 1);
    g_headless = 0;
  }
  std::string dialog_args() { return read_text(root / "dialog_args.txt"); }

  fs::path root, exe_dir;
  std::string saved_path;
};

}  // namespace frontend_fixture
