#include "config/toml_util.h"

#include <gtest/gtest.h>
#include <time.h>

#include <functional>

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

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n copies of `item`, each '@' in it written as the copy's number.
std::string numbered(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    for (char c : item) out += c == '@' ? std::to_string(i) : std::string(1, c);
  return out;
}

// The refusal message of parse_toml_text, or "" when the text was read.
std::string refusal(const std::string& text) {
  try {
    parse_toml_text(text, "t");
    return "";
  } catch (const toml::syntax_error& e) {
    return e.what();
  }
}

}  // namespace

// Every kind of string and comment in front of brackets the parser would
// descend into: the guard must end each string exactly where TOML does, so
// the brackets after it are counted.
TEST(TomlText, DeepBracketsBehindEveryKindOfStringAreRefused) {
  const std::string deep = repeat("[", 8000) + repeat("]", 8000);
  const char* prefixes[] = {
      "a=[\"\"\"\"\"\"\",",          // """""" + " : an empty ml string closed by five quotes
      "a=[\"\"\"x\"\"\"\",",         // """x"""" is the string x"
      "a=[\"\"\"x\"\"\"\"\",",       // """x""""" is the string x""
      "a=['''x'''',",                // the same for literal strings
      "a=['''x''''',",
      "a=['''''''',",
      "a=[\"x\\\"\",",               // escaped quote in a basic string
      "a=[\"\"\"x\\\"\"\"\",",       // escaped quote before the close
      "a=[\"x\\\\\",",               // escaped backslash before the close
      "a=['x\\',",                   // no escapes in literal strings
      "a=[ # ' \"\"\" \n",           // quotes inside a comment
      "\"k\"=[",
      "a=[\"\"\"\n\\\n  \"\"\",",    // line-ending backslash
  };
  for (const char* p : prefixes) {
    const std::string text = std::string(p) + deep + "]\n";
    EXPECT_NE(refusal(text).find("nested deeper than 64"), std::string::npos) << p;
    EXPECT_GT(KorvalithV4::measure_toml_shape(text).max_nesting, KorvalithV4::kTomlMaxNesting) << p;
  }
}

TEST(TomlText, QuotesBeforeTheCloseBelongToTheString) {
  const toml::value v = parse_toml_text(
      "a = \"\"\"x\"\"\"\"\nb = \"\"\"x\"\"\"\"\"\nc = '''y''''\nd = '''y'''''\n"
      "e = [\"\"\"\"\"\"\", " + repeat("[", 60) + repeat("]", 60) + "]\n",
      "t");
  EXPECT_EQ(toml::find<std::string>(v, "a"), "x\"");
  EXPECT_EQ(toml::find<std::string>(v, "b"), "x\"\"");
  EXPECT_EQ(toml::find<std::string>(v, "c"), "y'");
  EXPECT_EQ(toml::find<std::string>(v, "d"), "y''");
  EXPECT_EQ(toml::find<std::string>(v, "e", 0), "\"");
}

// Deep dotted keys and large documents take the parser time that grows with
// the square of their size; they are refused before it starts.
TEST(TomlText, KeyDepthAndWorkAreBoundedBeforeParsing) {
  using KorvalithV4::kTomlMaxKeyDepth;
  struct Row {
    std::string text;
    const char* message;  // nullptr: read
  };
  const std::string parts32 = "k" + repeat(".k", kTomlMaxKeyDepth - 1);
  const Row rows[] = {
      {"[" + parts32 + "]\nx = 1\n", nullptr},
      {parts32 + " = 1\n", nullptr},
      {"[" + parts32 + ".k]\n", "dotted key has more than 32 parts"},
      {"[k" + repeat(".k", 39999) + "]\n", "dotted key has more than 32 parts"},
      {"a = {" + parts32 + ".k = 1}\n", "dotted key has more than 32 parts"},
      {"[[" + repeat("\"k\" . ", 40) + "k]]\n", "dotted key has more than 32 parts"},
      // Tables inside tables through keys of inline tables.
      {"a = " + repeat("{" + parts32 + " = ", 8) + "1" + repeat("}", 8) + "\n",
       "nested deeper than 128"},
      // Size, key count, long arrays of strings and long inline tables.
      {"a = \"" + std::string(16u << 20, 'x') + "\"\n", "too large"},
      {repeat("k = 1\n", 100000), "too large"},
      {"a = [" + repeat("\"" + std::string(30, 'x') + "\",", 2000) + "]\n", "too large"},
      {"a = {" + repeat("k = 1, ", 4000) + "}\n", "too large"},
      {numbered("[t@]\n", 30000), "too large"},
      // Containers, each copied whole once for every container it is in.
      {"a = [\n" + repeat(repeat("[", 63) + repeat("]", 63) + ",\n", 450) + "]\n", "too large"},
      {"a = [\n" + repeat("[], {},\n", 50000) + "]\n", "too large"},
      {"a = [" + repeat("1,", 1000) + "]\n", nullptr},
      {"a = [" + repeat("\"xxxxxxxx\",", 200) + "]\n", nullptr},
      // Many short lines cost their bytes, however long the array they are in.
      {"a = [\n" + repeat("  \"80012345\",  # a comment on the value\n", 2000) + "]\n", nullptr},
      {repeat("# what the next key is for\n[t]\nk = \"value\"  # and why\n", 1000), nullptr},
      // What a generator writes: a thousand addresses on one line.
      {"[recompiler]\nhot_funcs = [" + numbered("\"0x8001@0\", ", 1000) + "]\n", nullptr},
      // A megabyte or more of table headers whose key paths the parser lexes
      // five times over, a region object per byte, and more for each escape.
      {numbered("[\"@" + std::string(1000, 'k') + "\"]\n", 1400), "too large"},
      {numbered("[[@" + std::string(1000, 'k') + "]]\n", 1000), "too large"},
      {"[\"" + repeat("\\n", 700000) + "\"]\n", "too large"},
      // 1.4 MB of multi-line strings: their bytes are copied a few times.
      {numbered("k@ = \"\"\"\n" + repeat(std::string(60, 'v') + "\n", 100) + "\"\"\"\n", 230),
       "too large"},
  };
  for (const Row& r : rows) {
    const std::string got = refusal(r.text);
    if (!r.message) {
      // Read, or refused by the parser itself for its own reasons (duplicate
      // keys), never by the guard.
      EXPECT_EQ(got.find("nested deeper"), std::string::npos) << r.text.substr(0, 60);
      EXPECT_EQ(got.find("dotted key"), std::string::npos) << r.text.substr(0, 60);
      EXPECT_EQ(got.find("too large"), std::string::npos) << r.text.substr(0, 60);
    } else {
      EXPECT_NE(got.find(r.message), std::string::npos) << r.text.substr(0, 60) << ": " << got;
    }
  }
}

// The parser copies the file name into every region object it makes: the same
// text costs more under a long name.
TEST(TomlText, ALongFileNameMakesTheSameTextCostMore) {
  const std::string text = numbered("k@ = 1\n", 10000);
  EXPECT_NO_THROW(parse_toml_text(text, "game.toml"));
  try {
    parse_toml_text(text, "/" + repeat("very/", 800) + "game.toml");
    ADD_FAILURE() << "read under a 4 KB name";
  } catch (const toml::syntax_error& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
  }
}

// The measured depth bounds the depth of what the parser builds.
TEST(TomlText, MeasuredDepthBoundsTheParsedDocument) {
  struct Row {
    const char* text;
    int at_least;
  } rows[] = {
      {"a.b.c = 1\n", 3},
      {"[x.y]\na.b = [[1]]\n", 6},
      {"[[x]]\nk = 1\n", 3},
      {"t = {a.b = {c = 1}}\n", 4},
      {"a = [\"[[[\", '{{{', \"\"\"]]]\"\"\"]\n", 2},
  };
  for (const Row& r : rows) {
    (void)parse_toml_text(r.text, "t");
    EXPECT_GE(KorvalithV4::measure_toml_shape(r.text).max_depth, r.at_least) << r.text;
  }
}


// The parser reads a whole line again for every key or value on it (and the
// comment lines right above it): a line of many values beside a long comment
// is refused, by its number, long before the parser's share of work on it
// reaches half a second. Per byte of the line the parser was measured to
// spend about 1.5 ns for a number, 28 ns for a basic string in an array and
// 60 ns for a key with its value in an inline table.
TEST(TomlText, ManyValuesOnOneLongLineAreRefusedByTheLine) {
  constexpr size_t kLong = 256 << 10;
  const std::string comment = " #" + std::string(kLong, 'x') + "\n";
  const std::string block = repeat("#" + std::string(255, 'x') + "\n", kLong / 256);
  struct Row {
    const char* what;
    std::function<std::string(size_t)> text;  // n values
    int line;                                 // the line refused
    double ns_per_byte;
    size_t at_least;  // values a line this long may still hold
  };
  const Row rows[] = {
      {"numbers", [&](size_t n) { return "x = [" + repeat("1,", n) + "]" + comment; }, 1, 1.5, 100},
      {"strings",
       [&](size_t n) {
         return "[t]\ns = \"\"\"\none\ntwo\n\"\"\"\nx = [" + repeat("\"s\",", n) + "]" + comment;
       },
       6, 28, 20},
      {"keys", [&](size_t n) { return "x = {" + numbered("k@ = 1, ", n) + "z = 1}" + comment; }, 1,
       60, 8},
      {"numbers after a long string",
       [&](size_t n) { return "x = [\"" + std::string(kLong, 's') + "\"" + repeat(", 1", n) + "]\n"; },
       1, 1.5, 100},
      {"numbers under comment lines",
       [&](size_t n) { return "x = [\n" + block + repeat("1, ", n) + "]\n"; }, 1 + int(kLong / 256) + 1,
       1.5, 100},
  };
  using KorvalithV4::kTomlMaxCost;
  using KorvalithV4::measure_toml_shape;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The most values the guard lets through on the line.
    size_t lo = 0, hi = 1 << 20;
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (measure_toml_shape(r.text(mid)).cost <= kTomlMaxCost ? lo : hi) = mid;
    }
    EXPECT_GE(lo, r.at_least);
    EXPECT_LE(double(lo) * double(kLong) * r.ns_per_byte, 0.5e9) << lo << " values";
    const std::string got = refusal(r.text(lo + 1));
    EXPECT_NE(got.find("too large"), std::string::npos) << got;
    EXPECT_NE(got.find("; line " + std::to_string(r.line) + " holds "), std::string::npos) << got;
  }
}

// The guard reads the text in one pass: a long row of quotes (a string
// starting every few bytes) is measured in milliseconds, not in the seconds
// that reading the rest of the row again for every string would take.
TEST(TomlText, ARowOfQuotesIsMeasuredInOnePass) {
  auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  for (const char q : {'"', '\''}) {
    const std::string text(256 << 10, q);
    const double start = cpu_seconds();
    EXPECT_GT(KorvalithV4::measure_toml_shape(text).cost, KorvalithV4::kTomlMaxCost);
    EXPECT_LT(cpu_seconds() - start, 0.5) << q;
  }
}
