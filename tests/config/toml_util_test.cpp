#include "config/toml_util.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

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
  } catch (const KorvalithV4::TomlTooLarge& e) {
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
      // Size, key count and long inline tables (where no line may break),
      // and long arrays of strings in them.
      {"a = \"" + std::string(16u << 20, 'x') + "\"\n", "too large"},
      {repeat("k = 1\n", 100000), "too large"},
      {"a = {b = [" + repeat("\"" + std::string(30, 'x') + "\",", 2000) + "]}\n", "too large"},
      {"a = {" + repeat("k = 1, ", 4000) + "}\n", "too large"},
      // The same array alone is read, one string a line.
      {"a = [" + repeat("\"" + std::string(30, 'x') + "\",", 2000) + "]\n", nullptr},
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
  } catch (const KorvalithV4::TomlTooLarge& e) {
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
// costs, by the guard's measure, what the parser would spend on it, and
// where the parser still gets it as one line (in an inline table, where no
// line may break) it is refused, by its number, long before the parser's
// share of work on it reaches half a second. Per byte of the line the parser
// was measured to spend about 1.5 ns for a number, 28 ns for a basic string
// in an array and 60 ns for a key with its value in an inline table. An
// array outside inline tables is read, broken over lines.
TEST(TomlText, ManyValuesOnOneLongLineAreRefusedByTheLine) {
  constexpr size_t kLong = 256 << 10;
  const std::string comment = " #" + std::string(kLong, 'x') + "\n";
  const std::string block = repeat("#" + std::string(255, 'x') + "\n", kLong / 256);
  struct Row {
    const char* what;
    std::function<std::string(size_t)> text;  // n values
    int line;                                 // the line refused, 0: read
    double ns_per_byte;
    size_t at_least;  // values a line this long may still hold
  };
  const Row rows[] = {
      {"numbers in a table", [&](size_t n) { return "x = {a = [" + repeat("1,", n) + "]}" + comment; },
       1, 1.5, 100},
      {"strings in a table",
       [&](size_t n) {
         return "[t]\ns = \"\"\"\none\ntwo\n\"\"\"\nx = {a = [" + repeat("\"s\",", n) + "]}" + comment;
       },
       6, 28, 20},
      {"keys", [&](size_t n) { return "x = {" + numbered("k@ = 1, ", n) + "z = 1}" + comment; }, 1,
       60, 8},
      {"numbers after a long string in a table",
       [&](size_t n) {
         return "x = {a = [\"" + std::string(kLong, 's') + "\"" + repeat(", 1", n) + "]}\n";
       },
       1, 1.5, 100},
      {"numbers", [&](size_t n) { return "x = [" + repeat("1,", n) + "]" + comment; }, 0, 1.5, 100},
      {"strings",
       [&](size_t n) {
         return "[t]\ns = \"\"\"\none\ntwo\n\"\"\"\nx = [" + repeat("\"s\",", n) + "]" + comment;
       },
       0, 28, 20},
      {"numbers after a long string",
       [&](size_t n) { return "x = [\"" + std::string(kLong, 's') + "\"" + repeat(", 1", n) + "]\n"; },
       0, 1.5, 100},
      {"numbers under comment lines",
       [&](size_t n) { return "x = [\n" + block + repeat("1, ", n) + "]\n"; }, 0, 1.5, 100},
  };
  using KorvalithV4::kTomlMaxCost;
  using KorvalithV4::measure_toml_read;
  using KorvalithV4::measure_toml_shape;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The most values the guard lets through on the line, as it is written.
    size_t lo = 0, hi = 1 << 20;
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (measure_toml_shape(r.text(mid)).cost <= kTomlMaxCost ? lo : hi) = mid;
    }
    EXPECT_GE(lo, r.at_least);
    EXPECT_LE(double(lo) * double(kLong) * r.ns_per_byte, 0.5e9) << lo << " values";
    const std::string got = refusal(r.text(lo + 1));
    if (r.line == 0) {
      EXPECT_EQ(got, "");
      EXPECT_LT(measure_toml_read(r.text(lo + 1)).cost, kTomlMaxCost / 2);
      continue;
    }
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

namespace {

// `n` addresses as a generator writes them, joined by `sep`.
std::string addresses(size_t n, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + fmt::format("\"0x{:08X}\"", 0x80010000u + 4 * i);
  return out;
}

// What toml11 itself makes of the text: its message, or "" with the document.
std::string plain_parse(const std::string& text, const std::string& name, toml::value& doc) {
  try {
    std::istringstream is(text);
    doc = toml::parse(is, name);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string guarded_parse(const std::string& text, const std::string& name, toml::value& doc) {
  try {
    doc = parse_toml_text(text, name);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The message of reading key `a` as a list of strings, or "".
std::string list_error(const toml::value& doc) {
  try {
    (void)toml::find<std::vector<std::string>>(doc, "a");
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// A generator's one-line arrays are read to the same values as the same
// arrays written one element a line, whatever stands on the line besides.
TEST(TomlText, LongOneLineArraysAreReadAsOneALine) {
  const std::string items = addresses(40, ", ");
  struct Row {
    const char* what;
    std::string one_line, one_a_line;
  };
  const Row rows[] = {
      {"1,800 addresses", "[r]\nhot_funcs = [" + addresses(1800, ", ") + "]\n",
       "[r]\nhot_funcs = [\n" + addresses(1800, ",\n") + "\n]\n"},
      {"20,000 addresses", "[r]\nhot_funcs = [" + addresses(20000, ", ") + "]\n",
       "[r]\nhot_funcs = [\n" + addresses(20000, ",\n") + "\n]\n"},
      {"no blank after the commas", "a = [" + addresses(1800, ",") + "]\n",
       "a = [\n" + addresses(1800, ",\n") + "]\n"},
      {"tabs, a trailing comma, CR LF", "a = [" + addresses(300, ",\t") + ",]\r\nb = 1\r\n",
       "a = [\n" + addresses(300, ",\n") + ",\n]\r\nb = 1\r\n"},
      {"arrays in arrays", "a = [" + repeat("[1, [2, 3]], [], ", 200) + "[4]]\n",
       "a = [\n" + repeat("[1, [2, 3]],\n[],\n", 200) + "[4]]\n"},
      // Commas, brackets and quotes in strings, inline tables and comments
      // stay where they are.
      {"strings and inline tables",
       "a = [" + repeat("\"b,]\", 'c,[', \"\"\"d\"\",\"\"\", '''e'',''', \"q\\\",\", {x = 1, y = [1, 2]}, ",
                        30) +
           "1.5] # f, [g]\nb = 'h, [i]'\n",
       "a = [\n" + repeat("\"b,]\",\n'c,[',\n\"\"\"d\"\",\"\"\",\n'''e'',''',\n\"q\\\",\",\n{x = 1, y = [1, 2]},\n",
                          30) +
           "1.5] # f, [g]\nb = 'h, [i]'\n"},
      {"a multi-line string on the line",
       "a = [" + items + ", \"\"\"x,\ny, z\"\"\", " + items + "]\n",
       "a = [\n" + addresses(40, ",\n") + ",\n\"\"\"x,\ny, z\"\"\",\n" + addresses(40, ",\n") + "]\n"},
      {"arrays in an inline table stay whole", "t = {a = [" + items + "], b = [" + items + "]}\n",
       "[t]\na = [\n" + addresses(40, ",\n") + "]\nb = [" + addresses(40, ",\n") + "]\n"},
      {"long lines without arrays",
       "[t]\nk = 'v, [w]' # " + std::string(500, ',') + "\nx = \"" + std::string(500, ',') + "\"\n",
       "[t]\nk = 'v, [w]'\nx = \"" + std::string(500, ',') + "\"\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    toml::value one_line, one_a_line;
    ASSERT_EQ(guarded_parse(r.one_line, "t", one_line), "");
    ASSERT_EQ(guarded_parse(r.one_a_line, "t", one_a_line), "");
    EXPECT_EQ(one_line, one_a_line);
  }
}

// Messages, of the parse and of a later read, are the parser's own for the
// file as written: its name, its line numbers and lines, its columns, on a
// long line and after one, the long line broken for the parser or not.
TEST(TomlText, MessagesNameTheFileAndItsOwnLines) {
  const std::string name = "/home/player/game.toml";
  const std::string spaced = addresses(40, ", "), packed = addresses(40, ",");
  struct Row {
    const char* what;
    std::string text;
    const char* line;  // what the message must show
  };
  const Row rows[] = {
      {"a missing comma on the long line", "x = 1\na = [" + spaced + " \"0x1\"]\n", " 2 | a = ["},
      {"the same, no blanks", "x = 1\na = [" + packed + "\"0x1\"]\n", " 2 | a = ["},
      {"a bad value at its end", "a = [" + spaced + ", 0x]\n", " 1 | a = ["},
      {"an unclosed array", "a = [" + packed + "\nb = 1\n", " 2 | b = 1"},
      {"a bad line after it", "a = [" + spaced + "]\n\nb = = 1\n", " 3 | b = = 1"},
      {"a key defined twice after it", "b = 1\na = [" + spaced + "]\nb = 2\n", " 3 | b = 2"},
      {"a table defined twice after it",
       "[t]\na = [" + repeat("[" + spaced + "], ", 3) + "]\n[u]\n[t]\n", " 4 | [t]"},
      {"a bad key in an inline table on it", "a = [" + spaced + ", {b c = 1}]\n", " 1 | a = ["},
      // The parser's message stops at a NUL byte of the line it shows.
      {"a NUL byte in a key after it", "a = [" + spaced + "]\nstrict" + std::string(1, '\0') + " = 1\n",
       " 2 | strict"},
      {"the tenth line after it", "a = [" + spaced + "]\n" + repeat("k = 1\n", 1) +
           numbered("k@ = 1\n", 8) + "+ = 1\n", "11 | + = 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    toml::value a, b;
    const std::string plain = plain_parse(r.text, name, a);
    const std::string guarded = guarded_parse(r.text, name, b);
    ASSERT_NE(plain, "");
    EXPECT_EQ(guarded, plain);
    EXPECT_NE(guarded.find(" --> " + name + "\n"), std::string::npos) << guarded;
    EXPECT_NE(guarded.find(r.line), std::string::npos) << guarded;
  }
  // A value of the wrong type, read after the parse.
  for (const std::string& text : {"x = 1\na = [" + spaced + ", 7]\n", "x = 1\na = [" + packed + ",7]\n",
                                  "x = 1\na = [" + spaced + ", [\"0x1\"]]\n"}) {
    toml::value a, b;
    ASSERT_EQ(plain_parse(text, name, a), "");
    ASSERT_EQ(guarded_parse(text, name, b), "");
    const std::string message = list_error(b);
    EXPECT_EQ(message, list_error(a));
    EXPECT_NE(message.find(" 2 | a = ["), std::string::npos) << message;
    EXPECT_EQ(b.at("a").location().line(), 2u);
  }
}

// A file the parser would take too long on is refused as too large to read,
// not as malformed: it may well be valid.
TEST(TomlText, ACostlyFileIsTooLargeNotMalformed) {
  const std::string text = "x = {a = [" + repeat("\"s\",", 2000) + "]} #" + std::string(100000, 'x') + "\n";
  try {
    parse_toml_text(text, "t");
    ADD_FAILURE() << "read";
  } catch (const toml::syntax_error& e) {
    ADD_FAILURE() << e.what();
  } catch (const KorvalithV4::TomlTooLarge& e) {
    EXPECT_EQ(std::string(e.what()).rfind("too large to read: ", 0), 0u) << e.what();
  }
}

// Shapes the parser still gets as one long line are bounded by the line,
// and so are table headers wherever they start.
TEST(TomlText, WhatStaysOnALongLineIsBounded) {
  using KorvalithV4::kTomlMaxCost;
  using KorvalithV4::measure_toml_read;
  const std::string comment = " #" + std::string(100000, 'x') + "\n";
  const std::string headers = numbered("[\"@" + std::string(1000, 'k') + "\"]\n", 940);
  struct Row {
    const char* what;
    std::string text;
    bool read;
  };
  const Row rows[] = {
      {"quoted headers", headers, false},
      {"quoted headers after a key line", "k = 1\n" + headers, false},
      {"quoted headers after a table's key line", "[t]\nk = 'v'\n" + headers, false},
      {"10,000 [] in an inline table beside a comment",
       "a = {b = [" + repeat("[], ", 10000) + "]}" + comment, false},
      {"10,000 {} in an inline table beside a comment",
       "a = {b = [" + repeat("{}, ", 10000) + "]}" + comment, false},
      {"10,000 [] in an array beside a comment", "a = [" + repeat("[], ", 10000) + "]" + comment, true},
      {"20,000 addresses under a long name", "a = [" + addresses(20000, ", ") + "]\n", true},
  };
  const std::string name = "/" + repeat("folder/", 30) + "game.toml";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(measure_toml_read(r.text, name.size()).cost <= kTomlMaxCost, r.read);
  }
}
