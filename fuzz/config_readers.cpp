// Random bytes as settings.toml, game_options.toml, a game options file, a
// BIOS profile and a PS-X EXE: every reader must end cleanly (a result or an
// exception), never crash.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "config/bios_profile.h"
#include "config/game_options.h"
#include "config/ps1_exe.h"
#include "config/user_settings.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = FuzzFiles::get().put("input.toml", data, size);

  (void)KorvalithV4::load_user_settings(file);
  try {
    (void)KorvalithV4::load_game_options(file);
  } catch (const std::exception&) {
  }
  try {
    (void)KorvalithV4::load_bios_config(file);
  } catch (const std::exception&) {
  }

  // The same bytes as a game options file for two armed options.
  const uint32_t addrs[] = {0x80010000, 0x80010002};
  const uint8_t sizes[] = {1, 2};
  const char* names[] = {"difficulty", "sound"};
  game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
  char json[64];
  game_options_debug_json(json, sizeof json);

  std::vector<uint8_t> bytes(data, data + size);
  std::string message;
  auto exe = Korvalith::PS1ExeParser::parse_buffer(bytes, message);
  if (exe && size >= 4) {
    uint32_t bound;
    __builtin_memcpy(&bound, data + size - 4, 4);
    (void)Korvalith::apply_static_analysis_bound(*exe, bound, message);
  }
  return 0;
}
