// The compiler tier (gcc on PATH or the bundled tcc) and the runtime's own
// compile command.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "core/cpu_state.h"
#include "overlay/autocompile.h"

namespace fs = std::filesystem;

namespace {

// Only kGcc and kTcc come out of overlay_backend_resolve. The two auto values are preferences, and
// kAutoNoGcc ends as tcc whatever is on PATH.
enum Backend { kAuto = 0, kGcc = 1, kTcc = 3, kAutoNoGcc = 4 };

std::atomic<int> s_active{0};
// -1 means PATH has not been probed yet; 0 or 1 is the cached answer.
std::atomic<int> s_compiler_on_path{-1};

// The match is exact, so an unknown or misspelled word returns the fallback and leaves an earlier
// choice standing.
int preference(const char* text, int otherwise) {
  if (!text) return otherwise;
  const std::string_view t(text);
  if (t == "gcc") return kGcc;
  if (t == "tcc") return kTcc;
  if (t == "auto-no-gcc") return kAutoNoGcc;
  if (t == "auto") return kAuto;
  return otherwise;
}

int probe_path() {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return 0;
  std::string_view rest(path);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // 479 bytes of entry, a slash, the longest name (5) and the terminator make 486, so the
    // candidate is never cut short in its 512 bytes.
    if (!entry.empty() && entry.size() <= 479) {
      for (const char* name : {"gcc", "cc", "clang"}) {
        char candidate[512];
        std::snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(entry.size()), entry.data(), name);
        if (FILE* f = std::fopen(candidate, "rb")) {
          std::fclose(f);
          return 1;
        }
      }
    }
    // Without a colon this was the last entry; substr with npos had already taken all that
    // remained.
    if (colon == std::string_view::npos) return 0;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

int overlay_backend_resolve(const char* want, int compiler_on_path) {
  int pref = want ? preference(want, kAuto) : kAuto;
  // The environment outranks the argument. With want "tcc", PSX_OVERLAY_BACKEND "auto" and a
  // compiler on PATH, pref goes from kTcc to kAuto and the result is kGcc.
  if (const char* env = std::getenv("PSX_OVERLAY_BACKEND"); env && *env) pref = preference(env, pref);
  int result = kTcc;
  if (pref == kGcc) result = kGcc;
  else if (pref == kAuto) result = compiler_on_path ? kGcc : kTcc;
  s_active.store(result);
  return result;
}

const char* overlay_backend_name(int value) {
  switch (value) {
    case kGcc: return "gcc";
    case kTcc: return "tcc";
    case kAutoNoGcc: return "auto-no-gcc";
    default: return "auto";
  }
}

// Reads 0 until the first resolve, which overlay_backend_name shows as "auto".
int overlay_backend_active() { return s_active.load(); }

// The probe opens files along PATH, so its answer is kept; a later change to PATH goes unnoticed
// until the reset below.
int autocompile_toolchain_available() {
  int v = s_compiler_on_path.load();
  if (v < 0) {
    v = probe_path();
    s_compiler_on_path.store(v);
  }
  return v;
}

void autocompile_toolchain_reset_for_tests() { s_compiler_on_path.store(-1); }

std::string quote_arg(const std::string& text) { return "\"" + text + "\""; }

bool overlay_path_is_passable(const std::string& path) {
  for (const char c : path) {
    // Where char is signed, bytes of UTF-8 names from 0x80 up would be negative and fail the
    // control-byte test without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\'') return false;
  }
  return true;
}

// Each argument is its own element, so spaces in paths need no quoting. The compiler name must not
// be null, and an empty result means that the command was refused.
std::vector<std::string> build_overlay_compile_command(const OverlayToolchainPaths& paths,
                                                       const char* compiler) {
  const fs::path exe(paths.exe_dir), tool = exe / "overlay_toolchain";
  std::vector<std::string> argv = {
      (tool / "python" / "python").string(),
      (tool / "compile_overlays.py").string(),
      "--captures", paths.capture_store,
      "--game-toml", paths.config_path.empty() ? "game.toml" : paths.config_path,
      "--recompiler", (tool / "korvalith-game").string(),
      "--runtime-include", (tool / "include").string(),
      "--out-dir", (exe / "cache").string()};
  if (g_psx_cps_mode) argv.push_back("--cps");
  argv.push_back("--compiler");
  argv.push_back(compiler);
  if (std::string_view(compiler) == "tcc") {
    argv.push_back("--tcc");
    argv.push_back((tool / "tcc" / "tcc").string());
  }
  // A path holding a quote or a control byte is refused whole: shown,
  // logged or re-read by a tool it could mean something else.
  for (const std::string& arg : argv) {
    if (!overlay_path_is_passable(arg)) {
      std::printf("korvalith: an overlay compile path holds a quote or a control byte; no compile command\n");
      return {};
    }
  }
  return argv;
}
