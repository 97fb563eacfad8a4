/*
 * Exercises the cue sheet parser by writing small sheets to scratch folders and comparing the
 * parsed files and tracks with expected values. A FILE line sets the current file, TRACK opens a
 * track and INDEX 01 completes it, so a track without a valid INDEX 01 leaves no entry. Positions
 * are frames within the track's file. Further tests cover how a written name becomes a path on
 * disk, which sheets count as usable, and that a FIFO blocks neither the parser nor the disc
 * reader.
 */
#include "disc/cue_sheet.h"
#include "disc/iso_reader.h"
#include "disc_fixture.h"
#include "tests/support/fifo.h"

#include <gtest/gtest.h>

using namespace disc_fixture;
using KorvalithV4::CueSheet;

namespace {

// One track entry as "number:audio:file:index01:index00:has00".
std::string tracks_of(const CueSheet& s) {
  // The last field tells a real INDEX 00 at frame 0 from none: "2:a:0:150:0:1" has one at 0, while
  // "2:a:0:0:0:0" has none.
  std::string out;
  for (const auto& t : s.cue_tracks) {
    if (!out.empty()) out += " ";
    out += std::to_string(t.number) + ":" + (t.audio ? "a" : "d") + ":" + std::to_string(t.file_index) +
           ":" + std::to_string(t.index01) + ":" + std::to_string(t.index00) + ":" +
           (t.has_index00 ? "1" : "0");
  }
  return out;
}

}  // namespace

TEST(CueSheet, ParsingEdgeCases) {
  fs::path dir = scratch("cue_rows");
  struct Row {
    const char* what;
    // Positions are minutes:seconds:frames at 75 frames a second, so 00:02:00 becomes 150 and
    // 01:00:00 becomes 4500. The 999999-minute row gives 999999 * 4500 = 4499995500, more than a
    // 32-bit int can hold, and the track is dropped instead of wrapping.
    const char* text;
    const char* files;   // names joined by '|', binary ones marked with '*'
    // An empty string means that no track survives; the sheet must still parse with ok set.
    const char* tracks;
  } rows[] = {
      {"quoted name keeps blanks and parentheses",
       "FILE \"My Game (Disc 1).bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
       "My Game (Disc 1).bin*", "1:d:0:0:0:0"},
      {"all lower case, unquoted", "file game.bin binary\n  track 01 mode2/2352\n  index 01 00:00:00\n",
       "game.bin*", "1:d:0:0:0:0"},
      // Commands are the first word of a line, as in every cue reader.
      {"TITLE between TRACK and INDEX keeps the track",
       "FILE \"a.bin\" BINARY\nTRACK 01 MODE2/2352\nTITLE \"PROFILE\"\nINDEX 01 00:00:00\n", "a.bin*",
       "1:d:0:0:0:0"},
      {"REM naming a file adds no file",
       "REM ORIGINAL FILENAME: game\nFILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
       "FILE b.bin BINARY\nTRACK 02 AUDIO\nREM FILE b.bin\nINDEX 01 00:00:00\n",
       "a.bin*|b.bin*", "1:d:0:0:0:0 2:a:1:0:0:0"},
      {"FILE as a later word is no command", "  TRACK 01 AUDIO FILE x.bin\nPERFORMER FILE\n", "", ""},
      {"WAVE is not binary", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "a.wav",
       "1:a:0:0:0:0"},
      {"missing type word", "FILE a.bin\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "a.bin", "1:a:0:0:0:0"},
      {"index 00 then index 01 at 150",
       "FILE a.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n", "a.bin*",
       "2:a:0:150:0:1"},
      {"PREGAP is no INDEX 00", "FILE a.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n",
       "a.bin*", "2:a:0:0:0:0"},
      {"INDEX 00 after 01 and INDEX 02 ignored",
       "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:10\nINDEX 00 00:00:05\nINDEX 02 00:00:20\n",
       "a.bin*", "1:a:0:10:0:0"},
      {"two TRACKs in a row", "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nTRACK 02 AUDIO\nINDEX 01 01:00:00\n",
       "a.bin*", "2:a:0:4500:0:0"},
      {"TRACK without type word ignored", "FILE a.bin BINARY\nTRACK 01\nINDEX 01 00:00:00\n", "a.bin*", ""},
      {"INDEX before any FILE ignored", "TRACK 01 AUDIO\nINDEX 01 00:00:00\n", "", ""},
      {"negative position ignored", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 -1:00:00\n", "a.bin*", ""},
      {"overflowing position ignored",
       "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 99999999999999999999:00:00\n", "a.bin*", ""},
      {"position past an int ignored", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 999999:00:00\n",
       "a.bin*", ""},
      {"FILE without a name adds nothing but resets", "FILE a.bin BINARY\nTRACK 01 AUDIO\nFILE \"\" BINARY\nINDEX 01 00:00:00\n",
       "a.bin*", ""},
      {"UTF-8 byte-order mark before the first FILE, CRLF lines",
       "\xEF\xBB\xBF" "FILE a.bin BINARY\r\nTRACK 01 MODE2/2352\r\nINDEX 01 00:00:00\r\n", "a.bin*",
       "1:d:0:0:0:0"},
      {"last line without newline, CR stripped",
       "FILE a.bin BINARY\r\nTRACK 01 MODE2/2352\r\nINDEX 01 00:00:01", "a.bin*", "1:d:0:1:0:0"},
      {"file index follows FILE lines",
       "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n",
       "a.bin*|b.bin*", "1:a:0:0:0:0 2:d:1:0:0:0"},
  };
  for (const auto& row : rows) {
    // The rows reuse one file name; write_text truncates it, so nothing of the previous sheet is
    // left. The image files named in the rows are not on disk, and the entries must come out all
    // the same.
    write_text(dir / "t.cue", row.text);
    CueSheet s = KorvalithV4::parse_cue_sheet(dir / "t.cue");
    ASSERT_TRUE(s.ok) << row.what;
    std::string files;
    for (const auto& f : s.files) files += (files.empty() ? "" : "|") + f.name + (f.binary ? "*" : "");
    EXPECT_EQ(files, row.files) << row.what;
    EXPECT_EQ(tracks_of(s), row.tracks) << row.what;
  }
}

TEST(CueSheet, SheetPredicates) {
  fs::path dir = scratch("cue_pred");
  write_file(dir / "a.bin", std::vector<uint8_t>(2352));
  write_file(dir / "b.bin", std::vector<uint8_t>(2352));
  write_text(dir / "empty.cue", "");
  CueSheet e = KorvalithV4::parse_cue_sheet(dir / "empty.cue");
  // An empty sheet that could be read is ok but not usable; with no data track to point at, the
  // data file index falls back to 0.
  EXPECT_TRUE(e.ok);
  EXPECT_FALSE(e.usable());
  EXPECT_EQ(e.data_file_index(), 0u);

  CueSheet missing = KorvalithV4::parse_cue_sheet(dir / "nope.cue");
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.usable());

  write_text(dir / "mixed.cue",
             "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
  CueSheet m = KorvalithV4::parse_cue_sheet(dir / "mixed.cue");
  EXPECT_TRUE(m.usable());
  // The index counts files, not tracks: the data track sits in b.bin, the second file, so the
  // answer is 1.
  EXPECT_EQ(m.data_file_index(), 1u);
  EXPECT_FALSE(m.has_non_binary_file());

  write_text(dir / "wave.cue", "FILE a.bin BINARY\nFILE c.wav WAVE\n");
  CueSheet w = KorvalithV4::parse_cue_sheet(dir / "wave.cue");
  // The type word is enough for this answer, since c.wav was not written to the folder.
  EXPECT_TRUE(w.has_non_binary_file());
  EXPECT_FALSE(w.usable());

  write_text(dir / "gone.cue", "FILE a.bin BINARY\nFILE gone.bin BINARY\n");
  CueSheet g = KorvalithV4::parse_cue_sheet(dir / "gone.cue");
  // A missing file keeps its place in the list, so the file indexes held by tracks stay right. The
  // size is asserted because the next lines index into the vector.
  ASSERT_EQ(g.files.size(), 2u);
  EXPECT_TRUE(g.files[0].exists);
  EXPECT_FALSE(g.files[1].exists);
  EXPECT_FALSE(g.usable());
}

TEST(CueSheet, FileResolution) {
  fs::path dir = scratch("cue_resolve");
  write_file(dir / "game.bin", std::vector<uint8_t>(2352));
  write_file(dir / "sub" / "track02.bin", std::vector<uint8_t>(2352));
  fs::create_directories(dir / "folder.bin");
  // Backslashes in a sheet count as folder separators, and letter case is ignored when looking on
  // disk. The name stays as written, while the path takes the spelling found there.
  write_text(dir / "x.cue", "FILE \"GAME.BIN\" BINARY\nFILE \"sub\\TRACK02.BIN\" BINARY\nFILE folder.bin BINARY\n");
  CueSheet s = KorvalithV4::parse_cue_sheet(dir / "x.cue");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files[0].name, "GAME.BIN");
  EXPECT_EQ(s.files[0].path, dir / "game.bin");
  EXPECT_TRUE(s.files[0].exists);
  EXPECT_EQ(s.files[1].path, dir / "sub" / "track02.bin");
  EXPECT_TRUE(s.files[1].exists);
  EXPECT_FALSE(s.files[2].exists);  // a directory is no image file
  // When nothing matches, the result is the plain joined path, not an empty one.
  EXPECT_EQ(KorvalithV4::resolve_cue_relative_file(dir, "nothing.bin"), dir / "nothing.bin");
}

// Sheets made on another machine name the path the files had there: a
// FILE not found where written is found by its plain base name beside the
// sheet, and only there.
TEST(CueSheet, FileNotWhereWrittenIsFoundByItsBaseNameBesideTheSheet) {
  fs::path dir = scratch("cue_base_name");
  // track03.bin lies only in sub, so a sheet naming it under another folder must not find it: the
  // base name search does not go into sub-folders.
  for (const char* name : {"game.bin", "Track 02.bin", "sub/track03.bin", "odd\x01.bin"})
    write_file(dir / name, std::vector<uint8_t>(2352));
  struct Row {
    const char* written;
    const char* found;  // relative to the sheet's folder; null: missing
    // False both for a file found where written and for one not found at all, so it must be read
    // together with exists.
    bool by_base_name;
  } rows[] = {
      {"C:\\Games\\Rips\\game.bin", "game.bin", true},
      {"D:/Rips/Track 02.bin", "Track 02.bin", true},
      {"Rips\\Track 02.bin", "Track 02.bin", true},
      {"C:game.bin", "game.bin", true},
      {"/nowhere/at/all/GAME.BIN", "game.bin", true},  // letter case as beside the sheet
      {"sub\\track03.bin", "sub/track03.bin", false},   // found where written
      {"C:\\Rips\\track03.bin", nullptr, false},       // not beside the sheet
      {"C:\\Rips\\odd\x01.bin", nullptr, false},      // no plain name
      {"C:\\Rips\\", nullptr, false},
      {"missing.bin", nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.written);
    write_text(dir / "x.cue", std::string("FILE \"") + r.written + "\" BINARY\n");
    CueSheet s = KorvalithV4::parse_cue_sheet(dir / "x.cue");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].name, r.written);
    EXPECT_EQ(s.files[0].exists, r.found != nullptr);
    EXPECT_EQ(s.files[0].by_base_name, r.by_base_name);
    // The path is compared for found rows alone, as a null pointer cannot be joined to a folder.
    if (r.found) EXPECT_EQ(s.files[0].path, dir / r.found);
  }
}

// A FIFO named by a FILE line counts as missing: reading it would wait for
// a writer for ever.
TEST(CueSheet, FifoTrackFileCountsAsMissing) {
  fs::path dir = scratch("cue_fifo");
  ASSERT_TRUE(testsupport::make_fifo(dir / "track.bin"));
  write_text(dir / "x.cue", "FILE track.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  // The watch returns the parsed sheet together with a flag that is set when the parse got stuck
  // on the FIFO, so a regression fails here instead of hanging the run.
  auto [s, rescued] = testsupport::FifoWatch::run(
      dir / "track.bin", [&] { return KorvalithV4::parse_cue_sheet(dir / "x.cue"); });
  EXPECT_FALSE(rescued) << "parsing waited on the FIFO";
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_FALSE(s.files[0].exists);
  EXPECT_FALSE(s.usable());
  // The reader refuses it too, without waiting.
  auto [opened, stuck] = testsupport::FifoWatch::run(dir / "track.bin", [&] {
    PS1::ISOReader r;
    return r.Open((dir / "x.cue").string());
  });
  EXPECT_FALSE(stuck);
  EXPECT_FALSE(opened);
}

TEST(CueSheet, ExtensionTest) {
  using KorvalithV4::path_has_extension_ci;
  // Case is ignored in the path and in the wanted extension alike. The last extension of the name
  // counts, so game.cue.bin is no cue.
  EXPECT_TRUE(path_has_extension_ci("a/GAME.CUE", ".cue"));
  EXPECT_TRUE(path_has_extension_ci("game.Cue", ".CUE"));
  EXPECT_FALSE(path_has_extension_ci("game", ".cue"));
  EXPECT_FALSE(path_has_extension_ci("game.cuex", ".cue"));
  EXPECT_FALSE(path_has_extension_ci("game.cue.bin", ".cue"));
}
