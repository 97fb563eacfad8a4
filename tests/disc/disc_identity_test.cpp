/*
 * Checks how a disc image is identified: boot serial, region, track layout, CRC and netplay
 * acceptance. The image tests write a small volume to a scratch folder, pass its path to
 * identify_disc and compare the fields of the result. The helpers for the serial scan, the region
 * and the netplay rules are also called directly with tables of cases. The boot line and the
 * expected serial's text are judged apart, so a disc can match a serial that differs from its boot
 * serial. The layout is compared through a SHA-256 of a short text.
 */
#include "disc/disc_identity.h"
#include "disc/psx_sha256.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>
#include <cstring>
#include <zlib.h>

using namespace disc_fixture;
using KorvalithV4::DiscIdentity;
using KorvalithV4::identify_disc;
using KorvalithV4::NetplayDiscExpect;

namespace {

std::string sha_hex(const std::string& text) {
  uint8_t d[32];
  psx_sha256_compute(text.data(), text.size(), d);
  std::string s;
  // Two hex digits and the closing NUL that snprintf writes.
  char b[3];
  for (uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Identifies with no expected CRC, no CRC run over the image and no netplay rules, so what is left
// is the layout and the scan.
DiscIdentity identify(const fs::path& p, const std::string& serial = "") {
  return identify_disc(p, serial, 0, false, false, nullptr);
}

}  // namespace

TEST(DiscIdentity, BootSerialScan) {
  // The serial comes from the last part of the path, upper-cased and stripped of punctuation:
  // slus_005.94 gives SLUS-00594. Characters after the ninth are dropped, eight are too few, and a
  // long folder name uses up the path limit before the serial is reached. The row with a NUL
  // passes its length, 19, since a plain literal would end at the NUL.
  struct Row {
    std::string bytes;
    const char* serial;
  } rows[] = {
      {"BOOT = cdrom:\\SCES_000.01;1\r\n", "SCES-00001"},
      {"BOOT=CDROM:/slus_005.94", "SLUS-00594"},
      {"BOOT = cdrom:\\\\ABCD_000.01;1", "ABCD-00001"},
      {"BOOT = cdrom:PSX.EXE;1\nx cdrom:\\DATA\\SLPS_012.34;1", "SLPS-01234"},
      {"cdrom:\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\SCUS_944.55;1", ""},
      {"cdrom:\\SCUS_9445", ""},
      {"cdrom:\\SCUS944556789", "SCUS-94455"},
      {std::string("cdrom:\\SC\0US_944.55", 19), ""},
      {"cdrom:", ""},
      {"cdrom:A", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(KorvalithV4::scan_boot_serial(r.bytes), r.serial) << r.bytes;
}

namespace {

// The boot line rule walked one position at a time, as it reads: the
// oracle for the scanner, which skips ahead.
std::string walk_boot_serial(std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // At least one byte must follow the colon, so a buffer that ends in "cdrom:" has no hit there.
  // The size test comes first and keeps short buffers out.
  for (size_t p = 0; b.size() >= 7 && p + 6 < b.size(); ++p) {
    bool hit = true;
    for (size_t k = 0; k < 6; ++k) hit = hit && lower(b[p + k]) == "cdrom:"[k];
    if (!hit) continue;
    size_t q = p + 6;
    while (q < b.size() && (b[q] == '\\' || b[q] == '/')) ++q;
    std::string path;
    // The limit of 33 counts folders as well as the file name, but not the leading slashes skipped
    // before it. It is applied before the last slash is looked for, so a serial beyond it is lost.
    for (; q < b.size() && path.size() < 33; ++q) {
      const char c = b[q];
      if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      path += c;
    }
    const size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos) path.erase(0, slash + 1);
    std::string an;
    for (char c : path)
      if (alnum(c)) an += c >= 'a' && c <= 'z' ? char(c - 32) : c;
    bool ok = an.size() >= 9;
    // The first four characters need only be non-digits and the next five must be digits. Anything
    // after those nine is not looked at.
    for (size_t i = 0; ok && i < 9; ++i) ok = i < 4 ? !(an[i] >= '0' && an[i] <= '9') : (an[i] >= '0' && an[i] <= '9');
    if (ok) return an.substr(0, 4) + "-" + an.substr(4, 5);
  }
  return {};
}

}  // namespace

// Buffers strung together from the pieces boot lines are made of, and the
// bytes that look like them (either case of each letter, the bytes one
// bit away from them, high bytes, NULs, every path end): the scanner's
// answer is the plain walk's for each.
TEST(DiscIdentity, TheScanFindsWhatAPlainWalkOfTheRuleFinds) {
  // The lone NUL is built with a count, because a "\0" literal would convert to an empty string
  // and add nothing to the buffers.
  const std::vector<std::string> pieces = {
      "cdrom:", "CDROM:", "cDrOm:", "cdro", "m:", ":", "\\", "/", "\\\\/", "SCES_000.01", "slus_123.45",
      "SLPS-01234", "ABCD", "12345", "6789", "PSX.EXE", ";1", " ", "\r\n", "\t", std::string(1, '\0'),
      "\xC3\x89", "\xE3\xED\xF2\xEF\xED", "\x03\x04\x12\x0F\x0D", "Cdrom\x1A", "{", "@", "`", "x",
      std::string(30, 'A'), "0123456789", "BOOT = ", "cdrom:\\DATA\\", "\xFF",
  };
  // The fixed start value makes each run build the same 4000 buffers, so the number printed on a
  // failure can be used to reproduce it.
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t n) {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator like this repeat after a short cycle, so the result is taken
    // from the high bits.
    return (rng >> 33) % n;
  };
  // Counts the buffers for which the oracle finds a serial. Without this, two functions that both
  // return nothing would agree on every buffer and the test would pass.
  int with_serial = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string b;
    for (uint64_t n = 1 + next(24); n > 0; --n) b += pieces[next(pieces.size())];
    const std::string want = walk_boot_serial(b);
    with_serial += !want.empty();
    ASSERT_EQ(KorvalithV4::scan_boot_serial(b), want) << "buffer " << i << ": " << testing::PrintToString(b);
  }
  EXPECT_GT(with_serial, 400);  // the pieces make real boot lines often enough
}

TEST(DiscIdentity, RegionTable) {
  // The letters at the front decide, in either case, and the number is not needed: "SLED" alone is
  // PAL. A prefix that is cut short, such as "SCE", or unknown gives an empty region.
  struct Row {
    const char* serial;
    const char* region;
  } rows[] = {
      {"SCUS-94455", "NTSC-U"}, {"slus-00594", "NTSC-U"}, {"LSP9-00001", "NTSC-U"},
      {"SCES-00001", "PAL"},    {"SLED", "PAL"},          {"SLPM-86000", "NTSC-J"},
      {"ESPM-00001", "NTSC-J"}, {"ABCD-00001", ""},       {"SCE", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(KorvalithV4::region_from_serial(r.serial), r.region) << r.serial;
}

TEST(DiscIdentity, RawImageIdentifies) {
  fs::path dir = scratch("ident_raw");
  Iso iso;
  // A second file carries the boot-file form of another serial.
  iso.root_files.push_back({"README.TXT;1", {}});
  // An expected serial is also looked for in the form boot files use, so QZTV-41807 matches this
  // text although the boot line names another disc.
  std::string note = "see QZTV_418.07";
  iso.root_files.back().data.assign(note.begin(), note.end());
  std::vector<uint8_t> raw = to_raw(iso.build());
  write_file(dir / "game.bin", raw);

  DiscIdentity id = identify_disc(dir / "game.bin", "SCES-00001", 0, false, true, nullptr);
  EXPECT_TRUE(id.opened);
  EXPECT_TRUE(id.iso9660);
  EXPECT_EQ(id.volume_id, "KORVALITH_TEST");
  EXPECT_EQ(id.boot_serial, "SCES-00001");
  EXPECT_EQ(id.region, "PAL");
  EXPECT_TRUE(id.serial_expected);
  EXPECT_TRUE(id.serial_match);
  EXPECT_TRUE(id.toc_ok);
  EXPECT_EQ(id.tracks, 1);
  uint32_t sectors = uint32_t(raw.size() / 2352);
  EXPECT_EQ(id.leadout, sectors);
  // The fingerprint is the digest of this exact text. A change of a word, the field order or a
  // line break changes it for every disc.
  EXPECT_EQ(id.toc_fingerprint,
            sha_hex("korvalith-toc-v1\ntracks=1\nleadout=" + std::to_string(sectors) +
                    "\nt=1,a=0,start=0,pregap=0\n"));
  EXPECT_TRUE(id.crc_done);
  // The CRC covers the raw file as stored, with sync, header and the zero bytes after the user
  // data, not only the 2048-byte sectors.
  EXPECT_EQ(id.crc32, uint32_t(crc32(0, raw.data(), uInt(raw.size()))));
  // A computed CRC does not count as a match when no CRC was expected.
  EXPECT_FALSE(id.crc_match);
  EXPECT_TRUE(id.error.empty()) << id.error;

  // Feeds the CRC just computed back in as the expected one. The serial is empty, so neither
  // serial flag may be set.
  DiscIdentity crc = identify_disc(dir / "game.bin", "", id.crc32, true, true, nullptr);
  EXPECT_TRUE(crc.crc_expected && crc.crc_match);
  EXPECT_FALSE(crc.serial_expected || crc.serial_match);

  EXPECT_TRUE(identify(dir / "game.bin", "QZTV-41807").serial_match);
  EXPECT_TRUE(identify(dir / "game.bin", "qztv-41807").serial_match);  // expected is upper-cased...
  write_file(dir / "lower.bin", to_raw([] {
               Iso l;
               std::string t = "qztv_418.07";
               l.root_files.push_back({"X.TXT;1", std::vector<uint8_t>(t.begin(), t.end())});
               return l.build();
             }()));
  EXPECT_FALSE(identify(dir / "lower.bin", "QZTV-41807").serial_match);  // ...the image is not
}

TEST(DiscIdentity, RegionFallsBackToExpectedSerial) {
  fs::path dir = scratch("ident_region");
  Iso iso;
  // PSX.EXE has too few letters and digits for a serial, so the region has to come from the
  // expected serial, and stays empty when there is none.
  iso.boot_line = "BOOT = cdrom:PSX.EXE;1\r\n";
  write_file(dir / "game.iso", iso.build());
  DiscIdentity id = identify(dir / "game.iso", "SLUS-00594");
  EXPECT_TRUE(id.iso9660);
  EXPECT_EQ(id.boot_serial, "");
  EXPECT_EQ(id.region, "NTSC-U");
  EXPECT_EQ(identify(dir / "game.iso").region, "");

  Iso odd;
  // Here the boot line does give a serial, but its prefix has no region. The expected serial is
  // not used then, since it would put the region of another disc on this one.
  odd.boot_line = "BOOT = cdrom:\\ABCD_000.01;1\r\n";
  write_file(dir / "odd.iso", odd.build());
  DiscIdentity o = identify(dir / "odd.iso", "SCES-00001");
  EXPECT_EQ(o.boot_serial, "ABCD-00001");
  EXPECT_EQ(o.region, "");
}

// The scan area is read in steps and judged as it arrives, stopping once
// the answer is settled; the answer is still the whole area's, whatever
// step boundary a boot line or the expected serial's text crosses, and the
// first boot line wins over a later one.
TEST(DiscIdentity, TheScanInStepsGivesTheWholeAreasAnswer) {
  fs::path dir = scratch("ident_steps");
  constexpr size_t kStep = 32 * 2048;  // one read of the scan
  const std::string line = "BOOT=cdrom:\\SCES_000.01;1\r\n", text = "SLUS_123.45";
  // The offsets put the step boundary at different points. At kStep - 12 the first step ends after
  // "BOOT=cdrom:\", just before the serial; at 2 * kStep - 9 it falls inside "cdrom:"; at kStep -
  // 3 the whole "cdrom:" lies in the second step. The text at 3 * kStep - 5 is split into "SLUS_"
  // and "123.45".
  struct Row {
    const char* name;
    std::vector<std::pair<size_t, std::string>> pokes;  // bytes written into the padding
    const char* expected;
    const char* serial;
    bool match;
  } rows[] = {
      {"boot line across the first step's end", {{kStep - 12, line}}, "", "SCES-00001", false},
      {"boot line across the second step's end", {{2 * kStep - 9, line}}, "SCES-00001", "SCES-00001", true},
      {"the first of two boot lines", {{kStep - 3, line}, {5 * kStep, "cdrom:SLPS_111.11;1"}}, "", "SCES-00001", false},
      {"serial text across a step's end, after the boot line", {{kStep - 12, line}, {3 * kStep - 5, text}},
       "SLUS-12345", "SCES-00001", true},
      {"serial text near the end of the area", {{kStep - 12, line}, {(16u << 20) - 20, text}}, "SLUS-12345",
       "SCES-00001", true},
      {"no serial text", {{kStep - 12, line}}, "SLUS-12345", "SCES-00001", false},
  };
  for (const Row& r : rows) {
    Iso iso;
    // SYSTEM.CNF must hold no boot line here, or the scan would find its serial in the first step
    // and the written bytes would not matter.
    iso.boot_line = "TCB = 4\r\n";
    // 16 MiB is 8192 sectors of 2048 bytes, so the padding reaches past the end of the area. The
    // volume's own files end at sector 26, before the first offset used.
    iso.extra_sectors = 9000;  // more than the 16 MiB scan area
    std::vector<uint8_t> img = iso.build();
    for (const auto& [at, bytes] : r.pokes) std::memcpy(&img[at], bytes.data(), bytes.size());
    write_file(dir / "steps.iso", img);
    DiscIdentity id = identify(dir / "steps.iso", r.expected);
    EXPECT_EQ(id.boot_serial, r.serial) << r.name;
    EXPECT_EQ(id.serial_match, r.match) << r.name;
    EXPECT_EQ(id.error, "") << r.name;
  }
}

TEST(DiscIdentity, LargeOneTrackIso) {
  fs::path dir = scratch("ident_large");
  write_file(dir / "big.iso", Iso().build());
  // The added length is not written out, so the image of about 410 MB takes little disk space
  // where sparse files are supported. The lead-out must follow the file size, 200000 sectors, and
  // not the few sectors the volume fills.
  fs::resize_file(dir / "big.iso", uint64_t(200000) * 2048);  // sparse
  DiscIdentity id = identify(dir / "big.iso");
  EXPECT_EQ(id.tracks, 1);
  EXPECT_EQ(id.leadout, 200000u);
  EXPECT_EQ(id.toc_fingerprint,
            sha_hex("korvalith-toc-v1\ntracks=1\nleadout=200000\nt=1,a=0,start=0,pregap=0\n"));
}

TEST(DiscIdentity, MultiTrackCueFingerprint) {
  fs::path dir = scratch("ident_cue");
  std::vector<uint8_t> raw = to_raw(Iso().build());
  write_file(dir / "game.bin", raw);
  write_file(dir / "audio.bin", audio_sectors(300, 1));
  write_text(dir / "game.cue",
             "FILE game.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
             "FILE audio.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n");
  uint32_t s = uint32_t(raw.size() / 2352);
  // The path given is the .bin, but the sheet beside it describes more tracks, so identification
  // switches to the sheet and says so in both flags.
  DiscIdentity id = identify(dir / "game.bin");
  EXPECT_TRUE(id.via_cue && id.replaced_bin_with_cue);
  EXPECT_EQ(id.boot_serial, "SCES-00001");
  EXPECT_EQ(id.tracks, 2);
  EXPECT_EQ(id.leadout, s + 300);
  // Start and pregap are positions on the whole disc, not within the track's file. The volume has
  // 30 sectors, so track 2 has pregap=30 from INDEX 00 and start=30 + 150 = 180 from INDEX 01, and
  // the lead-out is 330.
  EXPECT_EQ(id.toc_fingerprint,
            sha_hex("korvalith-toc-v1\ntracks=2\nleadout=" + std::to_string(s + 300) +
                    "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(s + 150) +
                    ",pregap=" + std::to_string(s) + "\n"));
}

TEST(DiscIdentity, Failures) {
  fs::path dir = scratch("ident_fail");
  DiscIdentity absent = identify(dir / "absent.cue");
  EXPECT_FALSE(absent.toc_ok);
  EXPECT_FALSE(absent.opened);
  EXPECT_FALSE(absent.netplay_ok);
  EXPECT_EQ(absent.error, "The cue sheet \"absent.cue\" could not be read.");

  write_text(dir / "lost.cue", "FILE lost.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  // The sheet's own text is not an image: the real reason stays.
  DiscIdentity lost = identify(dir / "lost.cue");
  EXPECT_FALSE(lost.toc_ok);
  EXPECT_FALSE(lost.opened);
  EXPECT_FALSE(lost.iso9660);
  EXPECT_EQ(lost.error, "The cue sheet \"lost.cue\" references files that are not next to it: \"lost.bin\".");

  // Forty zeroed sectors can be opened and have a track layout, but hold no volume descriptor.
  // Opening and finding a file system are therefore reported apart, and the region still comes
  // from the expected serial.
  write_file(dir / "blank.bin", std::vector<uint8_t>(2352 * 40, 0));
  DiscIdentity blank = identify(dir / "blank.bin", "SCPS-10001");
  EXPECT_TRUE(blank.toc_ok && blank.opened);
  EXPECT_FALSE(blank.iso9660);
  EXPECT_EQ(blank.region, "NTSC-J");

  DiscIdentity nochd = identify(dir / "none.chd");
  EXPECT_FALSE(nochd.opened);
  EXPECT_EQ(nochd.error, "Could not open or decode the CHD disc image.");
}

TEST(DiscIdentity, NetplayExpectation) {
  // A disc that passes the default rules. Each row changes either this disc or the rules, so the
  // message can be traced to one condition.
  DiscIdentity base;
  base.toc_ok = true;
  base.via_cue = true;
  base.tracks = 2;
  base.leadout = 1000;
  base.toc_fingerprint = "ab12";
  struct Row {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; they work only on
    // the two objects handed to them.
    void (*change)(DiscIdentity&, NetplayDiscExpect&);
    const char* message;  // empty: accepted
  } rows[] = {
      {"anything goes", [](DiscIdentity&, NetplayDiscExpect&) {}, ""},
      {"no TOC", [](DiscIdentity& i, NetplayDiscExpect&) { i.toc_ok = false; },
       "Disc TOC could not be opened for netplay."},
      {"bare bin", [](DiscIdentity& i, NetplayDiscExpect& e) { e.require_cue = true; i.via_cue = false; },
       "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {"fell back",
       [](DiscIdentity& i, NetplayDiscExpect& e) { e.require_cue = true; i.fell_back_to_data_file = true; },
       "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {"tracks", [](DiscIdentity&, NetplayDiscExpect& e) { e.required_tracks = 3; },
       "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
      {"tracks match", [](DiscIdentity&, NetplayDiscExpect& e) { e.required_tracks = 2; }, ""},
      {"leadout",
       [](DiscIdentity&, NetplayDiscExpect& e) {
         // The lead-out has a flag of its own that says whether it is required; setting the number
         // alone does not express that.
         e.has_required_leadout_lba = true;
         e.required_leadout_lba = 999;
       },
       "Disc lead-out LBA 1000 != required 999."},
      {"fingerprint", [](DiscIdentity&, NetplayDiscExpect& e) { e.required_disc_fp = "AB12"; },
       "Disc TOC fingerprint does not match this build's required dump."},
      {"fingerprint match", [](DiscIdentity&, NetplayDiscExpect& e) { e.required_disc_fp = "ab12"; }, ""},
  };
  for (const auto& row : rows) {
    DiscIdentity id = base;
    // Both results start out wrong on purpose, so a row passes only if the call writes them:
    // accepted discs must have the old message cleared and the flag set.
    id.netplay_ok = false;
    id.netplay_message = "stale";
    NetplayDiscExpect e;
    row.change(id, e);
    KorvalithV4::apply_netplay_disc_expect(id, e);
    EXPECT_EQ(id.netplay_message, row.message) << row.what;
    // The flag and the message go together: a disc is accepted exactly when there is no message.
    // The fingerprint is compared with letter case, so "AB12" is refused where "ab12" passes.
    EXPECT_EQ(id.netplay_ok, std::string(row.message).empty()) << row.what;
  }
}

TEST(DiscIdentity, NetplayOnIdentifiedBareBin) {
  fs::path dir = scratch("ident_netplay");
  write_file(dir / "game.bin", to_raw(Iso().build()));
  NetplayDiscExpect e;
  e.require_cue = true;
  // The rules are passed in this time, so identify_disc has to apply them itself. No sheet lies
  // beside the .bin, so it cannot switch to one as in the multi-track test.
  DiscIdentity id = identify_disc(dir / "game.bin", "", 0, false, false, &e);
  EXPECT_FALSE(id.netplay_ok);
  EXPECT_EQ(id.netplay_message,
            "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
}
