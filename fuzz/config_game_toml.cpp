// Random and mutated game.toml text for the strict reader: a result or a
// clean exception, never a crash.
#include <cstdint>
#include <exception>

#include "config/game_config.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = FuzzFiles::get().put("game.toml", data, size);
  try {
    const KorvalithV4::GameConfig c = KorvalithV4::load_game_config(file);
    (void)KorvalithV4::overlay_codegen_config_hash(c);
    KorvalithV4::apply_widescreen_setters(c);
  } catch (const std::exception&) {
  }
  return 0;
}
