// Text translation: Shift-JIS records and transcoding, the tables loaded
// from a private "translations" folder, the dispatch hook on guest RAM, the
// VRAM patches through real GPU uploads and the JSON status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "mods/text_xlate.h"
#include "mods/text_xlate_state.h"
#include "platform/env.h"
#include "runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;
using nlohmann::json;
namespace tx = text_xlate_detail;

// Base of the cached kernel segment that the test addresses build on. The RAM mask strips it
// again, so 0x80004000 is byte 0x4000 of ram().
constexpr u32 kKseg0 = 0x80000000;
constexpr u32 kTop = kKseg0 + kGuestRamBytes;  // one past the last KSEG0 RAM byte

// "konnichiwa" in Shift-JIS, and what "Hi!" becomes.
const Bytes kHello = {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD};
// The bytes of kHello as the tables spell them. The two must change together, since tests put one
// in guest RAM and the other in src_hex.
const char* const kHelloHex = "82B182F182C982BF82CD";
const Bytes kHiSjis = {0x82, 0x67, 0x82, 0x89, 0x81, 0x49};

u8* ram() { return memory_get_ram_ptr(); }
// Only the start address is masked; the copy itself runs straight on. A block that crosses the end
// of RAM has to be written in two calls, as the wrap-around record test does.
void put(u32 addr, const Bytes& b) { std::memcpy(ram() + (addr & kGuestRamMask), b.data(), b.size()); }
Bytes get(u32 addr, size_t n) {
  const u8* p = ram() + (addr & kGuestRamMask);
  return Bytes(p, p + n);
}

// Gives sj_transcode a fresh output vector, so the result holds this text alone, without a
// terminator.
Bytes transcode(const std::string& s) {
  Bytes out;
  sj_transcode(s, out);
  return out;
}

// Each variable a test here may set. SetUp and TearDown both clear the list, so a value from the
// shell or from an earlier test cannot steer the next one; a newly used variable belongs here too.
const char* const kEnv[] = {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_LE", "PSX_XLATE_ALLOW_NUL"};

// The translation state is one object shared by the whole process, so the fixture puts it back to
// a known start before each test and empties the tables after it. Each test writes its TOML files
// with table(), reads them in with load(), then drives dispatch() or GPU uploads and looks at
// registers, RAM, VRAM or the JSON views.
class Xlate : public ::testing::Test {
 protected:
  fs::path base;
  CPUState cpu{};

  // Several expectations rest on these starting values. Zeroed RAM supplies the terminator after
  // texts that are put without one, calls = 0 makes the first dispatch run the fixed-address pass,
  // and a zeroed scratch ring makes the address of the next copy predictable. The hit counter is
  // not reset.
  void SetUp() override {
    mod_test::map_guest_memory();
    std::memset(ram(), 0, kGuestRamBytes);
    for (const char* name : kEnv) unsetenv(name);
    platform::env_reset_cache_for_tests();
    base = mod_test::fresh_dir("xlate");
    fs::create_directories(base / "translations");
    tx::State& st = tx::state();
    {
      std::lock_guard<std::mutex> lock(st.mtx);
      st.inv.clear();
      st.lang = "en";
      st.capture_on = false;
      st.calls = 0;
      for (auto& s : st.scratch_ring) s = 0;
    }
    // The guest stack pointer. Copies are expected 0x900 below it, so with this value the first
    // one lands at kTop - 0xA00.
    cpu.gpr[29] = kTop - 0x100;
  }
  // The folder is removed before the tables are loaded again, so the reload finds nothing and this
  // test's entries do not stay behind in the shared state. The state's mutex is held across the
  // reload.
  void TearDown() override {
    for (const char* name : kEnv) unsetenv(name);
    platform::env_reset_cache_for_tests();
    fs::remove_all(base / "translations");
    tx::State& st = tx::state();
    std::lock_guard<std::mutex> lock(st.mtx);
    tx::load_tables_locked();
    st.capture_on = false;
  }

  void table(const std::string& name, const std::string& text) {
    mod_test::write_text(base / "translations" / name, text);
  }
  // Loads the folder; returns the log line.
  std::string load(const char* lang = "en") {
    // base is the parent directory; the loader looks for "translations" inside it. Standard error
    // is captured only during the call, so the returned text is what this one load printed.
    testing::internal::CaptureStderr();
    text_xlate_init(base.c_str(), lang);
    return testing::internal::GetCapturedStderr();
  }
  // Cuts out the part between "[xlate] loaded " (15 characters) and " in ". Without that marker
  // the whole log comes back, so a failed comparison shows what was printed instead.
  std::string counts(const std::string& log) {
    const size_t from = log.find("[xlate] loaded ");
    const size_t to = log.find(" in ", from);
    return from == std::string::npos ? log : log.substr(from + 15, to - from - 15);
  }
  // Parsing runs with exceptions off, so bad JSON is reported as a test failure together with its
  // text and the discarded value is still returned. Some names act as well as report: "reload"
  // reads the folder again and "vpatch" tries the patches.
  json view(const char* name) {
    std::vector<char> buf(1 << 16);
    const int n = text_xlate_debug_json(name, buf.data(), int(buf.size()));
    json j = json::parse(std::string(buf.data(), size_t(n)), nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << name << " is not JSON: " << std::string(buf.data(), size_t(n));
    return j;
  }
  // Argument texts are taken from the registers in cpu, so a test sets those first. The target
  // address matters for captures, where it is listed as "pc".
  void dispatch(u32 target = 0x80010000) { text_xlate_on_dispatch(&cpu, target); }
  // A running total that goes on from test to test, so compare it with a value read beforehand and
  // never with a fixed number.
  u64 hits() { return tx::state().hits.load(); }
};

// Builds one TOML [[entry]]. keys is pasted in as raw lines, so it can hold several keys parted by
// newlines, and the closing newline lets further tables be appended.
std::string entry(const std::string& src_hex, const std::string& keys) {
  return "[[entry]]\nsrc_hex = \"" + src_hex + "\"\n" + keys + "\n";
}

// ---- records ------------------------------------------------------------------

TEST_F(Xlate, RecordsEndAtTheirTerminatorAndNeedEnoughCharacters) {
  // len leaves the terminator out. Two hiragana (4 bytes) are enough while two ASCII letters (2
  // bytes) are not, and three letters (3 bytes) are. A lone FF counts as text because only the
  // pair FF FF ends a record.
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    u32 len;
    Term term;
  } cases[] = {
      {"two hiragana", {0x82, 0xA0, 0x82, 0xA2, 0x00}, true, 4, Term::nul},
      {"two characters", {0x41, 0x42, 0x00}, false, 0, Term::nul},
      {"three characters, ffff", {0x41, 0x42, 0x43, 0xFF, 0xFF}, true, 3, Term::ffff},
      {"single FF is a byte", {0x41, 0xFF, 0x42, 0x43, 0x00}, true, 4, Term::nul},
      {"lead without trail", {0x82, 0x0A, 0x41, 0x42, 0x00}, false, 0, Term::nul},
      {"control first", {0x01, 0x41, 0x42, 0x43, 0x00}, false, 0, Term::nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(kKseg0 + 0x1000, c.bytes);
    u8 out[kSjRecordMax];
    u32 len = 0;
    Term term = Term::none;
    ASSERT_EQ(c.ok, sj_read_record(ram(), kKseg0 + 0x1000, out, &len, &term));
    // A refused record has no length or terminator to compare, so those columns mean nothing in
    // the rows marked false.
    if (!c.ok) continue;
    EXPECT_EQ(c.len, len);
    EXPECT_EQ(c.term, term);
    EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.begin() + len), Bytes(out, out + len));
  }
  u8 out[kSjRecordMax];
  u32 len;
  Term term;
  // The RAM behind these 600 letters is zero, so a reader without a length limit would find an end
  // there and accept the record. Refusal shows that it gives up before byte 600.
  put(kKseg0 + 0x2000, Bytes(600, 'A'));
  EXPECT_FALSE(sj_read_record(ram(), kKseg0 + 0x2000, out, &len, &term)) << "no terminator";
  EXPECT_FALSE(sj_read_record(ram(), 0x1F800000, out, &len, &term)) << "scratchpad";
  // A record at the top of the mirror goes on at its bottom, inside RAM.
  put(kTop - 2, {'A', 'B'});
  put(kKseg0, {'C', 0});
  ASSERT_TRUE(sj_read_record(ram(), kTop - 2, out, &len, &term));
  EXPECT_EQ(Bytes({'A', 'B', 'C'}), Bytes(out, out + len));
}

TEST(XlateCapture, WorthinessWantsMostlyJapaneseWithKana) {
  // Two conditions have to hold together: enough kana and a large enough Japanese share. The third
  // row has two kana but only 4 Japanese bytes in 9, and the last is wholly Japanese but has one
  // kana, since kanji do not count as kana. Nor does the full-width space 81 40 in the fourth row.
  struct Case {
    Bytes bytes;
    bool worthy;
  } cases[] = {
      {{0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9}, true},          // hiragana
      {{0x83, 0x41, 0x83, 0x43, 0x41, 0x42}, true},          // katakana, half the bytes ASCII
      {{0x83, 0x41, 0x83, 0x43, 0x41, 0x42, 0x43, 0x44, 0x45}, false},  // less than half Japanese
      {{0x82, 0xB1, 0x81, 0x40}, false},                     // one kana
      {{0x82, 0xB1, 0x82, 0xF1}, true},
      {{0x82, 0xB1, 0x82}, false},                           // three bytes
      {{0x41, 0x42, 0x43, 0x44}, false},
      {{0x88, 0x9F, 0x88, 0x9F, 0x82, 0xA0}, false},         // kanji, one kana
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.worthy, sj_capture_worthy(c.bytes.data(), u32(c.bytes.size())))
        << ::testing::PrintToString(c.bytes);
}

// ---- transcoding ----------------------------------------------------------------

TEST_F(Xlate, TranscodingGivesFullWidthShiftJis) {
  // Letters and digits move to the full-width rows by offset: "i" is the ninth letter, so 0x8281 +
  // 8 = 0x8289, and "9" is 0x824F + 9 = 0x8258. Newline, carriage return and form feed stay single
  // bytes, but a tab becomes the full-width space 81 40, as does a character without a mapping.
  // The euro sign's three bytes give one space, while a four-byte UTF-8 form gives one for each
  // byte.
  struct Case {
    const char* text;
    Bytes want;
  } cases[] = {
      {"Hi!", kHiSjis},
      {"A\nB", {0x82, 0x60, 0x0A, 0x82, 0x61}},
      {"#", {0x81, 0x40}},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", {0x82, 0x60, 0x82, 0x61}},  // full-width A B
      {"z9[_@", {0x82, 0x9A, 0x82, 0x58, 0x81, 0x6D, 0x81, 0x51, 0x81, 0x97}},
      {"\"' ~", {0x81, 0x68, 0x81, 0x66, 0x81, 0x40, 0x81, 0x40}},
      {"\xE2\x82\xAC", {0x81, 0x40}},                                      // euro sign
      {"\xF0\x9F\x98\x80", {0x81, 0x40, 0x81, 0x40, 0x81, 0x40, 0x81, 0x40}},  // four-byte form
      {"\xC3", {0x81, 0x40}},                                              // cut sequence
      {"\r\f\t", {0x0D, 0x0C, 0x81, 0x40}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, transcode(c.text)) << c.text;
  // The transcodings above may already have read this variable, so the cached environment is
  // dropped for the change to count. Each pair is then stored the other way round: 0x8267 becomes
  // 67 82.
  setenv("PSX_XLATE_LE", "1", 1);
  platform::env_reset_cache_for_tests();
  EXPECT_EQ(Bytes({0x67, 0x82, 0x89, 0x82, 0x49, 0x81}), transcode("Hi!"));
}

TEST(XlateTranscode, HalfwordsForFixedAddressesAreLowByteFirst) {
  // The kind decides what control characters turn into. In a message, newline, form feed and
  // carriage return become the halfwords 0xFFFE, 0xFC30 and 0xFC10; in a glyph label a newline is
  // a blank, 0x8140. Unlike sj_transcode, the low byte comes first without any environment
  // variable.
  struct Case {
    const char* text;
    SjHalfwordKind kind;
    Bytes want;
  } cases[] = {
      {"A\n\f\r", SjHalfwordKind::message, {0x60, 0x82, 0xFE, 0xFF, 0x30, 0xFC, 0x10, 0xFC}},
      {"A\n", SjHalfwordKind::glyph, {0x60, 0x82, 0x40, 0x81}},
      {"\xE3\x80\x80", SjHalfwordKind::glyph, {0x40, 0x81}},  // ideographic space
  };
  for (const Case& c : cases) {
    u8 out[16];
    const u32 n = sj_transcode_halfwords(c.text, c.kind, out, sizeof out);
    EXPECT_EQ(c.want, Bytes(out, out + n)) << c.text;
  }
  u8 out[16];
  // Three characters need 6 bytes. With room for 5, two are written and the odd byte is left
  // unused rather than filled with half a character.
  EXPECT_EQ(4u, sj_transcode_halfwords("ABC", SjHalfwordKind::glyph, out, 5)) << "whole characters";
}

TEST(XlateHex, PairsOfDigitsOrNothing) {
  // One character that is not a hex digit, even a space between pairs, empties the whole result,
  // while a single digit left over at the end is merely dropped. Halfwords are read low byte
  // first, so 00 80 gives 0x8000, and an odd number of bytes gives none at all.
  EXPECT_EQ(Bytes({0x81, 0x40}), hex_to_bytes("8140"));
  EXPECT_EQ(Bytes({0xAB, 0xCD}), hex_to_bytes("abCD"));
  EXPECT_EQ(Bytes(), hex_to_bytes("81 40"));
  EXPECT_EQ(Bytes(), hex_to_bytes("814g"));
  EXPECT_EQ(Bytes({0x81}), hex_to_bytes("814"));
  EXPECT_EQ(std::vector<u16>({0x8000, 0x001F}), hex_to_halfwords("00801F00"));
  EXPECT_EQ(std::vector<u16>(), hex_to_halfwords("008000"));  // odd byte count
}

// ---- tables -----------------------------------------------------------------------

TEST_F(Xlate, LoadLogCountsWhatEachFolderHolds) {
  // Only the geometry; each user appends src_hex and en_hex. A 2 x 2 patch is 4 pixels of 2 bytes,
  // so both need 8 bytes, or 16 digits.
  const std::string patch2x2 = "[[vram_patch]]\nx = 8\ny = 8\nw = 2\nh = 2\n";
  // The log and the table can differ: two entries with the same source count as 2 in the log but
  // take one place in table_entries. A file that parses is counted even if each of its items is
  // skipped, while one with broken TOML is not. Among the skipped items, x = 1023 with w = 2
  // reaches past the last of VRAM's 1024 columns, and a 4-byte glyph source does not fit a width
  // of 2.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    const char* lang;
    const char* counts;
    const char* apply;
    size_t table_entries;
  } cases[] = {
      {"empty folder", {}, "en", "0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s)",
       "apply=off", 0},
      {"one of each",
       {{"a.toml", entry(kHelloHex, "en = \"Hi!\"\nram_addr = 0x80010000") +
                       "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\nen = \"A\"\nwidth = 4\n" +
                       patch2x2 + "src_hex = \"0000000000000000\"\nen_hex = \"0100010001000100\"\n" +
                       "[[msg_sep]]\naddr = 0x80030000\n"}},
       "en", "1 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s)", "apply=on", 1},
      {"same source twice, both counted",
       {{"a.toml", entry(kHelloHex, "en = \"Hi!\"")}, {"b.toml", entry(kHelloHex, "en = \"Yo!\"")}},
       "en", "2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s)", "apply=on", 1},
      {"jp reads entries only",
       {{"a.toml", entry(kHelloHex, "en = \"Hi!\"") + "[[msg_sep]]\naddr = 0x80030000\n"}}, "jp",
       "1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)", "apply=off", 1},
      {"items that do not hold are skipped",
       {{"a.toml",
         entry("", "en = \"empty source\"") + entry("zz", "en = \"bad hex\"") +
             patch2x2 + "src_hex = \"00000000000000\"\nen_hex = \"0100010001000100\"\n" +  // 7 bytes
             "[[vram_patch]]\nx = 1023\nw = 2\nh = 1\nsrc_hex = \"00000000\"\nen_hex = \"00000000\"\n" +
             "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"81408140\"\nen = \"A\"\nwidth = 2\n" +
             "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\nen = \"A\"\nwidth = 100000\n" +
             "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\nwidth = 4\n" +
             "[[msg_sep]]\naddr = 0\n"}},
       "en", "0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)", "apply=off", 0},
      {"broken and upper-case files are not read",
       {{"a.toml", "[[entry]\n"}, {"b.TOML", entry(kHelloHex, "en = \"Hi!\"")}, {"c.txt", ""}}, "en",
       "0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s)", "apply=off", 0},
      {"no translation: in the table, empty",
       {{"a.toml", entry(kHelloHex, "de = \"Hallo\"")}}, "en",
       "1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)", "apply=on", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, because the loader reads whatever lies in the folder and files of the
    // previous case would be counted again.
    fs::remove_all(base / "translations");
    fs::create_directories(base / "translations");
    for (const auto& [name, text] : c.files) table(name, text);
    const std::string log = load(c.lang);
    EXPECT_EQ(c.counts, counts(log)) << log;
    EXPECT_NE(std::string::npos, log.find(std::string("(lang=") + c.lang + " " + c.apply + ")\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" in " + (base / "translations").string() + " ")) << log;
    EXPECT_EQ(c.table_entries, view("stats")["table_entries"]);
  }
}

TEST_F(Xlate, EnvironmentLanguageWinsAndAMissingFolderIsSilent) {
  // There is no "de" text in this entry, yet switching to German further down still reports
  // apply=on: applying depends on the language and the loaded items, not on a translation being
  // present.
  table("a.toml", entry(kHelloHex, "en = \"Hi!\"\nfr = \"Salut\""));
  setenv("PSX_LANG", "fr", 1);
  EXPECT_NE(std::string::npos, load("de").find("(lang=fr apply=on)"));
  testing::internal::CaptureStderr();
  // PSX_LANG still says "fr" and beats the argument, so the language in effect does not change and
  // nothing is loaded or logged. Once the variable is gone, the same call switches from "fr" to
  // "de" and reloads.
  text_xlate_set_language("de");
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "same language: no reload";
  unsetenv("PSX_LANG");
  testing::internal::CaptureStderr();
  text_xlate_set_language("de");
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("(lang=de apply=on)"));
  fs::remove_all(base / "translations");
  EXPECT_EQ("", load("en"));
  EXPECT_EQ(false, view("stats")["apply"]);
}

// ---- argument texts ------------------------------------------------------------

TEST_F(Xlate, KnownTextIsCopiedBelowTheStackWithATerminator) {
  table("a.toml", entry(kHelloHex, "en = \"Hi!\""));
  load();
  const u32 src = kKseg0 + 0x4000;
  // kHello carries no terminator of its own; the zeroed RAM after it ends the record.
  put(src, kHello);
  cpu.gpr[4] = src;
  const u64 before = hits();
  dispatch();
  // sp is kTop - 0x100 and the copy goes 0x900 below it. Three full-width characters take 6 bytes,
  // so the terminator is the seventh.
  ASSERT_EQ(kTop - 0xA00, cpu.gpr[4]);
  EXPECT_EQ(kHiSjis, get(kTop - 0xA00, 6));
  EXPECT_EQ(0, ram()[(kTop - 0xA00 + 6) & kGuestRamMask]) << "terminator";
  EXPECT_EQ(before + 1, hits());
  EXPECT_EQ(kHello, get(src, kHello.size())) << "the source stays";
  // The register now points at the translated copy. Neither the pointer nor the hit count may
  // move, or a text handed on from call to call would be copied anew each time.
  dispatch();
  EXPECT_EQ(kTop - 0xA00, cpu.gpr[4]) << "its own copy is not read again";
  EXPECT_EQ(before + 1, hits());
  // No reload follows: the byte order is looked up when the text is copied. The source goes in
  // another argument register, because the first still holds the earlier copy.
  setenv("PSX_XLATE_LE", "1", 1);
  platform::env_reset_cache_for_tests();
  cpu.gpr[5] = src;
  dispatch();
  EXPECT_EQ(Bytes({0x67, 0x82, 0x89, 0x82, 0x49, 0x81}), get(cpu.gpr[5], 6));
}

TEST_F(Xlate, CopyIsRefusedWhereItCannotSafelyGo) {
  const std::string long_text(200, 'A');  // 400 bytes of Shift-JIS
  table("a.toml", entry(kHelloHex, "en = \"Hi!\"") + entry("8341834383458347", "en = \"" + long_text + "\"") +
                      entry("41420143", "en = \"ctl\""));
  load();
  put(kKseg0 + 0x4000, kHello);
  put(kKseg0 + 0x5000, {0x83, 0x41, 0x83, 0x43, 0x83, 0x45, 0x83, 0x47, 0x00});
  put(kKseg0 + 0x6000, {0x41, 0x42, 0x01, 0x43, 0x00});
  // For sp = 0x80200800 the copy starts at 0x801FFF00, which leaves 0x100 = 256 bytes up to the
  // boundary at 0x80200000. "Hi!" needs 7 with its terminator and fits; the 200 letters become 400
  // bytes and do not.
  struct Case {
    const char* what;
    u32 sp, arg;
    bool moved;
    u32 dest;
  } cases[] = {
      {"stack too low", 0x80000FFF, kKseg0 + 0x4000, false, 0},
      {"stack in the user segment", 0x001FFF00, kKseg0 + 0x4000, false, 0},
      // sp - 0x900 lies just below the 2 MiB mirror boundary: the short
      // copy fits under it, the long one would run past host RAM.
      {"short copy below the mirror boundary", 0x80200800, kKseg0 + 0x4000, true, 0x801FFF00},
      {"long copy across the mirror boundary", 0x80200800, kKseg0 + 0x5000, false, 0},
      {"control byte in a zero-ended text", kTop - 0x100, kKseg0 + 0x6000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected address holds for an unused ring, so a copy made by one case must not shift the
    // next.
    for (auto& s : tx::state().scratch_ring) s = 0;
    cpu.gpr[29] = c.sp;
    cpu.gpr[4] = c.arg;
    const u64 before = hits();
    dispatch();
    // A refusal leaves the register on the original text and counts no hit, so the guest simply
    // goes on with the untranslated string.
    EXPECT_EQ(c.moved ? c.dest : c.arg, cpu.gpr[4]);
    EXPECT_EQ(before + (c.moved ? 1 : 0), hits());
  }
  // The same control-byte text as in the last case, now let through. The ring is still zero
  // because that case was refused, so the copy gets the first address again.
  setenv("PSX_XLATE_ALLOW_NUL", "1", 1);
  platform::env_reset_cache_for_tests();
  cpu.gpr[29] = kTop - 0x100;
  cpu.gpr[4] = kKseg0 + 0x6000;
  dispatch();
  EXPECT_EQ(kTop - 0xA00, cpu.gpr[4]) << "allowed by PSX_XLATE_ALLOW_NUL";
}

TEST_F(Xlate, TerminatorFollowsTheEntryOrTheRecord) {
  // The double backslash leaves \n for the TOML parser, which turns it into a real newline. In a
  // text ending in FF FF that newline is written as FE FF, not as the single byte 0A seen in plain
  // transcoding, so "A", newline, "B" and the terminator fill 8 bytes. The first entry's own term
  // overrides the zero that ends its record in RAM; the second has none and follows the record.
  table("a.toml", entry(kHelloHex, "en = \"A\\nB\"\nterm = \"ffff\"") +
                      entry("8341834383458347", "en = \"A\\nB\""));
  load();
  put(kKseg0 + 0x4000, kHello);
  put(kKseg0 + 0x5000, {0x83, 0x41, 0x83, 0x43, 0x83, 0x45, 0x83, 0x47, 0xFF, 0xFF});
  cpu.gpr[4] = kKseg0 + 0x4000;
  dispatch();
  EXPECT_EQ(Bytes({0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}), get(cpu.gpr[4], 8)) << "entry says ffff";
  for (auto& s : tx::state().scratch_ring) s = 0;
  cpu.gpr[4] = kKseg0 + 0x5000;
  dispatch();
  EXPECT_EQ(Bytes({0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}), get(cpu.gpr[4], 8))
      << "default term: the record's own ffff";
}

// ---- capture -------------------------------------------------------------------------

TEST_F(Xlate, CaptureTakesWholeStringsUpToTheStoreLimit) {
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  load();
  // A one-letter string occupies 4000 and its zero 4001, so the text at 4002 has a terminator
  // right before it. That marks the start of a string. The later pointer to 4004 has the trail
  // byte B1 before it and is taken as the middle of one.
  put(kKseg0 + 0x4000, {0x41, 0x00});
  put(kKseg0 + 0x4002, kHello);  // right after another string's terminator
  cpu.gpr[6] = kKseg0 + 0x4002;
  cpu.gpr[31] = 0x80012345;
  dispatch(0x80010040);
  cpu.gpr[6] = kKseg0 + 0x4004;  // one character into it
  dispatch();
  json all = view("all");
  ASSERT_EQ(1u, all.size()) << all.dump();
  EXPECT_EQ("80004002", all[0]["addr"]);
  EXPECT_EQ("80010040", all[0]["pc"]);
  EXPECT_EQ("80012345", all[0]["ra"]);
  EXPECT_EQ(10, all[0]["len"]);
  EXPECT_EQ("82b182f182c982bf82cd", all[0]["hex"]);
  EXPECT_EQ(false, all[0]["xl"]);
  // A full store takes no new text, while a known one keeps counting.
  tx::State& st = tx::state();
  // Fills the store with blank records under small made-up keys. The loop stops on the size and
  // not on the key, so a key that is already taken cannot leave the store one short.
  for (u64 h = 1; st.inv.size() < tx::kCaptureMax; ++h) st.inv.emplace(h, tx::Captured{});
  put(kKseg0 + 0x5000, {0x83, 0x41, 0x83, 0x43, 0x83, 0x45, 0x00});
  cpu.gpr[6] = kKseg0 + 0x5000;
  dispatch();
  EXPECT_EQ(tx::kCaptureMax, st.inv.size());
  cpu.gpr[6] = kKseg0 + 0x4002;
  dispatch();
  // The two calls that pointed at the start of the text. The pointer into its middle added
  // nothing, and a full store does not stop the count.
  EXPECT_EQ(2u, st.inv.at(sj_hash(kHello.data(), kHello.size())).count);
}

TEST_F(Xlate, ReloadMarksCapturedTextsTranslated) {
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  load();
  put(kKseg0 + 0x4000, kHello);
  cpu.gpr[4] = kKseg0 + 0x4000;
  dispatch();
  ASSERT_EQ(1u, view("todo").size());
  table("a.toml", entry(kHelloHex, "en = \"Hi!\""));
  EXPECT_EQ(json::parse(R"({"reloaded":true,"entries":1})"), view("reload"));
  EXPECT_EQ(0u, view("todo").size());
  EXPECT_EQ(true, view("all")[0]["xl"]);
}

// ---- fixed addresses ----------------------------------------------------------------

TEST_F(Xlate, FixedAddressItemsApplyOnceTheirMemoryMatches) {
  // The table text below repeats the first three addresses as literals, so change them in both
  // places.
  const u32 msg = kKseg0 + 0x7000, glyph = kKseg0 + 0x7100, sep = kKseg0 + 0x7200,
            sep_other = kKseg0 + 0x7210, edge = kTop - 4;
  table("a.toml",
        entry("8341834383458347", "en = \"Hi\"\nram_addr = 0x80007000") +
            entry("82A082A2", "en = \"Yo\"\nram_addr = " + std::to_string(edge)) +
            "[[glyph_label]]\naddr = 0x80007100\nsrc_hex = \"82A0\"\nen = \"ABCD\"\nwidth = 7\n"
            "[[msg_sep]]\naddr = 0x80007200\n[[msg_sep]]\naddr = 0x80007210\n");
  load();
  put(msg, {0x83, 0x41, 0x83, 0x43, 0x83, 0x45, 0x83, 0x47, 0x00});
  put(glyph, {0x82, 0xA0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  put(sep, {0x40, 0x81});
  put(sep_other, {0x41, 0x81});
  put(edge, {0x82, 0xA0, 0x82, 0xA2});  // its terminator would fall past RAM
  // Loading alone changes no guest memory; the items are compared and written from within a
  // dispatch.
  dispatch();  // the first call runs the pass
  // "Hi" takes 4 of the source's 8 bytes, low byte first. The rest is filled with two blanks (40
  // 81) and the old terminator stays where it was.
  EXPECT_EQ(Bytes({0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0x40, 0x81, 0x00}), get(msg, 9));
  // "ABCD" would need 8 bytes and the width is 7, so "D" is dropped and the seventh byte keeps its
  // old 0x55.
  EXPECT_EQ(Bytes({0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x55}), get(glyph, 7)) << "three characters in 6 bytes";
  EXPECT_EQ(Bytes({0xFF, 0xFF}), get(sep, 2));
  EXPECT_EQ(Bytes({0x41, 0x81}), get(sep_other, 2));
  EXPECT_EQ(Bytes({0x82, 0xA0, 0x82, 0xA2}), get(edge, 4));
  json stats = view("stats");
  // These two counters cover entries with ram_addr: msg was written, and edge waits because its
  // four bytes end exactly at the top of RAM. The separators are tracked on their own, with
  // sep_other still pending.
  EXPECT_EQ(1, stats["msg_inplace_patched"]);
  EXPECT_EQ(1, stats["msg_inplace_pending"]);
  EXPECT_EQ(1, stats["glyph_patched"]);
  EXPECT_EQ(0, stats["glyph_pending"]);
  EXPECT_EQ(1, tx::state().msg_sep_pending);
  // The next pass comes 512 calls later.
  put(sep_other, {0x40, 0x81});
  // The pass runs at the first call and again at the 513th. These 511 calls must leave the
  // separator alone even though it matches by now; the one after them replaces it.
  for (int i = 0; i < 511; ++i) dispatch();
  EXPECT_EQ(Bytes({0x40, 0x81}), get(sep_other, 2));
  dispatch();
  EXPECT_EQ(Bytes({0xFF, 0xFF}), get(sep_other, 2));
}

// ---- VRAM patches and status --------------------------------------------------------

// A CPU-to-VRAM upload of a w x h rectangle of pixels, row by row.
void upload_image(int x, int y, int w, int h, const std::vector<u16>& px) {
  // A GP0 command word with 0xA0 in its top byte starts a copy into VRAM. Then come the position
  // and the size, each with the vertical part in the upper half, and the pixels two to a word with
  // the earlier one in the lower half. An odd pixel count is padded with a zero half.
  gpu_write_gp0(0xA0000000);
  gpu_write_gp0(u32(y) << 16 | u32(x));
  gpu_write_gp0(u32(h) << 16 | u32(w));
  for (size_t i = 0; i < px.size(); i += 2)
    gpu_write_gp0(u32(i + 1 < px.size() ? px[i + 1] : 0) << 16 | px[i]);
}

// The same of one colour.
void upload(int x, int y, int w, int h, u16 colour) {
  upload_image(x, y, w, h, std::vector<u16>(size_t(w) * size_t(h), colour));
}

// Around the patch under test, a patch listed before it never matches and
// a 1 x 1 patch listed after it matches as often: one upload applies each
// patch on its own.
TEST_F(Xlate, VramPatchAppliesOnACoveringUploadOnly) {
  gpu_init();
  // Pixels are given as little-endian halfwords, so "3412" is the value 0x1234 used in the
  // uploads.
  table("a.toml",
        "[[vram_patch]]\nx = 644\ny = 0\nw = 1\nh = 1\nsrc_hex = \"5555\"\nen_hex = \"0900\"\n"
        "[[vram_patch]]\nx = 640\ny = 0\nw = 2\nh = 2\nsrc_hex = \"3412341234123412\"\n"
        "en_hex = \"0100020003000400\"\n"
        "[[vram_patch]]\nx = 646\ny = 2\nw = 1\nh = 1\nsrc_hex = \"3412\"\nen_hex = \"0500\"\n");
  load();
  const auto applied = [&] { return view("stats")["vram_applied"].get<u64>(); };
  upload(648, 0, 8, 4, 0x1234);
  upload(640, 0, 2, 1, 0x1234);  // holds the source but covers half the patch
  EXPECT_EQ(0x1234, gr_vram_read(640, 0));
  EXPECT_EQ(0u, applied());
  upload(640, 0, 8, 4, 0x1234);
  // One for the 2 x 2 patch and one for the 1 x 1 patch at (646, 2), which the 8 x 4 upload also
  // covers. The patch that looks for 0x5555 adds nothing.
  EXPECT_EQ(2u, applied());
  EXPECT_EQ(0x0001, gr_vram_read(640, 0));
  EXPECT_EQ(0x0002, gr_vram_read(641, 0));
  EXPECT_EQ(0x0004, gr_vram_read(641, 1));
  EXPECT_EQ(0x1234, gr_vram_read(642, 0));
  EXPECT_EQ(0x0005, gr_vram_read(646, 2));
  upload(640, 0, 8, 4, 0x1234);
  EXPECT_EQ(4u, applied()) << "applied again when the source comes back";
  upload(640, 0, 8, 4, 0x4321);
  EXPECT_EQ(4u, applied()) << "other pixels";
  // With translation off, "vpatch" writes nothing and still lists the patch.
  tx::state().apply_armed = false;
  upload(640, 0, 2, 2, 0x1234);
  json v = view("vpatch");
  EXPECT_EQ(0, v["applied_now"]);
  ASSERT_EQ(3u, v["patches"].size());
  EXPECT_EQ(json::parse(R"({"x":640,"y":0,"w":2,"h":2,"applied":2})"), v["patches"][1]);
  tx::state().apply_armed = true;
  // "vpatch" checks what VRAM holds now, without waiting for an upload. Only the 2 x 2 patch finds
  // its source, left there by the upload made while translation was off; (646, 2) still holds
  // 0x4321.
  EXPECT_EQ(1, view("vpatch")["applied_now"]);
}

// The patch's rectangle already holds the source image; an upload of the
// same pixels that misses any one edge of the patch by a pixel leaves it.
TEST_F(Xlate, VramPatchNeedsAnUploadCoveringEveryEdge) {
  gpu_init();
  table("a.toml",
        "[[vram_patch]]\nx = 640\ny = 8\nw = 2\nh = 2\nsrc_hex = \"3412341234123412\"\n"
        "en_hex = \"0100020003000400\"\n");
  load();
  // The patch covers columns 640 and 641 and rows 8 and 9. An upload from x = 632 that is 9 wide
  // ends at column 640, and one from y = 0 that is 9 high ends at row 8, so each falls one pixel
  // short.
  const struct {
    const char* name;
    int x, y, w, h;
    bool applies;
  } cases[] = {
      {"exactly the patch", 640, 8, 2, 2, true},
      {"around it", 632, 0, 16, 16, true},
      {"left edge missed", 641, 8, 8, 8, false},
      {"top edge missed", 640, 9, 8, 8, false},
      {"right edge missed", 632, 8, 9, 8, false},
      {"bottom edge missed", 640, 0, 8, 9, false},
  };
  u64 applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the source image back, since an applied case has overwritten it. With matching pixels
    // already in place, coverage is the only thing that can decide a case.
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k) gr_vram_write(640 + k, 8 + r, 0x1234);
    upload(c.x, c.y, c.w, c.h, 0x1234);
    if (c.applies) ++applied;
    EXPECT_EQ(applied, view("stats")["vram_applied"].get<u64>());
    EXPECT_EQ(c.applies ? 0x0001 : 0x1234, gr_vram_read(640, 8));
    EXPECT_EQ(c.applies ? 0x0004 : 0x1234, gr_vram_read(641, 9));
  }
}

// The patch's source is an image of six different pixels, 3 wide and 2
// high: it is applied only when the upload brings back every pixel at its
// own place, and the replacement lands the same way, row by row.
TEST_F(Xlate, VramPatchComparesEveryPixelAtItsPlace) {
  gpu_init();
  // Source 1 2 3 / 4 5 6, replacement 7 8 9 / 10 11 12 (little-endian halfwords).
  table("a.toml",
        "[[vram_patch]]\nx = 640\ny = 8\nw = 3\nh = 2\nsrc_hex = \"010002000300040005000600\"\n"
        "en_hex = \"0700080009000A000B000C00\"\n");
  load();
  // Each wrong image keeps the same size and place, so only the comparison can refuse it. The
  // rearranged ones catch a check that looks at one row alone or walks the rectangle in the wrong
  // order. 0x8005 is pixel 5 with bit 15 set, which shows that all 16 bits are compared.
  const struct {
    const char* name;
    std::vector<u16> image;
    bool applies;
  } cases[] = {
      {"the source", {1, 2, 3, 4, 5, 6}, true},
      {"the first row twice", {1, 2, 3, 1, 2, 3}, false},
      {"the second row twice", {4, 5, 6, 4, 5, 6}, false},
      {"the rows swapped", {4, 5, 6, 1, 2, 3}, false},
      {"read down the columns", {1, 3, 5, 2, 4, 6}, false},
      {"the first pixel off", {9, 2, 3, 4, 5, 6}, false},
      {"the last pixel of the first row off", {1, 2, 9, 4, 5, 6}, false},
      {"the first pixel of the second row off", {1, 2, 3, 9, 5, 6}, false},
      {"the last pixel off", {1, 2, 3, 4, 5, 9}, false},
      {"the mask bit set on one pixel", {1, 2, 3, 4, 0x8005, 6}, false},
  };
  u64 applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upload_image(640, 8, 3, 2, c.image);
    if (c.applies) ++applied;
    EXPECT_EQ(applied, view("stats")["vram_applied"].get<u64>());
    const std::vector<u16> expect = c.applies ? std::vector<u16>{7, 8, 9, 10, 11, 12} : c.image;
    // Pixel i belongs in column i % 3 and row i / 3, so i = 4 is read at (641, 9). A refused
    // upload must be left exactly as it was sent.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expect[size_t(i)], gr_vram_read(640 + i % 3, 8 + i / 3)) << i;
  }
}

TEST_F(Xlate, StatusEscapesTextFromTablesAndEnvironment) {
  // The language name itself holds a quote and a backslash. The tables write it in single quotes,
  // where TOML takes both characters literally, so the key equals the environment value. The
  // second label uses a double-quoted string to bring in a real tab, newline and non-ASCII letter.
  setenv("PSX_LANG", "e\"n\\", 1);
  table("a.toml", entry(kHelloHex, "'e\"n\\' = 'x'") +
                      "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\n'e\"n\\' = 'say \"hi\" \\ now'\n"
                      "width = 4\n[[glyph_label]]\naddr = 0x80020010\nsrc_hex = \"8140\"\n"
                      "'e\"n\\' = \"tab\\tline\\n\\u00e9\"\nwidth = 4\n");
  load();
  json stats = view("stats");
  EXPECT_EQ("e\"n\\", stats["lang"]);
  EXPECT_EQ(true, stats["apply"]);
  EXPECT_EQ(2, stats["glyph_labels"]);
  json glyph = view("glyph");
  ASSERT_EQ(2u, glyph.size());
  // The field is called "en" whatever language is active; here it carries the text of the made-up
  // one.
  EXPECT_EQ("say \"hi\" \\ now", glyph[0]["en"]);
  EXPECT_EQ("tab\tline\n\xC3\xA9", glyph[1]["en"]);
  EXPECT_EQ("80020000", glyph[0]["addr"]);
  // A small buffer cuts the listing between items, still valid JSON.
  std::vector<char> small(300);
  // Only one of the two labels fits in 300 bytes. The parse would throw if the list were cut
  // inside an item or left unclosed. With no buffer at all, the call below reports 0 bytes
  // whatever size is passed.
  const int n = text_xlate_debug_json("glyph", small.data(), int(small.size()));
  EXPECT_EQ(1u, json::parse(std::string(small.data(), size_t(n))).size());
  EXPECT_EQ(0, text_xlate_debug_json("stats", nullptr, 10));
}

}  // namespace
