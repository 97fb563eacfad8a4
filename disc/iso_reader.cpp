/*
 * Mounts one disc image and answers sector, track and file queries by LBA. Open chooses a CHD or
 * file mount, which fills the table of contents; plain files also become segments laid end to end
 * in LBA space. The volume descriptor then supplies the root directory extent that listing and
 * lookup start from. ISO9660 reads go through ReadSector, which hides whether the bytes come from
 * a CHD frame, a 2352-byte sector or a 2048-byte one. Segment reads move the position of the
 * segment's own stream, so even a read changes state.
 */
#include "disc/iso_reader.h"

#include "disc/cue_sheet.h"
#include "platform/file_util.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;

namespace PS1 {
namespace {

constexpr uint32_t kPvdLba = 16;
// A PS1 directory is a sector or two; anything past this is a corrupt record.
constexpr uint32_t kMaxDirectoryBytes = 4u << 20;
constexpr uint32_t kFramesPerSecond = 75;
constexpr uint32_t kLeadInFrames = 150;  // LBA 0 is 00:02:00

// Packs two decimal digits into one byte, so 74 becomes 0x74. The value must stay within 0 to 99
// for both digits to be decimal.
uint8_t to_bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// CRC-16/XMODEM form: polynomial 0x1021, initial 0, MSB first.
uint16_t crc16_q(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

std::string upper(std::string s) {
  // The cast matters for names with bytes above 0x7F: toupper is undefined for a negative char
  // other than EOF.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Where the 2048 user bytes sit in a CHD frame. Cooked MODE1 tracks keep
// them at the start of the frame (that is how chdman stores them).
uint32_t chd_user_offset(CHDTrackMode mode) {
  switch (mode) {
    case CHDTrackMode::MODE1: return 0;
    case CHDTrackMode::MODE1_RAW: return 16;
    // Modes without a case of their own, audio included, use offset 24; 24 + 2048 = 2072 still
    // lies inside the 2352-byte frame.
    default: return kRawUserDataOffset;
  }
}

}  // namespace

ISOReader::~ISOReader() { Close(); }

void ISOReader::Close() {
  if (chd) ReleaseCHD();
  for (auto& s : segments)
    if (s.file_stream.is_open()) s.file_stream.close();
  segments.clear();
  toc.clear();
  volume_id.clear();
  bin_path.clear();
  root_lba = 0;
  root_size = 0;
  mounted = false;
}

bool ISOReader::Open(const std::string& path) {
  // Mounting needs an empty reader: MountCHD expects a closed one, and OpenSegments appends to
  // whatever segments are there.
  Close();
  std::error_code ec;
  fs::path p(path);
  if (!fs::exists(p, ec) || ec) return false;
  bool ok = KorvalithV4::path_has_extension_ci(p, ".chd") ? MountCHD(path) : MountFiles(p);
  // A file set can fail halfway, so Close also drops the segments opened before the bad one.
  if (!ok) {
    Close();
    return false;
  }
  // A disc without a volume descriptor stays mounted (audio discs, odd dumps).
  if (!ParseVolumeDescriptor()) {
    // A zero root extent makes ListFilesByLBA return nothing, so file lookups fail quietly while
    // sector and track queries keep working.
    volume_id.clear();
    root_lba = 0;
    root_size = 0;
  }
  return true;
}

bool ISOReader::MountFiles(const fs::path& p) {
  std::vector<std::string> files;
  KorvalithV4::CueSheet sheet;
  bool cue = KorvalithV4::path_has_extension_ci(p, ".cue");
  if (cue) {
    sheet = KorvalithV4::parse_cue_sheet(p);
    if (!sheet.ok || sheet.files.empty() || sheet.has_non_binary_file()) return false;
    for (const auto& f : sheet.files) files.push_back(f.path.string());
  } else {
    files.push_back(p.string());
  }
  // Segments must exist before the tracks are added, because AddCueTracks looks up each track's
  // file there by index.
  if (!OpenSegments(files)) return false;
  if (cue) AddCueTracks(sheet);
  // With no usable track entries, the image counts as one data track starting at LBA 0.
  if (toc.empty()) toc.push_back({1, false, 0, 0});
  bin_path = segments.front().path;
  mounted = true;
  return true;
}

void ISOReader::AddCueTracks(const KorvalithV4::CueSheet& sheet) {
  for (const auto& t : sheet.cue_tracks) {
    // Index positions count from the start of their own file, so the segment's first LBA is added.
    // For a file starting at LBA 1000 with INDEX 00 at 0 and INDEX 01 at 150, the pregap is 1000
    // and the start 1150.
    uint64_t s = segments[t.file_index].first_lba;
    uint64_t start = s + uint64_t(t.index01);
    uint64_t pregap = t.has_index00 ? s + uint64_t(t.index00) : start;
    // Positions past the 32-bit LBA range cannot be addressed: no entry.
    if (start > std::numeric_limits<uint32_t>::max() || pregap > std::numeric_limits<uint32_t>::max())
      continue;
    toc.push_back({t.number, t.audio, uint32_t(start), uint32_t(pregap)});
  }
}

bool ISOReader::OpenSegments(const std::vector<std::string>& files) {
  uint64_t running = 0;
  for (const auto& f : files) {
    if (f.empty()) return false;
    // A directory "opens" as a stream on Linux and a FIFO blocks the open:
    // neither is an image.
    if (!platform::is_regular_file(f)) return false;
    BinSegment seg;
    seg.path = f;
    seg.file_stream.open(f, std::ios::binary);
    if (!seg.file_stream.is_open()) return false;
    seg.file_stream.seekg(0, std::ios::end);
    std::streamoff size = seg.file_stream.tellg();
    // Catches both an empty file and a failed tellg, which reports -1.
    if (!seg.file_stream || size < 1) return false;
    seg.file_stream.seekg(0, std::ios::beg);
    uint64_t bytes = uint64_t(size);
    // The file size alone decides the layout: 4704 bytes make two raw sectors, 4096 bytes two
    // cooked ones. A size that divides by both sector sizes counts as raw, and a trailing partial
    // sector is not counted.
    seg.raw = bytes % kRawSectorBytes == 0;
    uint64_t sectors = bytes / (seg.raw ? kRawSectorBytes : kUserDataBytes);
    // LBAs are 32-bit; an image set that cannot be addressed is refused.
    if (running + sectors > std::numeric_limits<uint32_t>::max()) return false;
    seg.first_lba = uint32_t(running);
    seg.sectors = uint32_t(sectors);
    running += sectors;
    segments.push_back(std::move(seg));
  }
  return !segments.empty();
}

BinSegment* ISOReader::SegmentForLBA(uint32_t lba) {
  for (auto& s : segments)
    if (s.first_lba <= lba && lba - s.first_lba < s.sectors) return &s;
  return nullptr;
}

bool ISOReader::ReadSegment(uint32_t lba, uint8_t* out, bool raw_view) {
  BinSegment* seg = SegmentForLBA(lba);
  if (!seg || (raw_view && !seg->raw)) return false;
  // LBA 110 in a raw segment starting at 100 is index 10, byte 23520, or 23544 for the user data.
  // The 64-bit index keeps the product from wrapping in files beyond 4 GiB.
  uint64_t index = lba - seg->first_lba;
  uint64_t offset = seg->raw ? index * kRawSectorBytes : index * kUserDataBytes;
  if (seg->raw && !raw_view) offset += kRawUserDataOffset;
  std::streamsize n = raw_view ? kRawSectorBytes : kUserDataBytes;
  auto& st = seg->file_stream;
  // A seek does nothing while the fail bit is set, so old errors are cleared first.
  st.clear();
  st.seekg(std::streamoff(offset), std::ios::beg);
  if (!st) {
    st.clear();
    return false;
  }
  st.read(reinterpret_cast<char*>(out), n);
  // A short read returns false but may already have overwritten part of out.
  bool ok = st.gcount() == n;
  st.clear();
  return ok;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* out) {
  if (!mounted || !out) return false;
  if (chd) {
    // The whole frame needs a local buffer, since out only has to hold 2048 bytes.
    uint8_t frame[kRawSectorBytes];
    CHDTrackMode mode = CHDTrackMode::MODE2_RAW;
    if (!ReadCHDRaw(lba, frame, &mode)) return false;
    std::memcpy(out, frame + chd_user_offset(mode), kUserDataBytes);
    return true;
  }
  return ReadSegment(lba, out, false);
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* out) {
  if (!mounted || !out) return false;
  if (chd) return ReadCHDRaw(lba, out, nullptr);
  return ReadSegment(lba, out, true);
}

uint32_t ISOReader::GetSectorCount() const {
  if (!mounted) return 0;
  if (chd) return CHDTotalFrames();
  if (segments.empty()) return 0;
  // Segments follow each other without gaps, so the end of the last one is the total.
  return segments.back().first_lba + segments.back().sectors;
}

const CDTrack* ISOReader::FindTrack(int track) const {
  for (const auto& t : toc)
    if (t.number == track) return &t;
  return nullptr;
}

uint32_t ISOReader::TrackStartLBA(int track) const {
  const CDTrack* t = FindTrack(track);
  return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int track) const {
  const CDTrack* t = FindTrack(track);
  return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int track) const {
  const CDTrack* t = FindTrack(track);
  return t && t->is_audio;
}

bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t* out, bool* from_toc) const {
  if (!out || !from_toc || !mounted) return false;
  int track = 1;
  // Stops at the first later start, so toc has to be in ascending start order. A track takes over
  // at its start_lba, not at its pregap; an LBA before every start stays with track 1.
  for (const auto& t : toc) {
    if (t.start_lba > lba) break;
    track = t.number;
  }
  const CDTrack* entry = FindTrack(track);
  uint32_t relative = lba;
  if (entry) relative = lba >= entry->start_lba ? lba - entry->start_lba : 0;
  // For a track starting at 4500, LBA 4575 gives relative time 00:01:00 and absolute time 01:03:00
  // (4725 frames). The 64-bit sum cannot wrap when the lead-in is added.
  uint64_t absolute = uint64_t(lba) + kLeadInFrames;
  // The low nibble 1 marks position data and 0x40 a data track; a missing entry counts as data.
  out[0] = (entry && entry->is_audio) ? 0x01 : 0x41;
  out[1] = to_bcd(uint32_t(track));
  out[2] = 0x01;
  out[3] = to_bcd(relative / (60 * kFramesPerSecond));
  out[4] = to_bcd((relative / kFramesPerSecond) % 60);
  out[5] = to_bcd(relative % kFramesPerSecond);
  out[6] = to_bcd(uint32_t(absolute / (60 * kFramesPerSecond)));
  out[7] = to_bcd(uint32_t((absolute / kFramesPerSecond) % 60));
  out[8] = to_bcd(uint32_t(absolute % kFramesPerSecond));
  out[9] = 0;
  // Covers the ten bytes above, so it must be computed after all of them are set.
  uint16_t crc = uint16_t(~crc16_q(out, 10));
  out[10] = uint8_t(crc);
  out[11] = uint8_t(crc >> 8);
  *from_toc = true;
  return true;
}

// ---- ISO9660 ----

uint32_t ISOReader::Read733(const uint8_t* f) const {
  // ISO9660 stores such a number twice, little-endian then big-endian; this reads the first copy.
  return uint32_t(f[0]) | (uint32_t(f[1]) << 8) | (uint32_t(f[2]) << 16) | (uint32_t(f[3]) << 24);
}

bool ISOReader::ParseVolumeDescriptor() {
  uint8_t s[kUserDataBytes];
  if (!ReadSector(kPvdLba, s)) return false;
  if (s[0] != 1 || std::memcmp(s + 1, "CD001", 5) != 0) return false;
  volume_id.clear();
  // Drops spaces and zeros anywhere in the field, not just the padding: "MY DISC" becomes
  // "MYDISC".
  for (int i = 40; i < 72; ++i)
    if (s[i] != 0x00 && s[i] != 0x20) volume_id += char(s[i]);
  // The root's directory record is embedded at byte 156, with extent and length at the offsets
  // ParseDirectoryRecord uses.
  root_lba = Read733(s + 156 + 2);
  root_size = Read733(s + 156 + 10);
  return true;
}

bool ISOReader::ParseDirectoryRecord(const uint8_t* r, ISOFileEntry& e) const {
  uint8_t len = r[0];
  // The fixed part takes 33 bytes, including the identifier length at byte 32. The caller must
  // ensure that the whole record is readable.
  if (len <= 32) return false;
  e.lba = Read733(r + 2);
  e.data_length = Read733(r + 10);
  e.is_directory = (r[25] & 0x02) != 0;
  uint8_t id_len = r[32];
  if (id_len == 0) return false;
  // The identifier must lie inside its own record.
  if (33u + id_len > len) return false;
  const uint8_t* id = r + 33;
  if (id_len == 1 && (id[0] == 0x00 || id[0] == 0x01)) {
    e.name = id[0] == 0x00 ? "." : "..";
    return true;
  }
  e.name.clear();
  // Cuts the version suffix, so "SYSTEM.CNF;1" is listed as "SYSTEM.CNF".
  for (uint8_t i = 0; i < id_len && id[i] != ';'; ++i) e.name += char(id[i]);
  return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t length) {
  std::vector<ISOFileEntry> out;
  if (!mounted || lba == 0 || length == 0) return out;
  // Rounds up to whole sectors: 2049 bytes need two.
  uint64_t sectors = (uint64_t(length) + kUserDataBytes - 1) / kUserDataBytes;
  // Extents past the image or implausibly large list nothing.
  if (length > kMaxDirectoryBytes || uint64_t(lba) + sectors > GetSectorCount()) return out;
  std::vector<uint8_t> buf(size_t(sectors) * kUserDataBytes, 0);
  for (uint64_t i = 0; i < sectors; ++i)
    if (!ReadSector(uint32_t(lba + i), buf.data() + i * kUserDataBytes)) return {};
  size_t off = 0;
  while (off < length) {
    uint8_t n = buf[off];
    // Records do not cross sector boundaries, so a zero length byte means padding up to the next
    // sector. At offset 2000 the scan resumes at 2048; a zero at the start of a sector ends the
    // list.
    if (n == 0) {
      if (off % kUserDataBytes == 0) break;
      size_t next = (off / kUserDataBytes + 1) * kUserDataBytes;
      if (next >= length || buf[next] == 0) break;
      off = next;
      continue;
    }
    if (off + n > buf.size()) break;
    if (n >= 33) {
      ISOFileEntry e;
      if (ParseDirectoryRecord(buf.data() + off, e) && e.name != "." && e.name != "..")
        out.push_back(std::move(e));
    }
    // n is at least 1 here, so the scan moves on even past records too short to parse.
    off += n;
  }
  return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& dir) {
  if (!mounted) return {};
  if (dir.empty()) return ListFilesByLBA(root_lba, root_size);
  // One level below the root only, even if a disc records a name with a slash.
  if (dir.find_first_of("/\\") != std::string::npos) return {};
  std::string want = upper(dir);
  for (const auto& e : ListFilesByLBA(root_lba, root_size))
    if (e.is_directory && upper(e.name) == want)
      return ListFilesByLBA(e.lba, e.data_length ? e.data_length : kUserDataBytes);
  return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry) {
  if (!mounted) return false;
  // Splits at the first slash, or at the first backslash if there is none. A leading separator
  // leaves dir empty, which ListFiles takes as the root.
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::string dir, name;
  if (sep == std::string::npos) {
    name = path;
  } else {
    dir = path.substr(0, sep);
    name = path.substr(sep + 1);
  }
  std::string want = upper(name);
  for (auto& e : ListFiles(dir)) {
    if (upper(e.name) == want) {
      entry = std::move(e);
      return true;
    }
  }
  return false;
}

uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t max) {
  if (!buffer) return 0;
  ISOFileEntry e;
  if (!FindFile(path, e)) return 0;
  uint64_t count = std::min<uint64_t>(max, e.data_length);
  uint64_t copied = 0;
  uint8_t scratch[kUserDataBytes];
  // With 5000 bytes on disc and max 3000, this copies 2048 and then 952. The scratch sector keeps
  // the last read from writing past the caller's buffer.
  for (uint64_t i = 0; copied < count && mounted; ++i) {
    uint64_t lba = uint64_t(e.lba) + i;
    if (lba > std::numeric_limits<uint32_t>::max() || !ReadSector(uint32_t(lba), scratch)) break;
    uint64_t n = std::min<uint64_t>(count - copied, kUserDataBytes);
    std::memcpy(buffer + copied, scratch, size_t(n));
    copied += n;
  }
  return copied;
}

uint32_t ISOReader::GetFileSize(const std::string& path) {
  ISOFileEntry e;
  // Zero can mean a missing file or an empty one.
  return FindFile(path, e) ? e.data_length : 0;
}

}  // namespace PS1
