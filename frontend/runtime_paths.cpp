/*
 * Turns names handed to start-up into paths on disk, falling back from the name as given to the
 * executable's folder and the folders above it. The resolvers share one upward walk, and a file
 * system query that fails counts as a miss instead of throwing. The BIOS searches prefer an exact
 * file name to a match from resolve_bios_rom.
 */
#include "frontend/runtime_paths.h"

#include <cstdlib>
#include <system_error>

#include "config/bios_rom.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

static fs::path s_exe_dir_override;

void exe_dir_override_for_tests(const fs::path& dir) { s_exe_dir_override = dir; }

// Resolves against the current folder without requiring that p exists; empty means the conversion
// itself failed.
static fs::path absolute_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? fs::path() : a;
}

static bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path exe_dir_from_argv(const char* argv0) {
  if (!s_exe_dir_override.empty()) return s_exe_dir_override;
  fs::path exe = platform::executable_path();
  if (exe.empty()) {
    const char* appimage = std::getenv("APPIMAGE");  // a path, not a switch
    if (appimage && *appimage) exe = absolute_or_empty(appimage);
  }
  if (exe.empty() && argv0 && *argv0) exe = absolute_or_empty(argv0);
  if (exe.empty()) return ".";
  return exe.parent_path();
}

fs::path find_upward(const fs::path& start, const fs::path& rel) {
  std::error_code ec;
  fs::path d = fs::absolute(start, ec);
  if (ec) d = fs::current_path(ec);
  d = d.lexically_normal();
  // "/opt/k/" has no file name, so its parent is "/opt/k"; without this the walk would test that
  // folder twice.
  if (!d.has_filename() && d.has_parent_path()) d = d.parent_path();  // trailing '/'
  if (!fs::is_directory(d, ec)) d = d.parent_path();
  for (;;) {
    if (exists_quiet(d / rel)) return d;
    // The root is its own parent, which ends the walk.
    if (!d.has_parent_path() || d.parent_path() == d) return {};
    d = d.parent_path();
  }
}

fs::path resolve_existing_runtime_path(const std::string& text, const char* argv0) {
  if (text.empty()) return {};
  const fs::path p(text);
  if (exists_quiet(p)) return absolute_or_empty(p);
  // Joining an absolute path to a folder discards the folder, so the searches below would only
  // test the same path again.
  if (p.is_absolute()) return {};
  const fs::path dir = exe_dir_from_argv(argv0);
  if (exists_quiet(dir / p)) return absolute_or_empty(dir / p);
  const fs::path base = find_upward(dir, p);
  if (!base.empty()) return absolute_or_empty(base / p);
  return {};
}

fs::path resolve_bios_path(const std::string& text, const char* argv0) {
  if (text.empty()) return {};
  const fs::path p(text);
  if (exists_quiet(p)) {
    fs::path a = absolute_or_empty(p);
    return a.empty() ? p : a;
  }
  fs::path r = KorvalithV4::resolve_bios_rom(p);
  // Getting the same path back counts as no match.
  if (r != p) {
    fs::path a = absolute_or_empty(r);
    return a.empty() ? r : a;
  }
  if (p.is_absolute()) return p;
  return resolve_bios_path_beside_exe(p, argv0);
}

fs::path resolve_bios_path_beside_exe(const fs::path& p, const char* argv0) {
  if (p.empty()) return {};
  if (p.is_absolute()) return p;
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  fs::path base = find_upward(exe_dir, p);
  if (!base.empty()) return base / p;
  fs::path r;
  fs::path d = absolute_or_empty(exe_dir);
  // The exact name has already failed in all these folders; now each is retried through
  // resolve_bios_rom, nearest first: /opt/k/bin, /opt/k, /opt, /.
  while (!d.empty()) {
    const fs::path candidate = d / p;
    r = KorvalithV4::resolve_bios_rom(candidate);
    if (r != candidate && exists_quiet(r)) return r;
    if (!d.has_parent_path() || d.parent_path() == d) break;
    d = d.parent_path();
  }
  const fs::path q = fs::path("korvalith-v4") / p;
  base = find_upward(exe_dir, q);
  return base.empty() ? p : base / q;
}
