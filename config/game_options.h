// Game options: a few named values a game keeps in guest RAM (declared in
// game_options.toml), remembered between sessions in a per-game ".options"
// file. The store holds at most 32 options in fixed tables.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KorvalithV4 {

struct GameOption {
  std::string name;
  uint32_t addr = 0;
  uint32_t size = 1;           // 1 or 2 bytes
  uint32_t init_store_pc = 0;  // carried, not consumed
  bool has_range = false;
  int64_t min = 0;
  int64_t max = 0;
};

// Parses game_options.toml. An empty path or a missing file gives an empty
// list; every fault throws (toml11's errors, parse_hex's, or the size and
// range messages).
std::vector<GameOption> load_game_options(const std::filesystem::path& path);

// Start-up's arming: reads game_options.toml in game_dir and, when it lists
// options and game_id is set, arms the store with "<game_id>.options" in
// state_dir. Prints the armed line, or why the file was ignored; never
// throws. Returns the number of options the file listed (0 when ignored).
int arm_game_options(const std::filesystem::path& game_dir, const std::string& game_id,
                     const std::filesystem::path& state_dir);

}  // namespace KorvalithV4

// Arms the store (at most 32 options) and loads the options file. mins and
// maxs may be null (no bound).
int game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                           const char* const* names, const int32_t* mins, const int32_t* maxs,
                           int count);
// Exit-time writer: stores the options' current guest values, atomically.
void game_options_save_now();
// The loaded value a guest store of `value` to `addr` should write instead.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);
// The store's state as JSON, NUL-terminated within size; returns the length
// written.
int game_options_debug_json(char* buf, int size);

// Tests replace the guest byte read and the game-start probe; null restores
// the real ones.
void game_options_set_hooks_for_tests(uint8_t (*read_byte)(uint32_t), int (*game_started)());
