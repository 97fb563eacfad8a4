// Scratch folders and the files the diagnostics leave in them.
#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_util.h"

namespace diagtest {

namespace fs = std::filesystem;

inline fs::path fresh_dir(const char* name) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline std::string read_text(const fs::path& f) {
  std::string s;
  platform::read_text_file_capped(f, 64u << 20, s);
  return s;
}

// Runs the test in a scratch folder (the diagnostics folder of the files
// the commands write) and goes back afterwards.
class InScratchDir {
 public:
  explicit InScratchDir(const char* name) : old_(fs::current_path()) {
    dir_ = fresh_dir(name);
    fs::current_path(dir_);
  }
  ~InScratchDir() { fs::current_path(old_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path old_, dir_;
};

// The freeze dumps of the "psx-runtime" backend in dir, by name.
// Finished dumps only: one being written sits beside its name as
// "<name>.tmp.<pid>.<n>" until it is renamed.
inline std::vector<fs::path> freeze_dumps(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("psx_freeze_dump_psx-runtime_", 0) == 0 && e.path().extension() == ".json")
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace diagtest
