// Which file to mount for the disc the user chose (the cue sheet owning a
// chosen BIN, or a raw image when a cue sheet cannot be used), and the
// sentence to show when the choice changed or a cue sheet is unusable.
#pragma once
#include <filesystem>
#include <string>

#include "disc/cue_sheet.h"

namespace KorvalithV4 {

struct DiscPathResolution {
  std::filesystem::path requested;  // the given path made absolute
  std::filesystem::path mount;      // cue sheet, raw image or CHD to open
  std::filesystem::path data_file;  // file holding the data track
  bool via_cue = false;
  bool replaced_bin_with_cue = false;
  bool fell_back_to_data_file = false;
  std::string message;  // UTF-8; empty when nothing changed and nothing is wrong
  // UTF-8; one sentence when the sheet's FILE lines were found by their base
  // names beside it rather than where written; else empty.
  std::string file_note;
};

// Only reads the file system; never fails, never throws.
DiscPathResolution resolve_disc_path(const std::filesystem::path& path);

// Why a sheet cannot be used, one sentence naming it by `cue_name` (and the
// FILE entries that are missing).
std::string unusable_cue_message(const CueSheet& sheet, const std::string& cue_name);

}  // namespace KorvalithV4
