// VRAM patches and the translator's JSON status.
#include <cstring>
#include <string>

#include "config/toml_util.h"
#include "gpu/gpu_render.h"
#include "mods/text_xlate.h"
#include "mods/text_xlate_state.h"
#include "platform/text_buf.h"

namespace text_xlate_detail {

// The rectangle must contain a patch completely: one at x 320 with width 16 fits an upload at x
// 320 with width 64, since 336 <= 384. src and repl are read row by row, so both must hold w * h
// pixels; nothing here checks their size.
int vram_patches_apply_locked(int x, int y, int w, int h, bool all) {
  int written = 0;
  for (VramPatch& p : state().vram_patches) {
    if (!all && !(p.x >= x && p.y >= y && p.x + p.w <= x + w && p.y + p.h <= y + h)) continue;
    bool same = true;
    for (int r = 0; r < p.h && same; ++r)
      for (int c = 0; c < p.w && same; ++c)
        same = gr_vram_read(p.x + c, p.y + r) == p.src[size_t(r) * size_t(p.w) + size_t(c)];
    // All pixels are compared before the first is written, so a partly matching area stays
    // untouched. Once replaced, the area no longer matches its source (unless both are equal), and
    // the patch waits until the game uploads the source again.
    if (!same) continue;
    for (int r = 0; r < p.h; ++r)
      for (int c = 0; c < p.w; ++c)
        gr_vram_write(p.x + c, p.y + r, p.repl[size_t(r) * size_t(p.w) + size_t(c)]);
    ++p.applied;
    ++written;
  }
  return written;
}

namespace {

using platform::TextBuf;

const char* yes(bool b) { return b ? "true" : "false"; }

// A JSON string of user text (translations, the language from the
// environment): quotes, backslashes and controls escaped; text that is not
// UTF-8 keeps only its ASCII, so the document stays valid. Whole or nothing.
bool add_json_string(TextBuf& out, const std::string& text) {
  // Validity is decided once for the whole text. In text that fails, each byte from 0x80 up
  // becomes its own '?'.
  const bool utf8 = KorvalithV4::valid_utf8(text);
  std::string s = "\"";
  for (unsigned char c : text) {
    char esc[8];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      s += esc;
    } else {
      s += c < 0x80 || utf8 ? static_cast<char>(c) : '?';
    }
  }
  s += '"';
  // The string is built apart and handed over in one call, so a full buffer never receives an
  // opening quote without its closing one.
  return out.add_raw(s.data(), s.size());
}

template <class Item>
size_t done_count(const std::vector<Item>& items) {
  size_t n = 0;
  for (const Item& it : items) n += it.done ? 1 : 0;
  return n;
}

// Reads the tables and the pending counts directly, so the caller must hold mtx.
void view_stats(State& st, TextBuf& b) {
  u64 applied = 0;
  for (const VramPatch& p : st.vram_patches) applied += p.applied;
  if (!b.add("{\"lang\":") || !add_json_string(b, st.lang)) return;
  b.add(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,"
        "\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,"
        "\"glyph_pending\":%d,\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,"
        "\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
        yes(st.apply_armed), yes(st.capture_on), st.table.size(), st.inv.size(),
        static_cast<unsigned long long>(st.calls.load()),
        static_cast<unsigned long long>(st.hits.load()), st.glyph_labels.size(),
        done_count(st.glyph_labels), st.glyph_pending, st.vram_patches.size(),
        static_cast<unsigned long long>(applied), st.msg_inplace.size(), done_count(st.msg_inplace),
        st.msg_inplace_pending);
}

void view_vpatch(State& st, TextBuf& b) {
  // This view does more than report: while apply is armed it tries every patch against VRAM,
  // whatever rectangle was last uploaded. The per-patch totals below already include the writes
  // made here.
  const int now = st.apply_armed ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
  b.add("{\"applied_now\":%d,\"patches\":[", now);
  bool first = true;
  for (const VramPatch& p : st.vram_patches) {
    // An item takes at most 97 characters even with the widest numbers, so 160 also leaves space
    // for the closing brackets.
    if (b.room() < 160) break;
    b.add("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y,
          p.w, p.h, static_cast<unsigned long long>(p.applied));
    first = false;
  }
  b.add("]}");
}

void view_glyph(State& st, TextBuf& b) {
  b.add("[");
  bool first = true;
  for (const GlyphLabel& g : st.glyph_labels) {
    if (b.room() < 256) break;
    // The label text has no length limit here, so the room check alone cannot promise that an item
    // fits. Going back to this mark restores at least 256 bytes of room, enough for the closing
    // bracket.
    const size_t mark = b.size();
    if (!b.add("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", first ? "" : ",", g.addr,
               g.width, yes(g.done)) ||
        !add_json_string(b, g.text) || !b.add("}")) {
      b.truncate(mark);  // an item that does not fit whole is left out
      break;
    }
    first = false;
  }
  b.add("]");
}

void view_captured(State& st, TextBuf& b, bool todo) {
  b.add("[");
  bool first = true;
  // The map has no order, so when the buffer is too small, which items appear is arbitrary.
  for (const auto& [hash, c] : st.inv) {
    if (todo && c.translated) continue;
    if (b.room() < 512) break;
    b.add("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,"
          "\"count\":%llu,\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
          first ? "" : ",", static_cast<unsigned long long>(hash), c.addr, c.pc, c.ra, unsigned(c.full),
          static_cast<unsigned long long>(c.count), c.term == Term::ffff ? "ffff" : "nul",
          yes(c.translated));
    // "len" above is the full length, while at most kCaptureBytes (96) bytes are stored. The hex
    // then has at most 192 digits and may show only the start of the text.
    for (u32 i = 0; i < c.stored && b.room() >= 4; ++i) b.add_hex(&c.bytes[i], 1);
    b.add("\"}");
    first = false;
  }
  b.add("]");
}

}  // namespace
}  // namespace text_xlate_detail

using namespace text_xlate_detail;

void text_xlate_vram_upload(int x, int y, int w, int h) {
  State& st = state();
  // Uploads are frequent, so these two atomics are tested before the mutex is taken. With no
  // patches or apply switched off, an upload costs two loads.
  if (st.vram_patch_n.load(std::memory_order_relaxed) == 0 ||
      !st.apply_armed.load(std::memory_order_relaxed))
    return;
  std::lock_guard<std::mutex> lock(st.mtx);
  vram_patches_apply_locked(x, y, w, h, false);
}

int text_xlate_debug_json(const char* view, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mtx);
  TextBuf b(buf, static_cast<size_t>(size));
  const std::string v = view ? view : "stats";
  if (v == "reload") {
    load_tables_locked();
    b.add("{\"reloaded\":true,\"entries\":%zu}", st.table.size());
  } else if (v == "stats") {
    view_stats(st, b);
  } else if (v == "vpatch") {
    view_vpatch(st, b);
  } else if (v == "glyph") {
    view_glyph(st, b);
  } else {
    view_captured(st, b, v == "todo");
  }
  return static_cast<int>(b.size());
}
