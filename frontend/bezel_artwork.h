// Bezel artwork a mod chose: read from inside the mod's own package folder
// only, with the file and the picture size capped before anything is
// allocated for them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

constexpr u64 kBezelMaxFileBytes = 64u << 20;
constexpr int kBezelMaxSide = 8192;
constexpr u64 kBezelMaxPixels = 16u << 20;

struct BezelImage {
  int width = 0, height = 0;
  std::vector<u8> rgba;  // width x height x 4, rows top down
};

// The file must resolve (links followed) to a place inside a package folder
// mods_root/packages/<id>/<version>/. False with why set when it does not,
// when it cannot be read, is empty or too large, or does not decode to a
// picture within the caps.
bool bezel_artwork_load(const std::filesystem::path& file, const std::filesystem::path& mods_root,
                        BezelImage& out, std::string& why);
