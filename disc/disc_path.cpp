#include "disc/disc_path.h"

#include "disc/cue_sheet.h"
#include "platform/file_util.h"

#include <array>
#include <string_view>

namespace fs = std::filesystem;

namespace KorvalithV4 {
namespace {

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

bool sheet_references(const CueSheet& sheet, const fs::path& image) {
  if (!sheet.usable()) return false;
  for (const auto& f : sheet.files)
    if (same_file_path(f.path, image)) return true;
  return false;
}

fs::path find_owning_cue(const fs::path& image) {
  fs::path candidate = image;
  candidate.replace_extension(".cue");
  if (exists_ec(candidate) && sheet_references(parse_cue_sheet(candidate), image)) return candidate;
  std::error_code ec;
  fs::path parent = image.parent_path();
  if (!fs::is_directory(parent, ec) || ec) return {};
  fs::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!path_has_extension_ci(entry, ".cue") || same_file_path(entry, candidate)) continue;
    if (sheet_references(parse_cue_sheet(entry), image)) return entry;
  }
  return {};
}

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

std::string file_name(const fs::path& p) { return p.filename().string(); }

fs::path data_file_of(const CueSheet& sheet, const fs::path& fallback) {
  uint64_t i = sheet.data_file_index();
  return i < sheet.files.size() ? sheet.files[i].path : fallback;
}

std::string quoted(const std::string& s) { return Q + s + Q; }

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

void resolve_cue(DiscPathResolution& r) {
  CueSheet sheet = parse_cue_sheet(r.requested);
  if (sheet.usable()) {
    r.via_cue = true;
    r.data_file = data_file_of(sheet, r.requested);
    return;
  }
  fs::path fallback;
  uint64_t di = sheet.data_file_index();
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
    r.mount = absolute_or_self(fallback);
    r.data_file = r.mount;
    r.fell_back_to_data_file = true;
    r.message = "The cue sheet " + quoted(file_name(r.requested)) +
                " does not resolve to a usable BINARY payload; falling back to " +
                quoted(file_name(r.mount)) +
                ". CD audio tracks described by the cue will not be available.";
    return;
  }
  r.message = unusable_cue_message(sheet, file_name(r.requested));
}

void resolve_image(DiscPathResolution& r) {
  fs::path cue = find_owning_cue(r.requested);
  if (cue.empty()) return;
  CueSheet sheet = parse_cue_sheet(cue);
  r.mount = absolute_or_self(cue);
  r.data_file = data_file_of(sheet, r.requested);
  r.via_cue = true;
  r.replaced_bin_with_cue = true;
  if (sheet.cue_tracks.size() > 1)
    r.message = "Mounting " + quoted(file_name(r.mount)) + " instead of " +
                quoted(file_name(r.requested)) + " so the disc's " +
                std::to_string(sheet.cue_tracks.size()) +
                " tracks (including CD audio) are available.";
}

}  // namespace

DiscPathResolution resolve_disc_path(const fs::path& path) {
  DiscPathResolution r;
  r.requested = path.empty() ? path : absolute_or_self(path);
  r.mount = r.data_file = r.requested;
  if (r.requested.empty() || path_has_extension_ci(r.requested, ".chd")) return r;
  if (path_has_extension_ci(r.requested, ".cue")) resolve_cue(r);
  else if (is_image_extension(r.requested)) resolve_image(r);
  return r;
}

}  // namespace KorvalithV4
