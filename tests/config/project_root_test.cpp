/*
 * Tests the helpers around a game's files: hex parsing, the output stem, the search for the
 * project root and the rewriting of one boolean in the controller table of a TOML file. The first
 * two are plain tables of input and result. The search and rewrite tests build real folders and
 * files, then compare the returned path or the text left on disk. The last ones put something
 * other than a regular file in place and expect a refusal that changes nothing.
 */
#include "config/project_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "test_util.h"
#include "tests/support/fifo.h"

namespace fs = std::filesystem;
using namespace KorvalithV4;
using config_test::fresh_dir;
using config_test::read_text;
using config_test::write_text;

TEST(ParseHex, ConvertsLikeA32BitStoul) {
  struct Row { const char* text; uint32_t value; };
  // Parsing stops at the first character that is not a hex digit, so \"1fzz\" gives 0x1F and
  // \"0xg\" gives the 0 before the x. A minus sign wraps within 32 bits, and leading zeros do not
  // count towards the limit.
  const Row rows[] = {
      {"80010000", 0x80010000}, {"0x80010000", 0x80010000}, {"0X80010000", 0x80010000},
      {"1fzz", 0x1F},           {"-1", 0xFFFFFFFF},         {"  +ff", 0xFF},
      {"0xg", 0}, {"0x", 0},    {"FFFFFFFF", 0xFFFFFFFF},   {"00000000123", 0x123},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_hex(r.text, "k"), r.value) << r.text;
}

TEST(ParseHex, FailuresNameTheKeyAndStoul) {
  // 100000000 is 2^32, one more than fits, and the minus sign does not help because the size is
  // checked before negation. The other inputs contain no digit to convert.
  for (const char* bad : {"", "xyz", "100000000", "-100000000", " -"}) {
    try {
      parse_hex(bad, "runtime.overlay_region_floor");
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("config field 'runtime.overlay_region_floor': expected hex string, "
                            "got '") + bad + "' (stoul)");
    }
  }
}

TEST(DeriveOutStem, StripsOnlyExeAndBin) {
  struct Row { const char* in; const char* out; };
  // Case is ignored and only the very end of the name counts. The \".bin\" row must give an empty
  // stem, whereas std::filesystem sees no extension in that name and would keep it whole.
  const Row rows[] = {{"QZTV_418.07", "QZTV_418.07"}, {"game.EXE", "game"},
                      {"data.bin.bak", "data.bin.bak"}, {".bin", ""}, {"bin", "bin"},
                      {"x.Bin", "x"}};
  for (const Row& r : rows) EXPECT_EQ(derive_out_stem(r.in), r.out) << r.in;
}

TEST(FindProjectRoot, NearestIndicatorWithinEightLevels) {
  const fs::path base = fresh_dir("root_search");
  // Indicator in the file's own folder.
  write_text(base / "own/.git", "");
  write_text(base / "own/game.toml", "");
  EXPECT_EQ(find_project_root(base / "own/game.toml"), base / "own");
  // Three levels up.
  write_text(base / "three/CMakeLists.txt", "");
  write_text(base / "three/a/b/c/game.toml", "");
  EXPECT_EQ(find_project_root(base / "three/a/b/c/game.toml"), base / "three");
  // Seven ancestors are searched; the eighth is not.
  write_text(base / "eight/.gitignore", "");
  // Counting the file's own folder as the first, eight/1 is the eighth and last one looked at. The
  // .gitignore one level higher is missed, so the result falls back to the file's own folder.
  const fs::path deep = base / "eight/1/2/3/4/5/6/7/8/game.toml";
  write_text(deep, "");
  EXPECT_EQ(find_project_root(deep), deep.parent_path());
  // With one folder less, eight itself is the eighth folder and is found.
  const fs::path seven = base / "eight/1/2/3/4/5/6/7/game.toml";
  write_text(seven, "");
  EXPECT_EQ(find_project_root(seven), base / "eight");
  // Any kind of entry counts, a dangling link too.
  write_text(base / "link/x/game.toml", "");
  // The target does not exist, so a check that follows links would report nothing here; the entry
  // itself has to be looked at.
  fs::create_symlink(base / "nowhere", base / "link/.git");
  EXPECT_EQ(find_project_root(base / "link/x/game.toml"), base / "link");
}

TEST(FindProjectRoot, FileSystemRootEndsTheSearch) {
  // Nothing at / holds an indicator on a normal system; the fallback is the
  // file's own folder.
  if (fs::exists("/.git") || fs::exists("/.gitignore") || fs::exists("/CMakeLists.txt"))
    GTEST_SKIP();
  // The parent of / is / again, so the climb cannot rely on running out of parents.
  EXPECT_EQ(find_project_root("/game.toml"), fs::path("/"));
}

TEST(UpsertController, ReplacesOrInsertsInsideTheTable) {
  const fs::path f = fresh_dir("upsert") / "game.toml";
  write_text(f, "[game]\nname = \"x\"\n\n[controller]\nlock_mode = false\n# keep me\n\n\n[video]\n"
                "a = 1\n");
  ASSERT_TRUE(upsert_game_toml_controller_bool(f, "lock_mode", true));
  EXPECT_EQ(read_text(f), "[game]\nname = \"x\"\n\n[controller]\nlock_mode = true\n# keep me\n\n\n"
                          "[video]\na = 1\n");
  ASSERT_TRUE(upsert_game_toml_controller_bool(f, "lock_device", true));
  // A new key goes after the last line of the table that is not blank, which keeps the two empty
  // lines before the next header.
  EXPECT_EQ(read_text(f), "[game]\nname = \"x\"\n\n[controller]\nlock_mode = true\n# keep me\n"
                          "lock_device = true\n\n\n[video]\na = 1\n");
  // "lock" is a prefix of lock_mode, not a match; the key's own line is added.
  ASSERT_TRUE(upsert_game_toml_controller_bool(f, "lock", false));
  EXPECT_NE(read_text(f).find("lock_device = true\nlock = false\n"), std::string::npos);
}

TEST(UpsertController, AppendsTableOrCreatesFile) {
  const fs::path d = fresh_dir("upsert_new");
  write_text(d / "a.toml", "[game]\nname = \"x\"");
  ASSERT_TRUE(upsert_game_toml_controller_bool(d / "a.toml", "lock_mode", false));
  // The missing final newline is supplied first, so the new header does not join the last line. A
  // missing file is treated as empty text and therefore begins with the separating blank line.
  EXPECT_EQ(read_text(d / "a.toml"), "[game]\nname = \"x\"\n\n[controller]\nlock_mode = false\n");
  ASSERT_TRUE(upsert_game_toml_controller_bool(d / "missing.toml", "lock_mode", true));
  EXPECT_EQ(read_text(d / "missing.toml"), "\n[controller]\nlock_mode = true\n");
  EXPECT_FALSE(upsert_game_toml_controller_bool(d / "a.toml", "", true));
  EXPECT_FALSE(upsert_game_toml_controller_bool(d / "a.toml", nullptr, true));
}

TEST(UpsertController, CrLfLinesComeBackWithBareNewlines) {
  const fs::path f = fresh_dir("upsert_crlf") / "game.toml";
  write_text(f, "[controller]\r\nlock_mode = false # old\r\n[x]\r\n");
  ASSERT_TRUE(upsert_game_toml_controller_bool(f, "lock_mode", true));
  // The whole file is rewritten, so lines that were not edited lose their carriage returns too.
  // The matched line is replaced entirely, including its trailing comment.
  EXPECT_EQ(read_text(f), "[controller]\nlock_mode = true\n[x]\n");
}

TEST(UpsertController, PathThatCannotBeReadAsAFileIsLeftAlone) {
  const fs::path d = fresh_dir("upsert_dir") / "game.toml";
  // The inner folder makes the directory non-empty and shows afterwards that its content was kept.
  fs::create_directories(d / "inner");
  EXPECT_FALSE(upsert_game_toml_controller_bool(d, "lock_mode", true));
  EXPECT_TRUE(fs::is_directory(d / "inner"));
}

// Unreadable even for root: a FIFO in the file's place. It is neither read
// (that would wait for a writer for ever) nor replaced by a new file.
TEST(UpsertController, UnreadableFileIsLeftAlone) {
  const fs::path f = fresh_dir("upsert_unreadable") / "game.toml";
  ASSERT_TRUE(testsupport::make_fifo(f));
  testing::internal::CaptureStderr();
  // Runs the call under a watch, so that a blocking open shows up as rescued and fails the test
  // instead of hanging it.
  auto [written, rescued] = testsupport::FifoWatch::run(
      f, [&] { return upsert_game_toml_controller_bool(f, "lock_mode", true); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(rescued) << "waited on the FIFO";
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_fifo(f));
  // The refusal must also be reported on stderr with the file's name.
  EXPECT_NE(err.find("game.toml"), std::string::npos) << err;
}
