/*
 * Turns a picture file into RGBA pixels, cheapest checks first. The path is resolved and its place
 * checked, the file is read under a byte cap, the header alone gives the dimensions, and only a
 * picture within the caps is decoded. A refusal sets why and leaves the output image as it was.
 */
#include "frontend/bezel_artwork.h"

#include <stb_image.h>

#include <system_error>

#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace {

// packages/<id>/<version>/<at least one more name>, with no way back up.
bool inside_a_package(const fs::path& file, const fs::path& mods_root) {
  std::error_code ec;
  const fs::path packages = fs::canonical(mods_root / "packages", ec);
  if (ec) return false;
  const fs::path rel = file.lexically_relative(packages);
  if (rel.empty()) return false;
  int parts = 0;
  for (const fs::path& part : rel) {
    if (part == ".." || part == ".") return false;
    ++parts;
  }
  // Under packages, foo/1.0/art.png counts three parts and passes; foo/art.png counts two and is
  // refused.
  return parts >= 3;
}

}  // namespace

bool bezel_artwork_load(const fs::path& file, const fs::path& mods_root, BezelImage& out,
                        std::string& why) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) {
    why = "cannot be opened";
    return false;
  }
  if (!inside_a_package(real, mods_root)) {
    why = "not inside a mod package folder";
    return false;
  }
  std::vector<u8> bytes;
  std::string err;
  if (!platform::read_file_capped(real, kBezelMaxFileBytes, bytes, &err)) {
    why = err;
    return false;
  }
  if (bytes.empty()) {
    why = "empty file";
    return false;
  }
  const int n = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), n, &w, &h, &channels) || w <= 0 || h <= 0) {
    why = "not a picture";
    return false;
  }
  // 4096x4096 is exactly the pixel cap and passes; 8192x4096 exceeds it although both sides are
  // allowed.
  if (w > kBezelMaxSide || h > kBezelMaxSide || u64(w) * u64(h) > kBezelMaxPixels) {
    why = "picture too large (" + std::to_string(w) + "x" + std::to_string(h) + ")";
    return false;
  }
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), n, &w, &h, &channels, 4);
  if (!pixels) {
    why = "does not decode";
    return false;
  }
  out.width = w;
  out.height = h;
  out.rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
  stbi_image_free(pixels);
  return true;
}
