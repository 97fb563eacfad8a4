// CHD version 5 reader. Everything read from the file is checked before it
// is used: the header fields against caps, the whole hunk map (decoded and
// CRC-checked at open), every stored hunk's range against the file size and
// the metadata chain against the file and a walk limit. Hunks are checked
// against their CRC-16 after decoding.
#include "disc/chd.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "disc/sha1.h"
#include "platform/file_util.h"
#include "platform/types.h"

namespace {

constexpr u32 kHeaderBytes = 124;
constexpr u32 kFrameBytes = 2448;
constexpr u32 kSectorBytes = 2352;
constexpr u32 kSubcodeBytes = 96;
// A few MiB covers every hunk size the CD tools write (at most 1 MiB).
constexpr u32 kMaxHunkBytes = 4u << 20;
// Caps the decoded map (16 bytes an entry): 64 MiB at most.
constexpr u64 kMaxHunks = 1u << 22;
constexpr u32 kMaxMetadataEntries = 65536;
constexpr u32 kMaxReadErrorsShown = 8;

constexpr u8 kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Hunk types in the map.
enum : u8 {
  kTypeNone = 4,      // stored raw
  kTypeSelf = 5,      // copy of an earlier hunk
  kTypeParent = 6,    // unit of a parent image
  kTypeRleSmall = 7,
  kTypeRleLarge = 8,
  kTypeSelf0 = 9,     // same self reference as last time
  kTypeSelf1 = 10,    // last self reference + 1
  kTypeParentSelf = 11,
  kTypeParent0 = 12,
  kTypeParent1 = 13,
};

// Once the map is decoded, type is 0 to 3 (an index into header.compression), kTypeNone or
// kTypeSelf. The other codes are rewritten to one of these or rejected, so the read path handles
// no more than these.
struct MapEntry {
  u64 offset;  // file offset (stored hunks) or hunk index (self); 0 = zeros when uncompressed
  u32 length;
  u16 crc;
  u8 type;
};

struct MetaEntry {
  u64 data_offset;
  u32 length;
  u32 tag;
  u8 flags;
};

u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 be24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u64 be48(const u8* p) { return u64(be16(p)) << 32 | be32(p + 2); }
u64 be64(const u8* p) { return u64(be32(p)) << 32 | be32(p + 4); }

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, MSB first. Every hunk is
// checked, so eight bytes a step (t[k][b]: byte b followed by k zero bytes).
struct Crc16Table {
  u16 t[8][256];
  constexpr Crc16Table() : t() {
    for (u32 i = 0; i < 256; ++i) {
      u16 c = u16(i << 8);
      for (int b = 0; b < 8; ++b) c = u16((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[0][i] = c;
    }
    // Appending one more zero byte to a message advances its CRC by one table step, so each table
    // is derived from the one before it.
    for (int k = 1; k < 8; ++k)
      for (u32 i = 0; i < 256; ++i) t[k][i] = u16((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  }
};
constexpr Crc16Table kCrc16;

u16 crc16(const u8* p, size_t n, u16 crc = 0xFFFF) {
  const auto& t = kCrc16.t;
  for (; n >= 8; n -= 8, p += 8) {
    // The running CRC affects just the first two bytes of a block, so it is folded into them. Each
    // of the eight bytes is then looked up in the table for the number of bytes that follow it,
    // and the XOR of the eight results is the new CRC. The byte loop below finishes the remaining
    // 0 to 7 bytes.
    crc ^= u16(p[0] << 8 | p[1]);
    crc = u16(t[7][crc >> 8] ^ t[6][crc & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; --n) crc = u16((crc << 8) ^ t[0][(crc >> 8) ^ *p++]);
  return crc;
}

// GF(2^8) over 0x11D for the CD sector P/Q parity.
struct EccTables {
  u8 mul2[256];
  u8 div3[256];
  constexpr EccTables() : mul2(), div3() {
    for (u32 i = 0; i < 256; ++i) {
      u32 m = i << 1;
      if (m & 0x100) m ^= 0x11D;
      mul2[i] = u8(m);
    }
    // Multiplying by 3 is i ^ 2i in this field and maps the 256 values one to one, so storing i at
    // that position fills the whole inverse table.
    for (u32 i = 0; i < 256; ++i) div3[u8(i ^ mul2[i])] = u8(i);
  }
};
constexpr EccTables kEcc;

// One parity vector over `n` source bytes, stride chosen by `index`.
template <typename Index>
void ecc_vector(const u8* src, int n, Index index, u8* x0_out, u8* x1_out) {
  // b is the plain XOR of the source bytes and a their sum weighted by powers of 2. The two parity
  // bytes solve x0 ^ x1 = b and 3 * x0 = 2a ^ b. With the single byte 1, a is 2 and b is 1, so x0
  // = div3[5] = 3 and x1 = 2.
  u8 a = 0, b = 0;
  for (int m = 0; m < n; ++m) {
    const u8 d = src[index(m)];
    a = kEcc.mul2[a ^ d];
    b ^= d;
  }
  const u8 x0 = kEcc.div3[u8(kEcc.mul2[a] ^ b)];
  *x0_out = x0;
  *x1_out = u8(x0 ^ b);
}

// Rebuilds sync, P and Q of a sector whose codec stripped them. Mode 2
// parity treats the 4 header bytes as zero, so they are blanked meanwhile.
void ecc_rebuild(u8* sector) {
  std::memcpy(sector, kSync, sizeof kSync);
  u8 header[4];
  std::memcpy(header, sector + 12, 4);
  if (sector[15] == 2) std::memset(sector + 12, 0, 4);
  const u8* src = sector + 12;
  for (int j = 0; j < 86; ++j)
    ecc_vector(src, 24, [j](int m) { return j + 86 * m; }, sector + 2076 + j, sector + 2162 + j);
  // Q must come after P: its 2236 source bytes are the 2064 that P covers plus the 172 P bytes
  // just written. The index wraps at 2236 because the diagonals step by 88 and run off the end of
  // that area.
  for (int j = 0; j < 52; ++j) {
    const int base = (j >> 1) * 86 + (j & 1);
    ecc_vector(src, 43, [base](int m) { return (base + 88 * m) % 2236; }, sector + 2248 + j,
               sector + 2300 + j);
  }
  // The blanked header goes back only now, since both the P and the Q pass read those four bytes.
  std::memcpy(sector + 12, header, 4);
}

// MSB-first bit reader over the map. Reads past the end give zero bits;
// `overrun` tells whether more bits were consumed than exist.
class BitReader {
 public:
  BitReader(const u8* data, u64 bytes) : data_(data), bits_(bytes * 8) {}
  // Leaves the position unchanged, which lets TypeCode::decode look at 8 bits near the end of the
  // map and then skip just the code's real length. Only consumed bits count towards overrun.
  u32 peek(int n) const {
    u32 v = 0;
    for (int i = 0; i < n; ++i) {
      const u64 p = pos_ + u64(i);
      const u32 bit = p < bits_ ? (data_[p >> 3] >> (7 - (p & 7))) & 1 : 0;
      v = (v << 1) | bit;
    }
    return v;
  }
  u32 read(int n) {
    const u32 v = peek(n);
    pos_ += u64(n);
    return v;
  }
  void skip(int n) { pos_ += u64(n); }
  bool overrun() const { return pos_ > bits_; }

 private:
  const u8* data_;
  u64 bits_;
  u64 pos_ = 0;
};

// The 16-symbol Huffman code of the map's hunk types (max code length 8).
class TypeCode {
 public:
  bool load(BitReader& br) {
    u8 len[16] = {};
    int filled = 0;
    while (filled < 16) {
      const u32 v = br.read(4);
      // A value of 1 is an escape, not a length. 1 followed by 1 means a single length of 1; 1
      // followed by another value w and a count c means c + 3 symbols of length w. For example 1,
      // 0, 5 leaves eight symbols unused.
      if (v != 1) {
        len[filled++] = u8(v);
        continue;
      }
      const u32 w = br.read(4);
      if (w == 1) {
        len[filled++] = 1;
        continue;
      }
      const u32 run = br.read(4) + 3;
      if (filled + int(run) > 16) return false;
      for (u32 k = 0; k < run; ++k) len[filled++] = u8(w);
      if (br.overrun()) return false;
    }
    u32 count[9] = {};
    for (u8 l : len) {
      if (l > 8) return false;
      count[l]++;
    }
    // Canonical order with the longest codes taking the smallest values.
    u32 start[9] = {};
    u32 c = 0;
    // Lengths 1, 2, 2 for symbols A, B, C give: at length 2 the codes start at 0 (B = 00, C = 01),
    // the two pair up into one prefix, so length 1 starts at 1 (A = 1). An odd number of codes at
    // a length above 1 cannot pair up and is refused.
    for (int l = 8; l >= 1; --l) {
      start[l] = c;
      if (l > 1 && ((c + count[l]) & 1)) return false;
      c = (c + count[l]) >> 1;
    }
    table_.fill(0);
    for (int s = 0; s < 16; ++s) {
      const u32 l = len[s];
      if (l == 0) continue;
      const u32 code = start[l]++;
      if (code >= (1u << l)) return false;
      // A code shorter than 8 bits owns all table entries that begin with it, so one 8-bit lookup
      // decodes it. Code 01 of length 2 fills entries 64 to 127. The range check above keeps last
      // at 256 or below.
      const u32 first = code << (8 - l), last = ((code + 1) << (8 - l));
      for (u32 e = first; e < last; ++e) table_[e] = u16(l << 8 | u32(s));
    }
    return !br.overrun();
  }
  // -1 for bits no code covers.
  int decode(BitReader& br) const {
    const u16 e = table_[br.peek(8)];
    if ((e >> 8) == 0) return -1;
    br.skip(e >> 8);
    return e & 0xFF;
  }

 private:
  std::array<u16, 256> table_{};  // length << 8 | symbol; length 0 = unused
};

// Raw sector bytes of an in-memory FLAC stream for libFLAC's callbacks.
struct FlacSource {
  const u8* header;  // the synthetic 42-byte stream header
  const u8* data;
  size_t data_bytes;
  size_t pos;        // over header + data
  u8* out;           // big-endian 16-bit stereo
  u32 want_pairs;
  u32 got_pairs;
  bool bad;
};

constexpr size_t kFlacHeaderBytes = 42;

// Serves the synthetic header and then the hunk's data as one continuous stream, crossing the
// border within a single call if the buffer has room. Returning no bytes is reported as the end of
// the stream.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        size_t* bytes, void* ctx) {
  auto* s = static_cast<FlacSource*>(ctx);
  const size_t total = kFlacHeaderBytes + s->data_bytes;
  size_t n = 0;
  while (n < *bytes && s->pos < total) {
    if (s->pos < kFlacHeaderBytes) {
      buffer[n++] = s->header[s->pos++];
    } else {
      const size_t chunk = std::min(*bytes - n, total - s->pos);
      std::memcpy(buffer + n, s->data + (s->pos - kFlacHeaderBytes), chunk);
      n += chunk;
      s->pos += chunk;
    }
  }
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// Needed for FLAC__stream_decoder_get_decode_position, which flac_exact uses to find where the
// audio ends. It reports the bytes handed out; the library subtracts what it has buffered but not
// yet decoded.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                        void* ctx) {
  *offset = static_cast<FlacSource*>(ctx)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* ctx) {
  auto* s = static_cast<FlacSource*>(ctx);
  const u32 n = frame->header.blocksize;
  // got_pairs does not exceed want_pairs, so the subtraction cannot wrap. A block larger than the
  // space left is refused before anything is written, which keeps the output within the caller's
  // buffer.
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
      n > s->want_pairs - s->got_pairs) {
    s->bad = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  u8* o = s->out + size_t(s->got_pairs) * 4;
  const FLAC__int32* l = buffer[0];
  const FLAC__int32* r = buffer[1];
  for (u32 i = 0; i < n; ++i, o += 4) {
    o[0] = u8(l[i] >> 8);
    o[1] = u8(l[i]);
    o[2] = u8(r[i] >> 8);
    o[3] = u8(r[i]);
  }
  s->got_pairs += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The decoder could resynchronize after an error and carry on, so the flag is what makes
// flac_exact reject the hunk.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ctx) {
  static_cast<FlacSource*>(ctx)->bad = true;
}

bool is_cd_codec(u32 tag) {
  return tag == CHD_CODEC_CD_LZMA || tag == CHD_CODEC_CD_ZLIB || tag == CHD_CODEC_CD_ZSTD ||
         tag == CHD_CODEC_CD_FLAC;
}

// Unprintable bytes become '?' because the tag comes straight from the file and ends up in a log
// line.
void tag_text(u32 tag, char out[5]) {
  for (int i = 0; i < 4; ++i) {
    const char c = char((tag >> (24 - 8 * i)) & 0xFF);
    out[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  out[4] = 0;
}

}  // namespace

// An open image with the scratch buffers and decoder states its reads reuse. There is no lock, so
// calls that read hunks through one handle must not overlap.
struct chd_file {
  int fd = -1;
  std::string path;
  u64 file_size = 0;
  chd_header header{};
  bool compressed = false;
  u32 frames = 0;  // frames per hunk for the CD codecs
  std::vector<MapEntry> map;
  std::vector<MetaEntry> meta;

  std::vector<u8> packed;  // one compressed hunk
  std::vector<u8> base;    // frames x 2352
  std::vector<u8> sub;     // frames x 96
  std::vector<u8> cache;   // the last hunk a self reference needed
  s64 cache_hunk = -1;

  z_stream zs{};
  bool zs_ready = false;
  lzma_stream lz = LZMA_STREAM_INIT;
  ZSTD_DCtx* zstd = nullptr;
  FLAC__StreamDecoder* flac = nullptr;

  u64 decoded = 0;
  u32 read_errors_shown = 0;
  u32 hunks_shown[kMaxReadErrorsShown] = {};

  ~chd_file() {
    // inflateEnd needs a stream that was set up, hence the flag. lzma_end accepts one that still
    // holds LZMA_STREAM_INIT, so it needs no such check. This also runs when chd_open gives up
    // halfway.
    if (zs_ready) inflateEnd(&zs);
    lzma_end(&lz);
    if (zstd) ZSTD_freeDCtx(zstd);
    if (flac) FLAC__stream_decoder_delete(flac);
    if (fd >= 0) ::close(fd);
  }

  void say(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "chd: %s: %s\n", path.c_str(), text);
  }

  // Read faults repeat as the drive retries: each hunk is named once, and
  // only the first few hunks.
  void say_read_error(u32 hunk, const char* what) {
    if (read_errors_shown >= kMaxReadErrorsShown) return;
    for (u32 i = 0; i < read_errors_shown; ++i)
      if (hunks_shown[i] == hunk) return;
    // The return at the limit above keeps the index below kMaxReadErrorsShown.
    hunks_shown[read_errors_shown] = hunk;
    if (++read_errors_shown == kMaxReadErrorsShown)
      say("hunk %u: %s (further read errors not shown)", hunk, what);
    else
      say("hunk %u: %s", hunk, what);
  }

  bool read_at(u64 offset, void* dst, size_t n) const {
    // Written as a subtraction because offset + n could wrap for a huge offset taken from the
    // file.
    if (offset > file_size || n > file_size - offset) return false;
    return platform::read_fully_at(fd, offset, dst, n);
  }

  chd_error parse_header();
  chd_error decode_map();
  chd_error alloc_map();
  chd_error decode_compressed_map();
  chd_error decode_uncompressed_map();
  chd_error scan_metadata();
  chd_error init_codecs();
  chd_error decode_hunk(u32 hunk, u8* out);
  bool decode_cd(u32 codec, const u8* src, u32 len, u8* out);
  bool inflate_exact(const u8* src, size_t n, u8* dst, size_t want);
  bool lzma_exact(const u8* src, size_t n, u8* dst, size_t want);
  bool zstd_exact(const u8* src, size_t n, u8* dst, size_t want);
  bool flac_exact(const u8* src, size_t n, u8* dst, size_t want, size_t* consumed);
};

// Reads 16 bytes first and the whole header afterwards, so that a file of another version is
// reported as such and not as a bad length or a truncated header. Later steps rely on the ranges
// checked here: a nonzero hunk size of at most 4 MiB and a bounded hunk count.
chd_error chd_file::parse_header() {
  u8 h[kHeaderBytes] = {};
  if (file_size < 16 || !read_at(0, h, 16)) {
    say("file too short for a CHD header");
    return CHDERR_INVALID_FILE;
  }
  if (std::memcmp(h, "MComprHD", 8) != 0) {
    say("not a CHD file");
    return CHDERR_INVALID_FILE;
  }
  header.length = be32(h + 8);
  header.version = be32(h + 12);
  if (header.version != 5) {
    say("unsupported CHD version %u (only version 5 is read)", header.version);
    return CHDERR_UNSUPPORTED_VERSION;
  }
  if (header.length != kHeaderBytes) {
    say("invalid header length %u (version 5 has %u)", header.length, kHeaderBytes);
    return CHDERR_INVALID_FILE;
  }
  if (!read_at(0, h, kHeaderBytes)) {
    say("truncated header");
    return CHDERR_INVALID_FILE;
  }
  for (int i = 0; i < 4; ++i) header.compression[i] = be32(h + 16 + 4 * i);
  header.logicalbytes = be64(h + 32);
  header.mapoffset = be64(h + 40);
  header.metaoffset = be64(h + 48);
  header.hunkbytes = be32(h + 56);
  header.unitbytes = be32(h + 60);
  std::memcpy(header.rawsha1, h + 64, 20);
  std::memcpy(header.sha1, h + 84, 20);
  std::memcpy(header.parentsha1, h + 104, 20);

  bool has_parent = false;
  for (u8 b : header.parentsha1) has_parent |= b != 0;
  if (has_parent) {
    say("requires parent image (parent images are not supported)");
    return CHDERR_REQUIRES_PARENT;
  }
  if (header.hunkbytes == 0 || header.hunkbytes > kMaxHunkBytes) {
    say("hunk size %u out of range (1 to %u)", header.hunkbytes, kMaxHunkBytes);
    return CHDERR_INVALID_FILE;
  }
  if (header.unitbytes == 0 || header.unitbytes > header.hunkbytes) {
    say("unit size %u out of range for hunk size %u", header.unitbytes, header.hunkbytes);
    return CHDERR_INVALID_FILE;
  }
  // Slot 0 alone decides which map format is read, but nonzero tags in the other slots are still
  // checked below.
  compressed = header.compression[0] != 0;
  for (int i = 0; i < 4; ++i) {
    const u32 c = header.compression[i];
    if (c == 0) continue;
    if (!is_cd_codec(c)) {
      char t[5];
      tag_text(c, t);
      say("unsupported codec '%s' in slot %d", t, i);
      return CHDERR_UNSUPPORTED;
    }
    if (header.hunkbytes % kFrameBytes != 0) {
      say("hunk size %u is not a whole number of %u-byte CD frames", header.hunkbytes,
          kFrameBytes);
      return CHDERR_INVALID_FILE;
    }
  }
  // Rounds up without adding to logicalbytes, which could overflow. With 19584-byte hunks, 20000
  // logical bytes need 2 hunks, the second mostly padding.
  const u64 hunks = header.logicalbytes / header.hunkbytes +
                    (header.logicalbytes % header.hunkbytes != 0 ? 1 : 0);
  if (hunks > kMaxHunks) {
    say("logical size %llu needs %llu hunks (at most %llu are read)",
        (unsigned long long)header.logicalbytes, (unsigned long long)hunks,
        (unsigned long long)kMaxHunks);
    return CHDERR_INVALID_FILE;
  }
  header.hunkcount = u32(hunks);
  header.unitcount = header.logicalbytes / header.unitbytes +
                     (header.logicalbytes % header.unitbytes != 0 ? 1 : 0);
  // Exact for compressed images, whose hunk size was checked above. Uncompressed images may have
  // another hunk size, and their read path does not use this value.
  frames = header.hunkbytes / kFrameBytes;
  return CHDERR_NONE;
}

chd_error chd_file::decode_map() {
  return compressed ? decode_compressed_map() : decode_uncompressed_map();
}

// Sized only after the file was shown to hold a map of that many hunks.
chd_error chd_file::alloc_map() {
  try {
    map.resize(header.hunkcount);
  } catch (const std::bad_alloc&) {
    say("out of memory for a map of %u hunks", header.hunkcount);
    return CHDERR_OUT_OF_MEMORY;
  }
  return CHDERR_NONE;
}

chd_error chd_file::decode_uncompressed_map() {
  const u64 bytes = u64(header.hunkcount) * 4;
  if (header.mapoffset > file_size || bytes > file_size - header.mapoffset) {
    say("hunk map (%llu bytes at offset %llu) runs past the end of the file",
        (unsigned long long)bytes, (unsigned long long)header.mapoffset);
    return CHDERR_INVALID_FILE;
  }
  std::vector<u8> raw(bytes);
  if (!read_at(header.mapoffset, raw.data(), raw.size())) {
    say("cannot read the hunk map");
    return CHDERR_READ_ERROR;
  }
  if (chd_error err = alloc_map(); err != CHDERR_NONE) return err;
  for (u32 i = 0; i < header.hunkcount; ++i) {
    MapEntry& e = map[i];
    e.type = kTypeNone;
    e.length = header.hunkbytes;
    e.crc = 0;
    // The stored value counts in hunks, so it is scaled to a byte offset. The product of a 32-bit
    // value and at most 4 MiB fits in 64 bits. Offset 0 stands for a hunk without stored data and
    // skips the range check.
    e.offset = u64(be32(&raw[size_t(i) * 4])) * header.hunkbytes;
    if (e.offset != 0 && (e.offset > file_size || header.hunkbytes > file_size - e.offset)) {
      say("hunk %u lies past the end of the file (truncated?)", i);
      return CHDERR_INVALID_FILE;
    }
  }
  return CHDERR_NONE;
}

// Expands the bit-packed map in two passes over one bit stream: first the types of all hunks, then
// the fields that go with each type. The CRC is compared next, and the entries' ranges and
// references are validated last, so hunk reads can use them without checking again.
chd_error chd_file::decode_compressed_map() {
  u8 mh[16];
  if (header.mapoffset > file_size || file_size - header.mapoffset < 16 ||
      !read_at(header.mapoffset, mh, 16)) {
    say("hunk map header at offset %llu lies past the end of the file",
        (unsigned long long)header.mapoffset);
    return CHDERR_INVALID_FILE;
  }
  const u32 mapbytes = be32(mh);
  const u64 firstoffs = be48(mh + 4);
  const u16 mapcrc = be16(mh + 10);
  const int lengthbits = mh[12], selfbits = mh[13], parentbits = mh[14];
  if (u64(mapbytes) > file_size - header.mapoffset - 16) {
    say("hunk map (%u bytes) runs past the end of the file (truncated?)", mapbytes);
    return CHDERR_INVALID_FILE;
  }
  // BitReader returns at most 32 bits at a time, and these widths come straight from the file.
  if (lengthbits > 32 || selfbits > 32 || parentbits > 32) {
    say("hunk map field widths %d/%d/%d out of range", lengthbits, selfbits, parentbits);
    return CHDERR_INVALID_FILE;
  }
  // One symbol (at least one bit) covers at most 274 hunks.
  if (u64(header.hunkcount) > u64(mapbytes) * 8 * 274) {
    say("hunk map of %u bytes cannot describe %u hunks", mapbytes, header.hunkcount);
    return CHDERR_INVALID_FILE;
  }
  std::vector<u8> bits(mapbytes);
  if (!read_at(header.mapoffset + 16, bits.data(), bits.size())) {
    say("cannot read the hunk map");
    return CHDERR_READ_ERROR;
  }
  if (chd_error err = alloc_map(); err != CHDERR_NONE) return err;
  BitReader br(bits.data(), bits.size());
  TypeCode code;
  if (!code.load(br)) {
    say("hunk map: invalid Huffman table");
    return CHDERR_INVALID_FILE;
  }

  // Pass 1: the type of every hunk, with run-length repeats.
  u8 last = 0;
  // Hunks still to be given the last type. A run code placed before any plain type repeats type 0.
  u32 rep = 0;
  for (u32 i = 0; i < header.hunkcount; ++i) {
    if (rep > 0) {
      map[i].type = last;
      --rep;
      continue;
    }
    const int s = code.decode(br);
    if (s < 0) {
      say("hunk map: invalid code at hunk %u", i);
      return CHDERR_INVALID_FILE;
    }
    if (s == kTypeRleSmall || s == kTypeRleLarge) {
      map[i].type = last;
      const int a = code.decode(br);
      const int b = s == kTypeRleLarge ? code.decode(br) : 0;
      if (a < 0 || b < 0) {
        say("hunk map: invalid run length at hunk %u", i);
        return CHDERR_INVALID_FILE;
      }
      // The hunk holding the run code is itself part of the run. A small run with a = 0 covers 1 +
      // 2 = 3 hunks and with a = 15 it covers 18; a large run starts at 19 and ends at 1 + 18 +
      // 240 + 15 = 274.
      rep = s == kTypeRleSmall ? 2 + u32(a) : 18 + 16 * u32(a) + u32(b);
    } else {
      map[i].type = u8(s);
      last = u8(s);
    }
    // Past the end the reader supplies zero bits, which may decode as valid types. Stopping here
    // leaves the overrun check after pass 2 to report the truncated map.
    if (br.overrun()) break;
  }

  // Pass 2: lengths, CRCs and references; stored hunks follow each other.
  u64 cur = firstoffs;
  // Shared by the three self forms, so it also carries over stored hunks lying between them. After
  // a reference to hunk 100, a run of three kTypeSelf1 entries refers to 101, 102 and 103.
  u64 last_self = 0;
  u16 crc = 0xFFFF;
  for (u32 i = 0; i < header.hunkcount && !br.overrun(); ++i) {
    MapEntry& e = map[i];
    e.length = 0;
    e.crc = 0;
    switch (e.type) {
      case 0: case 1: case 2: case 3:
        e.length = br.read(lengthbits);
        e.crc = u16(br.read(16));
        e.offset = cur;
        cur += e.length;
        break;
      case kTypeNone:
        e.length = header.hunkbytes;
        e.crc = u16(br.read(16));
        e.offset = cur;
        cur += header.hunkbytes;
        break;
      case kTypeSelf:
        e.offset = last_self = br.read(selfbits);
        break;
      case kTypeSelf0:
        e.type = kTypeSelf;
        e.offset = last_self;
        break;
      case kTypeSelf1:
        e.type = kTypeSelf;
        e.offset = ++last_self;
        break;
      case kTypeParent:
      case kTypeParentSelf:
      case kTypeParent0:
      case kTypeParent1:
        say("hunk %u needs a parent image (requires parent)", i);
        return CHDERR_REQUIRES_PARENT;
      default:
        say("hunk map: invalid hunk type %u at hunk %u", e.type, i);
        return CHDERR_INVALID_FILE;
    }
    // The map CRC covers this 12-byte form of each entry (type, 24-bit length, 48-bit offset, CRC,
    // big-endian) and not the packed bits. The type must already be rewritten to kTypeSelf and the
    // offset filled in when the record is built.
    u8 rec[12];
    rec[0] = e.type;
    rec[1] = u8(e.length >> 16); rec[2] = u8(e.length >> 8); rec[3] = u8(e.length);
    for (int k = 0; k < 6; ++k) rec[4 + k] = u8(e.offset >> (40 - 8 * k));
    rec[10] = u8(e.crc >> 8); rec[11] = u8(e.crc);
    crc = crc16(rec, sizeof rec, crc);
  }
  // Checked before the CRC, because after an overrun the loop has stopped early and a mismatch
  // would hide the real cause.
  if (br.overrun()) {
    say("hunk map is truncated (more bits needed than its %u bytes)", mapbytes);
    return CHDERR_INVALID_FILE;
  }
  if (crc != mapcrc) {
    say("hunk map CRC mismatch (file %04X, decoded %04X)", mapcrc, crc);
    return CHDERR_INVALID_FILE;
  }
  for (u32 i = 0; i < header.hunkcount; ++i) {
    MapEntry& e = map[i];
    if (e.type == kTypeSelf) {
      // Requiring an earlier hunk rules out cycles, and it means the target entry has been
      // validated and resolved by the time it is looked at.
      if (e.offset >= i) {
        say("hunk %u refers to hunk %llu, which is not an earlier hunk", i,
            (unsigned long long)e.offset);
        return CHDERR_INVALID_FILE;
      }
      // Point straight at the stored hunk (earlier entries are resolved).
      if (map[e.offset].type == kTypeSelf) e.offset = map[e.offset].offset;
      continue;
    }
    if (e.type < 4 && header.compression[e.type] == 0) {
      say("hunk %u uses empty codec slot %u", i, e.type);
      return CHDERR_INVALID_FILE;
    }
    // The packed buffer holds hunkbytes bytes, so this limit is what lets decode_hunk read the
    // stored data into it.
    if (e.length > header.hunkbytes) {
      say("hunk %u: compressed length %u exceeds the hunk size", i, e.length);
      return CHDERR_INVALID_FILE;
    }
    if (e.offset > file_size || e.length > file_size - e.offset) {
      say("hunk %u lies past the end of the file (truncated?)", i);
      return CHDERR_INVALID_FILE;
    }
  }
  return CHDERR_NONE;
}

// Follows the chain from metaoffset until a next offset of 0; a metaoffset of 0 means there is no
// metadata. Only the 16-byte entry headers are kept, and the data is read from the file on
// request. The entry limit ends a chain that loops back on itself.
chd_error chd_file::scan_metadata() {
  u64 off = header.metaoffset;
  while (off != 0) {
    if (meta.size() >= kMaxMetadataEntries) {
      say("metadata chain longer than %u entries (a loop?)", kMaxMetadataEntries);
      return CHDERR_INVALID_FILE;
    }
    u8 h[16];
    if (off > file_size || file_size - off < 16 || !read_at(off, h, 16)) {
      say("metadata entry at offset %llu lies past the end of the file",
          (unsigned long long)off);
      return CHDERR_INVALID_FILE;
    }
    // On disk an entry is the tag (4 bytes), flags (1), length (3) and the offset of the next
    // entry (8), followed by its data. The check above guarantees that off + 16 lies within the
    // file.
    MetaEntry e{off + 16, be24(h + 5), be32(h), h[4]};
    if (e.length > file_size - e.data_offset) {
      say("metadata entry at offset %llu (%u bytes) runs past the end of the file",
          (unsigned long long)off, e.length);
      return CHDERR_INVALID_FILE;
    }
    meta.push_back(e);
    off = be64(h + 8);
  }
  return CHDERR_NONE;
}

chd_error chd_file::init_codecs() {
  if (!compressed) return CHDERR_NONE;
  packed.resize(header.hunkbytes);
  base.resize(size_t(frames) * kSectorBytes);
  sub.resize(size_t(frames) * kSubcodeBytes);
  // Set up whatever the codec slots say, as the zlib, LZMA and FLAC variants all deflate their
  // subcode. The negative window size selects raw deflate without a zlib header or checksum.
  if (inflateInit2(&zs, -15) != Z_OK) {
    say("cannot set up the deflate decoder");
    return CHDERR_CODEC_ERROR;
  }
  zs_ready = true;
  // Two slots may name the same codec, so a decoder that already exists is kept. The LZMA decoder
  // is not created here because lzma_exact initializes it for every hunk.
  for (u32 c : header.compression) {
    if (c == CHD_CODEC_CD_ZSTD && !zstd && !(zstd = ZSTD_createDCtx())) {
      say("cannot set up the zstd decoder");
      return CHDERR_CODEC_ERROR;
    }
    if (c == CHD_CODEC_CD_FLAC && !flac && !(flac = FLAC__stream_decoder_new())) {
      say("cannot set up the FLAC decoder");
      return CHDERR_CODEC_ERROR;
    }
  }
  return CHDERR_NONE;
}

// Reuses the one inflate state through a reset. It succeeds if the stream ends after exactly want
// bytes; input left over behind that end is not an error.
bool chd_file::inflate_exact(const u8* src, size_t n, u8* dst, size_t want) {
  if (inflateReset(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = uInt(n);
  zs.next_out = dst;
  zs.avail_out = uInt(want);
  const int r = inflate(&zs, Z_FINISH);
  return r == Z_STREAM_END && zs.total_out == want;
}

bool chd_file::lzma_exact(const u8* src, size_t n, u8* dst, size_t want) {
  // Smallest 2^k or 3*2^k (k >= 11) that holds the whole output: no end
  // marker, so the dictionary must cover everything the encoder saw.
  const size_t need = std::max<size_t>(want, 4096);
  // Starts from the largest candidate and keeps any smaller one that still fits. For 8 frames the
  // output is 18816 bytes: 16384 is too small, so 3 * 2^13 = 24576 is chosen.
  size_t dict = size_t(3) << 29;
  for (int k = 11; k < 30; ++k)
    for (size_t c : {size_t(1) << k, size_t(3) << k})
      if (c >= need && c < dict) dict = c;
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 0)) return false;
  opt.dict_size = u32(dict);
  // A raw LZMA1 stream carries no properties of its own, so these must equal the ones the data was
  // encoded with; other values would decode to garbage.
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder(&lz, filters) != LZMA_OK) return false;
  lz.next_in = src;
  lz.avail_in = n;
  lz.next_out = dst;
  lz.avail_out = want;  // capped: there is no end marker to stop at
  const lzma_ret r = lzma_code(&lz, LZMA_RUN);
  return (r == LZMA_OK || r == LZMA_STREAM_END) && lz.total_out == want;
}

bool chd_file::zstd_exact(const u8* src, size_t n, u8* dst, size_t want) {
  // An output longer than want is an error from the library, and a shorter one is caught by
  // comparing the size.
  const size_t r = ZSTD_decompressDCtx(zstd, dst, want, src, n);
  return !ZSTD_isError(r) && r == want;
}

// Decodes exactly want bytes of 16-bit stereo and sets consumed to the length of the FLAC data.
// The caller needs that length because the subcode follows without any stored boundary. On failure
// consumed is left untouched.
bool chd_file::flac_exact(const u8* src, size_t n, u8* dst, size_t want, size_t* consumed) {
  if (!flac || want % 4 != 0) return false;
  // The codec strips the stream header; put a minimal one back.
  u32 block = u32(want / 4);
  while (block > kSectorBytes) block /= 2;
  u8 hdr[kFlacHeaderBytes] = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
  // The same block size goes into the minimum and the maximum field. For 8 frames, 18816 bytes are
  // 4704 sample pairs, halved once to 2352.
  hdr[8] = u8(block >> 8); hdr[9] = u8(block);
  hdr[10] = u8(block >> 8); hdr[11] = u8(block);
  const u8 format[8] = {0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(hdr + 18, format, sizeof format);

  FlacSource s{hdr, src, n, 0, dst, u32(want / 4), 0, false};
  if (FLAC__stream_decoder_init_stream(flac, flac_read, nullptr, flac_tell, nullptr, nullptr,
                                       flac_write, nullptr, flac_error,
                                       &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return false;
  bool ok = FLAC__stream_decoder_process_until_end_of_metadata(flac);
  // Stops as soon as enough pairs have arrived and does not wait for the end of the stream,
  // because the bytes behind the last frame are subcode and not FLAC.
  while (ok && !s.bad && s.got_pairs < s.want_pairs) {
    const u32 before = s.got_pairs;
    ok = FLAC__stream_decoder_process_single(flac);
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(flac);
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
    // This check and the one below end the loop when a step produced no samples and the decoder is
    // in another state or has been handed all its input. The pair count then makes the call fail.
    if (s.got_pairs == before && st != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC &&
        st != FLAC__STREAM_DECODER_READ_FRAME)
      break;
    if (s.got_pairs == before && s.pos >= kFlacHeaderBytes + n) break;
  }
  FLAC__uint64 pos = 0;
  // The decode position counts the synthetic header, so 42 is taken off to get an offset into src.
  // It has to be queried before the finish call, which resets the decoder.
  ok = ok && !s.bad && s.got_pairs == s.want_pairs &&
       FLAC__stream_decoder_get_decode_position(flac, &pos) && pos >= kFlacHeaderBytes &&
       pos - kFlacHeaderBytes <= n;
  // Returns the decoder to its uninitialized state, without which the init call for the next FLAC
  // hunk would fail. It runs after failed decodes as well.
  FLAC__stream_decoder_finish(flac);
  if (ok) *consumed = size_t(pos - kFlacHeaderBytes);
  return ok;
}

// Decodes the sector data and the subcode into separate buffers and then interleaves them into
// 2448-byte frames. Both parts must come out at their full size, and nothing is written to out
// before they do.
bool chd_file::decode_cd(u32 codec, const u8* src, u32 len, u8* out) {
  const size_t base_bytes = size_t(frames) * kSectorBytes;
  const size_t sub_bytes = size_t(frames) * kSubcodeBytes;
  const u8* ecc_map = nullptr;
  const u8* sub_src;
  size_t sub_len;
  if (codec == CHD_CODEC_CD_FLAC) {
    size_t used = 0;
    if (!flac_exact(src, len, base.data(), base_bytes, &used)) return false;
    sub_src = src + used;
    sub_len = len - used;
    if (!inflate_exact(sub_src, sub_len, sub.data(), sub_bytes)) return false;
  } else {
    // These codecs store one ECC flag bit per frame, the length of the sector data, the sector
    // data and then the subcode. With 8 frames (19584 bytes) that is 1 flag byte and 2 length
    // bytes, so the data starts at offset 3. From 65536 bytes a hunk on, the length takes 3 bytes.
    const u32 ecc_bytes = (frames + 7) / 8;
    const u32 len_bytes = header.hunkbytes < 65536 ? 2 : 3;
    if (len < ecc_bytes + len_bytes) return false;
    ecc_map = src;
    const u32 base_len = len_bytes == 2 ? be16(src + ecc_bytes) : be24(src + ecc_bytes);
    const u32 base_at = ecc_bytes + len_bytes;
    // Also keeps the subcode length computed below from wrapping.
    if (base_len > len - base_at) return false;
    sub_src = src + base_at + base_len;
    sub_len = len - base_at - base_len;
    const u8* base_src = src + base_at;
    bool ok;
    if (codec == CHD_CODEC_CD_LZMA) {
      ok = lzma_exact(base_src, base_len, base.data(), base_bytes) &&
           inflate_exact(sub_src, sub_len, sub.data(), sub_bytes);
    } else if (codec == CHD_CODEC_CD_ZLIB) {
      ok = inflate_exact(base_src, base_len, base.data(), base_bytes) &&
           inflate_exact(sub_src, sub_len, sub.data(), sub_bytes);
    } else {
      ok = zstd_exact(base_src, base_len, base.data(), base_bytes) &&
           zstd_exact(sub_src, sub_len, sub.data(), sub_bytes);
    }
    if (!ok) return false;
  }
  for (u32 i = 0; i < frames; ++i) {
    u8* frame = out + size_t(i) * kFrameBytes;
    std::memcpy(frame, base.data() + size_t(i) * kSectorBytes, kSectorBytes);
    std::memcpy(frame + kSectorBytes, sub.data() + size_t(i) * kSubcodeBytes, kSubcodeBytes);
    // Flag bits run from the lowest bit up: frame 10 is bit 2 of byte 1. FLAC hunks have no flags,
    // so ecc_map stays null for them.
    if (ecc_map && (ecc_map[i >> 3] >> (i & 7)) & 1) ecc_rebuild(frame);
  }
  return true;
}

// The entry must not be a self reference: its type would index past the four codec slots. chd_read
// replaces such a hunk by its target before calling. On an error out may hold partial data.
chd_error chd_file::decode_hunk(u32 hunk, u8* out) {
  const MapEntry& e = map[hunk];
  ++decoded;
  if (!compressed) {
    if (e.offset == 0) {
      std::memset(out, 0, header.hunkbytes);
      return CHDERR_NONE;
    }
    // The uncompressed map has no CRCs, so these bytes are returned as read; chd_verify can still
    // check them against the SHA-1.
    if (!read_at(e.offset, out, header.hunkbytes)) {
      say_read_error(hunk, "read error");
      return CHDERR_READ_ERROR;
    }
    return CHDERR_NONE;
  }
  if (e.type == kTypeNone) {
    if (!read_at(e.offset, out, header.hunkbytes)) {
      say_read_error(hunk, "read error");
      return CHDERR_READ_ERROR;
    }
  } else {
    if (!read_at(e.offset, packed.data(), e.length)) {
      say_read_error(hunk, "read error");
      return CHDERR_READ_ERROR;
    }
    if (!decode_cd(header.compression[e.type], packed.data(), e.length, out)) {
      say_read_error(hunk, "decompression error");
      return CHDERR_DECOMPRESSION_ERROR;
    }
  }
  if (crc16(out, header.hunkbytes) != e.crc) {
    say_read_error(hunk, "CRC mismatch after decompression");
    return CHDERR_DECOMPRESSION_ERROR;
  }
  return CHDERR_NONE;
}

// The order of the steps matters: the map needs the header's sizes, and the codec buffers need its
// frame count. Each early return destroys the handle through the unique_ptr, which also closes the
// descriptor, and leaves *chd null.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd) {
  if (chd) *chd = nullptr;
  if (!filename || !chd || mode != CHD_OPEN_READ) return CHDERR_INVALID_PARAMETER;
  std::unique_ptr<chd_file> f(new (std::nothrow) chd_file);
  if (!f) return CHDERR_OUT_OF_MEMORY;
  f->path = filename;
  if (parent) {
    f->say("parent images are not supported");
    return CHDERR_INVALID_PARAMETER;
  }
  // Regular files only, opened without waiting on a FIFO's writer.
  f->fd = platform::open_regular_file(filename, &f->file_size);
  if (f->fd < 0) {
    if (errno == EISDIR || errno == ENXIO) {
      f->say("not a regular file");
      return CHDERR_INVALID_FILE;
    }
    f->say("cannot open: %s", std::strerror(errno));
    return CHDERR_FILE_NOT_FOUND;
  }
  chd_error err = f->parse_header();
  if (err == CHDERR_NONE) err = f->decode_map();
  if (err == CHDERR_NONE) err = f->scan_metadata();
  if (err == CHDERR_NONE) err = f->init_codecs();
  if (err != CHDERR_NONE) return err;
  try {
    f->cache.resize(f->header.hunkbytes);
  } catch (const std::bad_alloc&) {
    return CHDERR_OUT_OF_MEMORY;
  }
  *chd = f.release();
  return CHDERR_NONE;
}

const chd_header* chd_get_header(chd_file* chd) { return chd ? &chd->header : nullptr; }

// A searchtag of 0 matches every entry, and searchindex counts matching entries only. At most
// outputlen bytes are copied while resultlen reports the full length, so a call with outputlen 0
// and no buffer can ask for the size first.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output,
                           uint32_t outputlen, uint32_t* resultlen, uint32_t* resulttag,
                           uint8_t* resultflags) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  for (const MetaEntry& e : chd->meta) {
    if (searchtag != 0 && e.tag != searchtag) continue;
    if (searchindex-- != 0) continue;
    const u32 n = std::min(e.length, outputlen);
    if (n > 0) {
      if (!output) return CHDERR_INVALID_PARAMETER;
      if (!chd->read_at(e.data_offset, output, n)) {
        chd->say("cannot read metadata at offset %llu", (unsigned long long)e.data_offset);
        return CHDERR_READ_ERROR;
      }
    }
    if (resultlen) *resultlen = e.length;
    if (resulttag) *resulttag = e.tag;
    if (resultflags) *resultflags = e.flags;
    return CHDERR_NONE;
  }
  return CHDERR_METADATA_NOT_FOUND;
}

// The buffer must hold hunkbytes bytes, for the last hunk too, even if the logical data ends
// inside it. Self references have already been reduced to one step when the map was decoded, so a
// single lookup finds the stored hunk.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer) {
  if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
  if (hunknum >= chd->header.hunkcount) return CHDERR_HUNK_OUT_OF_RANGE;
  u8* out = static_cast<u8*>(buffer);
  u32 source = hunknum;
  if (chd->compressed && chd->map[hunknum].type == kTypeSelf) source = u32(chd->map[hunknum].offset);
  // Also serves a direct read of the hunk that a self reference left in the cache. Direct reads
  // themselves do not fill it.
  if (s64(source) == chd->cache_hunk) {
    std::memcpy(out, chd->cache.data(), chd->header.hunkbytes);
    return CHDERR_NONE;
  }
  if (source == hunknum) return chd->decode_hunk(hunknum, out);
  // Self references usually point at a few hunks (silence, blank sectors).
  chd->cache_hunk = -1;
  // The cache was marked empty beforehand because a failed decode can leave it half overwritten,
  // and a later read would otherwise take that for a valid hunk.
  const chd_error err = chd->decode_hunk(source, chd->cache.data());
  if (err != CHDERR_NONE) return err;
  chd->cache_hunk = source;
  std::memcpy(out, chd->cache.data(), chd->header.hunkbytes);
  return CHDERR_NONE;
}

namespace {

bool all_zero(const uint8_t (&sha)[20]) {
  for (uint8_t b : sha)
    if (b != 0) return false;
  return true;
}

}  // namespace

// Reads the whole image and stops at the first hunk that fails. An all-zero SHA-1 field in the
// header skips its comparison, so with both at zero success just means that every hunk could be
// read.
chd_error chd_verify(chd_file* chd) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  const chd_header& h = chd->header;
  std::vector<u8> hunk;
  try {
    hunk.resize(h.hunkbytes);
  } catch (const std::bad_alloc&) {
    return CHDERR_OUT_OF_MEMORY;
  }
  Sha1Context ctx;
  sha1_init(&ctx);
  for (u32 i = 0; i < h.hunkcount; ++i) {
    const chd_error err = chd_read(chd, i, hunk.data());
    if (err != CHDERR_NONE) {
      chd->say("damaged image: hunk %u cannot be decoded", i);
      return err;
    }
    // The padding after the logical end is not hashed. With 20000 logical bytes and 19584-byte
    // hunks, the second hunk contributes 416 bytes. The hunk count was rounded up from the same
    // size, so left is at least 1 here.
    const u64 left = h.logicalbytes - u64(i) * h.hunkbytes;
    sha1_update(&ctx, hunk.data(), size_t(std::min<u64>(left, h.hunkbytes)));
  }
  u8 raw[20];
  sha1_final(&ctx, raw);
  if (!all_zero(h.rawsha1) && std::memcmp(raw, h.rawsha1, 20) != 0) {
    chd->say("damaged image: the data does not match the raw SHA-1 in the header");
    return CHDERR_INVALID_DATA;
  }
  if (all_zero(h.sha1)) return CHDERR_NONE;
  // The overall SHA-1: raw SHA-1, then one record (tag, SHA-1 of the data)
  // per metadata entry flagged for it, the records in bytewise order.
  std::vector<std::array<u8, 24>> records;
  std::vector<u8> data;
  for (const MetaEntry& e : chd->meta) {
    if (!(e.flags & 1)) continue;
    data.resize(e.length);
    if (e.length && !chd->read_at(e.data_offset, data.data(), e.length)) {
      chd->say("cannot read metadata at offset %llu", (unsigned long long)e.data_offset);
      return CHDERR_READ_ERROR;
    }
    // The tag goes in big-endian order and the SHA-1 of the data after it, 4 + 20 bytes. Sorting
    // the records then makes the hash independent of the order of the chain.
    std::array<u8, 24> r{};
    for (int b = 0; b < 4; ++b) r[size_t(b)] = u8(e.tag >> (24 - 8 * b));
    sha1_compute(data.data(), data.size(), r.data() + 4);
    records.push_back(r);
  }
  std::sort(records.begin(), records.end());
  sha1_init(&ctx);
  sha1_update(&ctx, raw, sizeof raw);
  for (const auto& r : records) sha1_update(&ctx, r.data(), r.size());
  u8 overall[20];
  sha1_final(&ctx, overall);
  if (std::memcmp(overall, h.sha1, 20) != 0) {
    chd->say("damaged image: the data and metadata do not match the SHA-1 in the header");
    return CHDERR_INVALID_DATA;
  }
  return CHDERR_NONE;
}

void chd_close(chd_file* chd) { delete chd; }

// Counts decode attempts, failed ones included. Reads answered from the cache do not add to it.
uint64_t chd_hunks_decoded_for_tests(const chd_file* chd) { return chd ? chd->decoded : 0; }
