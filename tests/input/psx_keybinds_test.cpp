// keybinds.ini: the file written when missing, reading bindings, the pad
// word and stick bytes from a keyboard state, the path rules.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/file_util.h"
#include "tests/input/input_fixture.h"

namespace {

using namespace inputtest;

struct Keys {
  u8 state[SDL_NUM_SCANCODES] = {};
  Keys& hold(SDL_Scancode s) {
    state[s] = 1;
    return *this;
  }
};

// The bindings live behind the psx_keybinds_ functions, not in this fixture, so each test starts
// with its own psx_keybinds_init on a file in its scratch folder.
class Keybinds : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_dir("kb"); }
  // Replaces keybinds.ini, loads it and returns what the load printed. The added slash marks the
  // path as a folder, so the file is looked for inside it. GoogleTest allows one stdout capture at
  // a time, so a caller must not have one open; a stderr capture may be, and the unknown-name test
  // relies on that.
  std::string init_with(const std::string& text) {
    write_text(dir_ / "keybinds.ini", text);
    testing::internal::CaptureStdout();
    psx_keybinds_init((dir_.string() + "/").c_str());
    return testing::internal::GetCapturedStdout();
  }
  std::filesystem::path dir_;
};

TEST_F(Keybinds, MissingFileGetsFiveIdenticalSections) {
  testing::internal::CaptureStdout();
  psx_keybinds_init(dir_.c_str());  // a folder: its last component has no '.'
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string path = (dir_ / "keybinds.ini").string();
  EXPECT_NE(std::string::npos, out.find("[Keybinds] Wrote " + path + "\n")) << out;
  const std::string text = read_all(path);
  EXPECT_EQ(0u, text.find("# Korvalith Keyboard Keybinds (keyboard -> DualShock).\n"));
  EXPECT_NE(std::string::npos, text.find("\n# assert the input:  cross = X, Mouse1\n"));
  EXPECT_NE(std::string::npos,
            text.find("# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
                      "\n\n[player1]\nup        = Up\n"));
  // The search position only moves forward, so the headers must appear in the order 1 to 5. A
  // section ends at the blank line after it. If the last one has none, end is npos and substr
  // takes the rest of the text; for an earlier section the next header search would then fail.
  size_t at = 0;
  for (int p = 1; p <= 5; ++p) {
    const std::string header = "[player" + std::to_string(p) + "]\n";
    at = text.find(header, at);
    ASSERT_NE(std::string::npos, at) << header;
    const size_t end = text.find("\n\n", at);
    const std::string section = text.substr(at, end - at);
    EXPECT_NE(std::string::npos, section.find("\nstart     = Return\n")) << section;
    EXPECT_NE(std::string::npos, section.find("\nselect    = Right Shift\n"));
    EXPECT_NE(std::string::npos, section.find("\ncross     = X\n"));
    // No newline is expected here because rs_right is the last row and the section was cut just
    // before its line end.
    EXPECT_NE(std::string::npos, section.find("\nrs_right  = None"));
    at = end;
  }
  EXPECT_EQ(std::string::npos, text.find("[player6]"));
  // Reading it back changes nothing.
  const std::string again = init_with(text);
  EXPECT_NE(std::string::npos, again.find("[Keybinds] Loaded " + path)) << again;
  // Saving the bindings just loaded must give the same bytes, comments included, so a load and
  // save cycle cannot slowly alter the file.
  ASSERT_TRUE(psx_keybinds_save());
  EXPECT_EQ(text, read_all(path));
}

TEST_F(Keybinds, SecondBindingsNamesAndFallbacks) {
  init_with(
      "[player1]\n"
      "cross = X, C\n"
      "circle = mouse3\n"
      "square = lshift, RMB\n"
      "  triangle  =  Keypad Enter  \n"
      "l1 = nonsense\n"
      "bogus = A\n"
      "[player7]\n"
      "start = Tab\n");
  EXPECT_EQ(SDL_SCANCODE_X, psx_keybinds_get_button(1, 4));
  EXPECT_EQ(SDL_SCANCODE_C, psx_keybinds_get_button_alt(1, 4));
  // Mouse buttons share the number space of the keys: Mouse3 is 515 here and Mouse5 is 517 further
  // down, that is 512 plus the button number. SDL2 scancodes stop below 512, so such a code lies
  // beyond the end of a keyboard state array.
  EXPECT_EQ(515, psx_keybinds_get_button(1, 5));
  // 225 is SDL's left Shift. Names match without regard to case, and short forms such as lshift
  // and RMB are accepted on input.
  EXPECT_EQ(225, psx_keybinds_get_button(1, 6));
  EXPECT_EQ(515, psx_keybinds_get_button_alt(1, 6));
  // Blanks around the name and the value are dropped, while the one inside "Keypad Enter" belongs
  // to the key name.
  EXPECT_EQ(SDL_SCANCODE_KP_ENTER, psx_keybinds_get_button(1, 7));
  EXPECT_EQ(SDL_SCANCODE_Q, psx_keybinds_get_button(1, 8)) << "an unknown name keeps the default";
  EXPECT_EQ(SDL_SCANCODE_RETURN, psx_keybinds_get_button(2, 14));  // player7 selects nobody
  // Either binding presses Cross.
  EXPECT_EQ(0xFFFF & ~0x4000, psx_keybinds_pad_word(Keys().hold(SDL_SCANCODE_X).state, 1));
  // The pad word is active low: 0xFFFF means nothing is pressed, and Cross clears bit 14, which
  // gives 0xBFFF.
  EXPECT_EQ(0xFFFF & ~0x4000, psx_keybinds_pad_word(Keys().hold(SDL_SCANCODE_C).state, 1));
  // Player 2 has no section in this file, so C, bound for player 1 alone, leaves the word idle.
  EXPECT_EQ(0xFFFF, psx_keybinds_pad_word(Keys().hold(SDL_SCANCODE_C).state, 2));
  // The second binding is written after a comma and read back.
  ASSERT_TRUE(psx_keybinds_save());
  const std::string text = read_all(dir_ / "keybinds.ini");
  EXPECT_NE(std::string::npos, text.find("\ncross     = X, C\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\ncircle    = Mouse3\n"));
  // Saving writes one fixed spelling per code, so lshift becomes Left Shift and RMB becomes
  // Mouse3. The reload below shows that these spellings are read back to the same codes.
  EXPECT_NE(std::string::npos, text.find("\nsquare    = Left Shift, Mouse3\n"));
  init_with(text);
  EXPECT_EQ(SDL_SCANCODE_C, psx_keybinds_get_button_alt(1, 4));
  EXPECT_EQ(515, psx_keybinds_get_button_alt(1, 6));
}

// One line of a [player2] section at a time. A name nobody knows leaves the
// input on its default (a dead Start would leave the game unstartable) and
// says so in one line; "None" and an empty value unbind without a word. The
// format has no comments after a value: key names such as ";" and
// "Keypad #" are written by the program itself.
TEST_F(Keybinds, UnknownNamesKeepTheDefaultAndAreNamed) {
  // One line of the ini file with the codes expected after loading it. A code of 0 means unbound,
  // and index is the input's row in kPadInputs.
  struct Row {
    const char* what;
    const char* line;
    int index;
    int primary, second;
    const char* word;  // the unknown word the message quotes, or null
  };
  // The accented name is split into two literals because a hex escape swallows every hex digit
  // after it, and the e that follows would count as one. In the Mouse9 row just the second binding
  // is refused, so C still replaces the default.
  const Row rows[] = {
      {"typo", "start = Retrun", 14, SDL_SCANCODE_RETURN, 0, "Retrun"},
      {"another language's name", "cross = Entr\xC3\xA9" "e", 4, SDL_SCANCODE_X, 0, "Entr\xC3\xA9" "e"},
      {"comment after the value", "circle = Space ; note", 5, SDL_SCANCODE_S, 0, "Space ; note"},
      {"unknown second binding", "square = C, Mouse9", 6, SDL_SCANCODE_C, 0, "Mouse9"},
      {"None", "select = None", 15, 0, 0, nullptr},
      {"empty value", "l2 =", 10, 0, 0, nullptr},
      {"valid name", "l1 = keypad enter, Mouse5", 8, SDL_SCANCODE_KP_ENTER, 517, nullptr},
      {"semicolon key", "r1 = ;", 9, SDL_SCANCODE_SEMICOLON, 0, nullptr},
      {"keypad hash key", "rs_up = Keypad #", 20, SDL_SCANCODE_KP_HASH, 0, nullptr},
  };
  const std::string path = (dir_ / "keybinds.ini").string();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Player 1 gets a binding that differs from the default, so the check below can tell a kept
    // section from one that fell back.
    const std::string text = std::string("[player1]\nup = W\n[player2]\n") + r.line + "\n";
    testing::internal::CaptureStderr();
    init_with(text);
    // Both captures are closed before the first assertion. A failed ASSERT leaves the test at once
    // and would otherwise leave a capture open for the next test.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.primary, psx_keybinds_get_button(2, r.index));
    ASSERT_EQ(r.second, psx_keybinds_get_button_alt(2, r.index));
    ASSERT_EQ(SDL_SCANCODE_W, psx_keybinds_get_button(1, 0)) << "other players as the file says";
    ASSERT_EQ(text, read_all(path)) << "the player's file is never rewritten";
    if (r.word == nullptr) {
      ASSERT_EQ("", err);
      continue;
    }
    const std::string head = "[Keybinds] " + path + " [player2] " + kPadInputs[r.index].name +
                             ": unknown key name \"" + r.word + "\"";
    // Position 0 means the message starts with this text; what follows the quoted word is left
    // free.
    ASSERT_EQ(0u, err.find(head)) << err;
    // The first newline is also the last character, so there is exactly one line.
    ASSERT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
  }
}

TEST_F(Keybinds, PlayerWithNoBindingGetsTheDefaultsBack) {
  std::string text = "[player2]\n";
  // Each input loses its first binding but keeps Z as its second. The fallback looks at first
  // bindings alone, so the Z entries do not count as a usable setup and must survive it.
  for (int i = 0; i < kPadInputCount; ++i)
    text += std::string(psx_keybinds_button_name(i)) + " = None, Z\n";
  init_with(text);
  for (int i = 0; i < kPadInputCount; ++i) {
    EXPECT_EQ(kPadInputs[i].default_key, psx_keybinds_get_button(2, i)) << i;
    EXPECT_EQ(SDL_SCANCODE_Z, psx_keybinds_get_button_alt(2, i)) << "second bindings stay";
  }
}

TEST_F(Keybinds, PadWordSticksAndDpad) {
  init_with("");
  const Keys up = Keys().hold(SDL_SCANCODE_UP);
  // Up is bit 4, so the word becomes 0xFFEF.
  EXPECT_EQ(0xFFFF & ~0x0010, psx_keybinds_pad_word(up.state, 1));
  EXPECT_EQ(1, psx_keybinds_dpad_active(up.state, 3));
  u8 s[4] = {0x80, 0x80, 0x80, 0x80};
  psx_keybinds_sticks(up.state, 1, &s[0], &s[1], &s[2], &s[3]);
  // The bytes are left x, left y, right x, right y, with 0x80 as centre. The Up key drives the
  // left stick as well as the D-pad, and up is the low end of y, hence 0x00.
  EXPECT_EQ((std::array<u8, 4>{0x80, 0x00, 0x80, 0x80}), (std::array<u8, 4>{s[0], s[1], s[2], s[3]}));
  const Keys both = Keys().hold(SDL_SCANCODE_LEFT).hold(SDL_SCANCODE_RIGHT);
  std::memset(s, 0x80, sizeof s);
  psx_keybinds_sticks(both.state, 5, &s[0], &s[1], &s[2], &s[3]);
  EXPECT_EQ(255, s[0]) << "right wins over left";
  // The right stick's rows are None in the written defaults, so the test binds two of them first.
  // Left then gives x 0x00 and down gives y 0xFF.
  psx_keybinds_set_button(4, 22, SDL_SCANCODE_J);  // rs_left
  psx_keybinds_set_button(4, 21, SDL_SCANCODE_K);  // rs_down
  std::memset(s, 0x80, sizeof s);
  psx_keybinds_sticks(Keys().hold(SDL_SCANCODE_J).hold(SDL_SCANCODE_K).state, 4, &s[0], &s[1],
                      &s[2], &s[3]);
  EXPECT_EQ((std::array<u8, 4>{0x80, 0x80, 0x00, 0xFF}), (std::array<u8, 4>{s[0], s[1], s[2], s[3]}));
  // Stick rows never touch the word; bad arguments answer "nothing".
  EXPECT_EQ(0xFFFF, psx_keybinds_pad_word(Keys().hold(SDL_SCANCODE_J).state, 4));
  EXPECT_EQ(-1, psx_keybinds_pad_word(up.state, 6));
  // A caller that narrows the -1 to 16 bits without checking it gets the idle word, so a bad
  // player number cannot look like held buttons.
  EXPECT_EQ(0xFFFF, static_cast<u16>(psx_keybinds_pad_word(up.state, 6)));
  EXPECT_EQ(-1, psx_keybinds_pad_word(nullptr, 1));
  EXPECT_EQ(0, psx_keybinds_dpad_active(up.state, 0));
  // Cross is a bound key but not a direction, so it does not make the D-pad active.
  EXPECT_EQ(0, psx_keybinds_dpad_active(Keys().hold(SDL_SCANCODE_X).state, 1));
}

TEST_F(Keybinds, EditorCallsKeepTheirBounds) {
  init_with("");
  EXPECT_EQ(24, psx_keybinds_button_count());
  EXPECT_STREQ("Cross (X)", psx_keybinds_button_label(4));
  // Valid inputs are 0 to 23, so 24 is the first index past the end. The names answer "?" instead
  // of a null pointer, which keeps the result printable.
  EXPECT_STREQ("?", psx_keybinds_button_label(24));
  EXPECT_STREQ("?", psx_keybinds_button_name(-1));
  // Players run from 1 to 5. A first binding for player 6 goes nowhere, unlike the second bindings
  // below, which fall back to player 1.
  psx_keybinds_set_button(6, 0, 5);
  psx_keybinds_set_button(1, 24, 5);
  EXPECT_EQ(0, psx_keybinds_get_button(6, 0));
  // Second bindings: any other player number stands for player 1.
  psx_keybinds_set_button_alt(9, 3, SDL_SCANCODE_D);
  EXPECT_EQ(SDL_SCANCODE_D, psx_keybinds_get_button_alt(1, 3));
  EXPECT_EQ(SDL_SCANCODE_D, psx_keybinds_get_button_alt(0, 3));
  psx_keybinds_set_button(1, 3, SDL_SCANCODE_F);
  psx_keybinds_reset_player(1);
  // 79 is SDL's right arrow, the default of input 3. The reset restores the first binding and also
  // clears the second.
  EXPECT_EQ(79, psx_keybinds_get_button(1, 3));
  EXPECT_EQ(0, psx_keybinds_get_button_alt(1, 3));
  // The raw table counts players from 0, so row 0 is player 1.
  EXPECT_EQ(79, psx_keybinds_get()[0][3]);
}

TEST_F(Keybinds, PathRules) {
  // A file path: its folder; a folder with a trailing separator: inside it.
  testing::internal::CaptureStdout();
  // The dot in the last component makes this a file path, so that component is dropped and
  // keybinds.ini goes beside it.
  psx_keybinds_init((dir_ / "korvalith.exe").c_str());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find((dir_ / "keybinds.ini").string()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "keybinds.ini"));
  std::filesystem::create_directories(dir_ / "sub");
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir_ / "sub").c_str());
  testing::internal::GetCapturedStdout();
  // The first half already left a keybinds.ini in the parent folder, so only the one inside sub
  // shows how a folder without a trailing separator is handled.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sub" / "keybinds.ini"));
}

TEST_F(Keybinds, PathTooLongIsRefusedNeverCut) {
  // Each step adds 11 characters, so the result is 1100 to 1110 long. The single names stay short,
  // which lets the folders be created although the whole path exceeds what the keybinds code
  // accepts.
  std::string deep = dir_.string();
  while (deep.size() < 1100) deep += "/abcdefghij";
  std::filesystem::create_directories(deep);
  testing::internal::CaptureStderr();
  psx_keybinds_init((deep + "/").c_str());
  // The refused init leaves no file to write to, so a later save must fail too and not fall back
  // to some other path.
  EXPECT_FALSE(psx_keybinds_save());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("[Keybinds] Path too long")) << err;
  EXPECT_FALSE(std::filesystem::exists(deep + "/keybinds.ini"));
  // Nothing was written under any shortened name either.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_))
    EXPECT_NE("keybinds.ini", e.path().filename()) << e.path();
  EXPECT_EQ(SDL_SCANCODE_RETURN, psx_keybinds_get_button(1, 14));  // built-in bindings
}

TEST_F(Keybinds, UnreadableFileIsKeptAndFailedWriteSaysSo) {
  // A folder with the file's name exists but cannot be read as a file. It must be told apart from
  // a missing file, which would be replaced by the defaults.
  std::filesystem::create_directory(dir_ / "keybinds.ini");
  testing::internal::CaptureStderr();
  psx_keybinds_init((dir_.string() + "/").c_str());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("keybinds.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "keybinds.ini"));

  const std::filesystem::path other = scratch_dir("other");
  write_text(other / "keybinds.ini", "[player1]\ncross = Q\n");
  testing::internal::CaptureStdout();
  psx_keybinds_init((other.string() + "/").c_str());
  testing::internal::GetCapturedStdout();
  // Changes the binding in memory only, so the text to be saved differs from the file and a
  // partial or completed write would show in the last check.
  psx_keybinds_set_button(1, 4, SDL_SCANCODE_V);
  platform::set_atomic_write_fail_after_for_tests(5);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(psx_keybinds_save());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Not written"));
  EXPECT_EQ("[player1]\ncross = Q\n", read_all(other / "keybinds.ini"));
}

}  // namespace
