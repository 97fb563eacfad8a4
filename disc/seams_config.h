// The configuration subsystem (config/) owns KorvalithV4::NetplayDiscExpect,
// the [netplay] disc expectation of game.toml; disc identity only reads it.
// Until the game configuration loader is linked in, the record stands here.
#pragma once
#if __has_include("config/game_config.h")
#include "config/game_config.h"
#else
#include <cstdint>
#include <string>

namespace KorvalithV4 {

struct NetplayDiscExpect {
  bool require_cue = false;
  int32_t required_tracks = 0;  // below 1 accepts any track count
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;  // lower-case hex; empty accepts any
};

}  // namespace KorvalithV4
#endif
