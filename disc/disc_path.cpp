/*
 * Turns the path the user picked into what to mount, which file to read as data, and the sentences
 * to tell them. A .cue goes to resolve_cue, which keeps the sheet or falls back to a single image;
 * a raw image goes to resolve_image, which looks in its folder for a sheet that lists it. Both
 * start from a result whose mount and data file are the request itself and overwrite what they
 * settle, so an early return still leaves a complete answer. File-system queries report through
 * error codes, and a failed one counts as "not there".
 */
#include "disc/disc_path.h"

#include "disc/cue_sheet.h"
#include "platform/file_util.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace KorvalithV4 {
namespace {

// In the order find_sibling_image tries them. The dot is part of each entry because
// path_has_extension_ci compares it too.
constexpr std::array<std::string_view, 4> kImageExtensions = {".bin", ".img", ".iso", ".car"};
constexpr char Q = '"';

fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

bool exists_ec(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Files that both exist are compared by identity, which sees through links and different
// spellings. Otherwise the normalized text decides, so "d/x/../a.cue" equals "d/a.cue" even when
// neither is there.
bool same_file_path(const fs::path& a, const fs::path& b) {
  if (exists_ec(a) && exists_ec(b)) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
  }
  return a.lexically_normal().compare(b.lexically_normal()) == 0;
}

bool is_image_extension(const fs::path& p) {
  for (auto ext : kImageExtensions)
    if (path_has_extension_ci(p, ext)) return true;
  return false;
}

// An unusable sheet claims nothing: with one track file missing or not BINARY, it cannot take the
// place of an image that mounts by itself.
bool sheet_references(const CueSheet& sheet, const fs::path& image) {
  if (!sheet.usable()) return false;
  for (const auto& f : sheet.files)
    if (same_file_path(f.path, image)) return true;
  return false;
}

std::string file_name(const fs::path& p) { return p.filename().string(); }

bool has_audio_track(const CueSheet& sheet) {
  for (const auto& t : sheet.cue_tracks)
    if (t.audio) return true;
  return false;
}

// A sheet that lists the image.
struct Claim {
  fs::path path;
  // Counts the tracks that have an INDEX 01, not the TRACK lines.
  size_t tracks = 0;
  bool audio = false;  // it has a CD audio track
};

struct OwningCue {
  Claim owner;                // path empty when no sheet lists the image
  bool same_named = false;    // the owner is the image's own name with .cue
  std::vector<Claim> others;  // the other sheets that list it, in claim order
};

// The folder's sheets other than `skip` that list the image, the one with
// the most tracks first (the first by name on a tie), so that the order the
// folder happens to list them in never picks a data-only sheet over the
// full one.
std::vector<Claim> folder_claims(const fs::path& image, const fs::path& skip) {
  std::vector<Claim> claims;
  std::error_code ec;
  fs::path parent = image.parent_path();
  if (!fs::is_directory(parent, ec) || ec) return claims;
  fs::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    // `skip` is the same-named sheet, which find_owning_cue has already judged; without this test
    // it could be listed as its own rival.
    if (!path_has_extension_ci(entry, ".cue") || same_file_path(entry, skip)) continue;
    CueSheet sheet = parse_cue_sheet(entry);
    if (sheet_references(sheet, image))
      claims.push_back({entry, sheet.cue_tracks.size(), has_audio_track(sheet)});
  }
  // Names compare by raw character value, so "B.cue" comes before "a.cue". Names within a folder
  // differ, which leaves no ties and makes the result independent of the listing order.
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    if (a.tracks != b.tracks) return a.tracks > b.tracks;
    return a.path.filename().native() < b.path.filename().native();
  });
  return claims;
}

// The same-named sheet when it lists the image; else the folder's first
// claim. The folder is read either way, so that the user can be told of
// the other sheets that list the image.
OwningCue find_owning_cue(const fs::path& image) {
  // "game.bin" gives "game.cue". On a case-sensitive file system a "game.CUE" is not found here,
  // but folder_claims still picks it up as an ordinary claim.
  fs::path candidate = image;
  candidate.replace_extension(".cue");
  OwningCue found;
  if (exists_ec(candidate)) {
    const CueSheet sheet = parse_cue_sheet(candidate);
    if (sheet_references(sheet, image)) {
      found.owner = {candidate, sheet.cue_tracks.size(), has_audio_track(sheet)};
      found.same_named = true;
    }
  }
  found.others = folder_claims(image, candidate);
  // The winning claim moves out of `others`, so the note about rival sheets does not name the one
  // in use.
  if (!found.same_named && !found.others.empty()) {
    found.owner = found.others.front();
    found.others.erase(found.others.begin());
  }
  return found;
}

// Tries the sheet's own name with each lower-case extension first, then lists the folder for other
// spellings such as "game.BIN". The stem must match exactly in both passes; an empty path means
// nothing was found.
fs::path find_sibling_image(const fs::path& cue) {
  for (auto ext : kImageExtensions) {
    fs::path candidate = cue;
    candidate.replace_extension(ext);
    if (platform::is_regular_file(candidate)) return candidate;
  }
  std::error_code ec;
  fs::path parent = cue.parent_path();
  if (!fs::is_directory(parent, ec) || ec) return {};
  fs::path stem = cue.stem();
  fs::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.stem() != stem) continue;
    for (auto ext : kImageExtensions)
      if (path_has_extension_ci(entry, ext) && platform::is_regular_file(entry)) return entry;
  }
  return {};
}

// data_file_index gives 0 when no data track is known, which is out of range only for a sheet
// without files; the fallback covers that case.
fs::path data_file_of(const CueSheet& sheet, const fs::path& fallback) {
  uint64_t i = sheet.data_file_index();
  return i < sheet.files.size() ? sheet.files[i].path : fallback;
}

std::string quoted(const std::string& s) { return Q + s + Q; }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + quoted(n);
  return list;
}

// One sentence for the FILE lines found by their base names beside the
// sheet, so the user knows which files were taken.
std::string base_name_note(const CueSheet& sheet, const std::string& cue) {
  std::vector<const CueFileRef*> moved;
  for (const auto& f : sheet.files)
    if (f.by_base_name) moved.push_back(&f);
  if (moved.empty()) return {};
  const std::string head = "The cue sheet " + quoted(cue) + " names ";
  if (moved.size() == 1)
    return head + quoted(moved[0]->name) + ", which is not at that path; using " +
           quoted(file_name(moved[0]->path)) + " beside the sheet.";
  return head + std::to_string(moved.size()) + " files at paths where they are not (such as " +
         quoted(moved[0]->name) + "); using the files of the same names beside the sheet.";
}

}  // namespace

// Expects a sheet that is not usable(). The tests run from the broadest cause down, so on reaching
// the last sentence at least one file is missing and the list is not empty.
std::string unusable_cue_message(const CueSheet& sheet, const std::string& r) {
  std::string head = "The cue sheet " + quoted(r);
  if (!sheet.ok) return head + " could not be read.";
  if (sheet.has_non_binary_file())
    return head +
           " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
           "geometry and cannot be mounted.";
  if (sheet.files.empty()) return head + " names no FILE.";
  std::string list;
  for (const auto& f : sheet.files) {
    if (f.exists) continue;
    if (!list.empty()) list += ", ";
    list += quoted(f.name);
  }
  return head + " references files that are not next to it: " + list + ".";
}

namespace {

void resolve_cue(DiscPathResolution& r) {
  CueSheet sheet = parse_cue_sheet(r.requested);
  r.file_note = base_name_note(sheet, file_name(r.requested));
  // The mount stays the sheet itself, so its tracks remain available; data_file only says which
  // image to read directly.
  if (sheet.usable()) {
    r.via_cue = true;
    r.data_file = data_file_of(sheet, r.requested);
    return;
  }
  fs::path fallback;
  uint64_t di = sheet.data_file_index();
  // Preference order: the data track's file, then the first BINARY file present, then an image
  // named like the sheet. An unreadable sheet has no files and goes straight to the last.
  if (di < sheet.files.size() && sheet.files[di].binary && sheet.files[di].exists) {
    fallback = sheet.files[di].path;
  } else {
    for (const auto& f : sheet.files)
      if (f.binary && f.exists) {
        fallback = f.path;
        break;
      }
    if (fallback.empty()) fallback = find_sibling_image(r.requested);
  }
  if (!fallback.empty()) {
    // The mount must leave the .cue here: via_cue stays false, and identify_file refuses a .cue
    // mount without it.
    r.mount = absolute_or_self(fallback);
    r.data_file = r.mount;
    r.fell_back_to_data_file = true;
    r.message = "The cue sheet " + quoted(file_name(r.requested)) +
                " does not resolve to a usable BINARY payload; falling back to " +
                quoted(file_name(r.mount)) +
                ". CD audio tracks described by the cue will not be available.";
    return;
  }
  // Nothing to fall back to: the mount is still the .cue with via_cue false, and identify_file
  // reports this message as its error.
  r.message = unusable_cue_message(sheet, file_name(r.requested));
}

// Several sheets list the image: which one won and why, and, when it is
// data-only while another has CD audio tracks, which to choose for them.
std::string other_sheets_note(const OwningCue& found) {
  std::vector<std::string> names, with_audio;
  for (const Claim& c : found.others) {
    names.push_back(file_name(c.path));
    if (c.audio) with_audio.push_back(file_name(c.path));
  }
  std::string note = " Other cue sheets list it too: " + quoted_list(names) +
                     (found.same_named ? "; the one of the same name is used."
                                       : "; the one with the most tracks is used (the first by name "
                                         "on a tie).");
  // The hint appears only when the sheet in use lacks audio that another one offers.
  if (!found.owner.audio && !with_audio.empty())
    note += " " + quoted(file_name(found.owner.path)) + " has no CD audio tracks, but " +
            quoted_list(with_audio) +
            (with_audio.size() == 1 ? " does: select that sheet" : " do: select one of those sheets") +
            " to play the disc's CD audio.";
  return note;
}

void resolve_image(DiscPathResolution& r) {
  const OwningCue found = find_owning_cue(r.requested);
  // No sheet lists the image, so it is mounted by itself.
  if (found.owner.path.empty()) return;
  // Parsed again because a Claim keeps only the path and track facts, not the sheet.
  CueSheet sheet = parse_cue_sheet(found.owner.path);
  r.mount = absolute_or_self(found.owner.path);
  // May differ from the file picked: choosing the audio file "Track 2.bin" gives "Track 1.bin"
  // when that one holds the data track.
  r.data_file = data_file_of(sheet, r.requested);
  r.via_cue = true;
  r.replaced_bin_with_cue = true;
  r.file_note = base_name_note(sheet, file_name(r.mount));
  const std::string mounting =
      "Mounting " + quoted(file_name(r.mount)) + " instead of " + quoted(file_name(r.requested));
  // A single-track sheet replaces the image without a message, unless other sheets list it too.
  if (sheet.cue_tracks.size() > 1)
    r.message = mounting + " so the disc's " + std::to_string(sheet.cue_tracks.size()) +
                " tracks (including CD audio) are available.";
  if (!found.others.empty())
    r.message = (r.message.empty() ? mounting + "." : r.message) + other_sheets_note(found);
}

}  // namespace

DiscPathResolution resolve_disc_path(const fs::path& path) {
  DiscPathResolution r;
  // A bare "game.bin" has an empty parent path, in which folder_claims would find no sheets;
  // making it absolute gives it a folder to search.
  r.requested = path.empty() ? path : absolute_or_self(path);
  r.mount = r.data_file = r.requested;
  if (r.requested.empty() || path_has_extension_ci(r.requested, ".chd")) return r;
  if (path_has_extension_ci(r.requested, ".cue")) resolve_cue(r);
  else if (is_image_extension(r.requested)) resolve_image(r);
  return r;
}

}  // namespace KorvalithV4
