/*
 * Runs the game options module through its whole cycle: reading definitions from TOML, arming
 * them, replacing values the game stores, saving them and dumping the state as JSON. The module
 * keeps state between calls, so the fixture installs fake hooks and clears the guest RAM map
 * before a test and disarms afterwards. Tests of loading write the saved file first and arm
 * second, since arming is what loads it. Saving takes its values from the RAM map, not from what
 * was loaded.
 */
#include "config/game_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "test_util.h"

namespace fs = std::filesystem;
using namespace KorvalithV4;
using config_test::fresh_dir;
using config_test::read_text;
using config_test::write_text;

namespace {

// Guest RAM of the test, by physical address.
std::map<uint32_t, uint8_t> g_ram;
int g_started = 1;

// Masks off the segment bits, so 0x80010000 and 0xA0010000 both read the entry keyed 0x10000.
// Tests must therefore fill g_ram by masked address. An address that was not set reads as 0.
uint8_t fake_read(uint32_t a) {
  auto it = g_ram.find(a & 0x1FFFFFFF);
  return it == g_ram.end() ? 0 : it->second;
}
int fake_started() { return g_started; }

class GameOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ram.clear();
    g_started = 1;
    game_options_set_hooks_for_tests(fake_read, fake_started);
  }
  // Configuring zero options disarms the module before the hooks go, so no option of one test
  // reaches the next.
  void TearDown() override {
    game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    game_options_set_hooks_for_tests(nullptr, nullptr);
  }
  // Arms two options: "difficulty" (1 byte, 0..3) and "sound" (2 bytes, no range).
  void arm(const fs::path& file) {
    const uint32_t addrs[] = {0x80010000, 0x80010010};
    const uint8_t sizes[] = {1, 2};
    const char* names[] = {"difficulty", "sound"};
    // The full int32_t span stands for no range; null bounds appear as the same two numbers in the
    // JSON test.
    const int32_t mins[] = {0, INT32_MIN};
    const int32_t maxs[] = {3, INT32_MAX};
    game_options_configure(file.c_str(), addrs, sizes, names, mins, maxs, 2);
  }
  std::string json() {
    char buf[4096];
    game_options_debug_json(buf, sizeof buf);
    return buf;
  }
};

// Decimal digits follow a hex prefix: i = 0 gives 0x80011000 and i = 39 gives 0x80011039. The step
// from 0x1009 to 0x1010 leaves a gap, but the addresses stay distinct.
std::string option_toml(int n) {
  std::string t;
  for (int i = 0; i < n; ++i)
    t += "[[option]]\nname = \"o" + std::to_string(i) + "\"\naddr = \"0x8001" +
         std::to_string(1000 + i) + "\"\nsize = 1\n";
  return t;
}

}  // namespace

TEST(GameOptionsToml, ParsesOptionsAndRefusesFaults) {
  const fs::path d = fresh_dir("opts");
  write_text(d / "game_options.toml",
             "[[option]]\nname = \"a\"\naddr = \"80010000\"\nsize = 2\ninit_store_pc = \"0x80020000\"\n"
             "max = 9\nmin = 1\n[[option]]\nname = \"b\"\naddr = \"0x10\"\nsize = 1\nmin = 5\n");
  auto opts = load_game_options(d / "game_options.toml");
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].addr, 0x80010000u);
  EXPECT_EQ(opts[0].size, 2u);
  EXPECT_EQ(opts[0].init_store_pc, 0x80020000u);
  EXPECT_TRUE(opts[0].has_range);
  EXPECT_EQ(opts[0].min, 1);
  EXPECT_FALSE(opts[1].has_range);  // min without max gives no range
  EXPECT_TRUE(load_game_options(d / "absent.toml").empty());
  EXPECT_TRUE(load_game_options("").empty());

  struct Row { const char* body; const char* message; };
  const Row rows[] = {
      {"name = \"a\"\naddr = \"zz\"\nsize = 1\n",
       "config field 'game_options [[option]] 'a' addr': expected hex string, got 'zz' (stoul)"},
      {"name = \"a\"\naddr = \"1\"\nsize = 4\n", "game_options [[option]] 'a' size must be 1 or 2: 4"},
      {"name = \"a\"\naddr = \"1\"\nsize = 1\nmax = 1\nmin = 2\n", "game_options 'a' max (1) < min (2)"},
      {"name = \"a\"\naddr = \"1\"\nsize = 1\ninit_store_pc = \"q\"\n",
       "config field 'game_options 'a' init_store_pc': expected hex string, got 'q' (stoul)"},
  };
  for (const Row& r : rows) {
    write_text(d / "bad.toml", std::string("[[option]]\n") + r.body);
    try {
      load_game_options(d / "bad.toml");
      ADD_FAILURE() << r.body;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  write_text(d / "bad.toml", "[[option]]\nname = \"a\"\nsize = 1\n");  // addr missing
  EXPECT_ANY_THROW(load_game_options(d / "bad.toml"));
}

TEST_F(GameOptions, FortyOptionsArmThirtyTwoAndTheLogSaysForty) {
  const fs::path d = fresh_dir("arm40");
  write_text(d / "game/game_options.toml", option_toml(40));
  testing::internal::CaptureStdout();
  // The return value and the log count what the file defines; the JSON count below is what was
  // armed.
  EXPECT_EQ(arm_game_options(d / "game", "QZTV_418.07", d / "state"), 40);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "korvalith: game options persistence armed (40 field(s)) -> " +
                     (d / "state" / "QZTV_418.07.options").string() + "\n");
  EXPECT_NE(json().find("\"count\":32,"), std::string::npos);
}

TEST_F(GameOptions, UnsafeGameIdIsRefused) {
  const fs::path d = fresh_dir("arm_unsafe");
  write_text(d / "game_options.toml", option_toml(1));
  // The id becomes a file name in the state folder, so separators, the parent folder and a line
  // break are refused.
  for (const char* id : {"../evil", "a/b", "..", "a\nb"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(arm_game_options(d, id, d), 0) << id;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("korvalith: game_options.toml ignored: "),
              std::string::npos);
  }
  EXPECT_NE(json().find("\"count\":0,"), std::string::npos);
}

TEST_F(GameOptions, LoadsTheOptionsFile) {
  const fs::path f = fresh_dir("load") / "g.options";
  write_text(f, "# c\nformat_version=1\ndifficulty=0x02\nsound =5\nsound=300\nother=1\n");
  arm(f);
  const std::string j = json();
  // Difficulty and sound match. The comment, the unknown key and the sound line with a blank
  // before its equals sign are not counted as rejected, and 300 is the sound value that holds.
  EXPECT_NE(j.find("\"have_file\":1,\"fopen\":1,\"matched\":2,\"rejected\":0"), std::string::npos) << j;
  // Stores to the option's address in any segment get the loaded value.
  EXPECT_EQ(psx_game_option_store(0x00010000, 7), 2u);
  EXPECT_EQ(psx_game_option_store(0xA0010010, 7), 300u);
  EXPECT_EQ(psx_game_option_store(0x80010020, 7), 7u);

  write_text(f, "difficulty=4\n");  // above its range
  arm(f);
  EXPECT_NE(json().find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":1"), std::string::npos);
  // The rejected 4 leaves the option without a loaded value, so the game's own 7 passes through.
  // The 2 from the first load is gone as well, because arming again starts afresh.
  EXPECT_EQ(psx_game_option_store(0x80010000, 7), 7u);
}

TEST_F(GameOptions, TooNewFileLoadsNothingAndIsNeverOverwritten) {
  const fs::path f = fresh_dir("newer") / "g.options";
  const std::string newer = "format_version=2\ndifficulty=1\n";
  write_text(f, newer);
  arm(f);
  EXPECT_NE(json().find("\"matched\":0,\"rejected\":0,\"version_rejected\":1"), std::string::npos);
  // A non-zero value is needed here: with every option at 0 a save might write nothing anyway, and
  // the unchanged file would not show that the version check held it back.
  g_ram[0x10000] = 3;
  game_options_save_now();
  EXPECT_EQ(read_text(f), newer);
}

TEST_F(GameOptions, SaveWritesOnlyWhatIsWorthKeeping) {
  const fs::path f = fresh_dir("save") / "g.options";
  arm(f);
  game_options_save_now();  // first run, every option still 0
  EXPECT_FALSE(fs::exists(f));
  // Now there is a value worth saving, so only the started flag can stop the next save.
  g_ram[0x10000] = 3;
  g_started = 0;  // quit during the boot: guest RAM is not the game's yet
  game_options_save_now();
  EXPECT_FALSE(fs::exists(f));
  g_started = 1;
  // A two-byte option is read low byte first: 0x34 and 0x12 make 0x1234, written in decimal as
  // 4660.
  g_ram[0x10010] = 0x34, g_ram[0x10011] = 0x12;
  game_options_save_now();
  EXPECT_EQ(read_text(f),
            "# Persistent game options (issue #5). Written by the runtime on exit.\n"
            "format_version=1\ndifficulty=3\nsound=4660\n");
}

TEST_F(GameOptions, LongNamesAreShortenedForFileAndMatch) {
  const fs::path f = fresh_dir("longname") / "g.options";
  const std::string name(40, 'n');
  const std::string short_name(31, 'n');
  write_text(f, short_name + "=9\n");
  const uint32_t addrs[] = {0x80010000};
  const uint8_t sizes[] = {1};
  const char* names[] = {name.c_str()};
  game_options_configure(f.c_str(), addrs, sizes, names, nullptr, nullptr, 1);
  EXPECT_EQ(psx_game_option_store(0x80010000, 0), 9u);
  g_ram[0x10000] = 1;
  game_options_save_now();
  // The leading newline matters: a line with all 40 letters would also end in 31 of them and
  // \"=1\", and would match without it. The saved 1 comes from RAM, not from the loaded 9.
  EXPECT_NE(read_text(f).find("\n" + short_name + "=1\n"), std::string::npos);
}

TEST_F(GameOptions, DebugJsonStaysInsideItsBufferAndEscapes) {
  const fs::path d = fresh_dir("json");
  const fs::path f = d / "we\"ird\\na\tme.options";
  const uint32_t addrs[] = {0x80010000};
  const uint8_t sizes[] = {1};
  const char* names[] = {"a\"b"};
  game_options_configure(f.c_str(), addrs, sizes, names, nullptr, nullptr, 1);
  const std::string full = json();
  EXPECT_NE(full.find("we\\\"ird/na\\u0009me.options"), std::string::npos) << full;
  EXPECT_NE(full.find("{\"name\":\"a\\\"b\",\"addr\":\"0x80010000\",\"size\":1,\"min\":-2147483648,"
                      "\"max\":2147483647,\"loaded\":"),
            std::string::npos) << full;
  // The closing brackets show that the text fitted json()'s buffer whole, so it can serve as the
  // reference for the cut versions.
  EXPECT_EQ(full.substr(full.size() - 2), "]}");
  // Each buffer has 8 guard bytes behind the size that is passed in. Size 1 has room only for the
  // terminator, so n must be 0; full.size() is one byte short of the whole text, and one more can
  // hold it.
  for (int size : {1, 2, 10, 50, 100, static_cast<int>(full.size()), static_cast<int>(full.size()) + 1}) {
    std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
    int n = game_options_debug_json(buf.data(), size);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    EXPECT_EQ(std::string(buf.data()), full.substr(0, static_cast<size_t>(n)));
    for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << size;
  }
}
