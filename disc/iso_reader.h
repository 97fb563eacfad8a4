// Disc image reader: one mounted image (raw BIN/ISO, cue sheet over BINARY
// files, or CHD) served by LBA, plus the small ISO9660 subset PS1 discs use.
// Every failure is a false/empty/short result; nothing is printed or thrown.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace KorvalithV4 {
struct CueSheet;
}

namespace PS1 {

constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kUserDataBytes = 2048;
// Raw image files are always read as Mode 2 Form 1: sync, header, subheader.
constexpr uint32_t kRawUserDataOffset = 24;

// Track modes of CHD track metadata (TYPE text), in this order.
enum class CHDTrackMode : int {
  MODE1 = 0,
  MODE1_RAW = 1,
  MODE2 = 2,
  MODE2_FORM1 = 3,
  MODE2_FORM2 = 4,
  MODE2_FORM_MIX = 5,
  MODE2_RAW = 6,
  AUDIO = 7,
};

struct CDTrack {
  int number = 0;
  bool is_audio = false;
  uint32_t start_lba = 0;   // INDEX 01
  uint32_t pregap_lba = 0;  // INDEX 00, or start_lba without a pregap
};

struct BinSegment {
  std::string path;  // UTF-8
  std::ifstream file_stream;
  uint32_t first_lba = 0;
  uint32_t sectors = 0;
  bool raw = false;  // 2352-byte sectors; false = 2048-byte (cooked)
};

struct ISOFileEntry {
  std::string name;  // identifier up to the first ';'; "." / ".." for 0x00 / 0x01
  uint32_t lba = 0;
  uint32_t data_length = 0;
  bool is_directory = false;
};

// Mounted CHD image (hunk cache, span table); defined with the CHD mount.
struct CHDState;

class ISOReader {
 public:
  ISOReader() = default;
  ~ISOReader();
  ISOReader(const ISOReader&) = delete;
  ISOReader& operator=(const ISOReader&) = delete;

  // Mounts an image (any earlier one is closed first). ".chd" mounts a CHD,
  // ".cue" a cue sheet, anything else one raw image file.
  bool Open(const std::string& path);
  // Releases everything; safe when nothing is mounted.
  void Close();
  bool IsOpen() const { return mounted; }

  // The sector's 2048 user-data bytes.
  bool ReadSector(uint32_t lba, uint8_t* out);
  // The whole 2352-byte sector; false on a cooked (2048-byte) image.
  bool ReadRawSector(uint32_t lba, uint8_t* out);
  // The 12-byte subchannel Q block built from the table of contents.
  bool ReadSubChannelQ(uint32_t lba, uint8_t* out, bool* from_toc) const;
  // The segment holding the LBA; null when none does.
  BinSegment* SegmentForLBA(uint32_t lba);
  uint32_t GetSectorCount() const;
  int TrackCount() const { return int(toc.size()); }
  uint32_t TrackStartLBA(int track) const;
  uint32_t TrackPregapLBA(int track) const;
  bool TrackIsAudio(int track) const;
  std::string GetVolumeID() const { return volume_id; }
  std::string GetBinPath() const { return bin_path; }

  // ISO9660 (root and one directory level below it; names match any case).
  bool ParseVolumeDescriptor();
  uint32_t Read733(const uint8_t* field) const;
  // Parses one directory record; the record's own length bounds every field.
  bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) const;
  void GetRootDirectory(uint32_t& lba, uint32_t& size) const {
    lba = root_lba;
    size = root_size;
  }
  std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t length);
  std::vector<ISOFileEntry> ListFiles(const std::string& dir);
  bool FindFile(const std::string& path, ISOFileEntry& entry);
  // Bytes copied into buffer, at most max; short when a sector read failed.
  uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t max);
  uint32_t GetFileSize(const std::string& path);

  // CHD steps, defined with the CHD reader (disc/chd_mount.cpp):
  // MountCHD mounts `path` as a CHD (reader closed on entry); on success it has
  // set toc, bin_path (the CHD path), chd and mounted; on failure chd is null,
  // toc empty and the CHD handle closed.
  bool MountCHD(const std::string& path);
  // Reads the 2352-byte frame of an LBA (zeros in an unstored pregap, audio
  // words byte-swapped); *mode (when not null) gets the span's track mode.
  bool ReadCHDRaw(uint32_t lba, uint8_t* out, CHDTrackMode* mode);
  // The LBA just past the last track.
  uint32_t CHDTotalFrames() const;
  // Closes the CHD handle and frees the state; sets chd to null.
  void ReleaseCHD();

  bool mounted = false;
  std::string volume_id;
  std::string bin_path;
  uint32_t root_lba = 0;
  uint32_t root_size = 0;
  std::vector<CDTrack> toc;
  std::vector<BinSegment> segments;
  CHDState* chd = nullptr;  // owned while a CHD is mounted

 private:
  bool MountFiles(const std::filesystem::path& path);
  bool OpenSegments(const std::vector<std::string>& files);
  void AddCueTracks(const KorvalithV4::CueSheet& sheet);
  bool ReadSegment(uint32_t lba, uint8_t* out, bool raw_view);
  const CDTrack* FindTrack(int track) const;
};

}  // namespace PS1
