/*
 * Replaces a game's texts in guest RAM with translations read from TOML files, and can keep an
 * inventory of the texts it meets. Initialisation or a language change reloads the tables under
 * the state's mutex and arms or disarms replacement through an atomic flag. The dispatch hook
 * tests the atomic flags first and returns early when neither capture nor replacement is on.
 * Otherwise it periodically overwrites texts at fixed addresses, and it hashes the texts that the
 * four argument registers point to. A hash found in the table gets its translation written below
 * the guest stack, and the register is pointed at that copy.
 */
#include "mods/text_xlate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "config/toml_util.h"
#include "core/dirty_ram.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "mods/text_xlate_state.h"

namespace text_xlate_detail {

State& state() {
  static State s;
  return s;
}

namespace {

namespace fs = std::filesystem;

// ---- reading the tables -----------------------------------------------------

// A key of a table, or null; a value of the wrong type counts as absent.
const toml::value* field(const toml::value& t, const std::string& key) {
  if (!t.is_table()) return nullptr;
  const auto& tab = t.as_table();
  const auto it = tab.find(key);
  return it == tab.end() ? nullptr : &it->second;
}
// Leaves out untouched on failure; get_translation relies on this to end with an empty string when
// neither key exists.
bool get_str(const toml::value& t, const std::string& key, std::string& out) {
  const toml::value* v = field(t, key);
  if (!v || !v->is_string()) return false;
  out = v->as_string().str;
  return true;
}
s64 get_int(const toml::value& t, const char* key, s64 fallback) {
  const toml::value* v = field(t, key);
  return v && v->is_integer() ? v->as_integer() : fallback;
}
// A guest address: 0 (absent) unless the integer fits 32 bits.
u32 get_addr(const toml::value& t, const char* key) {
  const s64 v = get_int(t, key, 0);
  return v > 0 && v <= 0xFFFFFFFF ? static_cast<u32>(v) : 0;
}
std::vector<u8> get_hex(const toml::value& t, const char* key) {
  std::string s;
  return get_str(t, key, s) ? hex_to_bytes(s) : std::vector<u8>{};
}
// The language's text, else "en", else empty.
std::string get_translation(const toml::value& t, const std::string& lang) {
  // A language key holding an empty string counts as found, so "en" is not tried and the text
  // stays empty.
  std::string s;
  if (!get_str(t, lang, s)) get_str(t, "en", s);
  return s;
}
// An array whose every element is a table, or null.
const std::vector<toml::value>* tables(const toml::value& doc, const char* key) {
  const toml::value* v = field(doc, key);
  if (!v || !v->is_array()) return nullptr;
  for (const toml::value& e : v->as_array())
    if (!e.is_table()) return nullptr;
  return &v->as_array();
}

Term term_of(const toml::value& t) {
  std::string s;
  // nul is also the result for a missing or unknown term. For argument texts it means "end as the
  // guest's record ended", see translate.
  if (!get_str(t, "term", s)) return Term::nul;
  if (s == "ffff" || s == "FFFF") return Term::ffff;
  return s == "none" ? Term::none : Term::nul;
}

size_t read_entries(State& st, const toml::value& doc) {
  const auto* list = tables(doc, "entry");
  if (!list) return 0;
  size_t n = 0;
  for (const toml::value& e : *list) {
    std::vector<u8> src = get_hex(e, "src_hex");
    if (src.empty()) continue;
    std::string text = get_translation(e, st.lang);
    const Term term = term_of(e);
    const u32 ram_addr = get_addr(e, "ram_addr");
    // Must precede the next statement, which moves text away. An entry with an address thus serves
    // twice: as a fixed-address message and as a table entry for argument texts.
    if (ram_addr != 0 && !text.empty()) st.msg_inplace.push_back({ram_addr, src, text, term});
    // Keyed by the hash of the source bytes, so a later entry with the same source replaces the
    // earlier one. An entry with empty text is kept too: it marks captured texts as translated,
    // but guest_copy refuses to apply it.
    st.table[sj_hash(src.data(), src.size())] = Entry{std::move(text), term};
    ++n;
  }
  return n;
}

void read_glyph_labels(State& st, const toml::value& doc) {
  const auto* list = tables(doc, "glyph_label");
  if (!list) return;
  for (const toml::value& e : *list) {
    const u32 addr = get_addr(e, "addr");
    std::vector<u8> src = get_hex(e, "src_hex");
    std::string text = get_translation(e, st.lang);
    const s64 width = get_int(e, "width", 0);
    // The upper limit on width protects the fixed buffer in apply_glyph, and a width below the
    // source length could not cover the text being replaced.
    if (addr == 0 || src.empty() || text.empty() || width <= 0 || width > kMaxGlyphWidth ||
        static_cast<u64>(width) < src.size())
      continue;
    st.glyph_labels.push_back({addr, static_cast<u32>(width), std::move(src), std::move(text)});
  }
}

void read_vram_patches(State& st, const toml::value& doc) {
  const auto* list = tables(doc, "vram_patch");
  if (!list) return;
  for (const toml::value& e : *list) {
    const s64 x = get_int(e, "x", 0), y = get_int(e, "y", 0);
    const s64 w = get_int(e, "w", 0), h = get_int(e, "h", 0);
    // VRAM is 1024 by 512 halfwords, and the rectangle must lie wholly inside: x = 1000 with w =
    // 24 passes, w = 25 does not.
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 1024 || y + h > 512) continue;
    std::string s;
    std::vector<u16> src = get_str(e, "src_hex", s) ? hex_to_halfwords(s) : std::vector<u16>{};
    s.clear();
    if (!get_str(e, st.lang + "_hex", s)) get_str(e, "en_hex", s);
    std::vector<u16> repl = hex_to_halfwords(s);
    const size_t pixels = static_cast<size_t>(w * h);
    // Both images need exactly one halfword per pixel: a 16 by 8 patch takes 128 in each.
    if (src.size() != pixels || repl.size() != pixels) continue;
    st.vram_patches.push_back(
        {int(x), int(y), int(w), int(h), std::move(src), std::move(repl)});
  }
}

void read_msg_seps(State& st, const toml::value& doc) {
  const auto* list = tables(doc, "msg_sep");
  if (!list) return;
  for (const toml::value& e : *list) {
    const u32 addr = get_addr(e, "addr");
    if (addr != 0) st.msg_seps.push_back({addr});
  }
}

bool language_inactive(const std::string& lang) { return lang.empty() || lang == "jp" || lang == "off"; }

void clear_tables(State& st) {
  st.table.clear();
  st.msg_inplace.clear();
  st.glyph_labels.clear();
  st.vram_patches.clear();
  st.msg_seps.clear();
  st.glyph_pending = st.msg_inplace_pending = st.msg_sep_pending = 0;
  st.vram_patch_n = 0;
  // The inventory outlives a reload; only its translated flags are reset here, and
  // load_tables_locked sets them again from the new table.
  for (auto& [hash, c] : st.inv) c.translated = false;
}

// The PSX_LANG override, or null.
const char* env_language() {
  const char* v = std::getenv("PSX_LANG");
  return v && v[0] ? v : nullptr;
}

}  // namespace

// The caller holds the state's mutex. Entries are read even for an inactive language, because the
// inventory's translated flags depend on them; the other lists serve only replacement and are left
// out.
size_t read_document_locked(const toml::value& doc) {
  State& st = state();
  const size_t n = read_entries(st, doc);
  if (!language_inactive(st.lang)) {
    read_glyph_labels(st, doc);
    read_vram_patches(st, doc);
    read_msg_seps(st, doc);
  }
  return n;
}

void load_tables_locked() {
  State& st = state();
  clear_tables(st);
  std::error_code ec;
  if (st.dir.empty() || !fs::exists(st.dir, ec)) {
    st.apply_armed = false;
    return;
  }
  const bool inactive = language_inactive(st.lang);
  size_t entries = 0, files = 0;
  // The error_code forms keep directory errors from throwing. An error ends the loop, and the
  // tables read up to then stay in use.
  for (fs::directory_iterator it(st.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || it->path().extension() != ".toml") continue;
    toml::value doc;
    try {
      doc = KorvalithV4::parse_toml_file(it->path());
    } catch (const std::exception& e) {
      // Skipped; the other files still load. Said once so a translator can
      // find the broken file.
      std::fprintf(stderr, "[xlate] skipped %s: %s\n", it->path().string().c_str(), e.what());
      continue;
    }
    entries += read_document_locked(doc);
    ++files;
  }
  st.glyph_pending = static_cast<s32>(st.glyph_labels.size());
  st.msg_inplace_pending = static_cast<s32>(st.msg_inplace.size());
  st.msg_sep_pending = static_cast<s32>(st.msg_seps.size());
  st.vram_patch_n = static_cast<u32>(st.vram_patches.size());
  st.apply_armed = !inactive && (!st.table.empty() || !st.msg_inplace.empty() ||
                                 !st.glyph_labels.empty() || !st.vram_patches.empty() ||
                                 !st.msg_seps.empty());
  for (auto& [hash, c] : st.inv) c.translated = st.table.count(hash) != 0;
  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace "
               "from %zu file(s) in %s (lang=%s apply=%s)\n",
               entries, st.glyph_labels.size(), st.vram_patches.size(), st.msg_inplace.size(), files,
               st.dir.string().c_str(), st.lang.c_str(), st.apply_armed ? "on" : "off");
}

namespace {

// ---- fixed-address texts ------------------------------------------------------

void bless(u8* ram, u32 addr, u32 length) {
  dirty_ram_text_bless(addr & kGuestRamMask, ram + (addr & kGuestRamMask), length);
}

// The range test must come first, since it keeps memcmp inside guest RAM.
bool ram_holds(const u8* ram, u32 addr, const std::vector<u8>& bytes) {
  return sj_range_in_ram(addr, bytes.size()) &&
         std::memcmp(ram + (addr & kGuestRamMask), bytes.data(), bytes.size()) == 0;
}

// False means the expected source bytes are not in RAM at the moment; the label then stays waiting
// and is tried again on a later pass.
bool apply_glyph(u8* ram, GlyphLabel& g) {
  if (!sj_range_in_ram(g.addr, g.width) || g.src.size() > g.width || !ram_holds(ram, g.addr, g.src))
    return false;
  const u32 even = g.width & ~1u;
  u8 out[kMaxGlyphWidth];
  u32 n = sj_transcode_halfwords(g.text, SjHalfwordKind::glyph, out, even);
  // Fills the rest with full-width spaces, Shift-JIS 0x8140 with the low byte first. With width 8
  // and 4 bytes of text, offsets 4 and 6 get one each; with an odd width the last byte is left
  // alone.
  for (; n + 2 <= even; n += 2) out[n] = 0x40, out[n + 1] = 0x81;
  std::memcpy(ram + (g.addr & kGuestRamMask), out, n);
  bless(ram, g.addr, n);
  return true;
}

bool apply_message(u8* ram, MsgInplace& m) {
  const u32 src_len = static_cast<u32>(m.src.size());
  if (!ram_holds(ram, m.addr, m.src)) return false;
  // Two bytes more than the source, room for the longest terminator.
  std::vector<u8> out(src_len + 2);
  u32 n = sj_transcode_halfwords(m.text, SjHalfwordKind::message, out.data(), src_len);
  // Padding puts the terminator where an even-length source ended: 10 source bytes and 6 of text
  // give spaces at 6 and 8 and the terminator at 10. With Term::none there is neither padding nor
  // terminator, and the guest bytes after the text stay.
  if (m.term != Term::none)
    for (; n + 2 <= src_len; n += 2) out[n] = 0x40, out[n + 1] = 0x81;
  if (m.term == Term::ffff) out[n++] = 0xFF, out[n++] = 0xFF;
  if (m.term == Term::nul) out[n++] = 0x00;
  // The terminator lies past the checked source: it must fit too.
  if (!sj_range_in_ram(m.addr, n)) return false;
  std::memcpy(ram + (m.addr & kGuestRamMask), out.data(), n);
  bless(ram, m.addr, n);
  return true;
}

// Turns a full-width space into the two-byte 0xFFFF terminator. It does no range check itself;
// fixed_address_pass admits only separators whose two bytes lie in RAM.
bool apply_separator(u8* ram, MsgSep& s) {
  u8* p = ram + (s.addr & kGuestRamMask);
  if (p[0] != 0x40 || p[1] != 0x81) return false;
  p[0] = p[1] = 0xFF;
  bless(ram, s.addr, 2);
  return true;
}

// Applies the eligible items of one list; returns those still waiting.
template <class Item, class Eligible, class Apply>
s32 apply_list(std::vector<Item>& items, Eligible eligible, Apply apply) {
  // Ineligible items are not counted. Once all eligible ones are done the result is 0, and
  // fixed_address_pass stops scanning that list until the tables are reloaded.
  s32 waiting = 0;
  for (Item& it : items) {
    if (it.done || !eligible(it)) continue;
    if (apply(it))
      it.done = true;
    else
      ++waiting;
  }
  return waiting;
}

void fixed_address_pass(State& st, u8* ram) {
  std::lock_guard<std::mutex> lock(st.mtx);
  if (st.glyph_pending > 0)
    st.glyph_pending = apply_list(
        st.glyph_labels, [](const GlyphLabel& g) { return !g.text.empty() && g.width != 0; },
        [ram](GlyphLabel& g) { return apply_glyph(ram, g); });
  if (st.msg_inplace_pending > 0)
    st.msg_inplace_pending = apply_list(
        st.msg_inplace, [](const MsgInplace& m) { return !m.text.empty() && !m.src.empty(); },
        [ram](MsgInplace& m) { return apply_message(ram, m); });
  if (st.msg_sep_pending > 0)
    st.msg_sep_pending = apply_list(
        st.msg_seps, [](const MsgSep& s) { return sj_range_in_ram(s.addr, 2); },
        [ram](MsgSep& s) { return apply_separator(ram, s); });
}

// ---- argument texts -----------------------------------------------------------

constexpr u32 kScratchSpan = kSjRecordMax + 4;
constexpr u32 kStackFloor = 0x80000FFF;
constexpr u32 kScratchBelowSp = 0x900;

bool in_scratch(const State& st, u32 p) {
  for (const auto& slot : st.scratch_ring) {
    const u32 s = slot.load(std::memory_order_relaxed);
    // One unsigned comparison checks both ends: for p below s the difference wraps to a huge
    // value. Without this test a copy made by translate, passed on to another guest function,
    // would be taken for a new text.
    if (s != 0 && p - s < kScratchSpan) return true;
  }
  return false;
}

u8 guest_byte(const u8* ram, u32 a) { return ram[a & kGuestRamMask]; }

// Does the text begin here, right after another text's end or outside RAM?
bool starts_string(const u8* ram, u32 p) {
  // Keeps pointers into the middle of a text out of the inventory. A single 0xFF before the text
  // is not enough, because that terminator is two bytes long.
  const u32 b1 = p - 1, b2 = p - 2;
  if (!sj_in_ram(b1) || guest_byte(ram, b1) == 0) return true;
  return sj_in_ram(b2) && guest_byte(ram, b2) == 0xFF && guest_byte(ram, b1) == 0xFF;
}

void capture(State& st, const CPUState* cpu, u32 target, u32 p, const u8* rec, u32 len, Term term,
             u64 hash) {
  std::lock_guard<std::mutex> lock(st.mtx);
  const auto it = st.inv.find(hash);
  // A known text only gets its latest address, target and return address and a higher count; its
  // bytes and first frame stay. This comes before the size limit, so known texts are still counted
  // when the inventory is full.
  if (it != st.inv.end()) {
    it->second.addr = p;
    it->second.pc = target;
    it->second.ra = cpu->gpr[31];
    ++it->second.count;
    return;
  }
  if (st.inv.size() >= kCaptureMax) return;
  Captured c{};
  c.stored = static_cast<u8>(std::min(len, kCaptureBytes));
  std::memcpy(c.bytes, rec, c.stored);
  c.full = static_cast<u16>(len);
  c.addr = p;
  c.pc = target;
  c.ra = cpu->gpr[31];
  c.frame = static_cast<u32>(s_frame_count);
  c.count = 1;
  c.term = term;
  c.translated = st.table.count(hash) != 0;
  st.inv.emplace(hash, c);
}

// Only texts of printable bytes, Shift-JIS pairs and the game's line
// controls are replaced: a zero-terminated record holding other control
// bytes is likely binary data that happens to match.
bool plain_text(const u8* rec, u32 len) {
  // Testing byte by byte works for Shift-JIS pairs too, as neither byte of a pair is below 0x20.
  for (u32 i = 0; i < len; ++i)
    if (rec[i] < 0x20 && rec[i] != 0x0A && rec[i] != 0x10) return false;
  return true;
}

// The guest form of a translation for an argument text, at most
// kSjRecordMax bytes; false when it is empty or longer.
bool guest_copy(const std::string& text, Term eff, u8* out, u32* out_len) {
  const bool le = sj_little_endian();
  const u8* p = reinterpret_cast<const u8*>(text.data());
  const u8* end = p + text.size();
  if (p == end) return false;
  u32 n = 0;
  while (p < end) {
    const u32 c = sj_next_code(p, end);
    u8 piece[2];
    // These three codes become fixed halfwords, low byte first whatever byte order the text uses:
    // 0x0A gives 0xFFFE, 0x0C gives 0xFC30 and 0x0D gives 0xFC10. A line feed is dropped unless
    // the text ends in 0xFFFF.
    if (c == 0x0A) {
      if (eff != Term::ffff) continue;
      piece[0] = 0xFE, piece[1] = 0xFF;
    } else if (c == 0x0C) {
      piece[0] = 0x30, piece[1] = 0xFC;
    } else if (c == 0x0D) {
      piece[0] = 0x10, piece[1] = 0xFC;
    } else {
      piece[0] = static_cast<u8>(le ? c : c >> 8);
      piece[1] = static_cast<u8>(le ? c >> 8 : c);
    }
    // A translation that is too long is refused as a whole, never cut; the guest then keeps its
    // original text.
    if (n + 2 > kSjRecordMax) return false;
    out[n++] = piece[0];
    out[n++] = piece[1];
  }
  *out_len = n;
  return true;
}

void translate(State& st, CPUState* cpu, int reg, const u8* rec, u32 len, Term rec_term, u64 hash,
               u8* ram) {
  u8 copy[kSjRecordMax];
  u32 n = 0;
  Term eff;
  {
    // The text is converted into a local buffer under the lock, because a reload on another thread
    // may free the table's string. Guest memory is written after the lock is released.
    std::lock_guard<std::mutex> lock(st.mtx);
    const auto it = st.table.find(hash);
    if (it == st.table.end()) return;
    eff = it->second.term == Term::nul ? rec_term : it->second.term;
    if (rec_term == Term::nul && !sj_allow_nul() && !plain_text(rec, len)) return;
    if (!guest_copy(it->second.text, eff, copy, &n)) return;
  }
  const u32 sp = cpu->gpr[29];
  if (sp <= kStackFloor || !sj_in_ram(sp - kScratchBelowSp)) return;
  // Rounded down to a multiple of 8: sp 0x801FFFF4 less 0x900 is 0x801FF6F4, which gives
  // 0x801FF6F0.
  const u32 d = (sp - kScratchBelowSp) & ~7u;
  // The whole copy and its terminator inside one span of host RAM: a
  // destination just below the 2 MiB mirror boundary must not run past it.
  if (!sj_range_in_ram(d, u64{n} + 2)) return;
  u8* dst = ram + (d & kGuestRamMask);
  std::memcpy(dst, copy, n);
  if (eff == Term::ffff)
    dst[n] = dst[n + 1] = 0xFF;
  else
    dst[n] = 0;
  // Remembers the copy's address for in_scratch. The ring has kScratchSlots places and the newest
  // address overwrites the oldest.
  st.scratch_ring[st.scratch_pos.fetch_add(1) % kScratchSlots].store(d, std::memory_order_relaxed);
  cpu->gpr[reg] = d;
  st.hits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace
}  // namespace text_xlate_detail

using namespace text_xlate_detail;

void text_xlate_init(const char* base, const char* lang) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mtx);
  // PSX_LANG wins over the argument; with neither set, the language already in the state remains.
  // PSX_XLATE_CAPTURE likewise changes capture only when it starts with 1 or 0.
  if (const char* env = env_language())
    st.lang = env;
  else if (lang && lang[0])
    st.lang = lang;
  if (base && base[0]) st.dir = std::filesystem::path(base) / "translations";
  const char* cap = std::getenv("PSX_XLATE_CAPTURE");
  if (cap && cap[0] == '1') st.capture_on = true;
  if (cap && cap[0] == '0') st.capture_on = false;
  load_tables_locked();
}

void text_xlate_set_language(const char* lang) {
  State& st = state();
  const char* env = env_language();
  // While PSX_LANG is set the argument has no effect. A null argument becomes the empty language,
  // which turns replacement off.
  const std::string next = env ? env : lang ? lang : "";
  std::lock_guard<std::mutex> lock(st.mtx);
  if (next == st.lang) return;
  st.lang = next;
  load_tables_locked();
}

void text_xlate_on_dispatch(CPUState* cpu, u32 target) {
  State& st = state();
  const bool capture_on = st.capture_on.load(std::memory_order_relaxed);
  const bool apply = st.apply_armed.load(std::memory_order_relaxed);
  if (!capture_on && !apply) return;
  u8* ram = memory_get_ram_ptr();
  if (!ram) return;
  const u64 n = st.calls.fetch_add(1, std::memory_order_relaxed);
  // Runs on the first counted call and every 512th after it, since comparing all waiting items on
  // each dispatch would be costly.
  if (apply && n % 512 == 0) fixed_address_pass(st, ram);
  // Registers 4 to 7 are a0 to a3, the MIPS argument registers. The cheap pointer and first-byte
  // tests come before the record is read and hashed.
  for (int reg = 4; reg <= 7; ++reg) {
    const u32 p = cpu->gpr[reg];
    if (!sj_in_ram(p) || !sj_first_byte_textish(guest_byte(ram, p)) || in_scratch(st, p)) continue;
    u8 rec[kSjRecordMax];
    u32 len = 0;
    Term term = Term::nul;
    if (!sj_read_record(ram, p, rec, &len, &term)) continue;
    // Must be the same hash over the same bytes as in read_entries: an entry matches only if its
    // src_hex equals the record as sj_read_record returns it.
    const u64 hash = sj_hash(rec, len);
    // The start-of-text test limits capture only. A pointer into the middle of a text is still
    // translated if the remaining bytes have an entry of their own.
    if (capture_on && starts_string(ram, p) && sj_capture_worthy(rec, len))
      capture(st, cpu, target, p, rec, len, term, hash);
    if (apply) translate(st, cpu, reg, rec, len, term, hash, ram);
  }
}
