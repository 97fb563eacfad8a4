#include "frontend/disc_resolve.h"

#include <functional>

#include "frontend/launcher.h"
#include "tests/frontend/frontend_fixture.h"
#include "tests/support/fifo.h"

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

// The sheet the user chose is read first: kept when it can be used (its
// same-named BIN may be another disc), traded for that BIN only when it
// cannot, saying what it lacks.
TEST_F(Disc, DiscArgumentCueIsKeptWhenUsableElseTradedForItsBin) {
  const std::string one_track = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  make_disc(root / "game.bin");
  write_text(root / "game.cue", "FILE \"game.bin\" BINARY\n" + one_track);
  make_disc(root / "other.bin");
  make_disc(root / "wrong.bin");
  write_text(root / "wrong.cue", "FILE \"other.bin\" BINARY\n" + one_track);
  write_text(root / "bom.cue", "\xEF\xBB\xBF" "FILE \"game.bin\" BINARY\r\n" + one_track);
  make_disc(root / "bom.bin");
  make_disc(root / "broken.bin");
  write_text(root / "broken.cue", "FILE \"gone.bin\" BINARY\n" + one_track);
  struct Row {
    const char* given;
    const char* chosen;
    std::string err;
  } rows[] = {
      {"game.cue", "game.cue", ""},
      {"wrong.cue", "wrong.cue", ""},
      {"bom.cue", "bom.cue", ""},
      {"broken.cue", "broken.bin",
       "korvalith: The cue sheet \"broken.cue\" references files that are not next to it: "
       "\"gone.bin\". Mounting \"broken.bin\" beside it instead; CD audio tracks described by the "
       "cue will not be available.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.given);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_disc_for_runtime({}, (root / r.given).c_str(), "", "x"), root / r.chosen);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
  }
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

// The message of "Disc Image Not Found" for a given disc, path cut off.
std::string not_found_reason(const fs::path& disc) {
  testing::internal::CaptureStderr();
  const bool ok = validate_disc_for_launch(disc, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok) << disc;
  const std::string tail = "\n\nSelected path:\n" + disc.string() + "\n";
  EXPECT_THAT(err, testing::EndsWith(tail));
  return err.substr(0, err.size() - std::min(err.size(), tail.size()));
}

// A FIFO as the disc, or named by a cue's FILE line, is refused at once
// with what a missing file gets.
TEST_F(Disc, FifoDiscIsRefusedLikeAMissingOne) {
  const fs::path fifo = root / "fifo.bin";
  ASSERT_TRUE(testsupport::make_fifo(fifo));
  auto [reason, rescued] =
      testsupport::FifoWatch::run(fifo, [&] { return not_found_reason(fifo); });
  EXPECT_FALSE(rescued) << "waited on the FIFO";
  EXPECT_EQ(reason, not_found_reason(root / "missing.bin"));

  write_text(root / "fifo_track.cue", "FILE \"fifo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  write_text(root / "gone_track.cue", "FILE \"fifo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  auto [cue_reason, cue_rescued] = testsupport::FifoWatch::run(
      fifo, [&] { return not_found_reason(root / "fifo_track.cue"); });
  EXPECT_FALSE(cue_rescued) << "waited on the FIFO";
  fs::remove(fifo);
  std::string gone = not_found_reason(root / "gone_track.cue");
  gone.replace(gone.find("gone_track.cue"), 14, "fifo_track.cue");
  EXPECT_EQ(cue_reason, gone);
}

// A cue sheet that resolves to no image is refused with its own reason; its
// text is never read as a disc image.
TEST_F(Disc, CueWithoutItsImageIsRefusedWithItsOwnReason) {
  write_text(root / "lost.cue", "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  EXPECT_EQ(not_found_reason(root / "lost.cue"),
            "Disc Image Not Found: The cue sheet \"lost.cue\" references files that are not next "
            "to it: \"lost.bin\".");
  std::vector<uint8_t> junk = disc_fixture::pattern(40000, 9);
  for (uint8_t& b : junk)
    if (b == '\n') b = ' ';  // one long line: no command in it
  write_file(root / "junk.cue", junk);
  EXPECT_EQ(not_found_reason(root / "junk.cue"),
            "Disc Image Not Found: The cue sheet \"junk.cue\" names no FILE.");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_disc_for_runtime({}, (root / "lost.cue").c_str(), "", "x").empty());
  testing::internal::GetCapturedStderr();
}

// What the drive opens for the disc to mount is the resolution's mount,
// and its note is said: on stdout when a BIN was traded for the cue sheet
// that gives it its audio tracks, on stderr when tracks will be missing.
TEST_F(Disc, TheMountIsTheResolutionsWithItsNoteSaid) {
  const std::string two_tracks =
      "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    INDEX 00 00:00:04\n    INDEX 01 00:00:06\n";
  make_disc(root / "game.bin");
  write_text(root / "game.cue", two_tracks);
  make_disc(root / "lone.bin");
  make_disc(root / "broken.bin");
  write_text(root / "broken.cue", "FILE \"broken (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                  "    INDEX 01 00:00:00\n");
  make_disc(root / "win.bin");
  write_text(root / "win.cue", two_tracks.substr(0, 6) + "C:\\Rips\\win.bin" + two_tracks.substr(14));
  // The same-named sheet wins even when it is data-only: said as when
  // another sheet wins.
  make_disc(root / "solo.bin");
  write_text(root / "solo.cue", "FILE \"solo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  write_text(root / "solo full.cue", "FILE \"solo.bin\"" + two_tracks.substr(15));
  struct Row {
    const char* given;
    const char* mount;
    std::string out, err;
  } rows[] = {
      {"game.bin", "game.cue",
       "korvalith: Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks "
       "(including CD audio) are available.\n",
       ""},
      {"game.cue", "game.cue", "", ""},
      {"lone.bin", "lone.bin", "", ""},
      {"broken.cue", "broken.bin", "",
       "korvalith: The cue sheet \"broken.cue\" does not resolve to a usable BINARY payload; "
       "falling back to \"broken.bin\". CD audio tracks described by the cue will not be "
       "available.\n"},
      {"win.cue", "win.cue",
       "korvalith: The cue sheet \"win.cue\" names \"C:\\Rips\\win.bin\", which is not at that path; "
       "using \"win.bin\" beside the sheet.\n",
       ""},
      {"solo.bin", "solo.cue",
       "korvalith: Mounting \"solo.cue\" instead of \"solo.bin\". Other cue sheets list it too: \"solo "
       "full.cue\"; the one of the same name is used. \"solo.cue\" has no CD audio tracks, but \"solo "
       "full.cue\" does: select that sheet to play the disc's CD audio.\n",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.given);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const KorvalithV4::DiscPathResolution m = resolve_disc_mount(root / r.given);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    EXPECT_EQ(m.mount, root / r.mount);
  }
}

// Something other than a file at disc.cfg (a folder, a FIFO) is not read,
// never waited on, and said, naming it: otherwise the disc is asked for
// again with no reason given.
TEST_F(Disc, AFolderOrFifoAtDiscCfgIsNamedWithWhatItIs) {
  const fs::path cfg = exe_dir / "disc.cfg";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_disc_for_runtime({}, nullptr, "", "x").empty());
  const std::string missing = testing::internal::GetCapturedStderr();
  EXPECT_THAT(missing, testing::Not(HasSubstr("disc.cfg")));  // the first run says nothing of it
  struct Row {
    const char* what;
    std::function<bool()> make;
  } rows[] = {
      {"a folder, not a file", [&] { return fs::create_directories(cfg); }},
      {"a FIFO, not a file", [&] { return testsupport::make_fifo(cfg); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::error_code ec;
    fs::remove_all(cfg, ec);
    ASSERT_TRUE(r.make());
    testing::internal::CaptureStderr();
    auto [chosen, rescued] = testsupport::FifoWatch::run(
        cfg, [&] { return resolve_disc_for_runtime({}, nullptr, "", "x"); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rescued) << "waited on the FIFO";
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(err, "korvalith: ignoring " + cfg.string() + ": it is " + r.what + "\n" + missing);
  }
  fs::remove_all(cfg);
}

// The choice holds for the run, but a save that failed is said once, with
// the file and the reason.
TEST_F(Disc, FailedSaveOfTheRememberedDiscIsSaid) {
  fs::create_directories(exe_dir / "disc.cfg");  // nothing can be renamed over a folder
  testing::internal::CaptureStderr();
  write_cached_path("x", "disc.cfg", root / "game.bin");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::StartsWith("korvalith: could not remember the choice in disc.cfg: "));
  EXPECT_THAT(err, HasSubstr((exe_dir / "disc.cfg").string()));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace

// A disc image of 0 bytes (given, or the BIN its cue sheet names) has
// nothing to mount: refused with a message naming the file, never passed
// on as "found and verified".
TEST_F(Disc, EmptyImageIsRefusedNamingTheFile) {
  write_text(root / "empty.bin", "");
  write_text(root / "hollow.bin", "");
  write_text(root / "hollow.cue", "FILE \"hollow.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  for (const char* given : {"empty.bin", "hollow.cue"}) {
    SCOPED_TRACE(given);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(resolve_disc_for_runtime({}, (root / given).c_str(), "", "x").empty());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string image = (root / (given[0] == 'e' ? "empty.bin" : "hollow.bin")).string();
    EXPECT_EQ(err.rfind("Disc Image Empty: The disc image " + image + " is empty (0 bytes).", 0), 0u) << err;
    EXPECT_THAT(err, testing::Not(HasSubstr("Disc Image Warning")));
  }
}
