/*
 * Tests PS1::ISOReader and the C functions that wrap it, using small disc images built in memory
 * and written to a scratch folder. One built volume is stored with both 2048-byte and 2352-byte
 * sectors, and what the reader returns is compared with the bytes it was made from. Other tests
 * damage directory records, move the root directory or write cue sheets, then check which opens
 * and reads are refused. Disc addresses run across the files of a sheet, so expected values are
 * often offsets from the end of the data track.
 */
#include "disc/iso_reader.h"
#include "disc/iso_reader_c.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>

using namespace disc_fixture;

namespace {

// One volume in two layouts, on disk and in memory. The vectors match the files byte for byte, so
// tests can compare reads against them or alter a copy to make a damaged image.
struct Images {
  fs::path dir, raw, cooked;
  std::vector<uint8_t> cooked_bytes, raw_bytes;
  Iso iso;
};

// raw_bytes is derived from cooked_bytes, so sector n sits at n * 2048 in one and n * 2352 in the
// other: sector 16 starts at 32768 and at 37632.
Images make_images(const std::string& name) {
  Images im;
  im.dir = scratch(name);
  im.cooked_bytes = im.iso.build();
  im.raw_bytes = to_raw(im.cooked_bytes);
  im.raw = im.dir / "game.bin";
  im.cooked = im.dir / "game.iso";
  write_file(im.raw, im.raw_bytes);
  write_file(im.cooked, im.cooked_bytes);
  return im;
}

std::string hexbytes(const uint8_t* p, size_t n) {
  std::string s;
  // Room for a space, two hex digits and the terminating NUL. The first byte gets no space, so
  // {0x41, 0x01} becomes "41 01".
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

TEST(IsoReader, RawAndCookedImagesMountAndReadBack) {
  Images im = make_images("reader_basic");
  for (const fs::path& p : {im.raw, im.cooked}) {
    SCOPED_TRACE(p.string());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(p.string()));
    EXPECT_TRUE(r.IsOpen());
    EXPECT_EQ(r.GetVolumeID(), "KORVALITH_TEST");
    EXPECT_EQ(r.GetBinPath(), p.string());
    // Both layouts must report the same count, whatever their file sizes.
    EXPECT_EQ(r.GetSectorCount(), im.cooked_bytes.size() / 2048);
    EXPECT_EQ(r.TrackCount(), 1);
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_FALSE(r.TrackIsAudio(1));
    uint32_t lba = 0, size = 0;
    r.GetRootDirectory(lba, size);
    EXPECT_EQ(lba, 18u);
    EXPECT_EQ(size, 2048u);

    uint8_t sector[2048];
    ASSERT_TRUE(r.ReadSector(21, sector));
    EXPECT_EQ(0, std::memcmp(sector, &im.cooked_bytes[21 * 2048], 2048));
    // Addresses start at 0, so the count itself is the first one past the end.
    EXPECT_FALSE(r.ReadSector(r.GetSectorCount(), sector));

    // Larger than the 5000-byte file and filled with a marker. The file ends 904 bytes into its
    // third sector, so an intact exe[5000] shows that the copy stops at the file's size and not at
    // the sector's end.
    std::vector<uint8_t> exe(8000, 0xEE);
    EXPECT_EQ(r.ReadFile("SCES_000.01", exe.data(), exe.size()), 5000u);
    EXPECT_EQ(std::vector<uint8_t>(exe.begin(), exe.begin() + 5000), pattern(5000, 3));
    EXPECT_EQ(exe[5000], 0xEE);
    EXPECT_EQ(r.ReadFile("SCES_000.01", exe.data(), 0), 0u);
    EXPECT_EQ(r.ReadFile("SCES_000.01", exe.data(), 100), 100u);
    std::vector<uint8_t> movie(3000);
    EXPECT_EQ(r.ReadFile("data\\movie.str", movie.data(), movie.size()), 3000u);
    EXPECT_EQ(movie, pattern(3000, 9));
    std::string cnf(100, '\0');
    // ReadFile returns the number of bytes copied; cutting the string to it removes the unused
    // zeros before the comparison.
    cnf.resize(r.ReadFile("system.cnf", reinterpret_cast<uint8_t*>(cnf.data()), cnf.size()));
    EXPECT_EQ(cnf, im.iso.boot_line);
  }
}

TEST(IsoReader, RawSectorsOnlyFromRawImages) {
  Images im = make_images("reader_rawread");
  uint8_t raw[2352];
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(im.raw.string()));
  ASSERT_TRUE(r.ReadRawSector(16, raw));
  EXPECT_EQ(0, std::memcmp(raw, &im.raw_bytes[16 * 2352], 2352));
  // Open on a reader already in use replaces its image. With 2048-byte sectors there are no raw
  // bytes to return, so the read is refused.
  ASSERT_TRUE(r.Open(im.cooked.string()));
  EXPECT_FALSE(r.ReadRawSector(16, raw));
}

// Lookup ignores case and takes either slash in front, but a ";1" version suffix is not accepted,
// a missing folder in the middle fails the path, and a file in a subfolder is not found by its
// bare name.
TEST(IsoReader, FindFileRules) {
  Images im = make_images("reader_find");
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(im.raw.string()));
  struct Row {
    const char* path;
    bool found;
  } rows[] = {
      {"SYSTEM.CNF", true},   {"/SYSTEM.CNF", true},      {"\\system.cnf", true},
      {"SYSTEM.CNF;1", false}, {"DATA/MOVIE.STR", true},  {"DATA", true},
      {"DATA/X/MOVIE.STR", false}, {"MOVIE.STR", false},  {"", false},
  };
  for (const auto& row : rows) {
    PS1::ISOFileEntry e;
    EXPECT_EQ(r.FindFile(row.path, e), row.found) << row.path;
  }
  PS1::ISOFileEntry e;
  ASSERT_TRUE(r.FindFile("data", e));
  EXPECT_TRUE(e.is_directory);
  EXPECT_EQ(r.GetFileSize("SCES_000.01"), 5000u);
  // An empty path means the root here, although FindFile rejects it. The three entries leave out
  // the "." and ".." records.
  auto root = r.ListFiles("");
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].name, "SYSTEM.CNF");
  EXPECT_EQ(r.ListFiles("data").size(), 1u);
  // A trailing slash is not trimmed, so the folder is not found and the list is empty.
  EXPECT_TRUE(r.ListFiles("DATA/").empty());
}

TEST(IsoReader, SubChannelQ) {
  Images im = make_images("reader_subq");
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(im.raw.string()));
  uint8_t q[12];
  bool from_toc = false;
  ASSERT_TRUE(r.ReadSubChannelQ(0, q, &from_toc));
  EXPECT_TRUE(from_toc);
  // Bytes 0 to 2 are control/ADR, track and index, 3 to 5 the time within the track, 6 to 8 the
  // disc time, in BCD minutes, seconds and frames. Disc time runs 150 frames ahead of the LBA, so
  // LBA 0 reads 00:02:00.
  EXPECT_EQ(hexbytes(q, 12), "41 01 01 00 00 00 00 02 00 00 30 20");
  // The flag pointer is required: with null the call fails even though q is valid.
  EXPECT_FALSE(r.ReadSubChannelQ(0, q, nullptr));
}

TEST(IsoReader, NoVolumeDescriptorStillMounts) {
  fs::path dir = scratch("reader_novd");
  write_file(dir / "blank.img", std::vector<uint8_t>(2352 * 20, 0));
  // 6244 bytes are three 2048-byte sectors plus 100, and would be fewer than three at 2352, so the
  // count also shows which sector size was picked.
  write_file(dir / "odd.img", std::vector<uint8_t>(2048 * 3 + 100, 0));
  write_file(dir / "empty.bin", {});
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((dir / "blank.img").string()));
  EXPECT_EQ(r.GetVolumeID(), "");
  // Start at 1 so that a sum of 0 proves the reader wrote both values.
  uint32_t lba = 1, size = 1;
  r.GetRootDirectory(lba, size);
  EXPECT_EQ(lba + size, 0u);
  EXPECT_EQ(r.TrackCount(), 1);
  EXPECT_TRUE(r.ListFiles("").empty());
  ASSERT_TRUE(r.Open((dir / "odd.img").string()));
  EXPECT_EQ(r.GetSectorCount(), 3u);  // trailing partial sector ignored
  EXPECT_FALSE(r.Open((dir / "empty.bin").string()));
  // The reader had odd.img open before this; a failed Open must not leave the earlier image in
  // place.
  EXPECT_FALSE(r.IsOpen());
  EXPECT_FALSE(r.Open((dir / "missing.bin").string()));
  EXPECT_FALSE(r.Open(dir.string()));
}

// Data track (raw), then an audio track in its own file with a 2-second
// INDEX 00 pregap, then a second audio track in the same file.
TEST(IsoReader, MultiTrackCue) {
  Images im = make_images("reader_cue");
  size_t data_sectors = im.raw_bytes.size() / 2352;
  // At 75 sectors a second, the 400 sectors split into a pregap at 0 to 149, track 2 from 150 and
  // track 3 from 300.
  auto audio = audio_sectors(400, 5);
  write_file(im.dir / "Track 02.bin", audio);
  write_text(im.dir / "game.cue",
             "FILE \"game.bin\" BINARY\r\n"
             "  TRACK 01 MODE2/2352\r\n"
             "    INDEX 01 00:00:00\r\n"
             "FILE \"Track 02.bin\" BINARY\r\n"
             "  TRACK 02 AUDIO\r\n"
             "    INDEX 00 00:00:00\r\n"
             "    INDEX 01 00:02:00\r\n"
             "  TRACK 03 AUDIO\r\n"
             "    INDEX 01 00:04:00\r\n");
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((im.dir / "game.cue").string()));
  EXPECT_EQ(r.GetVolumeID(), "KORVALITH_TEST");
  EXPECT_EQ(r.GetBinPath(), (im.dir / "game.bin").string());
  ASSERT_EQ(r.TrackCount(), 3);
  // The second file follows the first directly on the disc, so its sector n has LBA s2 + n.
  uint32_t s2 = uint32_t(data_sectors);
  EXPECT_EQ(r.TrackStartLBA(2), s2 + 150);
  EXPECT_EQ(r.TrackPregapLBA(2), s2);
  EXPECT_TRUE(r.TrackIsAudio(2));
  EXPECT_EQ(r.TrackStartLBA(3), s2 + 300);
  // Without an INDEX 00 the pregap address equals the start address.
  EXPECT_EQ(r.TrackPregapLBA(3), s2 + 300);
  EXPECT_EQ(r.GetSectorCount(), s2 + 400);
  // A track number not on the disc answers 0, which is also the start of a real first track, so
  // the value alone does not signal an error.
  EXPECT_EQ(r.TrackStartLBA(9), 0u);

  uint8_t raw[2352];
  ASSERT_TRUE(r.ReadRawSector(s2 + 160, raw));
  EXPECT_EQ(0, std::memcmp(raw, &audio[160 * 2352], 2352));
  // Checks both edges of the join: s2 - 1 still belongs to the data file, s2 opens the next
  // segment, and s2 + 400 lies past the last.
  ASSERT_NE(r.SegmentForLBA(s2 - 1), nullptr);
  EXPECT_EQ(r.SegmentForLBA(s2 - 1)->path, (im.dir / "game.bin").string());
  EXPECT_EQ(r.SegmentForLBA(s2)->first_lba, s2);
  EXPECT_EQ(r.SegmentForLBA(s2 + 400), nullptr);

  uint8_t q[12];
  bool from_toc;
  ASSERT_TRUE(r.ReadSubChannelQ(s2 + 10, q, &from_toc));  // in track 2's pregap
  EXPECT_EQ(q[0], 0x41);  // still inside track 1 by start LBA
  ASSERT_TRUE(r.ReadSubChannelQ(s2 + 150 + 75 + 3, q, &from_toc));
  // The LBA is 78 frames into track 2, which is one second and 3 frames. The first byte is 01 for
  // audio, where the data track gives 41.
  EXPECT_EQ(hexbytes(q, 6), "01 02 01 00 01 03");
  ASSERT_TRUE(r.ReadSubChannelQ(s2 + 299, q, &from_toc));
  EXPECT_EQ(q[1], 0x02);
}

TEST(IsoReader, CueWithoutIndex01GetsDefaultTrack) {
  Images im = make_images("reader_cue_noidx");
  // With no INDEX 01 the sheet yields one default track at LBA 0, and the PREGAP line does not
  // shift it.
  write_text(im.dir / "a.cue", "FILE game.bin BINARY\nTRACK 01 MODE2/2352\nPREGAP 00:02:00\n");
  write_text(im.dir / "wave.cue", "FILE game.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  write_text(im.dir / "nofile.cue", "FILE missing.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((im.dir / "a.cue").string()));
  ASSERT_EQ(r.TrackCount(), 1);
  EXPECT_EQ(r.TrackStartLBA(1), 0u);
  EXPECT_FALSE(r.Open((im.dir / "wave.cue").string()));
  EXPECT_FALSE(r.Open((im.dir / "nofile.cue").string()));
  // A failed Open also clears the track table left by a.cue.
  EXPECT_EQ(r.TrackCount(), 0);
}

TEST(IsoReader, CorruptDirectoryRecordsAreRefused) {
  Images im = make_images("reader_corrupt");
  std::vector<uint8_t> img = im.cooked_bytes;
  // Root record 3 (first file): identifier length running past its record.
  uint8_t* root = &img[18 * 2048];
  // A directory record's first byte is its own length. Adding the lengths of "." and ".." gives
  // the offset of SYSTEM.CNF's record.
  size_t off = root[0] + root[root[0]];
  uint8_t* rec = root + off;
  // Byte 32 holds the identifier's length.
  rec[32] = 200;
  // DATA folder entry: extent far past the end of the image.
  PS1::ISOReader probe;
  write_file(im.dir / "bad.iso", img);
  ASSERT_TRUE(probe.Open((im.dir / "bad.iso").string()));
  auto names = probe.ListFiles("");
  // Only the damaged record is dropped; the walk goes on by record length and still finds the file
  // and folder after it.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "SCES_000.01");

  std::vector<uint8_t> img2 = im.cooked_bytes;
  uint8_t* root2 = &img2[18 * 2048];
  size_t o = 0;
  for (int i = 0; i < 4; ++i) o += root2[o];  // ".", "..", SYSTEM.CNF, SCES -> DATA
  // Offset 2 in a record is the extent's address and offset 10 its size in bytes, each stored in
  // both byte orders.
  put733(root2 + o + 2, 0x7FFFFFF0);
  write_file(im.dir / "bad2.iso", img2);
  ASSERT_TRUE(probe.Open((im.dir / "bad2.iso").string()));
  EXPECT_TRUE(probe.ListFiles("DATA").empty());
  // Points the extent back inside the image so that the size written next is the one bad value.
  put733(root2 + o + 2, 19);
  put733(root2 + o + 10, 0xFFFFFFF0u);  // a 4 GiB directory
  write_file(im.dir / "bad3.iso", img2);
  ASSERT_TRUE(probe.Open((im.dir / "bad3.iso").string()));
  EXPECT_TRUE(probe.ListFiles("DATA").empty());
}

TEST(IsoReader, DirectoryContinuesInNextSector) {
  Images im = make_images("reader_dir2");
  Iso iso;
  // Gives free sectors at the end of the image. The root cannot grow where it is, because the
  // sector after it is in use.
  iso.extra_sectors = 8;
  std::vector<uint8_t> img = iso.build();
  // Move the root's last record (DATA) to the start of a second root sector.
  uint8_t* root = &img[18 * 2048];
  size_t o = 0;
  for (int i = 0; i < 4; ++i) o += root[o];
  // Copied before the record is wiped below. The zeros left behind mean that nothing more is in
  // this sector, so the reader must carry on at the next one.
  std::vector<uint8_t> rec(root + o, root + o + root[o]);
  std::memset(root + o, 0, rec.size());
  std::vector<uint8_t> second(2048, 0);
  std::memcpy(second.data(), rec.data(), rec.size());
  uint32_t spare = uint32_t(img.size() / 2048) - 4;
  std::memcpy(&img[size_t(spare) * 2048], root, 2048);
  std::memcpy(&img[size_t(spare + 1) * 2048], second.data(), 2048);
  uint8_t* pvd = &img[16 * 2048];
  // The volume descriptor is in sector 16 and holds the root's own record at byte 156. Address and
  // size must both change: at 2048 bytes the second sector would never be read.
  put733(pvd + 156 + 2, spare);
  put733(pvd + 156 + 10, 4096);
  write_file(im.dir / "two.iso", img);
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((im.dir / "two.iso").string()));
  auto list = r.ListFiles("");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].name, "DATA");
  // A zero length byte at the second sector's start ends the listing there.
  std::memset(&img[size_t(spare + 1) * 2048], 0, 2048);
  write_file(im.dir / "two.iso", img);
  ASSERT_TRUE(r.Open((im.dir / "two.iso").string()));
  EXPECT_EQ(r.ListFiles("").size(), 2u);
}

TEST(IsoReader, VolumeIdDropsBlanks) {
  fs::path dir = scratch("reader_volid");
  struct Row {
    const char* label;
    // A blank inside the label is dropped too, not just padding at the end.
    const char* want;
  } rows[] = {{"MY DISC", "MYDISC"}, {"", ""}, {"ABC", "ABC"}};
  for (const auto& row : rows) {
    Iso iso;
    iso.volume = row.label;
    write_file(dir / "v.iso", iso.build());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((dir / "v.iso").string()));
    EXPECT_EQ(r.GetVolumeID(), row.want) << row.label;
  }
}

// Each call must accept a null handle. The track count then answers 1, while the other queries and
// reads answer 0.
TEST(IsoFacade, NullHandleAnswers) {
  uint8_t buf[2352];
  int flag = 7;
  EXPECT_EQ(iso_track_count(nullptr), 1);
  EXPECT_EQ(iso_sector_count(nullptr), 0);
  EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0);
  EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0);
  EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
  EXPECT_EQ(iso_read_sector(nullptr, 0, buf), 0);
  EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
  EXPECT_EQ(iso_read_subq(nullptr, 0, buf, 12, &flag), 0);
  iso_close(nullptr);
}

TEST(IsoFacade, ReadsThroughHandle) {
  Images im = make_images("facade");
  write_text(im.dir / "wave.cue", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  write_file(im.dir / "junk.chd", pattern(4096, 1));
  // A missing file, a sheet with no BINARY track and a CHD with meaningless content all come back
  // as a null handle.
  for (const char* name : {"missing.bin", "wave.cue", "junk.chd"})
    EXPECT_EQ(iso_open((im.dir / name).string().c_str()), nullptr) << name;
  IsoReaderHandle h = iso_open(im.raw.string().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(iso_sector_count(h), int(im.raw_bytes.size() / 2352));
  uint8_t buf[2352];
  // The marker shows that a refused read leaves the caller's buffer alone.
  std::memset(buf, 0x5A, sizeof buf);
  // The size passed is the buffer's capacity; 2048 is too small for a raw sector, so nothing is
  // copied.
  EXPECT_EQ(iso_read_raw_sector(h, 16, buf, 2048), 0);
  EXPECT_EQ(buf[0], 0x5A);
  EXPECT_EQ(iso_read_raw_sector(h, 16, buf, 2352), 1);
  EXPECT_EQ(0, std::memcmp(buf, &im.raw_bytes[16 * 2352], 2352));
  EXPECT_EQ(iso_read_sector(h, 16, buf), 1);
  EXPECT_EQ(0, std::memcmp(buf, &im.cooked_bytes[16 * 2048], 2048));
  // An LBA before the first track (a negative int) reads nothing.
  std::memset(buf, 0x5A, sizeof buf);
  // Taken as unsigned, -150 would become 4294967146, so the sign has to be dealt with before the
  // value is used as an LBA.
  EXPECT_EQ(iso_read_sector(h, -150, buf), 0);
  EXPECT_EQ(iso_read_raw_sector(h, -1, buf, 2352), 0);
  EXPECT_EQ(buf[0], 0x5A);
  int flag = 0;
  // Needs room for all 12 bytes and a flag pointer; lacking either, it returns 0.
  EXPECT_EQ(iso_read_subq(h, 0, buf, 11, &flag), 0);
  EXPECT_EQ(iso_read_subq(h, 0, buf, 12, nullptr), 0);
  EXPECT_EQ(iso_read_subq(h, 0, buf, 12, &flag), 1);
  EXPECT_EQ(flag, 1);
  // The caller owns each handle from iso_open and closes it once.
  iso_close(h);
  IsoReaderHandle c = iso_open(im.cooked.string().c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(iso_read_raw_sector(c, 0, buf, 2352), 0);
  iso_close(c);
}

TEST(IsoReader, SubChannelQInFirstTrackPregap) {
  Images im = make_images("reader_subq_pregap");
  write_text(im.dir / "p.cue", "FILE game.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n");
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((im.dir / "p.cue").string()));
  EXPECT_EQ(r.TrackPregapLBA(1), 0u);
  EXPECT_EQ(r.TrackStartLBA(1), 150u);
  uint8_t q[12];
  bool from_toc = false;
  ASSERT_TRUE(r.ReadSubChannelQ(10, q, &from_toc));
  // LBA 10 lies before INDEX 01 at 150. It still reports index 01 and a track time of zero instead
  // of counting down, while disc time goes on: 10 + 150 frames is 00:02:10.
  EXPECT_EQ(hexbytes(q, 9), "41 01 01 00 00 00 00 02 10");
  ASSERT_TRUE(r.ReadSubChannelQ(151, q, &from_toc));
  // One frame past the start gives track time 00:00:01, and 151 + 150 = 301 frames gives disc time
  // 00:04:01.
  EXPECT_EQ(hexbytes(q, 9), "41 01 01 00 00 01 00 04 01");
}

TEST(IsoReader, SectorsPastFourGiB) {
  fs::path dir = scratch("reader_large");
  fs::path img = dir / "large.bin";
  constexpr uint32_t kSectors = 1900000;  // 4.47 GB raw, sparse
  write_file(img, {});
  // Extends the file without writing its contents. The cast matters: 1900000 * 2352 is 4468800000,
  // which in 32 bits would wrap to 173832704.
  fs::resize_file(img, uint64_t(kSectors) * 2352);
  std::vector<uint8_t> marker = pattern(2352, 77);
  {
    // Opening for both input and output keeps the resized file; output alone would truncate it.
    // The block closes the stream so that the marker is written out before the reader opens the
    // image.
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(uint64_t(kSectors - 2) * 2352));
    f.write(reinterpret_cast<const char*>(marker.data()), 2352);
  }
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(img.string()));
  EXPECT_EQ(r.GetSectorCount(), kSectors);
  uint8_t raw[2352], user[2048];
  // This sector begins beyond 4 GiB, so an offset computed in 32 bits would land on zeros near the
  // front of the file.
  ASSERT_TRUE(r.ReadRawSector(kSectors - 2, raw));
  EXPECT_EQ(0, std::memcmp(raw, marker.data(), 2352));
  ASSERT_TRUE(r.ReadSector(kSectors - 2, user));
  // User data starts 24 bytes into a raw Mode 2 sector, after 12 bytes of sync, 4 of header and 8
  // of subheader.
  EXPECT_EQ(0, std::memcmp(user, marker.data() + 24, 2048));
  // Closed first because some platforms refuse to delete a file that is still open.
  r.Close();
  fs::remove(img);
}
