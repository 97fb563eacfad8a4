// Cue sheets: FILE, TRACK and INDEX lines of a disc dump's .cue, with the
// files resolved next to the sheet (case-insensitively when the exact name
// is missing). Malformed lines are ignored; nothing is printed or thrown.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KorvalithV4 {

struct CueFileRef {
  std::string name;            // as written, without quotes
  std::filesystem::path path;  // resolved next to the sheet; may not exist
  bool binary = false;         // type word "BINARY" in any case
  bool exists = false;         // path exists and is not a directory
  // Not found where written (another machine's path, such as C:\Rips\x.bin):
  // found by its base name beside the sheet instead.
  bool by_base_name = false;
};

struct CueTrackEntry {
  int number = 0;
  bool audio = false;
  uint64_t file_index = 0;  // the FILE line before this track's INDEX 01
  int index01 = 0;          // frames from the start of that file
  int index00 = 0;          // 0 when there is none
  bool has_index00 = false;
};

struct CueSheet {
  bool ok = false;  // the sheet could be read
  std::vector<CueFileRef> files;
  std::vector<CueTrackEntry> cue_tracks;  // tracks with an INDEX 01, in order

  // ok, at least one file, and every file BINARY and present.
  bool usable() const;
  bool has_non_binary_file() const;
  // file_index of the first data track that names a known file; else 0.
  uint64_t data_file_index() const;
};

CueSheet parse_cue_sheet(const std::filesystem::path& cue);
// The parser over text already read (a UTF-8 byte-order mark at its start
// is skipped); `folder` is where FILE names resolve.
CueSheet parse_cue_text(std::string_view text, const std::filesystem::path& folder);

std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& folder,
                                                const std::string& name);

// The path's extension (dot included) equals `ext` ignoring ASCII case.
bool path_has_extension_ci(const std::filesystem::path& path, std::string_view ext);

}  // namespace KorvalithV4
