// The mod runtime's one record, set up fresh for each test over a private
// mods folder, with guest memory mapped for the hooks that read and write it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "mod_fixture.h"
#include "mods/mod_runtime.h"

namespace mod_test {

// A feature package for game "g" with feature f on by default.
inline KorvalithV4::ModPackage runtime_package(const std::string& id, const std::string& feature = "f") {
  KorvalithV4::ModPackage p;
  p.format_version = 5;
  p.id = id;
  p.version = "1.0.0";
  p.name = id;
  p.targets = {{"g", "", ""}};
  KorvalithV4::ModFeature f;
  f.id = feature;
  f.name = feature;
  f.default_enabled = true;
  p.features = {f};
  return p;
}

inline KorvalithV4::ModPatch patch(KorvalithV4::ModPatchTarget target, uint64_t address,
                                   KorvalithV4::ModBytes expected, KorvalithV4::ModBytes replace) {
  KorvalithV4::ModPatch p;
  p.feature = "f";
  p.target = target;
  p.address = address;
  p.expected = std::move(expected);
  p.replace = std::move(replace);
  return p;
}

// Maps guest memory once per process over a BIOS of zeros.
inline void map_guest_memory() {
  static bool mapped = false;
  if (mapped) return;
  const std::filesystem::path dir = std::filesystem::path(KORVALITH_TEST_TMP);
  std::filesystem::create_directories(dir);
  const std::filesystem::path bios = dir / ("mods_bios_" + std::to_string(::getpid()) + ".bin");
  std::vector<char> rom(kBiosSize, 0);
  std::ofstream(bios, std::ios::binary).write(rom.data(), std::streamsize(rom.size()));
  memory_init(bios.c_str());
  mapped = true;
}

class RuntimeTest : public ::testing::Test {
 protected:
  std::filesystem::path root;

  void SetUp() override {
    root = fresh_dir("mods");
    std::string error;
    ASSERT_TRUE(KorvalithV4::mod_runtime_initialize(root, "g", 0x80010000, "", &error)) << error;
  }
  void TearDown() override { reset_runtime(); }

  static void reset_runtime() {
    KorvalithV4::RuntimeMods& m = KorvalithV4::state();
    m.active = KorvalithV4::ModResolution();
    KorvalithV4::mod_runtime_index_sectors(m);
    m.initialized = m.main_writes_done = m.disc_patches_enabled = m.disc_patches_rejected = false;
    m.current_plugin = nullptr;
    m.manager.set_root({});
  }
  static void install(const KorvalithV4::ModPackage& p) {
    KorvalithV4::state().manager.packages[p.id][p.version] = p;
  }
  static bool commit(std::string* error = nullptr) {
    return KorvalithV4::mod_runtime_commit("", error);
  }
  static std::string out() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  static std::string err() {
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
  }
};

}  // namespace mod_test
