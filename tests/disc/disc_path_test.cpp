/*
 * Checks how resolve_disc_path turns a chosen path into the file to mount, the data file behind
 * it, flags for how it got there, and message text. Tests write small images and cue sheets into a
 * scratch folder, resolve one path and compare the result with that folder's files. Cases run from
 * files taken as they are, through a BIN swapped for the sheet that lists it, to sheets that
 * cannot be used and fall back to an image. Full message strings are compared, so a change of
 * wording in the resolver breaks tests here.
 */
#include "disc/disc_path.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>

using namespace disc_fixture;
using KorvalithV4::resolve_disc_path;

namespace {

// One zero-filled block of raw sector size. The image files in these tests all hold just this, so
// expected results rest on file names and sheet text, not on disc content.
const std::vector<uint8_t> kSector(2352, 0);

// The name is quoted, so it may hold spaces or backslashes. At 75 sectors a second, tracks 2 and 3
// start at sectors 750 and 1500, far past the one-sector BIN the tests write; the expected count
// of 3 tracks therefore comes from the sheet, not from the file's length.
std::string three_track_cue(const std::string& bin) {
  return "FILE \"" + bin + "\" BINARY\n"
         "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
         "TRACK 02 AUDIO\nINDEX 01 00:10:00\n"
         "TRACK 03 AUDIO\nINDEX 01 00:20:00\n";
}

}  // namespace

TEST(DiscPath, ChosenAsIs) {
  fs::path dir = scratch("path_asis");
  // An empty choice gives an empty result and no message, rather than an error text.
  auto r = resolve_disc_path("");
  EXPECT_TRUE(r.requested.empty() && r.mount.empty() && r.data_file.empty());
  EXPECT_TRUE(r.message.empty());
  // Unlike a .bin, these types are mounted directly even though a sheet beside them lists them.
  // The upper-case CHD also covers extension case.
  for (const char* name : {"game.CHD", "game.ecm", "game.mdf"}) {
    write_file(dir / name, kSector);
    // Rewritten on each pass so that the sheet lists the image under test; without it, nothing
    // would tempt the resolver away from the image.
    write_text(dir / "game.cue", "FILE \"" + std::string(name) + "\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    auto c = resolve_disc_path(dir / name);
    EXPECT_EQ(c.mount, dir / name) << name;
    EXPECT_EQ(c.data_file, dir / name);
    EXPECT_FALSE(c.via_cue || c.replaced_bin_with_cue || c.fell_back_to_data_file);
    EXPECT_TRUE(c.message.empty());
  }
}

// The swap from BIN to sheet is silent when the sheet has one track, and explained when it brings
// more tracks.
TEST(DiscPath, BinReplacedByOwningCue) {
  fs::path dir = scratch("path_owning");
  write_file(dir / "game.bin", kSector);
  write_text(dir / "game.cue", "FILE \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  auto one = resolve_disc_path(dir / "game.bin");
  EXPECT_EQ(one.mount, dir / "game.cue");
  EXPECT_EQ(one.data_file, dir / "game.bin");
  EXPECT_TRUE(one.via_cue && one.replaced_bin_with_cue);
  EXPECT_TRUE(one.message.empty());

  // Same file name with new content: the second call has to read the sheet again to arrive at 3
  // tracks.
  write_text(dir / "game.cue", three_track_cue("game.bin"));
  auto three = resolve_disc_path(dir / "game.bin");
  EXPECT_TRUE(three.replaced_bin_with_cue);
  EXPECT_EQ(three.message,
            "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 3 tracks (including CD audio) are "
            "available.");
}

TEST(DiscPath, OwningCueFoundInFolder) {
  fs::path dir = scratch("path_folder");
  write_file(dir / "track01.bin", kSector);
  write_file(dir / "other.bin", kSector);
  // The same-stem sheet lists another file: skipped, the folder is searched.
  write_text(dir / "track01.cue", "FILE other.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  // This name shares no stem with track01.bin, so only its FILE line can tie it to the BIN.
  write_text(dir / "My Game.cue", "FILE track01.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  auto r = resolve_disc_path(dir / "track01.bin");
  EXPECT_EQ(r.mount, dir / "My Game.cue");
  EXPECT_TRUE(r.replaced_bin_with_cue);
  // No other.cue exists. The sheet found is track01.cue, whose stem belongs to a different BIN but
  // whose FILE line lists this one, so content outweighs the name.
  auto none = resolve_disc_path(dir / "other.bin");
  EXPECT_EQ(none.mount, dir / "track01.cue");
}

TEST(DiscPath, UsableCueDataFile) {
  fs::path dir = scratch("path_datafile");
  write_file(dir / "audio.bin", kSector);
  write_file(dir / "data.bin", kSector);
  // The audio file comes first on purpose: data_file must be the file holding the data track, not
  // the first FILE in the sheet.
  write_text(dir / "g.cue",
             "FILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
             "FILE data.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
  auto r = resolve_disc_path(dir / "g.cue");
  EXPECT_TRUE(r.via_cue);
  // via_cue is also set when the sheet itself was chosen; replaced_bin_with_cue is kept for a
  // choice that began as a BIN.
  EXPECT_FALSE(r.replaced_bin_with_cue);
  EXPECT_EQ(r.mount, dir / "g.cue");
  EXPECT_EQ(r.data_file, dir / "data.bin");
  EXPECT_TRUE(r.message.empty());
}

// A sheet that cannot be used gives way to an image where one is found: a listed file that exists,
// or an image with the sheet's own stem. Otherwise mount stays on the sheet and the message says
// why. In two.cue one missing file is enough to reject the sheet, although first.bin is there.
TEST(DiscPath, UnusableCueSheets) {
  fs::path dir = scratch("path_unusable");
  // Listed by both two.cue and lost.cue. In lost.cue it is the second of three FILE lines, so the
  // search must go on past a missing first entry.
  write_file(dir / "first.bin", kSector);
  // Has the stem of game.cue, whose listed game.bin is never written; this is what that row falls
  // back to.
  write_file(dir / "game.img", kSector);
  struct Row {
    const char* cue;
    const char* text;  // null: the sheet does not exist
    const char* mount; // file name mounted
    bool fell_back;
    // Null skips the comparison, leaving just the mount and flags checked for that row.
    const char* message;
  } rows[] = {
      {"game.cue", "FILE game.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", "game.img", true,
       "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
       "\"game.img\". CD audio tracks described by the cue will not be available."},
      {"two.cue",
       "FILE first.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nFILE second.bin BINARY\n"
       "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
       "first.bin", true,
       "The cue sheet \"two.cue\" does not resolve to a usable BINARY payload; falling back to "
       "\"first.bin\". CD audio tracks described by the cue will not be available."},
      {"wave.cue", "FILE song.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "wave.cue", false,
       "The cue sheet \"wave.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed "
       "sector geometry and cannot be mounted."},
      {"nofile.cue", "REM nothing\n", "nofile.cue", false, "The cue sheet \"nofile.cue\" names no FILE."},
      {"lost.cue", "FILE \"a 1.bin\" BINARY\nFILE first.bin BINARY\nFILE b.bin BINARY\n", "first.bin", true,
       nullptr},
      {"gone.cue", "FILE \"a 1.bin\" BINARY\nFILE b.bin BINARY\n", "gone.cue", false,
       "The cue sheet \"gone.cue\" references files that are not next to it: \"a 1.bin\", \"b.bin\"."},
      {"absent.cue", nullptr, "absent.cue", false, "The cue sheet \"absent.cue\" could not be read."},
  };
  for (const auto& row : rows) {
    if (row.text) write_text(dir / row.cue, row.text);
    auto r = resolve_disc_path(dir / row.cue);
    EXPECT_EQ(r.mount, dir / row.mount) << row.cue;
    EXPECT_EQ(r.fell_back_to_data_file, row.fell_back) << row.cue;
    EXPECT_FALSE(r.via_cue) << row.cue;
    // After a fallback the image is both what is mounted and the data file. For the other rows
    // data_file is left unchecked.
    if (row.fell_back) {
      EXPECT_EQ(r.data_file, r.mount) << row.cue;
    }
    if (row.message) {
      EXPECT_EQ(r.message, row.message) << row.cue;
    }
  }
}

TEST(DiscPath, SiblingImageByStemInAnyCase) {
  fs::path dir = scratch("path_sibling");
  write_file(dir / "game.ISO", kSector);
  // The listed file is absent, so the match must come from the stem "game" together with an
  // upper-case extension.
  write_text(dir / "game.cue", "FILE missing.bin BINARY\n");
  auto r = resolve_disc_path(dir / "game.cue");
  EXPECT_EQ(r.mount, dir / "game.ISO");
  EXPECT_TRUE(r.fell_back_to_data_file);
}

// A BIN listed by several sheets goes to the same-named one, else to the one
// with the most tracks, then the first by name; the folder's listing order
// never decides. Sheets are written in the row's order, in both orders of
// names, so that order cannot pick the expected one by luck. Either way the
// choice and the other sheets are named, and a data-only choice says which
// other sheets have the CD audio tracks.
TEST(DiscPath, BinListedBySeveralSheetsGoesByAFixedRule) {
  const std::string data_only = "FILE disc.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
  const std::string full = three_track_cue("disc.bin");
  // Ties with data_audio at two tracks. The row using both expects a.cue, which shows that a tie
  // is settled by name even when the losing sheet is the one with audio.
  const std::string two_data = "FILE disc.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                               "TRACK 02 MODE2/2352\nINDEX 01 00:10:00\n";
  const std::string data_audio = "FILE disc.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                                 "TRACK 02 AUDIO\nINDEX 01 00:10:00\n";
  // These endings tell which rule made the choice: track count and name order here, the shared
  // stem in the next one.
  const std::string most = "; the one with the most tracks is used (the first by name on a tie).";
  const std::string same = "; the one of the same name is used.";
  // Used where the chosen sheet has three tracks. With a one-track choice the sentence ends right
  // after the BIN's name.
  const std::string three = " so the disc's 3 tracks (including CD audio) are available.";
  struct Row {
    // A vector of pairs keeps the order written in the row, which a map would sort away.
    std::vector<std::pair<const char*, std::string>> sheets;  // in creation order
    const char* mount;
    // The other sheets are named in ranking order, not plain name order: with disc.cue chosen,
    // a.cue and z.cue (3 tracks each) come before b.cue (1 track).
    std::string message;
  } rows[] = {
      {{{"a.cue", full}, {"b.cue", data_only}}, "a.cue",
       "Mounting \"a.cue\" instead of \"disc.bin\"" + three + " Other cue sheets list it too: \"b.cue\"" + most},
      {{{"a.cue", data_only}, {"b.cue", full}}, "b.cue",
       "Mounting \"b.cue\" instead of \"disc.bin\"" + three + " Other cue sheets list it too: \"a.cue\"" + most},
      {{{"y.cue", data_only}, {"x.cue", data_only}, {"w.cue", data_only}}, "w.cue",
       "Mounting \"w.cue\" instead of \"disc.bin\". Other cue sheets list it too: \"x.cue\", \"y.cue\"" + most},
      {{{"b.cue", data_audio}, {"a.cue", two_data}}, "a.cue",
       "Mounting \"a.cue\" instead of \"disc.bin\" so the disc's 2 tracks (including CD audio) are available. "
       "Other cue sheets list it too: \"b.cue\"" + most +
       " \"a.cue\" has no CD audio tracks, but \"b.cue\" does: select that sheet to play the disc's CD audio."},
      {{{"a.cue", full}, {"disc.cue", data_only}}, "disc.cue",
       "Mounting \"disc.cue\" instead of \"disc.bin\". Other cue sheets list it too: \"a.cue\"" + same +
       " \"disc.cue\" has no CD audio tracks, but \"a.cue\" does: select that sheet to play the disc's CD "
       "audio."},
      {{{"disc.cue", data_only}, {"z.cue", full}, {"b.cue", data_only}, {"a.cue", full}}, "disc.cue",
       "Mounting \"disc.cue\" instead of \"disc.bin\". Other cue sheets list it too: \"a.cue\", \"z.cue\", "
       "\"b.cue\"" + same +
       " \"disc.cue\" has no CD audio tracks, but \"a.cue\", \"z.cue\" do: select one of those sheets to play "
       "the disc's CD audio."},
      {{{"disc.cue", full}, {"a.cue", data_only}}, "disc.cue",
       "Mounting \"disc.cue\" instead of \"disc.bin\"" + three + " Other cue sheets list it too: \"a.cue\"" + same},
      {{{"a.cue", full}, {"disc.cue", full}}, "disc.cue",
       "Mounting \"disc.cue\" instead of \"disc.bin\"" + three + " Other cue sheets list it too: \"a.cue\"" + same},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mount);
    // A new folder for each row, since a sheet left from an earlier row would also list disc.bin
    // and change both choice and message.
    fs::path dir = scratch("path_claims_" + std::to_string(++n));
    write_file(dir / "disc.bin", kSector);
    for (const auto& [name, text] : row.sheets) write_text(dir / name, text);
    auto r = resolve_disc_path(dir / "disc.bin");
    // Several rows expect the same mount, so the traced name alone does not identify one; the row
    // number does. ASSERT ends the test at the first row that fails.
    ASSERT_EQ(r.mount, dir / row.mount) << "row " << n;
    ASSERT_TRUE(r.replaced_bin_with_cue) << "row " << n;
    ASSERT_EQ(r.message, row.message) << "row " << n;
  }
}

// FILE lines found by their base names beside the sheet are noted in one
// sentence, apart from the message, whichever way the sheet was reached.
TEST(DiscPath, FilesFoundByTheirBaseNamesAreNoted) {
  fs::path dir = scratch("path_base_names");
  write_file(dir / "game.bin", kSector);
  write_file(dir / "track2.bin", kSector);
  // The sheet's path is a Windows one, so the base name has to be split off at backslashes
  // whatever the host's own separator is.
  write_text(dir / "game.cue", three_track_cue("C:\\Rips\\game.bin"));
  const std::string one =
      "The cue sheet \"game.cue\" names \"C:\\Rips\\game.bin\", which is not at that path; using "
      "\"game.bin\" beside the sheet.";
  auto chosen = resolve_disc_path(dir / "game.cue");
  EXPECT_TRUE(chosen.via_cue);
  EXPECT_EQ(chosen.data_file, dir / "game.bin");
  // The note travels in file_note alone; message stays empty because nothing was swapped or
  // refused.
  EXPECT_EQ(chosen.message, "");
  EXPECT_EQ(chosen.file_note, one);
  // Starting from the BIN, the sheet has to be recognised as its owner by base name as well, since
  // the path in the sheet does not match.
  auto via_bin = resolve_disc_path(dir / "game.bin");
  EXPECT_EQ(via_bin.mount, dir / "game.cue");
  EXPECT_EQ(via_bin.file_note, one);

  // One path uses backslashes and one a forward slash. With two such files the note gives a count
  // and quotes just the first.
  write_text(dir / "two.cue", "FILE \"C:\\Rips\\game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 "
                              "00:00:00\nFILE \"Rips/track2.bin\" BINARY\nTRACK 02 AUDIO\nINDEX 01 "
                              "00:00:00\n");
  EXPECT_EQ(resolve_disc_path(dir / "two.cue").file_note,
            "The cue sheet \"two.cue\" names 2 files at paths where they are not (such as "
            "\"C:\\Rips\\game.bin\"); using the files of the same names beside the sheet.");
  // A name that already resolves beside the sheet leaves no note.
  write_text(dir / "plain.cue", three_track_cue("game.bin"));
  EXPECT_EQ(resolve_disc_path(dir / "plain.cue").file_note, "");
}
