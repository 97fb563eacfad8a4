/*
 * Brings the overlay pipeline up at start-up, from start-up settings, environment variables and
 * small env files. It first settles where captures are stored, then initialises the loader and its
 * native block list, and last chooses the compile command. The store path that was accepted is
 * reused for the command and the cache paths, so capture and compilation work on the same file.
 * Without a command automatic capture stays off, but the loader and the code provider are still
 * started.
 */
#include "overlay/overlay_pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace {

// Counts the executable's own folder, so the search climbs at most seven parents.
constexpr int kMaxEnvDirs = 8;

// An unset variable and an empty one look the same to callers, which take both as not given.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr uint64_t kMaxEnvFileBytes = 1u << 20;

// One KEY=VALUE file; true when it was read.
bool read_env_file(const fs::path& file, std::string* captures, std::string* root, fs::path* base) {
  // True does not mean that a value was found. base moves to the file's folder only if the file
  // names one of the keys, so relative values resolve beside the file that holds them.
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::string text, err;
  if (!platform::read_text_file_capped(file, kMaxEnvFileBytes, text, &err)) {
    std::fprintf(stderr, "korvalith: skipping %s\n", err.c_str());
    return false;
  }
  if (overlay_env_text_values(text, captures, root)) *base = file.parent_path();
  return true;
}

// Looks in the project root first, then from the executable's folder upwards. The first file with
// a non-empty value ends the search, so both values and base come from that one file.
void search_env_files(const fs::path& project_root, const fs::path& exe_dir, std::string* captures,
                      std::string* root, fs::path* base) {
  std::vector<fs::path> candidates = {project_root / ".korvalith.env", project_root / ".env"};
  fs::path dir = exe_dir;
  for (int i = 0; i < kMaxEnvDirs; ++i) {
    candidates.push_back(dir / ".korvalith.env");
    if (dir.parent_path() == dir) break;  // the filesystem root
    dir = dir.parent_path();
  }
  for (const fs::path& file : candidates) {
    // A file that sets the keys to empty text does not stop the search.
    if (read_env_file(file, captures, root, base) && (!captures->empty() || !root->empty())) return;
  }
}

// An absolute value stands as it is; a relative one is placed under base.
fs::path joined(const fs::path& base, const std::string& value) {
  const fs::path v(value);
  return v.is_absolute() ? v : base / v;
}

// Which backend, and the command it runs; false when none results.
struct CommandChoice {
  int backend = 0;
  int compiler_on_path = 0;
  std::string text;               // a user-written command (shell)
  std::vector<std::string> argv;  // the runtime's own command
  // False means nothing can be compiled automatically, and overlay_pipeline_start then leaves
  // automatic capture off.
  bool has() const { return !text.empty() || !argv.empty(); }
};

// Later steps outrank earlier ones: bundled toolchain, configured command, environment command,
// and finally the off switch, which clears them all.
CommandChoice choose_command(const fs::path& exe_dir, const OverlayStartup& s,
                             const std::string& store, const char* config_path) {
  CommandChoice c;
  const fs::path tool = exe_dir / "overlay_toolchain";
  std::error_code ec;
  const fs::file_type type = fs::status(tool / "python" / "python", ec).type();
  // A status error yields file_type::none, so a path that cannot be examined counts as missing.
  // What exists there is not tested for being executable.
  const bool interpreter = type != fs::file_type::not_found && type != fs::file_type::none;
  // The compiler is looked for only if a general configured command or the bundled interpreter is
  // present.
  c.compiler_on_path = (s.has_autocompile_cmd || interpreter) ? autocompile_toolchain_available() : 0;
  c.backend = overlay_backend_resolve(s.backend.empty() ? nullptr : s.backend.c_str(), c.compiler_on_path);
  const OverlayToolchainPaths paths{exe_dir.string(), store, config_path ? config_path : ""};
  const std::string tool_text = tool.string();
  // Backend 3 is the tcc tier and uses its own configured command; the general one is ignored
  // here.
  if (c.backend == 3) {
    if (s.has_autocompile_cmd_tcc) {
      c.text = s.autocompile_cmd_tcc;
    } else if (interpreter) {
      c.argv = build_overlay_compile_command(paths, "tcc");
      std::printf("korvalith: tcc tier using bundled toolchain (%s)\n", tool_text.c_str());
    } else {
      std::printf("korvalith: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                  tool_text.c_str());
    }
  } else if (s.has_autocompile_cmd) {
    c.text = s.autocompile_cmd;
  } else if (interpreter) {
    c.argv = build_overlay_compile_command(paths, "gcc");
    std::printf("korvalith: gcc tier using bundled toolchain (%s) with gcc from PATH\n", tool_text.c_str());
  }
  if (const std::string cmd = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD"); !cmd.empty()) {
    c.text = cmd;
    // argv must be emptied, because overlay_pipeline_start prefers it to text whenever it is
    // filled.
    c.argv.clear();
    std::printf("korvalith: overlay autocompile command overridden by environment\n");
  }
  static platform::EnvSwitch s_off{"PSX_OVERLAY_AUTOCOMPILE_OFF", platform::EnvRule::kSetNotZero};
  // Tested after the override, so switching off also beats a command given in the environment.
  if (s_off.on()) {
    std::printf("korvalith: overlay autocompile disabled by environment\n");
    c.text.clear();
    c.argv.clear();
  }
  return c;
}

// An empty result means no history: it is disabled, has no folder set, or the folder could not be
// created. None of these stops start-up.
std::string history_dir(const OverlayStartup& s) {
  if (!s.capture_history || s.capture_persist_dir.empty()) return {};
  // An absolute persist folder replaces the project root in this join.
  const fs::path dir = fs::path(s.project_root) / s.capture_persist_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "korvalith: cannot create overlay capture history %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return {};
  }
  return dir.string();
}

}  // namespace

// Reads KEY=VALUE lines and returns whether either key occurred, even with an empty value. A later
// line overrides an earlier one, and an output whose key is absent stays untouched.
bool overlay_env_text_values(const std::string& text, std::string* captures, std::string* root) {
  bool found = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim_copy(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign splits the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim_copy(line.substr(0, eq));
    std::string value = trim_copy(line.substr(eq + 1));
    // One matching pair of quotes is removed, after trimming, so blanks inside the quotes survive.
    // The size test keeps a lone quote from matching itself.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "PSX_OVERLAY_CAPTURES") *captures = value;
    else if (key == "PSX_OVERLAY_CAPTURE_ROOT") *root = value;
    else continue;
    found = true;
  }
  return found;
}

fs::path resolve_overlay_capture_path(const fs::path& project_root, const fs::path& exe_dir,
                                      const std::string& game_id) {
  fs::path base = project_root;
  std::string captures = env_text("PSX_OVERLAY_CAPTURES"), root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
  // Either variable in the environment keeps the files from being read, and relative values then
  // resolve against the project root.
  if (captures.empty() && root.empty()) search_env_files(project_root, exe_dir, &captures, &root, &base);
  const fs::path fallback = exe_dir / "overlay_captures.json";
  fs::path path = fallback;
  // The captures value names the file itself and wins over the root value, under which each game
  // id gets its own folder.
  if (!captures.empty()) path = joined(base, captures);
  else if (!root.empty()) path = joined(base, root) / game_id / "overlay_captures.json";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "korvalith: cannot create overlay capture store %s: %s\n",
                 path.parent_path().c_str(), ec.message().c_str());
    return fallback;
  }
  // Normalising works on the text alone: "." and ".." go, but links are not resolved.
  return path.lexically_normal();
}

void overlay_pipeline_start(const char* argv0, const OverlayStartup& s, const std::string& game_id,
                            const char* config_path) {
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  const std::string cache_dir = (exe_dir / "cache").string();
  std::string store = resolve_overlay_capture_path(s.project_root, exe_dir, game_id).string();
  // A refused path is replaced by the default beside the executable. store changes with it, so the
  // compile command below gets the path in use; a second refusal ends start-up with an exception.
  if (!overlay_capture_set_path(store.c_str())) {
    store = (exe_dir / "overlay_captures.json").string();
    if (!overlay_capture_set_path(store.c_str()))
      throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  overlay_capture_set_enabled(1);
  std::printf("korvalith: additive overlay capture store = %s (+ .d history)\n", store.c_str());
  const std::string history = history_dir(s);
  overlay_capture_configure_history(s.capture_history ? 1 : 0, history.empty() ? nullptr : history.c_str(),
                                    game_id.c_str());
  overlay_loader_init(cache_dir.c_str(), game_id.c_str(), s.config_hash);
  for (const u32 address : s.native_block) overlay_loader_native_block_add(address);
  if (!s.native_block.empty())
    std::printf("korvalith: overlay native blocklist seeded with %zu entr%s\n", s.native_block.size(),
                s.native_block.size() == 1 ? "y" : "ies");
  // Automatic capture stays off until a compile command has been configured below.
  overlay_autocapture_set_enabled(0);
  const CommandChoice c = choose_command(exe_dir, s, store, config_path && *config_path ? config_path : nullptr);
  if (c.has()) {
    std::string cwd = s.project_root;
    if (const std::string env = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD"); !env.empty()) cwd = env;
    autocompile_set_cache_paths(cache_dir.c_str(), store.c_str());
    // A filled argv is passed as separate arguments; otherwise the user's text goes through the
    // shell form.
    if (c.argv.empty()) autocompile_configure(c.text.c_str(), cwd.c_str());
    else autocompile_configure_argv(c.argv, cwd.c_str());
    overlay_autocapture_set_enabled(1);
    std::printf("korvalith: overlay autocompile enabled (%s); cache=%s; captures=%s\n",
                overlay_backend_name(c.backend), cache_dir.c_str(), store.c_str());
  }
  // Runs with or without a command, so the provider still learns the requested backend and whether
  // a compiler was found.
  code_provider_init(s.backend.empty() ? nullptr : s.backend.c_str(), c.compiler_on_path);
}
