// Finding a BIOS image by its model token when the named file is missing.
#pragma once
#include <filesystem>
#include <string>

namespace KorvalithV4 {

// The file name without extension, after its last '-', upper-cased
// ("my-scph5501.BIN" gives "SCPH5501").
std::string bios_model_token(const std::filesystem::path& path);

// p itself when it names an existing non-folder (or is empty); otherwise the
// first .bin/.rom file with p's model token in p's folder, then in its
// "bios" subfolder; else p.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& p);

}  // namespace KorvalithV4
