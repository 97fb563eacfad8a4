// Typed reads of a debug request's fields. The field readers of the protocol
// (json_get_int, json_get_str) fall back to a default on anything they
// cannot read, so a wrong value would pass as a missing one; a handler reads
// its fields through DebugArgs instead. A field that is present but not of
// its type, or outside the range the handler gives, marks the request bad;
// the handler reads every field first and refuses before it changes
// anything:
//
//   DebugArgs args(id, request);
//   const int frames = args.integer("frames", 2);
//   const u32 addr = args.hex("addr", 0);
//   if (args.refused()) return;  // the error reply names the first bad field
//
// Absent fields give the fallback and are never an error; each handler
// decides what a missing field means.
#pragma once
#include <climits>
#include <cstddef>

#include "platform/types.h"

class DebugArgs {
 public:
  DebugArgs(int id, const char* request) : id_(id), request_(request) {}

  bool has(const char* key) const;

  // A number or a quoted number, with base detection (decimal, 0x hex,
  // leading-0 octal), the whole value and nothing after it. Outside lo..hi
  // the request is bad; `why`, when given, is the refusal's text.
  int integer(const char* key, int fallback, int lo = INT_MIN, int hi = INT_MAX, const char* why = nullptr);
  // The same, held to lo..hi: a count the protocol clamps. Only a value
  // that is not an integer makes the request bad.
  int clamped(const char* key, int fallback, int lo, int hi);
  // A signed 64-bit integer, in the same forms.
  s64 integer64(const char* key, s64 fallback);
  // An integer used as a switch: any integer, read as (value != 0).
  bool flag(const char* key, bool fallback) { return integer(key, fallback ? 1 : 0) != 0; }
  // A switch written as true, false or an integer (non-zero is true).
  bool boolean(const char* key, bool fallback);
  // A finite decimal number, bare or quoted ("0.75", -1, .25).
  float real(const char* key, float fallback);

  // Hexadecimal text with an optional 0x ("80010000", "0x80010000"); a bare
  // JSON number of decimal digits keeps its decimal value, as the protocol
  // turns it into hex text. Outside lo..hi the request is bad.
  u32 hex(const char* key, u32 fallback, u32 lo = 0, u32 hi = 0xFFFFFFFFu, const char* why = nullptr);
  // An unsigned 64-bit number text with base detection.
  u64 number(const char* key, u64 fallback);

  // A JSON string cut to `width` bytes, never inside a character (out
  // holds width + 1 bytes); false when absent (out untouched). Another JSON
  // type or text that is not UTF-8 makes the request bad (out empty).
  bool text(const char* key, char* out, size_t width);

  bool bad() const { return bad_; }
  // When a field was bad: sends the refusal naming it, once, and answers
  // true. The handler then returns without changing anything.
  bool refused();

 private:
  void fail(const char* key, const char* what, const char* why);

  int id_;
  const char* request_;
  bool bad_ = false;
  bool sent_ = false;
  char why_[160] = {};
};
