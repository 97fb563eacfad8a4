#include "disc/disc_path.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>

using namespace disc_fixture;
using KorvalithV4::resolve_disc_path;

namespace {

const std::vector<uint8_t> kSector(2352, 0);

std::string three_track_cue(const std::string& bin) {
  return "FILE \"" + bin + "\" BINARY\n"
         "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
         "TRACK 02 AUDIO\nINDEX 01 00:10:00\n"
         "TRACK 03 AUDIO\nINDEX 01 00:20:00\n";
}

}  // namespace

TEST(DiscPath, ChosenAsIs) {
  fs::path dir = scratch("path_asis");
  auto r = resolve_disc_path("");
  EXPECT_TRUE(r.requested.empty() && r.mount.empty() && r.data_file.empty());
  EXPECT_TRUE(r.message.empty());
  for (const char* name : {"game.CHD", "game.ecm", "game.mdf"}) {
    write_file(dir / name, kSector);
    write_text(dir / "game.cue", "FILE \"" + std::string(name) + "\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    auto c = resolve_disc_path(dir / name);
    EXPECT_EQ(c.mount, dir / name) << name;
    EXPECT_EQ(c.data_file, dir / name);
    EXPECT_FALSE(c.via_cue || c.replaced_bin_with_cue || c.fell_back_to_data_file);
    EXPECT_TRUE(c.message.empty());
  }
}

TEST(DiscPath, BinReplacedByOwningCue) {
  fs::path dir = scratch("path_owning");
  write_file(dir / "game.bin", kSector);
  write_text(dir / "game.cue", "FILE \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  auto one = resolve_disc_path(dir / "game.bin");
  EXPECT_EQ(one.mount, dir / "game.cue");
  EXPECT_EQ(one.data_file, dir / "game.bin");
  EXPECT_TRUE(one.via_cue && one.replaced_bin_with_cue);
  EXPECT_TRUE(one.message.empty());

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
  write_text(dir / "My Game.cue", "FILE track01.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  auto r = resolve_disc_path(dir / "track01.bin");
  EXPECT_EQ(r.mount, dir / "My Game.cue");
  EXPECT_TRUE(r.replaced_bin_with_cue);
  auto none = resolve_disc_path(dir / "other.bin");
  EXPECT_EQ(none.mount, dir / "track01.cue");
}

TEST(DiscPath, UsableCueDataFile) {
  fs::path dir = scratch("path_datafile");
  write_file(dir / "audio.bin", kSector);
  write_file(dir / "data.bin", kSector);
  write_text(dir / "g.cue",
             "FILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
             "FILE data.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
  auto r = resolve_disc_path(dir / "g.cue");
  EXPECT_TRUE(r.via_cue);
  EXPECT_FALSE(r.replaced_bin_with_cue);
  EXPECT_EQ(r.mount, dir / "g.cue");
  EXPECT_EQ(r.data_file, dir / "data.bin");
  EXPECT_TRUE(r.message.empty());
}

TEST(DiscPath, UnusableCueSheets) {
  fs::path dir = scratch("path_unusable");
  write_file(dir / "first.bin", kSector);
  write_file(dir / "game.img", kSector);
  struct Row {
    const char* cue;
    const char* text;  // null: the sheet does not exist
    const char* mount; // file name mounted
    bool fell_back;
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
  write_text(dir / "game.cue", "FILE missing.bin BINARY\n");
  auto r = resolve_disc_path(dir / "game.cue");
  EXPECT_EQ(r.mount, dir / "game.ISO");
  EXPECT_TRUE(r.fell_back_to_data_file);
}
