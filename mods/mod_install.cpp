// ZIP package installer: single-disk archives without encryption or ZIP64,
// entries stored or Deflate-compressed. Everything is checked before a byte
// is written; the package is unpacked into a private staging folder and
// published by one rename.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "disc/crc32.h"
#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kEndSearch = kEndSize + 65535;  // record plus the longest comment
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;
constexpr uint64_t kMaxEntries = 4096;
constexpr uint64_t kMaxExpanded = 0x10000000;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;
constexpr uint32_t kUnixHost = 3;           // upper byte of "version made by"
constexpr uint32_t kUnixTypeMask = 0170000;  // file type bits of a Unix mode
constexpr uint32_t kUnixSymlink = 0120000;

struct ArchiveEntry {
  std::string name;  // backslashes turned into slashes
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_offset = 0;
  bool directory = false;
};

struct Archive {
  const std::vector<uint8_t>& bytes;
  uint64_t size() const { return bytes.size(); }
  uint16_t u16(uint64_t at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
  uint32_t u32(uint64_t at) const {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  }
  // `n` bytes from `at` lie inside the file (64-bit, no wrap).
  bool has(uint64_t at, uint64_t n) const { return at <= size() && size() - at >= n; }
};

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// The end record: at its usual place, else the highest match in the last
// 65557 bytes.
bool find_end_record(const Archive& a, uint64_t& at) {
  const uint64_t last = a.size() - kEndSize;
  if (a.u32(last) == kEndSignature) {
    at = last;
    return true;
  }
  const uint64_t lowest = a.size() > kEndSearch ? a.size() - kEndSearch : 0;
  for (uint64_t p = last; p-- > lowest;) {
    if (a.u32(p) == kEndSignature) {
      at = p;
      return true;
    }
  }
  return false;
}

// `name` (may be empty) names the archive in the message of a limit it breaks.
bool read_directory(const Archive& a, const std::string& name, std::vector<ArchiveEntry>& entries,
                    std::string* error) {
  if (a.size() < kEndSize) return fail(error, "not a ZIP archive");
  uint64_t end = 0;
  if (!find_end_record(a, end)) return fail(error, "ZIP end record is missing");
  const uint64_t count = a.u16(end + 10);
  const uint64_t dir_size = a.u32(end + 12);
  const uint64_t dir_offset = a.u32(end + 16);
  if (count > kMaxEntries)
    return fail(error, (name.empty() ? "" : name + ": ") + "ZIP archive has " +
                           std::to_string(count) + " entries, more than the " +
                           std::to_string(kMaxEntries) + " a package may have");
  if (dir_offset + dir_size > a.size()) return fail(error, "ZIP central directory is invalid");
  if (count == 0) return fail(error, "archive root does not contain manifest.toml");
  uint64_t pos = dir_offset, expanded = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!a.has(pos, kCentralSize) || a.u32(pos) != kCentralSignature)
      return fail(error, "ZIP entry record is invalid");
    ArchiveEntry e;
    const uint16_t flags = a.u16(pos + 8);
    e.method = a.u16(pos + 10);
    if (flags & 1) return fail(error, "encrypted ZIP entries are not supported");
    if (e.method != kStored && e.method != kDeflate)
      return fail(error, "ZIP compression method is not supported");
    const uint64_t n = a.u16(pos + 28), m = a.u16(pos + 30), k = a.u16(pos + 32);
    if (!a.has(pos, kCentralSize + n + m + k)) return fail(error, "ZIP entry name is truncated");
    e.name.assign(reinterpret_cast<const char*>(a.bytes.data() + pos + kCentralSize), n);
    for (char& c : e.name)
      if (c == '\\') c = '/';
    e.directory = !e.name.empty() && e.name.back() == '/';
    const std::string checked = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
    if (!safe_archive_name(checked)) return fail(error, "unsafe ZIP path: " + e.name);
    // Only regular files and folders are unpacked: a link could point the
    // next entry outside the package folder.
    const uint32_t host = a.u16(pos + 4) >> 8;
    const uint32_t mode = a.u32(pos + 38) >> 16;
    if (host == kUnixHost && (mode & kUnixTypeMask) == kUnixSymlink)
      return fail(error, "ZIP symbolic link entries are not supported: " + e.name);
    e.crc32 = a.u32(pos + 16);
    e.compressed_size = a.u32(pos + 20);
    e.uncompressed_size = a.u32(pos + 24);
    e.local_offset = a.u32(pos + 42);
    expanded += e.uncompressed_size;
    if (expanded > kMaxExpanded) return fail(error, "expanded archive exceeds the size limit");
    entries.push_back(std::move(e));
    pos += kCentralSize + n + m + k;
  }
  for (const ArchiveEntry& e : entries)
    if (!e.directory && e.name == "manifest.toml") return true;
  return fail(error, "archive root does not contain manifest.toml");
}

// Raw Deflate into a buffer one byte longer than declared, so a stream that
// runs past its declared size is caught instead of being cut short.
bool inflate_entry(const uint8_t* in, uint64_t in_size, uint32_t expected,
                   std::unique_ptr<uint8_t[]>& out) {
  out.reset(new uint8_t[uint64_t(expected) + 1]);
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(in_size);
  zs.next_out = out.get();
  zs.avail_out = expected + 1;
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_in > 0 && zs.avail_out > 0) rc = inflate(&zs, Z_NO_FLUSH);
  if (rc == Z_OK) rc = inflate(&zs, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && zs.total_out == expected;
  inflateEnd(&zs);
  return ok;
}

bool write_entry(const fs::path& target, const uint8_t* data, uint64_t size) {
  // Replaced whole and on disk before the staging folder is moved into
  // place: never through a link, never into a FIFO.
  return size <= SIZE_MAX && platform::write_file_atomic(target, data, static_cast<size_t>(size));
}

bool extract(const Archive& a, const ArchiveEntry& e, const fs::path& staging,
             std::string* error) {
  const fs::path target = staging / fs::path(e.name).lexically_normal();
  std::error_code ec;
  if (e.directory) {
    fs::create_directories(target, ec);
    if (ec) return fail(error, "cannot create archive directory: " + ec.message());
    return true;
  }
  const uint64_t local = e.local_offset;
  if (!a.has(local, kLocalSize) || a.u32(local) != kLocalSignature)
    return fail(error, "ZIP local entry is invalid");
  const uint64_t data_at = local + kLocalSize + a.u16(local + 26) + a.u16(local + 28);
  if (!a.has(data_at, e.compressed_size)) return fail(error, "ZIP entry payload is invalid");
  const uint8_t* data = a.bytes.data() + data_at;
  std::unique_ptr<uint8_t[]> inflated;
  if (e.method == kDeflate) {
    if (!inflate_entry(data, e.compressed_size, e.uncompressed_size, inflated))
      return fail(error, "cannot inflate ZIP entry: " + e.name);
    data = inflated.get();
  } else if (e.compressed_size != e.uncompressed_size) {
    return fail(error, "stored ZIP entry has inconsistent size");
  }
  if (crc32_compute(data, e.uncompressed_size) != e.crc32)
    return fail(error, "ZIP entry checksum failed: " + e.name);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
  if (!write_entry(target, data, e.uncompressed_size))
    return fail(error, "cannot extract archive entry: " + e.name);
  return true;
}

// Package file paths were joined with the staging folder; they move with it.
void rebase_paths(ModPackage& p, const fs::path& from, const fs::path& to) {
  auto move = [&](fs::path& f) { f = to / f.lexically_relative(from); };
  for (ModOverlay& o : p.overlays) move(o.file);
  for (ModDerivedDisc& d : p.derived_discs) move(d.patch);
  p.directory = to;
}

bool publish(ModPackageManager& m, const std::vector<ArchiveEntry>& entries, const Archive& a,
             const fs::path& staging, ModPackage& package, std::string* error) {
  for (const ArchiveEntry& e : entries)
    if (!extract(a, e, staging, error)) return false;
  if (!ModPackageManager::read_manifest(staging / "manifest.toml", package, error)) return false;
  if (!platform::is_safe_file_name(package.id) || !platform::is_safe_file_name(package.version))
    return fail(error, "package version cannot be used as a folder name");
  const fs::path dest = m.root / "packages" / package.id / package.version;
  std::error_code ec;
  // Only a name that is really there counts as installed; a failed look-up
  // (a name too long for the file system) is said as it is.
  const fs::file_type there = fs::symlink_status(dest, ec).type();
  if (there != fs::file_type::not_found && ec)
    return fail(error, "cannot check package folder " + dest.string() + ": " + ec.message());
  if (there != fs::file_type::not_found) return fail(error, "package version is already installed");
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(error, "cannot create package directory: " + ec.message());
  fs::rename(staging, dest, ec);
  if (ec) return fail(error, "cannot publish installed package: " + ec.message());
  rebase_paths(package, staging, dest);
  return true;
}

}  // namespace

bool install_archive_bytes(ModPackageManager& m, const std::vector<uint8_t>& bytes,
                           std::string* installed_id, std::string* installed_version,
                           std::string* error, const std::string& name) {
  const Archive a{bytes};
  std::vector<ArchiveEntry> entries;
  if (!read_directory(a, name, entries, error)) return false;

  std::error_code ec;
  fs::create_directories(m.root / ".staging", ec);
  if (ec) return fail(error, "cannot create install staging root: " + ec.message());
  const fs::path staging =
      m.root / ".staging" / ("install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
  // A folder already there is someone else's (an install in progress or left
  // over): it is neither reused nor removed.
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found)
    return fail(error, "install staging path already exists; remove " + staging.string());
  if (::mkdir(staging.c_str(), 0755) != 0)
    return fail(error, std::string("cannot create staging directory: ") + std::strerror(errno));

  // Every way out but a published package removes the staging folder, so a
  // failed install never blocks a later one of the same file.
  ModPackage package;
  bool published = false;
  try {
    published = publish(m, entries, a, staging, package, error);
  } catch (const std::exception& e) {
    fail(error, std::string("cannot install package: ") + e.what());
  }
  if (!published) {
    fs::remove_all(staging, ec);
    return false;
  }
  if (installed_id) *installed_id = package.id;
  if (installed_version) *installed_version = package.version;
  std::string version = package.version;
  m.packages[package.id].insert_or_assign(std::move(version), std::move(package));
  return true;
}

bool ModPackageManager::install_archive(const fs::path& archive, std::string* installed_id,
                                        std::string* installed_version, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_file(archive, bytes, error)) return false;
  return install_archive_bytes(*this, bytes, installed_id, installed_version, error,
                               archive.string());
}

}  // namespace KorvalithV4
