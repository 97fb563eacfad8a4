/*
 * Recognises Shift-JIS text records in guest memory, judges whether an unknown one is worth
 * keeping, and turns UTF-8 translations and hex strings into bytes. Both transcoders take their
 * characters from sj_next_code, which decodes one and maps it through code_of, so they differ only
 * in byte order and in how they write the three control bytes. A character without a mapping
 * becomes a blank instead of an error. Apart from the two environment switches, nothing is kept
 * between calls.
 */
#include "mods/text_xlate_sjis.h"

#include "platform/env.h"

namespace {

constexpr u32 kBlank = 0x8140;  // full-width space

platform::EnvSwitch s_le{"PSX_XLATE_LE", platform::EnvRule::kStartsWithOne};
platform::EnvSwitch s_allow_nul{"PSX_XLATE_ALLOW_NUL", platform::EnvRule::kStartsWithOne};

// Printable ASCII, or the half-width katakana block of Shift-JIS.
bool half_width(u8 b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

// Full-width codes of the ASCII punctuation from '!' to '_' (letters and
// digits are mapped by range; the font has no glyph for the rest).
constexpr u16 kPunct['_' - '!' + 1] = {
    0x8149, 0x8168, 0x8140, 0x8190, 0x8193, 0x8195, 0x8166, 0x8169,  // ! " # $ % & ' (
    0x816A, 0x8196, 0x817B, 0x8143, 0x817C, 0x8144, 0x815E,          // ) * + , - . /
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                    // digits
    0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148, 0x8197,          // : ; < = > ? @
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // A-Z
    0x816D, 0x8140, 0x816E, 0x8140, 0x8151,                          // [ \ ] ^ _
};

// Full-width input is folded to ASCII first: U+FF21 minus 0xFEE0 is 'A', which gives 0x8260. The
// letter and digit ranges must stay ahead of the kPunct lookup, whose entries for them are 0.
// Kana, kanji and ASCII above '_' other than a-z end as kBlank.
u32 code_of(u32 cp) {
  if (cp == 0x0A || cp == 0x0C || cp == 0x0D) return cp;
  if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
  if (cp >= 'A' && cp <= 'Z') return 0x8260 + (cp - 'A');
  if (cp >= 'a' && cp <= 'z') return 0x8281 + (cp - 'a');
  if (cp >= '0' && cp <= '9') return 0x824F + (cp - '0');
  if (cp >= '!' && cp <= '_') return kPunct[cp - '!'];
  return kBlank;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool sj_first_byte_textish(u8 b) { return half_width(b) || sj_lead(b); }

bool sj_read_record(const u8* ram, u32 addr, u8* out, u32* len, Term* term) {
  if (!ram || !sj_in_ram(addr) || !sj_first_byte_textish(ram[addr & kGuestRamMask])) return false;
  // Every guest byte is read through the mirror mask, so a walk past the
  // top of RAM wraps inside the host buffer instead of leaving it.
  auto at = [&](u32 i, u8* b) {
    const u32 a = addr + i;
    if (!sj_in_ram(a)) return false;
    *b = ram[a & kGuestRamMask];
    return true;
  };
  u32 n = 0, chars = 0, doubles = 0;
  while (n < kSjRecordMax) {
    u8 b, next;
    // A walk that runs out of RAM ends the record just as a zero byte does.
    if (!at(n, &b) || b == 0) {
      *term = Term::nul;
      break;
    }
    const bool has_next = at(n + 1, &next);
    if (b == 0xFF && has_next && next == 0xFF) {
      *term = Term::ffff;
      break;
    }
    // A pair is taken as a unit, because a trail byte may look like ASCII: 0x83 0x5C must not be
    // read as a backslash.
    if (sj_lead(b) && has_next && sj_trail(next)) {
      if (n + 2 > kSjRecordMax) return false;
      out[n] = b;
      out[n + 1] = next;
      n += 2;
      ++doubles;
      ++chars;
      continue;
    }
    // Control codes and other odd bytes stay in the record, and so in its hash, but do not count
    // as characters.
    out[n++] = b;
    if (half_width(b)) ++chars;
  }
  if (n >= kSjRecordMax) return false;  // no terminator within the walk
  *len = n;
  // Two double-byte characters are enough, as in 82 A0 82 A2; otherwise three of any width, so
  // "OK" is refused and "ABC" passes.
  return doubles >= 2 || chars >= 3;
}

bool sj_capture_worthy(const u8* bytes, u32 len) {
  if (len <= 3) return false;
  u32 doubles = 0, japanese = 0, kana = 0;
  for (u32 i = 0; i + 1 < len;) {
    const u8 lead = bytes[i], trail = bytes[i + 1];
    if (!sj_lead(lead) || !sj_trail(trail)) {
      ++i;
      continue;
    }
    ++doubles;
    if (lead <= 0x83 || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA)) ++japanese;
    // 0x82 counts from trail 0x4F on, so full-width digits and letters add to this count along
    // with hiragana.
    if (lead == 0x83 || (lead == 0x82 && trail > 0x4E)) ++kana;
    i += 2;
  }
  // At least 80% of the pairs must be Japanese, and those must fill half the bytes. Three such
  // pairs pass in 10 bytes (12 >= 10) but not in 14.
  return kana >= 2 && doubles >= 1 && 5 * japanese >= 4 * doubles && 4 * japanese >= len;
}

// Needs p < end and moves p by at least one byte, so callers' loops end. EF BC A1 decodes to
// U+FF21 and returns 0x8260.
u32 sj_next_code(const u8*& p, const u8* end) {
  const u8 b = *p;
  u32 cp;
  if (b < 0x80) {
    cp = b;
    p += 1;
  } else if (b >= 0xC0 && b < 0xE0 && end - p >= 2) {
    cp = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    p += 2;
  } else if (b >= 0xE0 && b < 0xF0 && end - p >= 3) {
    cp = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    p += 3;
  } else {
    p += 1;  // four-byte form, stray continuation or cut sequence
    return kBlank;
  }
  return code_of(cp);
}

void sj_transcode(std::string_view utf8, std::vector<u8>& out) {
  const bool le = sj_little_endian();
  const u8* p = reinterpret_cast<const u8*>(utf8.data());
  const u8* end = p + utf8.size();
  while (p < end) {
    const u32 c = sj_next_code(p, end);
    if (c < 0x100) {
      out.push_back(static_cast<u8>(c));
    } else if (le) {
      out.push_back(static_cast<u8>(c));
      out.push_back(static_cast<u8>(c >> 8));
    } else {
      out.push_back(static_cast<u8>(c >> 8));
      out.push_back(static_cast<u8>(c));
    }
  }
}

u32 sj_transcode_halfwords(std::string_view utf8, SjHalfwordKind kind, u8* out, u32 cap) {
  const u8* p = reinterpret_cast<const u8*>(utf8.data());
  const u8* end = p + utf8.size();
  u32 n = 0;
  // Every character takes two bytes here, so an odd cap leaves its last byte unused.
  while (p < end && n + 2 <= cap) {
    const u32 c = sj_next_code(p, end);
    u8 lo = static_cast<u8>(c), hi = static_cast<u8>(c >> 8);
    if (c < 0x100) {
      if (kind == SjHalfwordKind::glyph) {
        lo = 0x40, hi = 0x81;
      } else if (c == 0x0A) {
        lo = 0xFE, hi = 0xFF;
      } else if (c == 0x0C) {
        lo = 0x30, hi = 0xFC;
      } else {
        // Only 0x0D is left at this point.
        lo = 0x10, hi = 0xFC;
      }
    }
    out[n++] = lo;
    out[n++] = hi;
  }
  return n;
}

std::vector<u8> hex_to_bytes(std::string_view text) {
  std::vector<u8> out;
  // All characters are checked before any is converted, so a bad digit near the end cannot leave a
  // partial result.
  for (char c : text)
    if (hex_digit(c) < 0) return out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<u8>(hex_digit(text[i]) << 4 | hex_digit(text[i + 1])));
  return out;
}

std::vector<u16> hex_to_halfwords(std::string_view text) {
  const std::vector<u8> bytes = hex_to_bytes(text);
  std::vector<u16> out;
  if (bytes.empty() || bytes.size() % 2 != 0) return out;
  out.reserve(bytes.size() / 2);
  // "3412" gives 0x1234.
  for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(static_cast<u16>(bytes[i] | bytes[i + 1] << 8));
  return out;
}

bool sj_little_endian() { return s_le.on(); }
bool sj_allow_nul() { return s_allow_nul.on(); }
