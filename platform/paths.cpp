/*
 * Finds the executable through /proc and the user's data folder through the environment. The
 * lookups signal failure with an empty path, which callers must test before appending names to it.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

fs::path executable_path() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

fs::path executable_dir() {
  fs::path exe = executable_path();
  if (exe.empty()) {
    std::error_code ec;
    return fs::current_path(ec);
  }
  return exe.parent_path();
}

fs::path beside_executable(std::string_view name) { return executable_dir() / fs::path(name); }

static fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);  // paths, not PSX_* switches
  // Relative values count as unset; they would make the data folder depend on the current
  // directory.
  if (!v || v[0] != '/') return {};
  return fs::path(v);
}

fs::path user_data_dir_path() {
  fs::path base = absolute_env("XDG_DATA_HOME");
  if (base.empty()) {
    fs::path home = absolute_env("HOME");
    if (home.empty()) return {};
    base = home / ".local" / "share";
  }
  return base / "korvalith";
}

fs::path user_data_dir() {
  fs::path dir = user_data_dir_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return {};
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace platform
