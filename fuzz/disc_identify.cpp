// Disc identification over an image (and optionally a cue sheet naming it)
// built from the input: the record it returns must keep its own rules
// whatever the bytes.
//
// Input: flags byte (bit 0 cooked 2048-byte sectors, bit 1 through a cue
// sheet, bit 2 CRC pass, bit 3 an expected serial), then with bit 1 a
// 16-bit little-endian cue length and the cue text, then the payload. The
// image is 16 empty sectors followed by the payload, so the payload holds
// the volume descriptor and whatever follows it.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disc/disc_identity.h"
#include "fuzz/fuzz_files.h"

namespace {

bool is_serial(const std::string& s) {
  if (s.size() != 10 || s[4] != '-') return false;
  for (int i = 0; i < 4; ++i)
    if (!std::isupper(static_cast<unsigned char>(s[i]))) return false;
  for (int i = 5; i < 10; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
      return false;
  return true;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  size_t pos = 1;
  std::string cue;
  if (flags & 2) {
    if (size < pos + 2) return 0;
    size_t n = data[pos] | size_t(data[pos + 1]) << 8;
    pos += 2;
    if (n > size - pos) n = size - pos;
    cue.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  const size_t sector = (flags & 1) ? 2048 : 2352;
  const size_t lead = (flags & 1) ? 0 : 24;  // user data of sector 16
  std::vector<uint8_t> image(16 * sector + lead + (size - pos), 0);
  std::memcpy(image.data() + 16 * sector + lead, data + pos, size - pos);

  FuzzFiles& files = FuzzFiles::get();
  const auto bin = files.put("disc.bin", image.data(), image.size());
  const auto sheet = files.put("disc.cue", cue.data(), cue.size());
  const std::string expected = (flags & 8) ? "SCES-00001" : "";
  const bool compute_crc = (flags & 4) != 0;
  const KorvalithV4::DiscIdentity id = KorvalithV4::identify_disc(
      (flags & 2) ? sheet : bin, expected, 0x12345678, compute_crc, compute_crc, nullptr);

  check(id.opened || (!id.iso9660 && id.volume_id.empty() && id.boot_serial.empty()));
  check(id.boot_serial.empty() || is_serial(id.boot_serial));
  check(id.region.empty() || id.region == "NTSC-U" || id.region == "PAL" || id.region == "NTSC-J");
  check(id.toc_ok ? id.tracks >= 1 && is_hex64(id.toc_fingerprint) : id.toc_fingerprint.empty());
  check(!id.crc_done || compute_crc);
  check(!id.serial_match || id.serial_expected);
  check(id.serial_expected == !expected.empty());
  check(!(id.replaced_bin_with_cue && id.fell_back_to_data_file));
  check(!id.replaced_bin_with_cue || id.via_cue);
  check(!id.fell_back_to_data_file || !id.via_cue);
  check(id.opened || !id.error.empty());
  return 0;
}
