#include "frontend/disc_resolve.h"

#include "frontend/launcher.h"
#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;
using testing::HasSubstr;

namespace {

class Disc : public FrontendTest {
 protected:
  // A raw image whose SYSTEM.CNF boots SCES_000.01 (serial SCES-00001).
  fs::path make_disc(const fs::path& p) {
    disc_fixture::Iso iso;
    write_file(p, disc_fixture::to_raw(iso.build()));
    return p;
  }
};

TEST_F(Disc, CueIsReplacedByItsBin) {
  write_text(root / "game.cue", "");
  write_text(root / "game.bin", "");
  write_text(root / "only.cue", "");
  write_text(root / "UP.CUE", "");
  write_text(root / "UP.BIN", "");
  struct Row {
    const char* given;
    const char* expected;
  } rows[] = {
      {"game.cue", "game.bin"},
      {"only.cue", "only.cue"},
      {"UP.CUE", "UP.BIN"},  // upper-case extension tried second
      {"game.bin", "game.bin"},
      {"noext", "noext"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(normalize_disc_path_for_launch(root / r.given), root / r.expected) << r.given;
  // Relative paths are made absolute.
  EXPECT_TRUE(normalize_disc_path_for_launch("rel/x.iso").is_absolute());
}

TEST_F(Disc, DiscArgumentCueResolvesToTheAbsoluteBin) {
  const fs::path bin = make_disc(root / "game.bin");
  write_text(root / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_disc_for_runtime({}, (root / "game.cue").c_str(), "", "x"), bin);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(exe_dir / "disc.cfg"));  // an explicit disc is not remembered
}

TEST_F(Disc, MissingDiscArgumentIsRefusedEvenWithAGoodRememberedDisc) {
  write_cached_path("x", "disc.cfg", make_disc(root / "good.bin"));
  const fs::path missing = root / "missing.bin";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_disc_for_runtime({}, missing.c_str(), "", "x").empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Disc Image Not Found: ", 0), 0u) << err;
  EXPECT_THAT(err, testing::EndsWith("\n\nSelected path:\n" + missing.string() + "\n"));
  EXPECT_EQ(err.find("Disc Image Not Found", 1), std::string::npos);  // one message
}

TEST_F(Disc, SerialMismatchOnlyWarns) {
  const fs::path disc = make_disc(root / "game1.bin");
  g_disc_serials["GAME1"] = "slus-99999";
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_disc_for_runtime({}, disc.c_str(), "", "x"), disc);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Disc Image Warning: "));
  EXPECT_THAT(err, HasSubstr("expected game ID SLUS-99999"));
  EXPECT_THAT(err, HasSubstr("\n\nThis may be the wrong game or a corrupt image. The runtime "
                             "will try to run it anyway.\n"));
}

TEST_F(Disc, ExpectedSerialFollowsTheDiscList) {
  struct Row {
    bool listed;
    const char* disc;
    const char* game_id;
    const char* expected;
  } rows[] = {
      {false, "game1.bin", "SCES-00001", "SCES-00001"},  // no list: the game id
      {false, "game1.bin", "", ""},
      {true, "Game1.cue", "SCES-00001", "SLUS-00002"},   // stem upper-cased
      {true, "other.bin", "SCES-00001", ""},             // not listed: no check
  };
  for (const Row& r : rows) {
    g_disc_serials.clear();
    if (r.listed) g_disc_serials["GAME1"] = "SLUS-00002";
    EXPECT_EQ(expected_serial_for_disc(root / r.disc, r.game_id), r.expected) << r.disc;
  }
}

TEST_F(Disc, MatchingSerialAndUnlistedDiscPassQuietly) {
  const fs::path disc = make_disc(root / "other.bin");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(validate_disc_for_launch(disc, "SCES-00001"));
  g_disc_serials["GAME1"] = "SLUS-99999";
  EXPECT_TRUE(validate_disc_for_launch(disc, "SCES-00001"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Disc, ConfiguredThenRememberedDisc) {
  const fs::path conf = make_disc(exe_dir / "conf.bin");
  const fs::path kept = make_disc(root / "kept.bin");
  write_cached_path("x", "disc.cfg", kept);
  // A relative configured disc is found beside the executable.
  EXPECT_EQ(resolve_disc_for_runtime("conf.bin", nullptr, "", "x"), conf);
  // A configured disc that does not exist is skipped silently.
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_disc_for_runtime(root / "gone.bin", nullptr, "", "x"), kept);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Disc, FirstRunPicksAndRemembers) {
  const fs::path disc = make_disc(root / "picked.bin");
  use_fake_dialog(disc);
  s_picker_game_name = "Game";
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_disc_for_runtime({}, nullptr, "SCES-00001", "x"), disc);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Game — game disc image needed: Step 2 of 2 — game disc image\n\nIn the "
                        "next window, select your Game (SCES-00001) disc image ripped"));
  EXPECT_THAT(dialog_args(),
              HasSubstr("--title=Game — Step 2 of 2: select Game disc image (.cue / .bin / .img "
                        "/ .iso / .car / .chd)\n--file-filter=PS1 Disc Images "
                        "(*.cue;*.bin;*.img;*.iso;*.car;*.chd) | *.cue *.bin *.img *.iso *.car "
                        "*.chd\n"));
  EXPECT_EQ(read_cached_path("x", "disc.cfg"), disc);
  // The next run takes it from disc.cfg without any dialog.
  fs::remove(root / "dialog_args.txt");
  EXPECT_EQ(resolve_disc_for_runtime({}, nullptr, "SCES-00001", "x"), disc);
  EXPECT_FALSE(fs::exists(root / "dialog_args.txt"));
}

TEST_F(Disc, CancelledOrHeadlessFirstRunGivesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_disc_for_runtime({}, nullptr, "", "x").empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("--disc <path>"));
  use_fake_dialog("");
  EXPECT_TRUE(resolve_disc_for_runtime({}, nullptr, "", "x").empty());
  EXPECT_FALSE(fs::exists(exe_dir / "disc.cfg"));
}

}  // namespace
