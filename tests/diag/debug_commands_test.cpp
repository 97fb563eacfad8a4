// The debug server's request readers, reply buffer and commands, run on
// this thread the way the emulation thread runs them.
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "diag/debug_args.h"
#include "diag/debug_server.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_trace_reply.h"
#include "diag/debug_trace_rings.h"
#include "diag/debug_state_hooks.h"
#include "diag/write_traces.h"
#include "gtest/gtest.h"

namespace {

using nlohmann::json;

// Runs one request on the calling thread and copies out what the reply buffer then holds. The text
// is built from the returned length, so line feeds and several reply lines come through as they
// are, and the copy stands apart from the buffer the next request will fill.
std::string run(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* text = debug_server_response(&len);
  return std::string(text, len);
}

// The whole reply is one JSON object (a long one may span several lines).
json reply(const std::string& request) {
  // The parse is told not to throw. Text that is not one JSON value comes back as a discarded
  // value, which fails the test here without stopping it, so a caller that goes on to index the
  // result must first check that it is an object.
  const std::string text = run(request);
  EXPECT_FALSE(text.empty()) << request;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << text.substr(0, 400);
  return j;
}

// 99 is the fallback, so a row that wants 99 is one where no number was taken. The reader follows
// C prefixes (0x10 is 16, 010 is 8), skips repeated colons and blanks, and saturates at the ends
// of int: 3000000000 gives 2147483647. A leading plus sign, a word, an empty string or a missing
// key gives the fallback.
TEST(DebugRequestFields, IntReaderTable) {
  struct Case {
    const char* request;
    int want;
  } cases[] = {
      {R"({"id":"12"})", 12},       {R"({"id":0x10})", 16},       {R"({"id":010})", 8},
      {R"({"id":3000000000})", 2147483647}, {R"({"id":-3000000000})", -2147483647 - 1},
      {R"({"id" : : -7})", -7},      {R"({"id":abc})", 99},        {R"({"id":+5})", 99},
      {R"({"id":true})", 99},       {R"({"id":""})", 99},         {R"({"x":1})", 99},
      {R"({"note":"id","id":4})", 99},  // first occurrence is the value "id"
  };
  for (const Case& c : cases) EXPECT_EQ(json_get_int(c.request, "id", 99), c.want) << c.request;
}

// A bare number is rewritten as 0x text while a quoted one is passed through: 123 becomes 0x7B but
// "123" stays 123. The size counts the terminator, so 16 leaves 15 letters. Escapes are not
// decoded, so the copy ends at the quote after a backslash. The key search takes the first quoted
// match, even when that match is another field's value.
TEST(DebugRequestFields, StringReaderTable) {
  struct Case {
    const char* request;
    size_t size;
    const char* want;  // null: absent
  } cases[] = {
      {R"({"addr":123})", 32, "0x7B"},
      {R"({"addr":"123"})", 32, "123"},
      {R"({"addr":2147549184})", 32, "0x80010000"},
      {R"({"addr":99999999999999999999999})", 32, "0xFFFFFFFFFFFFFFFF"},
      {R"({"addr":"abcdefghijklmnopqrstuvwxyz"})", 16, "abcdefghijklmno"},
      {R"({"addr":"a\"b"})", 32, "a\\"},
      {R"({"cmd":"read_ram","tag":"addr","addr":"10"})", 32, ""},
      {R"({"addr":})", 32, ""},
      {R"({"addr":,"x":1})", 32, ""},
      {R"({"addr":12ab})", 32, "12ab"},
      {R"({"other":1})", 32, nullptr},
  };
  for (const Case& c : cases) {
    // The marker text shows whether the reader wrote to the buffer: for an absent key it must
    // return null and leave the buffer as it was.
    char out[64] = "untouched";
    const char* got = json_get_str(c.request, "addr", out, c.size);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.request;
      EXPECT_STREQ(out, "untouched");
    } else {
      ASSERT_NE(got, nullptr) << c.request;
      EXPECT_STREQ(got, c.want) << c.request;
    }
  }
  // Digits are read as hexadecimal with or without the 0x prefix, so "65536" means 0x65536. This
  // is why the string reader turns a bare decimal into 0x text first: 2147549184 arrives here as
  // 0x80010000 and keeps its value.
  EXPECT_EQ(debug_parse_hex("0x80010000"), 0x80010000u);
  EXPECT_EQ(debug_parse_hex("65536"), 0x65536u);
}

// The typed reader: the protocol's forms of a value are taken, anything
// else present under the key marks the request bad (absent never does).
TEST(DebugRequestFields, TypedReaderTable) {
  // Picks which DebugArgs reader a row goes through. The readers differ on the same text: a quoted
  // "020" is octal 16 to number(), while hex() takes quoted digits as hexadecimal and bare ones as
  // decimal, so 2147549184 is 0x80010000.
  enum Kind { kInt, kClamped, kHex, kNumber, kBool, kReal };
  struct Case {
    Kind kind;
    const char* request;
    double want;  // the value read (the fallback 77, or true, when bad)
    bool bad;
  } cases[] = {
      {kInt, R"({"v":12})", 12, false},
      {kInt, R"({"v":"12"})", 12, false},
      {kInt, R"({"v":0x10})", 16, false},
      {kInt, R"({"v":010})", 8, false},
      {kInt, R"({"v": -7 ,"w":1})", -7, false},
      {kInt, R"({"w":1})", 77, false},
      {kInt, R"({"v":true})", 77, true},
      {kInt, R"({"v":"abc"})", 77, true},
      {kInt, R"({"v":""})", 77, true},
      {kInt, R"({"v":null})", 77, true},
      {kInt, R"({"v":2.5})", 77, true},
      {kInt, R"({"v":"12x"})", 77, true},
      {kInt, R"({"v":3000000000})", 77, true},
      {kInt, R"({"v":101})", 77, true},   // above the range -100..100
      {kInt, R"({"v":-101})", 77, true},  // below it
      {kInt, R"({"v":100})", 100, false},
      {kClamped, R"({"v":3000000000})", 100, false},
      {kClamped, R"({"v":-5})", 0, false},
      {kClamped, R"({"v":"many"})", 77, true},
      {kHex, R"({"v":"80010000"})", 0x80010000, false},
      {kHex, R"({"v":"0X8001000f"})", 0x8001000F, false},
      {kHex, R"({"v":"65536"})", 0x65536, false},
      {kHex, R"({"v":2147549184})", 0x80010000, false},
      {kHex, R"({"v":"0x100000000"})", 77, true},
      {kHex, R"({"v":4294967296})", 77, true},
      {kHex, R"({"v":true})", 77, true},
      {kHex, R"({"v":"0x"})", 77, true},
      {kHex, R"({"v":"-1"})", 77, true},
      {kHex, R"({"v":"12 34"})", 77, true},
      {kNumber, R"({"v":"0x20"})", 32, false},
      {kNumber, R"({"v":"020"})", 16, false},
      {kNumber, R"({"v":20})", 20, false},
      {kNumber, R"({"v":"20k"})", 77, true},
      {kNumber, R"({"v":99999999999999999999999})", 77, true},
      {kBool, R"({"v":true})", 1, false},
      {kBool, R"({"v":"false"})", 0, false},
      {kBool, R"({"v":0})", 0, false},
      {kBool, R"({"v":"0x10"})", 1, false},
      {kBool, R"({"v":"yes"})", 1, true},
      {kBool, R"({"v":truth})", 1, true},
      {kReal, R"({"v":"0.75"})", 0.75, false},
      {kReal, R"({"v": .5 ,"w":1})", 0.5, false},
      {kReal, R"({"v":-2})", -2, false},
      {kReal, R"({"v":"+1"})", 77, true},
      {kReal, R"({"v":"1.5x"})", 77, true},
      {kReal, R"({"v":1e99})", 77, true},
      {kReal, R"({"v":"-nan"})", 77, true},
  };
  for (const Case& c : cases) {
    // A new reader for each row, because the bad mark stays set once a field has been refused and
    // would carry over into the next row.
    DebugArgs a(1, c.request);
    // A double holds all the 32-bit results in the table exactly, so one column can serve every
    // reader and the comparison can be exact.
    double got = 0;
    switch (c.kind) {
      // integer() and clamped() part ways on numbers outside their range: 3000000000 is refused by
      // the first and falls back to 77, but is pulled to 100 by the second. Text that is no number
      // is refused by both.
      case kInt: got = a.integer("v", 77, -100, 100); break;
      case kClamped: got = a.clamped("v", 77, 0, 100); break;
      case kHex: got = a.hex("v", 77); break;
      case kNumber: got = static_cast<double>(a.number("v", 77)); break;
      case kBool: got = a.boolean("v", true); break;
      // 1e99 is refused although a double could hold it, and a leading plus sign or trailing text
      // is refused as well. A value with no digit before the point, such as .5, is accepted.
      case kReal: got = a.real("v", 77); break;
    }
    EXPECT_EQ(got, c.want) << c.request;
    // The value alone cannot tell an absent field from a refused one, since both give the
    // fallback. The bad mark is what separates them.
    EXPECT_EQ(a.bad(), c.bad) << c.request;
  }
}

// Text: a JSON string of UTF-8, cut at the width but never inside a
// character; any other value under the key marks the request bad.
TEST(DebugRequestFields, TypedTextReaderTable) {
  // The width counts bytes of text without the terminator, so "abcdef" at width 4 gives abcd. Two
  // characters of two bytes each at width 3 give one character, because the third byte would be
  // half of the second. A refused value still counts as present and leaves an empty string, not
  // the old contents.
  struct Case {
    const char* request;
    size_t width;
    const char* want;  // null: absent (out untouched)
    bool bad;
  } cases[] = {
      {R"({"v":"abc"})", 8, "abc", false},
      {R"({"v":""})", 8, "", false},
      {R"({"v":"abcdef"})", 4, "abcd", false},
      {"{\"v\":\"\xC3\xA9\xC3\xA9\"}", 3, "\xC3\xA9", false},  // not the first byte of the second
      {"{\"v\":\"\xF0\x9F\x98\x80!\"}", 4, "\xF0\x9F\x98\x80", false},
      {R"({"w":"abc"})", 8, nullptr, false},
      {R"({"v":null})", 8, "", true},
      {R"({"v":7})", 8, "", true},
      {R"({"v":"abc)", 8, "", true},  // never closed
      {R"({"v":,"w":1})", 8, "", true},
      {"{\"v\":\"\xE2\x82\"}", 8, "", true},
      {"{\"v\":\"\xF4\x90\x80\x80\"}", 8, "", true},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    DebugArgs a(1, c.request);
    // Must hold the largest width in the table, 8, plus a terminator, and the marker text itself.
    char out[16] = "untouched";
    const bool present = a.text("v", out, c.width);
    EXPECT_EQ(present, c.want != nullptr) << c.request;
    EXPECT_STREQ(out, c.want ? c.want : "untouched") << c.request;
    EXPECT_EQ(a.bad(), c.bad) << c.request;
  }
}

// Three fields are bad and refused() is called twice, yet the reply must be a single error about
// field a. Later bad fields must not replace the first message, and a second refused() must report
// true again without sending another line.
TEST(DebugRequestFields, TypedReaderNamesTheFirstBadFieldOnce) {
  debug_server_begin_reply();
  DebugArgs a(9, R"({"a":"x","b":1000,"c":"y"})");
  a.integer("a", 0);
  a.integer("b", 0, 0, 10);
  a.hex("c", 0);
  EXPECT_TRUE(a.refused());
  EXPECT_TRUE(a.refused());
  debug_server_end_reply();
  size_t len = 0;
  const char* reply_text = debug_server_response(&len);
  const std::string text(reply_text, len);
  // Parsing the whole text as one value also proves there is one line: a second error object after
  // the first would make the parse throw and fail the test.
  EXPECT_EQ(json::parse(text), json::parse(R"({"id":9,"ok":false,"error":"a must be an integer"})")) << text;
  DebugArgs range(9, R"({"b":1000})");
  // The field is read before the reply is begun, yet its error still arrives, so reading notes the
  // error and refused() sends it. 1000 is a valid integer here, so the message gives the range
  // instead of the type.
  range.integer("b", 0, 0, 10);
  debug_server_begin_reply();
  range.refused();
  debug_server_end_reply();
  EXPECT_EQ(json::parse(debug_server_response(&len))["error"], "b must be in 0..10");
}

TEST(DebugReplies, EscapeCutsWholeItemsOnly) {
  char out[1024];
  // A null text is escaped as an empty string, so callers may pass a missing name straight on.
  json_escape_string(out, nullptr);
  EXPECT_STREQ(out, "");
  json_escape_string(out, "a\"b\\c\x01\xC3\xA9");
  // Checked both ways: parsing the escaped text must give back the input, and the exact form is
  // pinned below. Quotes and backslashes gain a backslash, the control character becomes a
  // six-character escape, and the UTF-8 bytes pass through unchanged.
  EXPECT_EQ(json::parse("\"" + std::string(out) + "\""), "a\"b\\c\x01\xC3\xA9");
  EXPECT_STREQ(out, "a\\\"b\\\\c\\u0001\xC3\xA9");
  const std::string long_text(2000, 'x');
  json_escape_string(out, long_text.c_str());
  // The 1,024-byte array holds 1,023 characters and the terminator.
  EXPECT_EQ(std::strlen(out), 1023u);
  // A control character that would straddle the end is left out whole.
  std::string near_end(1020, 'y');
  // The escape of this byte takes six characters, so 1,020 + 6 = 1,026 would pass the 1,023 that
  // fit. The result therefore stays at 1,020 and does not end in a broken escape.
  near_end += '\x02';
  json_escape_string(out, near_end.c_str());
  EXPECT_EQ(std::strlen(out), 1020u);
}

TEST(DebugReplies, WordArrayStaysWellFormedWhenShort) {
  const u32 words[4] = {1, 0xDEADBEEF, 3, 4};
  // Four words need 4 * 12 characters with their quotes, 3 commas and 2 brackets, 53 in all, so 40
  // bytes cannot hold the list. Words have to be dropped while the closing bracket is kept.
  char buf[40];
  size_t pos = 0;
  append_word_array(buf, sizeof buf, &pos, words, 4);
  // The returned position is the length of the text. The parse would throw if the list had been
  // cut inside a word or left open.
  const json a = json::parse(std::string(buf, pos));
  ASSERT_TRUE(a.is_array());
  EXPECT_LT(a.size(), 4u);
  EXPECT_EQ(a[0], "0x00000001");
  char big[128];
  // The helper writes at the position it is given and moves it on, so the position goes back to
  // zero before another buffer is filled.
  pos = 0;
  append_word_array(big, sizeof big, &pos, words, 4);
  EXPECT_EQ(json::parse(std::string(big, pos)), json::parse(R"(["0x00000001","0xDEADBEEF","0x00000003","0x00000004"])"));
}

TEST(DebugReplies, LongFormattedLineArrivesWhole) {
  // Long enough to show that a formatted line is not held to a few kilobytes: all 70,000
  // characters must come back.
  const std::string big(70000, 'q');
  debug_server_begin_reply();
  debug_server_send_fmt("{\"id\":1,\"ok\":true,\"text\":\"%s\"}", big.c_str());
  debug_server_end_reply();
  size_t len = 0;
  const char* raw = debug_server_response(&len);
  const std::string text(raw, len);
  EXPECT_EQ(json::parse(text)["text"].get<std::string>().size(), 70000u);
}

TEST(DebugReplies, LinePastTheCapIsCutAndClosed) {
  debug_server_begin_reply();
  // A short complete line goes first, so the test can show that cutting the long one leaves
  // earlier lines of the same reply intact.
  debug_server_send_line("{\"id\":1,\"ok\":true,\"first\":1}");
  std::string huge = "{\"id\":1,\"ok\":true,\"entries\":[";
  const std::string item = "{\"a\":\"0x00000000\",\"b\":[1,2,3]}";
  while (huge.size() < kDebugReplyCap + 4096) huge += item + ",";
  // The last item has no comma after it, so the line is valid JSON before it is cut and a parse
  // failure can be blamed on the cut.
  huge += item + "]}";
  debug_server_send_line(huge.c_str());
  debug_server_end_reply();
  size_t len = 0;
  const char* raw = debug_server_response(&len);
  const std::string text(raw, len);
  // The extra byte is for the terminator: text and terminator together must fit in the cap.
  ASSERT_LE(len + 1, kDebugReplyCap);
  const size_t lf = text.find('\n');
  EXPECT_EQ(json::parse(text.substr(0, lf))["first"], 1);
  // Takes the second line without the line feed before it and the one at its end: starting at lf +
  // 1, the length is size - lf - 2. The cut line must have had its list and object closed again
  // and the truncated flag added.
  const json cut = json::parse(text.substr(lf + 1, text.size() - lf - 2));
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_GT(cut["entries"].size(), 1000u);
  EXPECT_EQ(cut["entries"].back()["b"].size(), 3u);  // no half items
}

// Two header lines of `bytes` bytes in all (line feeds included) opening the
// list; each stays short of the builders' 4,096-character line.
std::vector<std::string> header_lines(size_t bytes) {
  const std::string a = "{\"id\":1,\"ok\":true,\"pad\":\"", a_end = "\",";
  const std::string b = "\"pad2\":\"", b_end = "\",\"entries\":[";
  // The fixed text takes 48 bytes and the two line feeds 2, so `bytes` must be at least 50: below
  // that the unsigned subtraction wraps to a huge size. The callers keep to 64 or more, which
  // leaves 14 bytes of padding at the least.
  const size_t pad = bytes - 2 - a.size() - a_end.size() - b.size() - b_end.size();
  // The second half takes the odd byte when the padding does not divide evenly, so the total is
  // exact. The callers' arithmetic depends on it to the byte.
  return {a + std::string(pad / 2, 'h') + a_end, b + std::string(pad - pad / 2, 'h') + b_end};
}

// What a cut streamed reply left: the entries it sent and its note.
struct CutReply {
  int sent = 0;
  std::string note;
};

// Reads a reply of tens of megabytes with a real parser but without keeping
// it: the top-level members of interest and the number of entries.
struct ReplySummary : nlohmann::json_sax<json> {
  // Number of objects and arrays open at this point: 1 means directly inside the top object, 2
  // directly inside one of its lists or objects.
  int depth = 0;
  // The latest key seen at depth 1. Keys of nested objects do not change it, so an entry with its
  // own "note" or "emitted" cannot be taken for the reply's.
  std::string member;
  bool in_entries = false;
  size_t entries = 0;
  std::string note;
  bool truncated = false;
  // Stays -1 when the reply has no such member, which cannot equal a count of sent entries.
  long long emitted = -1;

  // Called for every value before any change of depth. An object in the list is therefore counted
  // once, at depth 2, and the values inside it, at depth 3 or more, are not counted.
  void item() {
    if (in_entries && depth == 2) ++entries;
  }
  bool null() override { return item(), true; }
  bool boolean(bool v) override {
    if (depth == 1 && member == "truncated") truncated = v;
    return item(), true;
  }
  bool number_integer(number_integer_t v) override {
    if (depth == 1 && member == "emitted") emitted = v;
    return item(), true;
  }
  // The parser reports whole numbers without a minus sign through this call and negative ones
  // through number_integer, so both have to store the count.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth == 1 && member == "emitted") emitted = static_cast<long long>(v);
    return item(), true;
  }
  bool number_float(number_float_t, const string_t&) override { return item(), true; }
  bool string(string_t& v) override {
    if (depth == 1 && member == "note") note = v;
    return item(), true;
  }
  bool binary(binary_t&) override { return item(), true; }
  // The order matters: the object is counted at the depth of the list that holds it, and then the
  // depth grows. The other way round, no object entry would be counted.
  bool start_object(std::size_t) override { return item(), ++depth, true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override {
    // Runs before the entries flag is set, so the list itself is not taken for one of its own
    // entries.
    item();
    if (depth == 1 && member == "entries") in_entries = true;
    return ++depth, true;
  }
  bool end_array() override {
    // Only the bracket that brings the depth back to 1 ends the list. An inner list such as an
    // entry's "tx" closes at a greater depth and leaves the flag set.
    if (--depth == 1) in_entries = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) member = k;
    return true;
  }
  // Returning false makes sax_parse report failure, which the test uses to detect a reply that
  // lost its end.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Both streamed-reply builders stop early enough that their longest closing
// text, with ",\"truncated\":true" and its line end, still fits. The entries
// have the real sizes (a card transaction, some 5 KB in many pieces; a line
// of 4,000 characters), and the header is sized so that, packed as far as
// entries go, one byte too few is left for that closing text: a builder
// that keeps too little room by a byte, or keeps it without the entry's
// size, sends one entry too many and loses its end.
TEST(DebugReplies, CutStreamedReplyKeepsRoomForItsClosingText) {
  // A constant, so the lambdas below can read it without capturing it. They must capture nothing,
  // or they could not be stored as plain function pointers.
  constexpr size_t kCap = kDebugReplyCap;
  struct Builder {
    const char* name;
    CutReply (*fill)();
  };
  const Builder builders[] = {
      {"StreamReply",
       [] {
         // As a card transaction is sent: a head piece, then list pieces
         // with "," pieces between, each its own line, and a "," piece before
         // every entry but the first; `entry` counts all of one (5.3 KB).
         constexpr int kParts = 16;
         const std::string head = "{\"txn\":\"" + std::string(400, 't') + "\",\"tx\":[";
         const std::string part = "\"" + std::string(298, 'b') + "\"";
         // Each piece costs one more byte for its line feed. The terms are the "," piece before
         // the entry (2), the head (417), 16 parts (16 * 301), the 15 commas between them (30) and
         // the closing "]}" (3), which makes 5,268 bytes.
         const size_t entry = 2 + (head.size() + 1) + kParts * (part.size() + 1) + (kParts - 1) * 2 + 3;
         // Packed full, 529 bytes would be left; the longest closing text
         // needs 511 + 17 + 2, one byte more.
         size_t h = (kCap - 529 + 2) % entry;
         while (h < 64) h += entry;
         // The + 2 in h makes up for the "," piece the first entry lacks: n entries take n * entry
         // - 2 bytes, so for some n header and entries end exactly 529 bytes before the cap. The
         // builder is given the size of a whole entry because it sees single pieces and could not
         // tell otherwise how much is still to come.
         dbgtrace::StreamReply s(entry);
         for (const std::string& line : header_lines(h)) s.piece("%s", line.c_str());
         CutReply r;
         // Room is asked for once per entry, before its first piece. After a yes, all its pieces
         // are sent with no further check, so the answer has to cover the whole entry. The limit
         // of 100,000 ends the loop if the builder were never to say no.
         while (s.room_for_entry() && r.sent < 100000) {
           if (r.sent) s.piece(",");
           s.piece("%s", head.c_str());
           for (int i = 0; i < kParts; ++i) {
             if (i) s.piece(",");
             s.piece("%s", part.c_str());
           }
           s.piece("]}");
           ++r.sent;
         }
         const char* pattern = "],\"emitted\":%d,\"note\":\"%s\"}";
         // Measures the closing text with an empty note and fills the rest, so that the closing
         // text is exactly 511 characters whatever the count. With a five-digit count the pattern
         // takes 28, which leaves a note of 483.
         r.note.assign(511 - size_t(std::snprintf(nullptr, 0, pattern, r.sent, "")), 'n');
         s.close(pattern, r.sent, r.note.c_str());
         return r;
       }},
      {"DebugLineStream",
       [] {
         const std::string text(3998, 'e');  // a quoted line of 4,000 characters
         // 2 for the "," line, 4,000 for the quoted text and 1 for its line feed make 4,003 bytes.
         // Here the stream sends the comma line itself, but it has to be counted all the same.
         const size_t entry = 2 + text.size() + 2 + 1;  // the "," line, the entry line
         // Packed full, 4,095 bytes would be left; the longest closing text
         // the stream keeps room for needs 4,096, one byte more.
         size_t h = (kCap - 4095 + 2) % entry;
         while (h < 64) h += entry;
         // The header is sized as for the other builder, with the first entry's missing comma line
         // given back by + 2. This stream is told no entry size: each entry() call has its text at
         // hand and returns false when that no longer fits.
         DebugLineStream s;
         for (const std::string& line : header_lines(h)) s.line("%s", line.c_str());
         CutReply r;
         while (r.sent < 100000 && s.entry("\"%s\"", text.c_str())) ++r.sent;
         const char* pattern = ",\"emitted\":%d,\"note\":\"%s\"";
         // The caller supplies just the members after the list, and the stream adds the bracket,
         // the flag and the brace. That leaves 4096 - 21 = 4,075 characters for the caller's part.
         const size_t extra_max = 4096 - 1 - 17 - 1 - 2;  // "]", the flag, "}", the line end
         r.note.assign(extra_max - size_t(std::snprintf(nullptr, 0, pattern, r.sent, "")), 'n');
         // One byte longer than the text, because snprintf also writes a terminator. Without it
         // the last quote would be cut off.
         std::string extra(extra_max + 1, 0);
         std::snprintf(extra.data(), extra.size(), pattern, r.sent, r.note.c_str());
         s.close_list(extra.c_str());
         return r;
       }},
  };
  for (const Builder& b : builders) {
    debug_server_begin_reply();
    const CutReply r = b.fill();
    debug_server_end_reply();
    size_t len = 0;
    const char* data = debug_server_response(&len);  // sets len, so it runs first
    const std::string text(data, len);
    EXPECT_LE(len + 1, kDebugReplyCap) << b.name;
    ReplySummary j;
    // After a failed parse the summary is half filled, so the row is reported with the end of its
    // text and the checks below are passed over.
    if (!json::sax_parse(text, &j)) {
      ADD_FAILURE() << b.name << ": the cut reply lost its end: " << text.substr(text.size() - 200);
      continue;
    }
    EXPECT_TRUE(j.truncated) << b.name;
    // The note fills the closing text to its limit, so finding it unchanged shows that nothing was
    // cut from the end.
    EXPECT_EQ(j.note, r.note) << b.name;
    // Entries found by the parser, entries the builder accepted and the count written in the
    // closing text must all agree.
    EXPECT_EQ(j.entries, size_t(r.sent)) << b.name;
    EXPECT_EQ(j.emitted, r.sent) << b.name;
    // Without a lower bound, a builder that stopped after a few entries would pass all the checks
    // above.
    EXPECT_GT(r.sent, 10000) << b.name << ": stopped far below the cap";
  }
}

TEST(DebugCommands, TableDispatchAndErrors) {
  EXPECT_EQ(reply(R"({"cmd":"nope","id":5})"), json::parse(R"({"id":5,"ok":false,"error":"unknown command"})"));
  // A bare command word works as a request too. Trailing blanks and a carriage return are ignored,
  // and the id is 0 because none was given.
  EXPECT_EQ(reply("frame  \r")["id"], 0);
  EXPECT_EQ(reply(R"({"cmd":"read_ram","id":2})"), json::parse(R"({"id":2,"ok":false,"error":"missing addr"})"));
  EXPECT_EQ(reply(R"({"cmd":"write_ram","id":2,"addr":"80010000"})")["error"], "missing val");
  // Uses run() because an empty request gives an empty reply, which reply() would report as a
  // failure.
  EXPECT_EQ(run(""), "");
  // A handler's own trailing line feed leaves an empty line behind it.
  const std::string warm = run(R"({"cmd":"warm_cd_route","id":1})");
  EXPECT_EQ(warm.substr(warm.size() - 2), "\n\n");
}

// A command reads every field before it changes anything or starts its
// reply: a field of the wrong type, or outside its range, is refused by
// name, the reply is that one error, and the state the probe shows is as it
// was. The dump rows each reach a bad field through one of the shared
// readers, most of them in a reply built in steps.
TEST(DebugCommands, BadFieldsAreRefusedBeforeAnythingChanges) {
  // A known value, so that a write which should have been refused shows up in the probe. In the
  // second write_ram row, 0x180011000 cut to 32 bits would be this very address and the byte would
  // become 01.
  psx_write_byte(0x80011000, 0x5A);
  debug_trace_rings_init();  // the function-trace rings
  debug_media_rings_init();  // the GP1 ring
  io_port_trace_init();
  debug_write_traces_init();
  // Arms the watch first, so the later row with a bad "disarm" has something to lose: if the
  // command disarmed before refusing, the probe would change.
  reply(R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80020000"})");
  // Rows such as vsync_query_hle put a valid field before the bad one, which catches a command
  // that applies fields as it reads them. A new row needs a probe that gives the same reply twice
  // in a row when nothing has changed.
  struct Case {
    const char* request;
    const char* field;  // the refusal names it first
    const char* probe;  // a reply that shows the state the command changes
  } cases[] = {
      {R"({"cmd":"write_ram","addr":"0x80011000","val":"zz"})", "val", R"({"cmd":"read_ram","addr":"0x80011000"})"},
      {R"({"cmd":"write_ram","addr":"0x180011000","val":"1"})", "addr", R"({"cmd":"read_ram","addr":"0x80011000"})"},
      {R"({"cmd":"wtrace_add","lo":"low","hi":"0x10"})", "lo", R"({"cmd":"wtrace_ranges"})"},
      {R"({"cmd":"wtrace_range","lo":"0x10","hi":true})", "hi", R"({"cmd":"wtrace_ranges"})"},
      {R"({"cmd":"wtrace_del","slot":"first"})", "slot", R"({"cmd":"wtrace_ranges"})"},
      {R"({"cmd":"rtrace_arm","lo":"0x1F801800","hi":"-4"})", "hi", R"({"cmd":"rtrace_ranges"})"},
      {R"({"cmd":"set_snapshot","slot":0,"addr":"here"})", "addr", R"({"cmd":"get_snapshots"})"},
      {R"({"cmd":"dirty_break_range","lo":"0x80000000","hi":"high"})", "hi", R"({"cmd":"dirty_break_state"})"},
      {R"({"cmd":"fn_filter","lo":"0x100","hi":"0x1x"})", "hi", R"({"cmd":"fn_stats"})"},
      {R"({"cmd":"cyc_watch","pc":"0x80010000","n":"many"})", "n", R"({"cmd":"cyc_watch_dump"})"},
      {R"({"cmd":"pc_probe_arm","pcs":"0x80010000","kx_intro":"yes"})", "kx_intro", R"({"cmd":"pc_probe_dump"})"},
      {R"({"cmd":"insn_freeze","addr":"0x100","nth":"2nd"})", "nth", R"({"cmd":"insn_freeze_status"})"},
      {R"({"cmd":"insn_freeze_target","target":"t"})", "target", R"({"cmd":"insn_freeze_snapshot"})"},
      {R"({"cmd":"s3_smear_watch","lo":"0x10","excl":"none"})", "excl", R"({"cmd":"s3_smear_watch"})"},
      {R"({"cmd":"ra_load_watch","value":"ra"})", "value", R"({"cmd":"ra_load_watch"})"},
      {R"({"cmd":"callret_watch","lo":"0x10","hi":"0x2q"})", "hi", R"({"cmd":"callret_watch"})"},
      {R"({"cmd":"idle_skip","enable":"on"})", "enable", R"({"cmd":"idle_skip"})"},
      {R"({"cmd":"vsync_query_hle","enable":1,"extra":"x"})", "extra", R"({"cmd":"vsync_query_hle"})"},
      {R"({"cmd":"lockstep","lo":1,"hi":2,"record_only":"no"})", "record_only", R"({"cmd":"lockstep"})"},
      {R"({"cmd":"turbo_loads","n":"on"})", "n", R"({"cmd":"turbo_loads"})"},
      {R"({"cmd":"capture_freeze","frame":"later"})", "frame", R"({"cmd":"capture_freeze"})"},
      {R"({"cmd":"record_frame","frame":1.5})", "frame", R"({"cmd":"record_frame_dump","count":1})"},
      {R"({"cmd":"overlay_native_block","clear":1,"addr":"x"})", "addr", R"({"cmd":"overlay_native_block"})"},
      {R"({"cmd":"scanline","on":1,"pct":"half"})", "pct", R"({"cmd":"scanline"})"},
      {R"({"cmd":"pgxp","geometry":"on"})", "geometry", R"({"cmd":"pgxp"})"},
      {R"({"cmd":"gl_wide_fast","on":"x"})", "on", R"({"cmd":"gl_wide_fast"})"},
      {R"({"cmd":"ws_backdrop_stretch","on":1,"mode":"m"})", "mode", R"({"cmd":"ws_backdrop_stretch"})"},
      {R"({"cmd":"ws_dbg_stretch","mode":1,"clut":"cl"})", "clut", R"({"cmd":"ws_dbg_stretch"})"},
      {R"({"cmd":"callret_watch","disarm":"maybe"})", "disarm", R"({"cmd":"callret_watch"})"},
      {R"({"cmd":"unknown_dispatch_log","tail":"all"})", "tail", R"({"cmd":"dispatch_stats"})"},
      // the trace-reply helpers
      {R"({"cmd":"thread_trace","count":4,"tcb":"t1"})", "tcb", R"({"cmd":"thread_trace"})"},
      {R"({"cmd":"sreg_trace_find","tcb":"0x12g"})", "tcb", R"({"cmd":"sreg_trace_stats"})"},
      {R"({"cmd":"dirty_block_log","target_lo":"low"})", "target_lo", R"({"cmd":"dirty_ram_stats"})"},
      // the function-dump window
      {R"({"cmd":"fn_entry_dump","addr_lo":"0x8001zz"})", "addr_lo", R"({"cmd":"fn_stats"})"},
      {R"({"cmd":"fn_exit_dump","seq_hi":"-1"})", "seq_hi", R"({"cmd":"fn_stats"})"},
      // frame ranges
      {R"({"cmd":"frame_range","start":"x","end":3})", "start", R"({"cmd":"history"})"},
      {R"({"cmd":"cdrom_command_history","frame_lo":"first"})", "frame_lo", R"({"cmd":"cdrom_command_history"})"},
      {R"({"cmd":"gp1_dump","frame_hi":4294967296})", "frame_hi", R"({"cmd":"gp1_dump","count":1})"},
      // window fields, write-trace windows, ring counts and the rest
      {R"({"cmd":"sio_trace_window","seq":7,"after":"x"})", "after", R"({"cmd":"sio_trace","count":1})"},
      {R"({"cmd":"sio_irq_window","byte_seq":5,"src":"card"})", "src", R"({"cmd":"sio_irq_dump","count":1})"},
      {R"({"cmd":"wtrace_dump","addr_lo":"low"})", "addr_lo", R"({"cmd":"wtrace_stats"})"},
      {R"({"cmd":"call_focus_dump","seq_hi":"1e3"})", "seq_hi", R"({"cmd":"call_focus_stats"})"},
      {R"({"cmd":"mmio_dump","newest":"yes"})", "newest", R"({"cmd":"mmio_dump","count":1})"},
      {R"({"cmd":"irqctx_ring","count":"all"})", "count", R"({"cmd":"irqctx_ring","count":1})"},
      {R"({"cmd":"devtrace_dump","cyc_hi":"-1"})", "cyc_hi", R"({"cmd":"devtrace_ctl"})"},
      {R"({"cmd":"hle_dump","tail":1,"fn":"open"})", "fn", R"({"cmd":"hle_dump"})"},
      {R"({"cmd":"record_frame_dump","kind":"ramw"})", "kind", R"({"cmd":"record_frame_dump","count":1})"},
  };
  for (const Case& c : cases) {
    const json before = reply(c.probe);
    const json r = reply(c.request);
    if (!r.is_object()) continue;  // a reply built as well as refused: reply() has failed the row
    // The default is true, so a reply without an "ok" member fails as well.
    EXPECT_EQ(r.value("ok", true), false) << c.request;
    // The three members are id, ok and error. More would mean that part of the normal reply was
    // sent along with the refusal.
    EXPECT_EQ(r.size(), 3u) << c.request << ": more than the error line";
    const std::string error = r.value("error", "");
    // The space after the name is compared too, so an error about addr_lo does not pass for one
    // about addr.
    EXPECT_EQ(error.substr(0, std::strlen(c.field) + 1), std::string(c.field) + " ") << c.request;
    EXPECT_EQ(reply(c.probe), before) << c.request;
  }
  // The watch is global to the process, so it is disarmed here and does not stay on for later
  // tests.
  reply(R"({"cmd":"callret_watch","disarm":true})");
}

TEST(DebugCommands, EveryImplementedCommandAnswersJson) {
  // Static because the server keeps the pointer after the call that sets it. The two values set
  // below are picked out again in the get_registers reply.
  static CPUState cpu{};
  cpu.gpr[31] = 0x80012340;
  cpu.cop0[12] = 0x10000001;
  debug_server_set_cpu(&cpu);
  const char* requests[] = {
      R"({"cmd":"phase_profile","id":1,"window":100})",
      R"({"cmd":"phase_hot","id":1,"set":"s"})",
      R"({"cmd":"phase_hot","id":1,"set":"xyz","top":500})",
      R"({"cmd":"starv_ring","id":1})",
      R"({"cmd":"data_shards","id":1})",
      R"({"cmd":"vsync_query_hle","id":1})",
      R"({"cmd":"warm_cd_route","id":1})",
      R"({"cmd":"idle_skip","id":1,"enable":2})",
      R"({"cmd":"lockstep","id":1})",
      R"({"cmd":"lockstep_func","id":1})",
      R"({"cmd":"ping","id":1})",
      R"({"cmd":"xlate","id":1})",
      R"({"cmd":"parity_ctl","id":1})",
      R"({"cmd":"parity_dump","id":1,"count":4})",
      R"({"cmd":"devtrace_ctl","id":1})",
      R"({"cmd":"devtrace_dump","id":1,"count":4})",
      R"({"cmd":"latency","id":1,"raw":1})",
      R"({"cmd":"vk_perf","id":1})",
      R"({"cmd":"game_options","id":1})",
      R"({"cmd":"stack_profile","id":1})",
      R"({"cmd":"xprobe","id":1})",
      R"({"cmd":"xprobe_arm","id":1})",
      R"({"cmd":"xprobe_watch","id":1})",
      R"({"cmd":"ce_profile","id":1})",
      R"({"cmd":"frame","id":1})",
      R"({"cmd":"frame_fingerprint","id":1})",
      R"({"cmd":"record_frame","id":1,"frame":-5})",
      R"({"cmd":"record_frame_dump","id":1})",
      R"({"cmd":"record_reads_dump","id":1})",
      R"({"cmd":"get_registers","id":1})",
      R"({"cmd":"read_ram","id":1,"addr":"80010000","len":0})",
      R"({"cmd":"dump_ram","id":1,"addr":"80010000","len":4})",
  };
  for (const char* r : requests) {
    SCOPED_TRACE(r);
    const json j = reply(r);
    // The id must be echoed from the request. 1 differs from the 0 used when no id is given, so a
    // handler that drops it is noticed.
    EXPECT_EQ(j["id"], 1);
    EXPECT_EQ(j["ok"], true);
  }
  const json regs = reply(R"({"cmd":"get_registers","id":1})");
  EXPECT_EQ(regs["gpr"].size(), 32u);
  EXPECT_EQ(regs["gpr"][31], "0x80012340");
  EXPECT_EQ(regs["cop0_sr"], "0x10000001");
  // The window is clamped rather than refused: 0 becomes 1 and 100 becomes 62. The same goes for
  // the read_ram length below, where 0 becomes 1.
  EXPECT_EQ(reply(R"({"cmd":"phase_profile","window":0})")["window_s"], 1);
  EXPECT_EQ(reply(R"({"cmd":"phase_profile","window":100})")["window_s"], 62);
  EXPECT_EQ(reply(R"({"cmd":"phase_hot","set":"s"})")["set"], "static");
  // A set name that is not recognised falls back to the native table and is not an error.
  EXPECT_EQ(reply(R"({"cmd":"phase_hot","set":"xyz"})")["set"], "native");
  EXPECT_EQ(reply(R"({"cmd":"read_ram","addr":"80010000","len":0})")["len"], 1);
  // The length is held to 2,097,152 bytes, the 2 MB of main RAM, and each byte takes two hex
  // digits.
  EXPECT_EQ(reply(R"({"cmd":"read_ram","addr":"80010000","len":3000000})")["hex"].get<std::string>().size(),
            2u * 2097152u);
  EXPECT_EQ(reply(R"({"cmd":"xprobe_watch"})")["count"], 0);
  // Takes the pointer back. Without a CPU, get_registers has to answer with an error and the guest
  // stack pointer reads as 0, instead of either going through a null pointer.
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(reply(R"({"cmd":"get_registers","id":3})")["error"], "no cpu");
  EXPECT_EQ(debug_guest_sp(), 0u);
}

TEST(DebugCommands, IdleSkipKeepsTheSettingForOtherValues) {
  const int before = reply(R"({"cmd":"idle_skip"})")["enabled"];
  // 2 is a valid integer, so the request is accepted, but it is neither on nor off: the command
  // leaves the setting alone and reports it.
  EXPECT_EQ(reply(R"({"cmd":"idle_skip","enable":2})")["enabled"], before);
  EXPECT_EQ(reply(R"({"cmd":"idle_skip","enable":1})")["enabled"], 1);
  EXPECT_EQ(reply(R"({"cmd":"idle_skip","enable":0})")["enabled"], 0);
}

TEST(DebugCommands, WriteRamStoresTheLowByte) {
  // Starts from 0, so the FF read back can only come from the command. 0x1FF does not fit a byte
  // and keeps its low eight bits.
  psx_write_byte(0x80011000, 0);
  reply(R"({"cmd":"write_ram","addr":"0x80011000","val":"0x1FF"})");
  EXPECT_EQ(psx_read_byte(0x80011000), 0xFFu);
  EXPECT_EQ(reply(R"({"cmd":"read_ram","addr":2147553280})")["hex"], "ff");  // bare decimal 0x80011000
}

// The recorder's state is global, so each test starts from an empty record and clears it again
// afterwards.
class FrameRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_frame_record_init_from_env();
    debug_frame_record_alloc();  // as the server's start does
    debug_frame_record_reset_for_tests();
  }
  void TearDown() override {
    debug_frame_record_reset_for_tests();
    // Puts the read window back to its empty bounds, since the tests set these globals directly
    // and the reset call sits beside them.
    s_rwatch_lo = s_rwatch_hi = 0;
  }
};

TEST_F(FrameRecordTest, ArmingAndOverflow) {
  // A negative frame is reported as -1, whatever its size.
  EXPECT_EQ(reply(R"({"cmd":"record_frame","frame":-5})")["armed_frame"], -1);
  s_rwatch_lo = 0x1000;
  s_rwatch_hi = 0x2000;
  // Arms the frame the counter stands at now, so the reads below are recorded at once without a
  // frame having to pass.
  const json armed = reply(R"({"cmd":"record_frame","frame":)" + std::to_string(s_frame_count) + "}");
  EXPECT_EQ(armed["armed_frame"], s_frame_count);
  debug_server_trace_ram_read_watch(0x0FFC, 1);  // outside the window
  // One read more than the 400,000 the record holds. The mask keeps addresses word-aligned from
  // 0x1000 to 0x1FFC, inside the window, and the value is the read's number, so entries can be
  // told apart.
  for (u32 i = 0; i < 400001; ++i) debug_server_trace_ram_read_watch(0x1000 + (i & 0xFFC), i);
  const json dump = reply(R"({"cmd":"record_frame_dump","kind":4,"count":2})");
  EXPECT_EQ(dump["total"], 400000);
  EXPECT_EQ(dump["overflow"], 1);
  ASSERT_EQ(dump["entries"].size(), 2u);
  EXPECT_EQ(dump["entries"][1]["kind"], "ramr");
  // A full record drops the newest reads and keeps the first ones, so entry 1 is read number 1.
  // Had the read at 0x0FFC been recorded, everything would sit one place later and this would be
  // 0.
  EXPECT_EQ(dump["entries"][1]["val"], "0x00000001");
  EXPECT_EQ(reply(R"({"cmd":"record_frame_dump","offset":500000})")["entries"].size(), 0u);
  // A frame that has passed records nothing.
  reply(R"({"cmd":"record_frame","frame":)" + std::to_string(s_frame_count + 5) + "}");
  // The armed frame is five ahead of the counter, so this read is not recorded. A total of 0 also
  // shows that arming again dropped the 400,000 earlier entries.
  debug_server_trace_ram_read_watch(0x1000, 1);
  EXPECT_EQ(reply(R"({"cmd":"record_frame_dump"})")["total"], 0);
}

TEST_F(FrameRecordTest, ReadsDumpListsOnlyPortReads) {
  debug_frame_record_push_for_tests(4, 0x10, 1);
  debug_frame_record_push_for_tests(3, 0x1F801800, 2);
  debug_frame_record_push_for_tests(3, 0x1F801804, 3);
  debug_frame_record_push_for_tests(9, 0x1, 4);
  // The offset counts port reads, not all entries. Of the four pushed, kind 3 sits at 1 and 2;
  // offset 1 skips the first, and the "i" of the remaining one is its place in the whole record.
  const json r = reply(R"({"cmd":"record_reads_dump","offset":1})");
  ASSERT_EQ(r["entries"].size(), 1u);
  EXPECT_EQ(r["entries"][0]["i"], 2);
  EXPECT_EQ(r["entries"][0]["addr"], "0x1F801804");
  // A kind without a name can still be filtered on, and is shown as a question mark.
  EXPECT_EQ(reply(R"({"cmd":"record_frame_dump","kind":9})")["entries"][0]["kind"], "?");
}

TEST_F(FrameRecordTest, FingerprintRingKeepsTheNewest) {
  const json empty = reply(R"({"cmd":"frame_fingerprint"})");
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["available"], 0);
  EXPECT_TRUE(empty["entries"].empty());
  // More frames than the ring's 32,768 places, so the oldest are overwritten. The newest 32,768 of
  // 40,000 start at frame 40,000 - 32,768 + 1 = 7,233, which is the first entry expected below.
  for (u32 f = 1; f <= 40000; ++f) debug_fingerprint_append(f, f * 10ull);
  const json all = reply(R"({"cmd":"frame_fingerprint","count":2})");
  EXPECT_EQ(all["total"], 40000);
  EXPECT_EQ(all["available"], 32768);
  EXPECT_EQ(all["entries"][0]["frame"], 7233);
  EXPECT_EQ(all["entries"][0]["wr"], "0x14650fb0739d0383");
  // A frame_hi of -1 leaves the upper end open, so this window holds frames 39,999 and 40,000.
  const json window = reply(R"({"cmd":"frame_fingerprint","frame_lo":39999,"frame_hi":-1})");
  ASSERT_EQ(window["entries"].size(), 2u);
  EXPECT_EQ(window["entries"][1]["cyc"], 400000);
  // With no lower bound the window starts at the oldest frame kept, which gives 7,233 and 7,234.
  EXPECT_EQ(reply(R"({"cmd":"frame_fingerprint","frame_hi":7234})")["entries"].size(), 2u);
}

TEST(DebugHooks, RecorderOnlyReadsTheFrameCounter) {
  static CPUState cpu{};
  debug_server_set_cpu(&cpu);
  debug_frame_record_init_from_env();
  debug_frame_record_alloc();  // as the server's start does
  debug_frame_record_reset_for_tests();
  // The counter is compared around the call: recording a frame must store its number without
  // advancing it.
  const u64 before = s_frame_count;
  debug_server_record_frame();
  EXPECT_EQ(s_frame_count, before);
  const json r = reply(R"({"cmd":"frame_fingerprint"})");
  EXPECT_EQ(r["total"], 1);
  // The entry holds the low 32 bits of the 64-bit counter, hence the cast.
  EXPECT_EQ(r["entries"][0]["frame"], u32(before));
  debug_frame_record_reset_for_tests();
  debug_server_set_cpu(nullptr);
}

TEST(DebugHooks, TraceRangeParser) {
  DebugTraceRange r[4];
  // The result is the number of ranges. Blanks around numbers and separators are skipped, and
  // segment addresses are reduced to physical ones, so 0xA0010000 is stored as 0x00010000.
  EXPECT_EQ(psx_debug_parse_trace_ranges("0x1000,0x2000; 0xA0010000 , 0xA0020000", r, 4), 2);
  EXPECT_EQ(r[1].lo, 0x00010000u);
  EXPECT_EQ(r[1].hi, 0x00020000u);
  // -1 means malformed text: bounds in the wrong order, a trailing semicolon, a minus sign, a
  // missing bound or one above 32 bits. -2 means more ranges than the array holds. Blank text is
  // no error and gives 0, while a null pointer gives -1.
  struct Case {
    const char* text;
    int max;
    int want;
  } cases[] = {
      {"0x2000,0x1000", 4, -1}, {"1,2;3,4;5,6", 2, -2}, {"  ", 4, 0},
      {"0x1000,0x2000;", 4, -1}, {"-1,5", 4, -1},      {"1,", 4, -1},
      {"0x100000000,0x100000001", 4, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, r, c.max), c.want) << c.text;
  EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 4), -1);
}

TEST(DebugHooks, CycleWatchPointModeStoresSixteenAndDisarms) {
  s_cyc_watch_armed = 1;
  s_cyc_watch_anchor_phys = 0x00012340;
  s_cyc_watch_end_phys = 0;
  s_cyc_watch_hits = 0;
  s_cyc_watch_max_hits = 16;
  // The last address and cycle are set to values no real hit has, so that the first hit is not
  // dropped as a repeat of an earlier one.
  s_cyc_watch_last_phys = 0xFFFFFFFFu;
  s_cyc_watch_last_cycle = ~u64{0};
  const u64 start = psx_get_cycle_count();
  // The watch compares physical addresses, so 0x80012340 here and 0xA0012340 in the loop both
  // match the anchor 0x00012340.
  debug_server_dirty_break_maybe_pause(0x80012340, nullptr);
  debug_server_dirty_break_maybe_pause(0x80012340, nullptr);  // same dispatch, same cycle
  EXPECT_EQ(s_cyc_watch_hits, 1u);
  // One hit is already stored, so 15 more passes reach the limit and disarm the watch. The bound
  // of 40 ends the loop if it were not to disarm.
  for (int i = 0; i < 40 && s_cyc_watch_armed; ++i) {
    // Moves the clock on so the next call counts as a new hit. With the same address and the same
    // cycle it would be dropped like the second call above.
    psx_cycle_count += 3;
    debug_server_dirty_break_maybe_pause(0xA0012340, nullptr);
  }
  EXPECT_EQ(s_cyc_watch_hits, 16u);
  EXPECT_EQ(s_cyc_watch_armed, 0);
  EXPECT_EQ(s_cyc_watch_ring[15].index, 15u);
  // The first hit was taken before the clock moved, so it must carry the cycle count read at the
  // start.
  EXPECT_EQ(s_cyc_watch_ring[0].cycles, start);
}

TEST(DebugHooks, FmvQuietSwitchIsReadOnceOnTheFirstCall) {
  // Nothing else in this executable asks for FMV quiet mode.
  setenv("PSX_DEBUG_FMV_QUIET", "0", 1);
  EXPECT_EQ(debug_server_set_fmv_quiet(1), 0);
  unsetenv("PSX_DEBUG_FMV_QUIET");
  // The variable is gone by now, so this second 0 comes from the answer remembered at the first
  // call. That memory lasts for the whole process, which is why no other test may ask first.
  EXPECT_EQ(debug_server_set_fmv_quiet(1), 0);
  EXPECT_EQ(debug_server_fmv_quiet(), 0);
}

}  // namespace

namespace {

TEST(DebugSharedHelpers, FunctionDumpWindow) {
  u64 lo = 0, hi = 0;
  // Start at 1 so that the expected lower bound of 0 shows the parser really wrote it.
  u32 alo = 1, ahi = 1;
  int count = 0;
  DebugArgs none(1, "{}");
  // Without fields the window is the last 1,048,576 sequence numbers up to the total passed in,
  // all addresses, and 256 entries. The count is both returned and stored.
  EXPECT_EQ(fn_dump_parse(none, 5000000, &lo, &hi, &alo, &ahi, &count), 256);
  EXPECT_EQ(lo, 5000000u - 1048576u);
  EXPECT_EQ(hi, 5000000u);
  EXPECT_EQ(alo, 0u);
  EXPECT_EQ(ahi, 0xFFFFFFFFu);
  // Sequence numbers and addresses follow different rules: "100" is decimal 100, while "80010000"
  // without a prefix is hexadecimal. A count of 9999 is clamped to 2048.
  DebugArgs all(1, R"({"seq_lo":"0x10","seq_hi":"100","addr_lo":"80010000","addr_hi":"0x80020000","count":9999})");
  fn_dump_parse(all, 7, &lo, &hi, &alo, &ahi, &count);
  EXPECT_EQ(lo, 16u);
  EXPECT_EQ(hi, 100u);
  EXPECT_EQ(alo, 0x80010000u);
  EXPECT_EQ(ahi, 0x80020000u);
  EXPECT_EQ(count, 2048);
  DebugArgs zero(1, R"({"count":0})");
  EXPECT_EQ(fn_dump_parse(zero, 7, &lo, &hi, &alo, &ahi, &count), 1);
  // With a total of 7 there are fewer events than the default window, so the lower end stops at 0
  // and does not wrap below it.
  EXPECT_EQ(lo, 0u);
  // A clamped count does not mark the request bad.
  EXPECT_FALSE(none.bad() || all.bad() || zero.bad());
}

TEST(DebugSharedHelpers, ThreadEntries) {
  EXPECT_STREQ(thread_kind_name(33), "deferred_switch_stale");
  // The numbering has gaps, so a kind inside the range can still be unnamed.
  EXPECT_STREQ(thread_kind_name(14), "unknown");
  DebugThreadEvent e{};
  e.seq = 5;
  e.kind = 8;
  e.saved_ra = 0x80001234;
  e.in_exc = 1;
  char buf[4096];
  size_t pos = 0;
  buf[pos++] = '[';
  // The last argument says whether this is the first entry: 1 writes no comma and 0 puts one in
  // front. The caller writes the brackets itself, and a wrong comma would make the parse throw.
  pos = append_thread_entry(buf, pos, sizeof buf, &e, 1);
  pos = append_thread_entry(buf, pos, sizeof buf, &e, 0);
  buf[pos++] = ']';
  const json list = json::parse(std::string(buf, pos));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "switch_to");
  EXPECT_EQ(list[1]["saved_ra"], "0x80001234");
  EXPECT_EQ(list[1]["in_exc"], 1);
  // Pins the number of members in an entry, so adding or removing one has to be matched here.
  EXPECT_EQ(list[0].size(), 43u);
  char small[64];
  // When the entry does not fit, the returned position stops at the last byte of the buffer, 63
  // here, and not at the length the full text would have had. A caller can pass it on without
  // writing past the end.
  EXPECT_EQ(append_thread_entry(small, 0, sizeof small, &e, 1), sizeof small - 1);
}

}  // namespace

namespace {

// No guest code runs in this executable, so a live sampler thread counts no
// addresses: the tables hold only what the test counts.
TEST(DebugPhaseHot, TopListAndTableLimits) {
  debug_phase_hot_reset_for_tests();
  for (int i = 0; i < 3; ++i) debug_phase_hot_count_for_tests(true, 0x80010000);
  debug_phase_hot_count_for_tests(true, 0x80020000);
  debug_phase_hot_count_for_tests(true, 0x80030000);
  // The total covers all five samples, not just the two rows listed, and the share is taken from
  // it: 3 / 5 = 0.6. The last two addresses tie with one sample each, so the second row is checked
  // by its count and not by its address.
  const json top = reply(R"({"cmd":"phase_hot","set":"static","top":2})");
  EXPECT_EQ(top["phase_samples_total"], 5);
  ASSERT_EQ(top["top"].size(), 2u);
  EXPECT_EQ(top["top"][0]["addr"], "0x80010000");
  EXPECT_EQ(top["top"][0]["samples"], 3);
  EXPECT_DOUBLE_EQ(top["top"][0]["share"].get<double>(), 0.6);
  EXPECT_EQ(top["top"][1]["samples"], 1);
  // Without a set name the native table is shown. It must be empty, because the samples so far
  // went to the static one.
  EXPECT_EQ(reply(R"({"cmd":"phase_hot"})")["top"].size(), 0u);  // native table untouched
  // 5,000 distinct addresses go into a table of 4,096 places, so at least 904 samples have to be
  // dropped and counted. The check is a lower bound because the table may turn an address away
  // before it is full.
  for (u32 a = 1; a <= 5000; ++a) debug_phase_hot_count_for_tests(false, a * 4);
  const json native = reply(R"({"cmd":"phase_hot","top":64})");
  EXPECT_GE(native["hash_drops"].get<u64>(), 5000u - 4096u);
  EXPECT_EQ(native["top"].size(), 64u);
  debug_phase_hot_reset_for_tests();
}

}  // namespace
