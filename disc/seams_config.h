// The configuration subsystem (config/) owns KorvalithV4::NetplayDiscExpect,
// the [netplay] disc expectation of game.toml. Disc identity only reads it;
// this definition stands in until the game configuration loader provides
// it (then this header should include that one instead).
#pragma once
#include <cstdint>
#include <string>

namespace KorvalithV4 {

struct NetplayDiscExpect {
  bool require_cue = false;
  int required_tracks = 0;  // below 1 accepts any track count
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;  // lower-case hex; empty accepts any
};

}  // namespace KorvalithV4
