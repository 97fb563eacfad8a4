/*
 * Loads whole mod files into memory under a size limit, checks by text alone that a relative name
 * stays inside its folder, and turns bytes or a SHA-256 digest into hex. The functions share no
 * state, and the name check never touches the disk, so it says nothing about links or whether a
 * file exists.
 */
#include "mods/mod_archive.h"

#include <unistd.h>

#include <cerrno>

#include "disc/psx_sha256.h"
#include "platform/file_util.h"

namespace KorvalithV4 {

namespace {

// High nibble first: 0x3F becomes "3f". No bytes give an empty string.
std::string hex_of(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
               std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  // A FIFO or device is refused without waiting on it; a folder likewise.
  uint64_t size = 0;
  const int fd = platform::open_regular_file(path, &size);
  // errno still belongs to the failed open here, so no other call may come between the two.
  if (fd < 0) return fail((errno == ENOENT ? "cannot open " : "cannot read ") + path.string());
  // Checked before the resize, so an oversized file costs no memory and leaves bytes unchanged.
  if (size > kModFileMaxBytes) {
    ::close(fd);
    return fail("archive is too large");
  }
  const uint64_t end = size;
  bytes.resize(static_cast<size_t>(end));
  const bool ok = platform::read_fully_at(fd, 0, bytes.data(), bytes.size());
  ::close(fd);
  if (!ok) return fail("cannot read " + path.string());
  return true;
}

bool safe_archive_name(const std::string& name) {
  if (name.empty() || name.size() > 512 || is_separator(name[0])) return false;
  const unsigned char c0 = static_cast<unsigned char>(name[0]);
  // Setting bit 0x20 folds the letter to lower case, so both "C:x" and "c:/x" are refused.
  if (name.size() >= 2 && name[1] == ':' && ((c0 | 0x20) >= 'a' && (c0 | 0x20) <= 'z'))
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  // Lexical normalisation: a trailing separator, "." or ".." leaves the last
  // component empty (or the whole name the folder itself); a ".." that climbs
  // above the start stays.
  std::vector<std::string_view> parts;
  std::string_view rest(name);
  std::string_view last;
  for (;;) {
    size_t cut = 0;
    while (cut < rest.size() && !is_separator(rest[cut])) ++cut;
    last = rest.substr(0, cut);
    // "a/../b" passes, since ".." removes "a"; "a/../../b" fails at the second "..", with nothing
    // left to remove.
    if (last == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!last.empty() && last != ".") {
      parts.push_back(last);
    }
    // Leaves before remove_prefix, which would step past the end when no separator follows.
    if (cut == rest.size()) break;
    rest.remove_prefix(cut + 1);
  }
  return !parts.empty() && !last.empty() && last != "." && last != "..";
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) { return hex_of(bytes.data(), bytes.size()); }

std::string fingerprint_text(std::string_view text) {
  uint8_t digest[32];
  psx_sha256_compute(text.data(), text.size(), digest);
  return hex_of(digest, sizeof digest);
}

}  // namespace KorvalithV4
