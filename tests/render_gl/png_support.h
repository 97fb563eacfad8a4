// PNG decoding for the presentation tests (stb_image, private to this file's
// includer so it never meets another copy in the runtime).
#pragma once
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <string>
#include <vector>

struct DecodedPng {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

inline bool decode_png_file(const std::string& path, DecodedPng* out) {
  int w = 0, h = 0, n = 0;
  unsigned char* p = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (!p) return false;
  out->width = w;
  out->height = h;
  out->rgb.assign(p, p + static_cast<size_t>(w) * h * 3);
  stbi_image_free(p);
  return true;
}
