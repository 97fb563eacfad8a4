// Bounded text building for diagnostic files: a piece is appended whole or
// not at all, so a full buffer cuts the document at a piece boundary. No
// allocation, so crash handlers can use it.
#pragma once
#include <cstddef>

namespace platform {

class TextBuf {
 public:
  // `cap` counts the terminating zero; the text never exceeds cap - 1 bytes.
  TextBuf(char* buf, size_t cap) : buf_(buf), cap_(cap) {
    if (buf_ && cap_) buf_[0] = 0;
  }
  // printf-style piece; false (and nothing added) when it does not fit.
  bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // printf-style piece for text that is cut rather than kept whole: a piece
  // that does not fit leaves what fits, and the buffer is then full. 1 when
  // the piece went in whole, 0 when it was cut (or the buffer was full), -1
  // when formatting failed (nothing added).
  int add_cut(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool add_raw(const char* text, size_t len);
  bool add_str(const char* text);
  // Bytes as lower-case hex, whole or nothing.
  bool add_hex(const unsigned char* bytes, size_t len);

  const char* data() const { return buf_; }
  size_t size() const { return len_; }
  size_t room() const { return cap_ ? cap_ - 1 - len_ : 0; }
  void truncate(size_t len);

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// What escape_json_text does with bytes below 0x20.
enum class ControlChars { kDrop, kBlank, kUnderscore };

// Copies text into out (size bytes with terminator) for use inside a JSON
// string: quote and backslash get a backslash (kUnderscore: become '_'),
// control bytes follow `rule`. Stops before a character whose escape would
// not fit. Returns the length written. A null text gives "".
size_t escape_json_text(const char* text, char* out, size_t size, ControlChars rule);

}  // namespace platform
