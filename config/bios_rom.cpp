/*
 * Lets a configured BIOS path survive a differing file name, by matching on the model token
 * instead. A path that exists comes back untouched; otherwise its token is compared with that of
 * each image file in the same folder, then in "bios". A failed search returns the input.
 */
#include "config/bios_rom.h"

#include <system_error>

#include "config/toml_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

std::string bios_model_token(const fs::path& path) {
  std::string stem = path.stem().string();
  // With no dash the whole stem is the token; a stem ending in a dash gives an empty one.
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return stem;
}

// First regular .bin/.rom file in dir whose token is `token`; empty if none.
static fs::path scan_for_token(const fs::path& dir, const std::string& token) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code, because ec ends the loop: one unreadable entry is skipped and the scan goes
    // on.
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string ext = ascii_lower(it->path().extension().string());
    if ((ext == ".bin" || ext == ".rom") && bios_model_token(it->path()) == token)
      return it->path();
  }
  return {};
}

fs::path resolve_bios_rom(const fs::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
  const std::string token = bios_model_token(p);
  const fs::path dir = p.parent_path();
  for (const fs::path& d : {dir, dir / "bios"}) {
    fs::path hit = scan_for_token(d.empty() ? fs::path(".") : d, token);
    // A bare name was searched for in ".", so the "./" is dropped again to return a bare name.
    if (!hit.empty()) return d.empty() ? hit.filename() : hit;
  }
  return p;
}

}  // namespace KorvalithV4
