// Choosing the BIOS image the linked translated code was generated from,
// proving a file is that image, and making its backend active.
#pragma once
#include <filesystem>
#include <string>

#include "core/psx_bios_backend.h"
#include "platform/types.h"

// The BIOS to run: the build's own redistributable image, else the explicit
// text (--bios, positional, settings.toml), else bios.cfg, else the
// first-run dialog. Empty when none was found; the user has been told why.
// Without explicit, text is the default name and is not consulted.
std::filesystem::path resolve_bios_for_runtime(const std::string& text, const char* argv0,
                                               bool is_explicit);

// The file is a registered image and its backend is now active; otherwise
// "BIOS Mismatch" has been shown.
bool validate_bios_for_launch(const std::filesystem::path& path);

// The registered backend whose image has exactly this size and CRC-32, else
// null. Size and CRC stay 0 when the file cannot be read; the CRC also stays
// 0 when no registered image has the file's size (it is then not read).
BiosBackend* bios_backend_for_file(const std::filesystem::path& path, u32* crc_out,
                                   u64* size_out);

// The images a user may select, for messages.
std::string bios_accepted_images();
