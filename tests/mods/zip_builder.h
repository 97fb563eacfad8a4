// Writes ZIP archives for the installer tests: entries stored or deflated
// with zlib, with knobs to break them the ways hostile archives do.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mod_test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  bool symlink = false;        // Unix host, mode 0120777
  uint16_t method = 0xFFFF;    // 0xFFFF: 8 when deflated, else 0
  uint16_t flags = 0;
  uint32_t crc_delta = 0;      // added to the true CRC-32
  // Zero and larger values count as overrides and are cut to 32 bits when written.
  int64_t declared_size = -1;  // uncompressed size written, -1: the real one
  int64_t stored_size = -1;    // compressed size written, -1: the real one
};

inline std::string raw_deflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a raw deflate stream without zlib header or checksum, the form ZIP
  // method 8 holds.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // The bound leaves room for the whole stream, so one Z_FINISH call can end it; the buffer is
  // then cut to total_out.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Low byte first, as ZIP wants: 0x04034B50 through put32 becomes 50 4B 03 04. Bits above 16 are
// dropped here.
inline void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Local headers and bodies go to zip while the matching directory records gather in central, which
// is appended before the end record. Overrides change only numbers in the headers; the bytes
// written and the offsets stay true.
inline std::vector<uint8_t> make_zip(const std::vector<ZipEntry>& entries,
                                     const std::string& comment = "", int64_t count_override = -1) {
  std::vector<uint8_t> zip, central;
  for (const ZipEntry& e : entries) {
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    // An override relabels the body without recoding it: deflate with method 0 writes deflated
    // bytes marked as stored.
    const uint16_t method = e.method != 0xFFFF ? e.method : (e.deflate ? 8 : 0);
    const uint32_t crc =
        uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()))) +
        e.crc_delta;
    const uint32_t usize = e.declared_size >= 0 ? uint32_t(e.declared_size) : uint32_t(e.data.size());
    const uint32_t csize = e.stored_size >= 0 ? uint32_t(e.stored_size) : uint32_t(body.size());
    // Must be read before the header below is added, since the directory points at the header's
    // first byte.
    const uint32_t offset = uint32_t(zip.size());
    put32(zip, 0x04034B50);
    put16(zip, 20);
    put16(zip, e.flags);
    put16(zip, method);
    put32(zip, 0);  // time, date
    put32(zip, crc);
    put32(zip, csize);
    put32(zip, usize);
    put16(zip, uint32_t(e.name.size()));
    put16(zip, 0);
    put(zip, e.name);
    put(zip, body);

    put32(central, 0x02014B50);
    // The high byte names the host whose attributes follow, 3 for Unix: 3 << 8 | 20 is 0x0314.
    put16(central, e.symlink ? (3 << 8 | 20) : 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, csize);
    put32(central, usize);
    put16(central, uint32_t(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper half: 0120777 is 0xA1FF, giving 0xA1FF0000.
    put32(central, e.symlink ? 0120777u << 16 : 0);
    put32(central, offset);
    put(central, e.name);
  }
  const uint32_t dir_offset = uint32_t(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  // 0 is a real override, and put16 keeps 16 bits, so 65536 would be written as 0.
  const uint32_t n = count_override >= 0 ? uint32_t(count_override) : uint32_t(entries.size());
  put32(zip, 0x06054B50);
  put32(zip, 0);  // disks
  put16(zip, n);
  put16(zip, n);
  put32(zip, uint32_t(central.size()));
  put32(zip, dir_offset);
  put16(zip, uint32_t(comment.size()));
  put(zip, comment);
  return zip;
}

}  // namespace mod_test
