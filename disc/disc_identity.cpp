#include "disc/disc_identity.h"

#include "disc/crc32.h"
#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "disc/psx_sha256.h"
#include "platform/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace KorvalithV4 {
namespace {

constexpr uint32_t kSectorBytes = 2048;
constexpr uint32_t kRawBytes = 2352;
constexpr uint32_t kChdScanSectors = 8192;
constexpr uint64_t kScanBytes = 16u << 20;
// The scan area is read and judged in steps of this size.
constexpr uint32_t kScanStepSectors = 32;
constexpr size_t kScanStepBytes = size_t(kScanStepSectors) * kSectorBytes;
constexpr size_t kCrcChunk = 1u << 20;
// Sector 16 of a 2352-byte image (user data after 24 bytes) and of a
// 2048-byte image.
constexpr uint64_t kPvdRawOffset = 16 * kRawBytes + 24;
constexpr uint64_t kPvdCookedOffset = 16 * kSectorBytes;

struct RegionRow {
  const char* prefix;
  const char* region;
};
constexpr RegionRow kRegions[] = {
    {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"},
    {"SCES", "PAL"},    {"SLES", "PAL"},    {"SCED", "PAL"},    {"SLED", "PAL"},
    {"SCPS", "NTSC-J"}, {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"}, {"SCPM", "NTSC-J"},
    {"ESPM", "NTSC-J"},
};

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool is_pvd(const uint8_t* s) { return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1; }

std::string volume_id_of(const uint8_t* s) {
  std::string v(reinterpret_cast<const char*>(s + 40), 32);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string toc_fingerprint_text(PS1::ISOReader& r, int tracks, uint32_t leadout) {
  std::string t = "korvalith-toc-v1\n";
  t += "tracks=" + std::to_string(tracks) + "\n";
  t += "leadout=" + std::to_string(leadout) + "\n";
  for (int i = 1; i <= tracks; ++i)
    t += "t=" + std::to_string(i) + ",a=" + (r.TrackIsAudio(i) ? "1" : "0") +
         ",start=" + std::to_string(r.TrackStartLBA(i)) +
         ",pregap=" + std::to_string(r.TrackPregapLBA(i)) + "\n";
  return t;
}

void inspect_toc(DiscIdentity& id, const DiscPathResolution& res) {
  PS1::ISOReader r;
  if (!r.Open(res.mount.string())) {
    id.toc_ok = false;
    id.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
    return;
  }
  id.toc_ok = true;
  id.tracks = std::max(1, r.TrackCount());
  id.leadout = r.GetSectorCount();
  std::string text = toc_fingerprint_text(r, id.tracks, id.leadout);
  uint8_t digest[32];
  psx_sha256_compute(text.data(), text.size(), digest);
  id.toc_fingerprint = hex(digest, sizeof digest);
  r.Close();
}

// ASCII only, whatever the process locale: a disc's bytes are not text of
// the user's language.
bool ascii_alpha(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
bool ascii_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
char ascii_upper(char c) { return static_cast<unsigned char>(c - 'a') < 26 ? char(c - 32) : c; }

// "cdrom" in either case at p. Setting bit 5 maps exactly the two cases of
// each of these letters onto the lower one.
bool cdrom_word_at(const char* p) {
  return (p[0] | 0x20) == 'c' && (p[1] | 0x20) == 'd' && (p[2] | 0x20) == 'r' &&
         (p[3] | 0x20) == 'o' && (p[4] | 0x20) == 'm';
}

bool ends_path(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';'; }

// The serial a boot line's path names (its path starts at q, after the
// colon), or empty. `cut` is set when the bytes end before the path does.
std::string serial_of_line(std::string_view b, size_t q, bool& cut) {
  while (q < b.size() && (b[q] == '\\' || b[q] == '/')) ++q;
  const size_t first = q;
  while (q < b.size() && q - first < 33 && !ends_path(b[q])) ++q;
  cut = q == b.size() && q - first < 33;
  std::string_view path = b.substr(first, q - first);
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  char an[9];
  size_t n = 0;
  for (size_t i = 0; i < path.size() && n < 9; ++i)
    if (ascii_alpha(path[i]) || ascii_digit(path[i])) an[n++] = ascii_upper(path[i]);
  if (n < 9) return {};
  for (size_t i = 0; i < 9; ++i)
    if (i < 4 ? !ascii_alpha(an[i]) : !ascii_digit(an[i])) return {};
  return std::string(an, 4) + "-" + std::string(an + 4, 5);
}

// The boot serial of the first qualifying "cdrom:" at or after `from`.
// With `whole` false the bytes are a prefix of the scan area: a line the
// prefix cuts short is left undecided, and `from` says where to go on once
// more bytes are there. Only a colon can end a "cdrom:", so memchr finds
// the candidates and the rest of a disc's bytes cost what memchr costs.
std::string boot_serial_from(std::string_view b, size_t& from, bool whole) {
  // Position p can start a line while a byte follows its colon at p + 5.
  const size_t end = b.size() >= 7 ? b.size() - 6 : 0;  // first position that cannot
  size_t p = std::min(from, end);
  while (p < end) {
    const void* colon = std::memchr(b.data() + p + 5, ':', end - p);
    if (!colon) {
      p = end;
      break;
    }
    p = size_t(static_cast<const char*>(colon) - b.data()) - 5;
    if (cdrom_word_at(b.data() + p)) {
      bool cut = false;
      std::string serial = serial_of_line(b, p + 6, cut);
      // A line cut by the end of what has arrived is judged once more bytes are there.
      if (cut && !whole) break;
      if (!serial.empty()) {
        from = p;
        return serial;
      }
    }
    ++p;
  }
  from = whole ? b.size() : p;
  return {};
}

// The scan area judged while it is read: the first boot serial and the
// expected serial's texts are looked for in what has arrived, and reading
// stops once the answer cannot change (the serial found, and the expected
// one matched or not asked for). The answer is the one the whole area gives.
class SerialScan {
 public:
  SerialScan(DiscIdentity& id, const std::string& expected) : id_(id) {
    if (!id.serial_expected) return;
    a_ = upper(expected);
    b_ = a_;
    if (a_.size() == 10 && a_[4] == '-') b_ = a_.substr(0, 4) + "_" + a_.substr(5, 3) + "." + a_.substr(8, 2);
  }
  // The first `len` bytes of the area are in; true once settled.
  bool take(const uint8_t* area, size_t len, bool whole) {
    const std::string_view view(reinterpret_cast<const char*>(area), len);
    if (!found_) {
      std::string serial = boot_serial_from(view, from_, whole);
      if (!serial.empty()) {
        id_.boot_serial = serial;
        found_ = true;
      }
    }
    if (id_.serial_expected && !text_seen_) {
      text_seen_ = seen(view, a_) || seen(view, b_);
      searched_ = len;
    }
    const bool matched = text_seen_ || (!id_.boot_serial.empty() && id_.boot_serial == a_);
    if (id_.serial_expected) id_.serial_match = matched;
    return found_ && (!id_.serial_expected || matched);
  }

 private:
  // Only the bytes new since the last step, and the text's length less one
  // before them, can hold an occurrence not seen yet. memchr finds the
  // text's first byte, which most of a disc's bytes are not.
  bool seen(std::string_view view, const std::string& text) const {
    if (text.empty() || view.size() < text.size()) return false;
    const size_t back = text.size() - 1;
    const char* p = view.data() + (searched_ > back ? searched_ - back : 0);
    const char* const last = view.data() + view.size() - text.size();  // last start that fits
    while (p <= last) {
      p = static_cast<const char*>(std::memchr(p, text[0], size_t(last - p) + 1));
      if (!p) return false;
      if (std::memcmp(p, text.data(), text.size()) == 0) return true;
      ++p;
    }
    return false;
  }
  DiscIdentity& id_;
  std::string a_, b_;
  size_t from_ = 0, searched_ = 0;
  bool found_ = false, text_seen_ = false;
};

void set_region(DiscIdentity& id, const std::string& expected) { id.region = region_for(id, expected); }

void set_crc(DiscIdentity& id, uint32_t reg, uint32_t expected_crc) {
  id.crc32 = ~reg;
  id.crc_done = true;
  id.crc_match = id.crc_expected && id.crc32 == expected_crc;
}

void identify_chd(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected,
                  uint32_t expected_crc, bool compute_crc) {
  PS1::ISOReader r;
  if (!r.Open(res.mount.string())) {
    id.error = "Could not open or decode the CHD disc image.";
    return;
  }
  id.opened = true;
  uint8_t pvd[kSectorBytes];
  if (!r.ReadSector(16, pvd) || !is_pvd(pvd)) {
    id.error = "No ISO9660 CD001 header was found in the CHD data track.";
    set_region(id, expected);
    return;
  }
  id.iso9660 = true;
  id.volume_id = volume_id_of(pvd);
  uint32_t n = std::min(r.GetSectorCount(), kChdScanSectors);
  std::unique_ptr<uint8_t[]> scan(new uint8_t[size_t(n) * kSectorBytes]);  // filled as read
  SerialScan serial(id, expected);
  bool settled = false;
  for (uint32_t i = 0; i < n && !settled; ++i) {
    if (!r.ReadSector(i, scan.get() + size_t(i) * kSectorBytes)) {
      id.boot_serial.clear();
      id.serial_match = false;
      id.error = "The CHD header is present, but its data track could not be scanned.";
      break;
    }
    if (i % kScanStepSectors == kScanStepSectors - 1 || i + 1 == n)
      settled = serial.take(scan.get(), size_t(i + 1) * kSectorBytes, i + 1 == n);
  }
  scan.reset();
  set_region(id, expected);
  if (!compute_crc) return;
  uint32_t reg = 0xFFFFFFFFu;
  uint8_t raw[kRawBytes];
  uint32_t total = r.GetSectorCount();
  for (uint32_t i = 0; i < total; ++i) {
    if (!r.ReadRawSector(i, raw)) {
      id.crc_done = false;
      id.error = "The CHD opened, but a raw sector could not be decoded.";
      return;
    }
    reg = crc32_update(reg, raw, kRawBytes);
  }
  set_crc(id, reg, expected_crc);  // zero sectors give 0
}

// The data file, opened read-only; closed when it goes out of scope.
struct DataFile {
  int fd = -1;
  uint64_t size = 0;
  ~DataFile() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const fs::path& p) {
    fd = platform::open_regular_file(p, &size);
    return fd >= 0;
  }
  // Reads exactly n bytes at off; false on a short read.
  bool read_at(uint64_t off, uint8_t* out, size_t n) const {
    return platform::read_fully_at(fd, off, out, n);
  }
  bool pvd_at(uint64_t off, uint8_t* pvd) const {
    return size >= off + kSectorBytes && read_at(off, pvd, kSectorBytes) && is_pvd(pvd);
  }
  // Sector 16 of a raw image, else of a cooked one.
  bool find_pvd(uint8_t* pvd) const { return pvd_at(kPvdRawOffset, pvd) || pvd_at(kPvdCookedOffset, pvd); }
  // The CRC register over the whole file in 1 MiB chunks. A short read must
  // not pass for the CRC of the whole image: false then.
  bool crc_register(uint32_t& reg) const {
    std::vector<uint8_t> chunk(kCrcChunk);
    reg = 0xFFFFFFFFu;
    for (uint64_t off = 0; off < size;) {
      size_t n = size_t(std::min<uint64_t>(kCrcChunk, size - off));
      if (!read_at(off, chunk.data(), n)) return false;
      reg = crc32_update(reg, chunk.data(), n);
      off += n;
    }
    return true;
  }
};

void apply_expect_if_given(DiscIdentity& id, const NetplayDiscExpect* expect) {
  if (expect) apply_netplay_disc_expect(id, *expect);
}

void identify_file(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected,
                   uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* expect) {
  DataFile f;
  // A cue sheet that resolves to no image file is refused with the reason
  // the resolution gave: its own text is never read as a disc image.
  const bool cue_without_image = path_has_extension_ci(res.mount, ".cue") && !res.via_cue;
  if (cue_without_image || !f.open(res.data_file)) {
    id.error = !res.message.empty() ? res.message
                                    : "Could not open the disc image or its CUE-referenced BIN file.";
    if (expect) apply_netplay_disc_expect(id, *expect);
    else if (!id.toc_ok) id.netplay_ok = false;
    return;
  }
  // Nothing to mount or read: refused here, not taken for a disc without a header.
  if (f.size == 0) {
    id.empty_image = true;
    id.error = "The disc image " + res.data_file.string() + " is empty (0 bytes).";
    if (expect) apply_netplay_disc_expect(id, *expect);
    else if (!id.toc_ok) id.netplay_ok = false;
    return;
  }
  id.opened = true;
  uint8_t pvd[kSectorBytes];
  bool found = f.find_pvd(pvd);
  if (!found) {
    id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    set_region(id, expected);
    apply_expect_if_given(id, expect);
    return;
  }
  id.iso9660 = true;
  id.volume_id = volume_id_of(pvd);
  {
    // Filled as read: a scan that settles early touches only what it read.
    const size_t size = size_t(std::min(f.size, kScanBytes));
    std::unique_ptr<uint8_t[]> scan(new uint8_t[size]);
    SerialScan serial(id, expected);
    for (size_t at = 0; at < size;) {
      const size_t n = std::min(kScanStepBytes, size - at);
      if (!f.read_at(at, scan.get() + at, n)) {
        id.boot_serial.clear();
        id.serial_match = false;
        id.error = "The ISO header is present, but the image could not be scanned.";
        break;
      }
      at += n;
      if (serial.take(scan.get(), at, at == size)) break;
    }
  }
  set_region(id, expected);
  if (compute_crc) {
    uint32_t reg = 0;
    if (f.crc_register(reg)) {
      set_crc(id, reg, expected_crc);
    } else {
      id.crc_done = false;
      id.error = "The disc image could not be read completely for its CRC-32.";
    }
  }
  apply_expect_if_given(id, expect);
}

}  // namespace

std::string scan_boot_serial(std::string_view b) {
  size_t from = 0;
  return boot_serial_from(b, from, true);
}

std::string region_from_serial(std::string_view serial) {
  if (serial.size() < 4) return {};
  std::string head = upper(serial.substr(0, 4));
  for (const auto& row : kRegions)
    if (head == row.prefix) return row.region;
  return {};
}

std::string region_for(const DiscIdentity& id, const std::string& expected) {
  if (!id.opened) return {};
  return region_from_serial(id.boot_serial.empty() ? expected : id.boot_serial);
}

void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& e) {
  id.netplay_ok = true;
  id.netplay_message.clear();
  char buf[160];
  if (!id.toc_ok) {
    id.netplay_message = "Disc TOC could not be opened for netplay.";
  } else if (e.require_cue && (!id.via_cue || id.fell_back_to_data_file)) {
    id.netplay_message =
        "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
  } else if (e.required_tracks >= 1 && e.required_tracks != id.tracks) {
    std::snprintf(buf, sizeof buf,
                  "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                  id.tracks, e.required_tracks);
    id.netplay_message = buf;
  } else if (e.has_required_leadout_lba && id.leadout != e.required_leadout_lba) {
    std::snprintf(buf, sizeof buf, "Disc lead-out LBA %u != required %u.", id.leadout,
                  e.required_leadout_lba);
    id.netplay_message = buf;
  } else if (!e.required_disc_fp.empty() && e.required_disc_fp != id.toc_fingerprint) {
    id.netplay_message = "Disc TOC fingerprint does not match this build's required dump.";
  }
  id.netplay_ok = id.netplay_message.empty();
}

DiscIdentity identify_disc(const fs::path& image, const std::string& expected_serial,
                           uint32_t expected_crc, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* netplay_expect) {
  DiscIdentity id;
  id.serial_expected = !expected_serial.empty();
  id.crc_expected = has_expected_crc;
  DiscPathResolution res = resolve_disc_path(image);
  id.via_cue = res.via_cue;
  id.fell_back_to_data_file = res.fell_back_to_data_file;
  id.replaced_bin_with_cue = res.replaced_bin_with_cue;
  inspect_toc(id, res);
  if (path_has_extension_ci(res.mount, ".chd"))
    identify_chd(id, res, expected_serial, expected_crc, compute_crc);
  else
    identify_file(id, res, expected_serial, expected_crc, compute_crc, netplay_expect);
  return id;
}

}  // namespace KorvalithV4
