// Synthetic disc images for the disc tests: a minimal ISO9660 volume
// (SYSTEM.CNF, an EXE, a sub-folder) in 2048-byte sectors, and its raw
// 2352-byte form.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace disc_fixture {

namespace fs = std::filesystem;

// Stores the number twice in 8 bytes, low byte first and then high byte first, as ISO9660 wants:
// 18 becomes 12 00 00 00 00 00 00 12 in hex.
inline void put733(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(v >> (24 - 8 * i));
}

// Appends one directory record; returns its length.
inline size_t dir_record(std::vector<uint8_t>& out, const std::string& id, uint32_t lba,
                         uint32_t length, bool dir) {
  // 33 fixed bytes plus the name, rounded up to an even length: "DATA" gives 37, so 38, while a
  // one-byte name gives 34 and needs no pad. Byte 32 keeps the unpadded name length.
  size_t n = 33 + id.size();
  if (n & 1) ++n;
  std::vector<uint8_t> r(n, 0);
  r[0] = uint8_t(n);
  put733(&r[2], lba);
  put733(&r[10], length);
  r[25] = dir ? 0x02 : 0x00;
  r[32] = uint8_t(id.size());
  std::memcpy(&r[33], id.data(), id.size());
  out.insert(out.end(), r.begin(), r.end());
  return n;
}

struct File {
  std::string name;  // as recorded, e.g. "SYSTEM.CNF;1"
  std::vector<uint8_t> data;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Without the i >> 8 term the bytes would repeat every 256, and a sector read from the wrong
  // place would look right. With seed 3, byte 0 is 3 and byte 256 is 4.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// Layout: PVD at 16, terminator at 17, root at 18, DATA folder at 19,
// files from 20 on. `extra_sectors` pads the image at the end.
struct Iso {
  std::string volume = "KORVALITH_TEST";
  std::string boot_line = "BOOT = cdrom:\\SCES_000.01;1\r\nTCB = 4\r\n";
  std::vector<File> root_files;
  std::vector<File> data_files;  // in the DATA folder
  uint32_t extra_sectors = 4;

  Iso() {
    root_files.push_back({"SYSTEM.CNF;1", {}});
    root_files.push_back({"SCES_000.01;1", pattern(5000, 3)});
    data_files.push_back({"MOVIE.STR;1", pattern(3000, 9)});
  }

  std::vector<uint8_t> build() {
    // Entry 0 must stay SYSTEM.CNF: each build replaces its data with boot_line, so tests change
    // boot_line and append their own files behind it.
    root_files[0].data.assign(boot_line.begin(), boot_line.end());
    uint32_t next = 20;
    std::vector<uint32_t> root_lbas, data_lbas;
    for (auto& f : root_files) {
      root_lbas.push_back(next);
      // Rounds up to whole sectors: the 5000-byte EXE takes 3. An empty file gets one too, so that
      // it does not share an address with the next file.
      next += uint32_t((f.data.size() + 2047) / 2048);
      if (f.data.empty()) ++next;
    }
    for (auto& f : data_files) {
      data_lbas.push_back(next);
      next += uint32_t((f.data.size() + 2047) / 2048);
    }
    uint32_t total = next + extra_sectors;
    std::vector<uint8_t> img(size_t(total) * 2048, 0);
    uint8_t* pvd = &img[16 * 2048];
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, volume.data(), std::min<size_t>(volume.size(), 32));
    std::vector<uint8_t> root_rec;
    dir_record(root_rec, std::string(1, '\0'), 18, 2048, true);
    // A one-byte name makes this record exactly 34 bytes, the room the volume descriptor has for
    // it.
    std::memcpy(pvd + 156, root_rec.data(), 34);
    uint8_t* term = &img[17 * 2048];
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);

    std::vector<uint8_t> root;
    // Name bytes 0 and 1 stand for the folder itself and its parent; the root is its own parent,
    // so both point to sector 18.
    dir_record(root, std::string(1, '\0'), 18, 2048, true);
    dir_record(root, std::string(1, '\1'), 18, 2048, true);
    for (size_t i = 0; i < root_files.size(); ++i)
      dir_record(root, root_files[i].name, root_lbas[i], uint32_t(root_files[i].data.size()), false);
    dir_record(root, "DATA", 19, 2048, true);
    // The records must fit in 2048 bytes, the length recorded for the folder, as sector 19 belongs
    // to DATA.
    std::memcpy(&img[18 * 2048], root.data(), root.size());

    std::vector<uint8_t> data;
    dir_record(data, std::string(1, '\0'), 19, 2048, true);
    dir_record(data, std::string(1, '\1'), 18, 2048, true);
    for (size_t i = 0; i < data_files.size(); ++i)
      dir_record(data, data_files[i].name, data_lbas[i], uint32_t(data_files[i].data.size()), false);
    std::memcpy(&img[19 * 2048], data.data(), data.size());

    for (size_t i = 0; i < root_files.size(); ++i)
      std::memcpy(&img[size_t(root_lbas[i]) * 2048], root_files[i].data.data(), root_files[i].data.size());
    for (size_t i = 0; i < data_files.size(); ++i)
      std::memcpy(&img[size_t(data_lbas[i]) * 2048], data_files[i].data.data(), data_files[i].data.size());
    return img;
  }
};

inline uint8_t bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// Mode 2 Form 1 framing around each 2048-byte sector (EDC/ECC left zero).
inline std::vector<uint8_t> to_raw(const std::vector<uint8_t>& cooked) {
  size_t n = cooked.size() / 2048;
  std::vector<uint8_t> raw(n * 2352, 0);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* s = &raw[i * 2352];
    std::memset(s + 1, 0xFF, 10);
    // Disc addresses start 150 frames in, so sector 0 is stamped 00:02:00 and sector 16 is
    // 00:02:16, in BCD.
    uint32_t a = uint32_t(i) + 150;
    s[12] = bcd(a / 4500);
    s[13] = bcd((a / 75) % 60);
    s[14] = bcd(a % 75);
    s[15] = 2;
    s[18] = s[22] = 0x08;  // submode: data
    // The user data follows 12 sync bytes, 4 header bytes and an 8-byte subheader.
    std::memcpy(s + 24, &cooked[i * 2048], 2048);
  }
  return raw;
}

// Raw audio sectors: every byte derived from its position.
inline std::vector<uint8_t> audio_sectors(size_t n, uint8_t seed) { return pattern(n * 2352, seed); }

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_text(const fs::path& p, const std::string& text) {
  write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
}

// A fresh empty folder under the test scratch area.
inline fs::path scratch(const std::string& name) {
  fs::path d = fs::path(KORVALITH_TEST_TMP) / name;
  std::error_code ec;
  // Clears what an earlier run left. An error here is dropped, while create_directories throws if
  // it fails. Tests must not share a name, or one would wipe the other's files.
  fs::remove_all(d, ec);
  fs::create_directories(d);
  return d;
}

}  // namespace disc_fixture
