// What the selected disc is: whether it opens, its ISO9660 volume, boot
// serial and region, a fingerprint of its table of contents, optionally its
// CRC-32, and whether it meets a netplay disc expectation. Never fails: all
// outcomes are in the returned record.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/game_config.h"

namespace KorvalithV4 {

struct DiscIdentity {
  bool opened = false;
  bool empty_image = false;  // the image (or the BIN a cue names) holds 0 bytes
  bool iso9660 = false;
  std::string volume_id;
  std::string boot_serial;  // "ABCD-12345" or empty
  std::string region;       // "NTSC-U", "PAL", "NTSC-J" or empty
  bool serial_expected = false;
  bool serial_match = false;
  bool crc_done = false;
  uint32_t crc32 = 0;
  bool crc_expected = false;
  bool crc_match = false;
  bool via_cue = false;
  bool fell_back_to_data_file = false;
  bool replaced_bin_with_cue = false;
  bool toc_ok = false;
  int tracks = 0;
  uint32_t leadout = 0;
  std::string toc_fingerprint;  // 64 lower-case hex digits
  bool netplay_ok = true;
  std::string netplay_message;
  std::string error;  // the last problem met
};

DiscIdentity identify_disc(const std::filesystem::path& image, const std::string& expected_serial,
                           uint32_t expected_crc, bool has_expected_crc, bool compute_crc,
                           const NetplayDiscExpect* netplay_expect);

void apply_netplay_disc_expect(DiscIdentity& identity, const NetplayDiscExpect& expect);

// The boot serial named by a "cdrom:" boot line in the bytes, or empty.
std::string scan_boot_serial(std::string_view bytes);
// The region of a serial's first four characters, or empty.
std::string region_from_serial(std::string_view serial);
// The region identify_disc gives an identity for `expected_serial`: its
// boot serial's, else the expected one's; empty for an image not opened.
std::string region_for(const DiscIdentity& identity, const std::string& expected_serial);

}  // namespace KorvalithV4
