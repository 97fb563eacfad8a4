// Random and mutated game.toml text for the strict reader: a result or a
// clean exception, never a crash.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("korvalith_fuzz_game." + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  const fs::path file = dir / "game.toml";
  if (!platform::write_file_atomic(file, data, size)) return 0;
  try {
    const KorvalithV4::GameConfig c = KorvalithV4::load_game_config(file);
    (void)KorvalithV4::overlay_codegen_config_hash(c);
    KorvalithV4::apply_widescreen_setters(c);
  } catch (const std::exception&) {
  }
  return 0;
}
