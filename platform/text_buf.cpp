/*
 * Appends text to a caller-owned buffer that stays zero-terminated after each append, and escapes
 * text for JSON strings. The append methods share len_, which stays below cap_, so cap_ - len_
 * always counts at least the terminator. After a refused piece the earlier text is intact and
 * smaller pieces may still fit.
 */
#include "platform/text_buf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {

bool TextBuf::add(const char* fmt, ...) {
  if (!buf_ || cap_ == 0) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole piece needs, without its zero. With cap_ 8 and len_ 5
  // three bytes are left: a 2-character piece fits, a 3-character one is refused.
  if (n < 0 || static_cast<size_t>(n) >= cap_ - len_) {
    buf_[len_] = 0;  // drop the cut piece
    return false;
  }
  len_ += static_cast<size_t>(n);
  return true;
}

int TextBuf::add_cut(const char* fmt, ...) {
  if (!buf_ || cap_ == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf_[len_] = 0;
    return -1;
  }
  if (static_cast<size_t>(n) >= cap_ - len_) {
    len_ = cap_ - 1;  // vsnprintf kept what fits, terminated
    return 0;
  }
  len_ += static_cast<size_t>(n);
  return 1;
}

bool TextBuf::add_raw(const char* text, size_t len) {
  if (!buf_ || len > room()) return false;
  std::memcpy(buf_ + len_, text, len);
  len_ += len;
  buf_[len_] = 0;
  return true;
}

bool TextBuf::add_str(const char* text) { return text ? add_raw(text, std::strlen(text)) : true; }

bool TextBuf::add_hex(const unsigned char* bytes, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  // Each byte takes two digits; halving room() rather than doubling len cannot overflow.
  if (!buf_ || len > room() / 2) return false;
  for (size_t i = 0; i < len; ++i) {
    buf_[len_++] = kHex[bytes[i] >> 4];
    buf_[len_++] = kHex[bytes[i] & 15];
  }
  buf_[len_] = 0;
  return true;
}

void TextBuf::truncate(size_t len) {
  if (len < len_) {
    len_ = len;
    buf_[len_] = 0;
  }
}

size_t escape_json_text(const char* text, char* out, size_t size, ControlChars rule) {
  if (!out || size == 0) return 0;
  size_t n = 0;
  for (const char* p = text; p && *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    char piece[2];
    size_t len = 1;
    piece[0] = static_cast<char>(c);
    if (c < 0x20) {
      if (rule == ControlChars::kDrop) continue;
      piece[0] = rule == ControlChars::kBlank ? ' ' : '_';
    } else if (c == '"' || c == '\\') {
      if (rule == ControlChars::kUnderscore) {
        piece[0] = '_';
      } else {
        piece[0] = '\\';
        piece[1] = static_cast<char>(c);
        len = 2;
      }
    }
    // Testing the whole piece keeps an escape pair together: for a"b, size 4 gives a\" and size 3
    // gives just a.
    if (n + len + 1 > size) break;
    std::memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = 0;
  return n;
}

}  // namespace platform
