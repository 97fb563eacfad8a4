// Typed request fields (see debug_args.h). The key search and the text
// reader are the protocol's own (json_get_str); this file only decides
// whether the value found is one of the field's type and range.
#include "diag/debug_args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/debug_server.h"

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Where a bare JSON value ends.
bool ends_bare(char c) {
  return c == 0 || c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value's text: inside its quotes, or the bare token.
struct Token {
  const char* p = nullptr;
  size_t n = 0;
  bool quoted = false;
};

Token token_at(const char* v) {
  Token t;
  t.quoted = *v == '"';
  t.p = v + (t.quoted ? 1 : 0);
  if (t.quoted) {
    while (t.p[t.n] && t.p[t.n] != '"') ++t.n;
  } else {
    while (!ends_bare(t.p[t.n])) ++t.n;
  }
  return t;
}

bool all_digits(const Token& t) {
  if (t.n == 0) return false;
  for (size_t i = 0; i < t.n; ++i)
    if (!is_digit(t.p[i])) return false;
  return true;
}

// Whole-token unsigned parse in `base` (10 or 16); false on a stray
// character, *overflow on a value past 64 bits.
bool parse_unsigned(const char* p, size_t n, int base, u64* out, bool* overflow) {
  if (n == 0) return false;
  u64 v = 0;
  *overflow = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    unsigned d;
    if (is_digit(c)) d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    if (d >= unsigned(base)) return false;
    if (v > (~u64{0} - d) / unsigned(base)) *overflow = true;
    v = v * unsigned(base) + d;
  }
  *out = v;
  return true;
}

bool strip_0x(const char** p, size_t* n) {
  if (*n >= 2 && (*p)[0] == '0' && ((*p)[1] == 'x' || (*p)[1] == 'X')) {
    *p += 2;
    *n -= 2;
    return true;
  }
  return false;
}

// Length of the well-formed UTF-8 character at s (n bytes left), or 0:
// no overlong forms, surrogates or values past U+10FFFF.
size_t utf8_char(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  u32 cp;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1Fu;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0Fu;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07u;
  else return 0;
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3Fu);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

enum class IntRead { kOk, kNotInteger, kOutside64 };

// The integer rule of json_get_int (a number or quoted number, base 0),
// but the whole value must be the number.
IntRead read_integer(const char* v, long long* out) {
  const bool quoted = *v == '"';
  const char* p = v + (quoted ? 1 : 0);
  if (!is_digit(*p) && *p != '-') return IntRead::kNotInteger;
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(p, &end, 0);
  if (end == p) return IntRead::kNotInteger;
  if (quoted ? *end != '"' : !ends_bare(*end)) return IntRead::kNotInteger;
  *out = x;
  return errno == ERANGE ? IntRead::kOutside64 : IntRead::kOk;
}

}  // namespace

bool DebugArgs::has(const char* key) const { return debug_request_field(request_, key) != nullptr; }

void DebugArgs::fail(const char* key, const char* what, const char* why) {
  if (bad_) return;  // the first bad field is the one named
  bad_ = true;
  if (why) std::snprintf(why_, sizeof why_, "%s", why);
  else std::snprintf(why_, sizeof why_, "%s %s", key, what);
}

int DebugArgs::integer(const char* key, int fallback, int lo, int hi, const char* why) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  long long x = 0;
  const IntRead r = read_integer(v, &x);
  if (r == IntRead::kNotInteger) {
    fail(key, "must be an integer", why);
    return fallback;
  }
  if (r == IntRead::kOutside64 || x < lo || x > hi) {
    char what[64];
    std::snprintf(what, sizeof what, "must be in %d..%d", lo, hi);
    fail(key, what, why);
    return fallback;
  }
  return static_cast<int>(x);
}

int DebugArgs::clamped(const char* key, int fallback, int lo, int hi) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  long long x = 0;
  if (read_integer(v, &x) == IntRead::kNotInteger) {
    fail(key, "must be an integer", nullptr);
    return fallback;
  }
  return x < lo ? lo : x > hi ? hi : static_cast<int>(x);
}

s64 DebugArgs::integer64(const char* key, s64 fallback) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  long long x = 0;
  const IntRead r = read_integer(v, &x);
  if (r == IntRead::kNotInteger) {
    fail(key, "must be an integer", nullptr);
    return fallback;
  }
  if (r == IntRead::kOutside64) {
    fail(key, "must fit in 64 bits", nullptr);
    return fallback;
  }
  return x;
}

bool DebugArgs::boolean(const char* key, bool fallback) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  const Token t = token_at(v);
  if (t.n == 4 && std::strncmp(t.p, "true", 4) == 0) return true;
  if (t.n == 5 && std::strncmp(t.p, "false", 5) == 0) return false;
  long long x = 0;
  if (read_integer(v, &x) == IntRead::kNotInteger) {
    fail(key, "must be true, false or an integer", nullptr);
    return fallback;
  }
  return x != 0;  // a value past 64 bits is still not zero
}

float DebugArgs::real(const char* key, float fallback) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  const Token t = token_at(v);
  // strtof alone would take "+1", "inf" or a leading blank.
  const bool starts = t.n > 0 && (is_digit(t.p[0]) || t.p[0] == '-' || t.p[0] == '.');
  char text[64];
  float x = 0;
  char* end = nullptr;
  if (starts && t.n < sizeof text) {
    std::memcpy(text, t.p, t.n);
    text[t.n] = 0;
    x = std::strtof(text, &end);
  }
  if (!end || end == text || *end != 0) {
    fail(key, "must be a number", nullptr);
    return fallback;
  }
  if (!std::isfinite(x)) {
    fail(key, "must be finite", nullptr);
    return fallback;
  }
  return x;
}

u32 DebugArgs::hex(const char* key, u32 fallback, u32 lo, u32 hi, const char* why) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  Token t = token_at(v);
  u64 x = 0;
  bool overflow = false;
  // A bare decimal number keeps its value; any other text is hexadecimal.
  const bool ok = !t.quoted && all_digits(t) ? parse_unsigned(t.p, t.n, 10, &x, &overflow)
                                             : (strip_0x(&t.p, &t.n), parse_unsigned(t.p, t.n, 16, &x, &overflow));
  if (!ok) {
    fail(key, "must be hex text", why);
    return fallback;
  }
  if (overflow || x < lo || x > hi) {
    char what[64];
    std::snprintf(what, sizeof what, "must be in 0x%X..0x%X", lo, hi);
    fail(key, what, why);
    return fallback;
  }
  return static_cast<u32>(x);
}

u64 DebugArgs::number(const char* key, u64 fallback) {
  const char* v = debug_request_field(request_, key);
  if (!v) return fallback;
  Token t = token_at(v);
  u64 x = 0;
  bool overflow = false;
  bool ok;
  if (!t.quoted && all_digits(t)) {
    ok = parse_unsigned(t.p, t.n, 10, &x, &overflow);
  } else if (strip_0x(&t.p, &t.n)) {
    ok = parse_unsigned(t.p, t.n, 16, &x, &overflow);
  } else if (t.n > 1 && t.p[0] == '0') {
    ok = parse_unsigned(t.p + 1, t.n - 1, 8, &x, &overflow);
  } else {
    ok = parse_unsigned(t.p, t.n, 10, &x, &overflow);
  }
  if (!ok) {
    fail(key, "must be a number", nullptr);
    return fallback;
  }
  if (overflow) {
    fail(key, "must fit in 64 bits", nullptr);
    return fallback;
  }
  return x;
}

bool DebugArgs::text(const char* key, char* out, size_t width) {
  const char* v = debug_request_field(request_, key);
  if (!v) return false;
  // Only a quoted string is text: null, true, 12 or [..] read bare would
  // become a file named "null" or an op of "0xC".
  const Token t = token_at(v);
  if (!t.quoted || t.p[t.n] != '"') {
    fail(key, "must be a string", nullptr);
    out[0] = 0;
    return true;
  }
  // Whole characters only: a reply echoes the text, and a file gets it as
  // its name. A cut at the width never splits one.
  const auto* u = reinterpret_cast<const unsigned char*>(t.p);
  size_t keep = 0;
  for (size_t i = 0; i < t.n;) {
    const size_t len = utf8_char(u + i, t.n - i);
    if (len == 0) {
      fail(key, "must be valid UTF-8 text", nullptr);
      out[0] = 0;
      return true;
    }
    i += len;
    if (i <= width) keep = i;
  }
  std::memcpy(out, t.p, keep);
  out[keep] = 0;
  return true;
}

bool DebugArgs::refused() {
  if (bad_ && !sent_) {
    debug_server_send_error(id_, why_);
    sent_ = true;
  }
  return bad_;
}
