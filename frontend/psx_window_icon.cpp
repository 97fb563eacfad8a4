#include "frontend/psx_window_icon.h"

#include <stb_image.h>

#include <string>
#include <system_error>
#include <vector>

#include "frontend/runtime_paths.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace {

// An icon is small; anything bigger is not one and is never read whole.
constexpr uint64_t kMaxIconBytes = 16u << 20;
constexpr int kMaxIconSide = 4096;

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder the icon is looked for from: the executable's, else SDL's
// idea of it, else the working folder.
fs::path icon_base(const char* argv0) {
  fs::path base = exe_dir_from_argv(argv0);
  if (base != ".") return base;
  if (char* sdl = SDL_GetBasePath()) {
    base = sdl;
    SDL_free(sdl);
  }
  return base.empty() ? fs::path(".") : base;
}

}  // namespace

fs::path window_icon_search(const fs::path& base) {
  for (const fs::path& p : {base / "assets" / "korvalith.png", base / "korvalith.png",
                            base / ".." / "assets" / "korvalith.png"})
    if (regular_file(p)) return p;
  return {};
}

const char* psx_window_icon_path(const char* argv0) {
  static std::string cached;
  static bool resolved = false;
  if (!resolved) {
    cached = window_icon_search(icon_base(argv0)).string();
    resolved = true;
  }
  return cached.c_str();
}

void psx_apply_window_icon(SDL_Window* window, const char* argv0) {
  if (!window) return;
  const char* path = psx_window_icon_path(argv0);
  if (!*path) return;
  std::vector<uint8_t> bytes;
  if (!platform::read_file_capped(path, kMaxIconBytes, bytes) || bytes.empty()) return;
  const int n = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), n, &w, &h, &channels) || w <= 0 || h <= 0 ||
      w > kMaxIconSide || h > kMaxIconSide)
    return;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), n, &w, &h, &channels, 4);
  if (!pixels) return;
  // R, G, B, A bytes in memory, whatever the host's byte order.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4,
                                                            SDL_PIXELFORMAT_RGBA32);
  if (surface) {
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
  }
  stbi_image_free(pixels);
}
