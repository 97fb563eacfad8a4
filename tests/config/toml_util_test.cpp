#include "config/toml_util.h"

#include <gtest/gtest.h>

using KorvalithV4::parse_toml_text;

TEST(TomlText, RefusesWhatTheParserCannotTakeSafely) {
  struct Row { std::string text; const char* message; };
  const Row rows[] = {
      // Deep nesting would exhaust the host stack inside the parser.
      {"a = " + std::string(5000, '['), "nested deeper than 64"},
      {"a = " + std::string(65, '{'), "nested deeper than 64"},
      // Broken UTF-8 (here a truncated sequence at the end) is not TOML.
      {"'" + std::string(56, '/') + "'\xbf\x8d\xf5\x86\xc6\n", "not valid UTF-8 at byte offset 58"},
      {"a = \"\xC0\xAF\"\n", "not valid UTF-8 at byte offset 5"},       // overlong '/'
      {"a = \"\xED\xA0\x80\"\n", "not valid UTF-8 at byte offset 5"},   // surrogate
  };
  for (const Row& r : rows) {
    try {
      parse_toml_text(r.text, "t");
      ADD_FAILURE() << r.message;
    } catch (const toml::syntax_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST(TomlText, BracketsInsideStringsAndCommentsDoNotCount) {
  const std::string deep_text(200, '[');
  const toml::value v = parse_toml_text(
      "a = \"" + deep_text + "\"\nb = '" + deep_text + "'\n# " + deep_text +
          "\nc = \"\"\"\n" + deep_text + "\"\"\"\nd = [[1], [2]]\ne = \"\xC3\xA9\xF0\x9F\x98\x80\"\n",
      "t");
  EXPECT_EQ(toml::find<std::string>(v, "b"), deep_text);
  EXPECT_EQ(toml::find<std::string>(v, "e"), "\xC3\xA9\xF0\x9F\x98\x80");
}
