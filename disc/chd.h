// CHD version 5 reader for CD images: header, hunk map, metadata and the CD
// codecs (cdlz, cdzl, cdzs, cdfl) over the system's zlib, liblzma, libzstd
// and libFLAC. Files of older versions and files that need a parent image are
// refused. Failures print one "chd: <file>: <what>" line on stderr.
#pragma once
#include <cstdint>

// Error codes. The numbers of the codes callers test for are fixed.
enum chd_error : int {
  CHDERR_NONE = 0,
  CHDERR_OUT_OF_MEMORY = 2,
  CHDERR_INVALID_FILE = 3,
  CHDERR_INVALID_PARAMETER = 4,
  CHDERR_INVALID_DATA = 5,
  CHDERR_FILE_NOT_FOUND = 6,
  CHDERR_REQUIRES_PARENT = 7,
  CHDERR_READ_ERROR = 9,
  CHDERR_CODEC_ERROR = 11,
  CHDERR_HUNK_OUT_OF_RANGE = 13,
  CHDERR_DECOMPRESSION_ERROR = 14,
  CHDERR_UNSUPPORTED = 18,
  CHDERR_METADATA_NOT_FOUND = 19,
  CHDERR_UNSUPPORTED_VERSION = 21,
};

constexpr int CHD_OPEN_READ = 1;

constexpr uint32_t CHD_CODEC_NONE = 0;
constexpr uint32_t CHD_CODEC_CD_LZMA = 0x63646C7A;  // 'cdlz'
constexpr uint32_t CHD_CODEC_CD_ZLIB = 0x63647A6C;  // 'cdzl'
constexpr uint32_t CHD_CODEC_CD_ZSTD = 0x63647A73;  // 'cdzs'
constexpr uint32_t CHD_CODEC_CD_FLAC = 0x6364666C;  // 'cdfl'

constexpr uint32_t CDROM_TRACK_METADATA_TAG = 0x43485452;   // 'CHTR'
constexpr uint32_t CDROM_TRACK_METADATA2_TAG = 0x43485432;  // 'CHT2'

struct chd_header {
  uint32_t length;          // header length, 124
  uint32_t version;         // 5
  uint32_t compression[4];  // codec tags, 0 = slot unused
  uint64_t logicalbytes;    // decompressed size
  uint64_t mapoffset;
  uint64_t metaoffset;      // 0 = no metadata
  uint32_t hunkbytes;
  uint32_t unitbytes;
  uint32_t hunkcount;
  uint64_t unitcount;
  uint8_t rawsha1[20];
  uint8_t sha1[20];
  uint8_t parentsha1[20];   // all zero = no parent
};

struct chd_file;

// Opens `filename` for reading. Only CHD_OPEN_READ and no parent are
// accepted. On success *chd is the new handle; on failure it is null and a
// line naming the file and the fault is printed.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd);

// The parsed header; null for a null handle.
const chd_header* chd_get_header(chd_file* chd);

// Copies the `searchindex`-th metadata entry with tag `searchtag` (0 = any
// tag) into `output`, at most `outputlen` bytes (no terminator is added).
// *resultlen gets the entry's full length, *resulttag its tag, *resultflags
// its flags; each of them may be null.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output,
                           uint32_t outputlen, uint32_t* resultlen, uint32_t* resulttag,
                           uint8_t* resultflags);

// Decompresses hunk `hunknum` into `buffer` (hunkbytes bytes).
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);

// Checks the whole image against the SHA-1 values its header records: the
// raw SHA-1 of the logical data (every hunk decoded) and the overall SHA-1
// over that and the metadata entries flagged for it. A value that is all
// zero is not checked (chdman writes none for an uncompressed image).
// CHDERR_INVALID_DATA on a mismatch and the error of a hunk that cannot be
// decoded; either prints a line naming the file.
chd_error chd_verify(chd_file* chd);

// Closes the file and frees the handle; null is ignored.
void chd_close(chd_file* chd);

// Test hook: hunks decompressed (or read from the file) so far by `chd`.
uint64_t chd_hunks_decoded_for_tests(const chd_file* chd);
