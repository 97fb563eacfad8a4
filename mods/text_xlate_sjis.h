// The translator's pure rules: Shift-JIS text records in guest RAM, their
// hash, whether an unknown text is worth capturing, UTF-8 to full-width
// Shift-JIS, and the hex strings of the translation files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

// How a guest text ends.
enum class Term : u8 { none = 0, nul = 1, ffff = 2 };

constexpr u32 kSjRecordMax = 512;   // record buffer and longest placed copy
constexpr u32 kGuestRamBytes = 2u << 20;
constexpr u32 kGuestRamMask = kGuestRamBytes - 1;

// RAM is every address without the bits 0x1F800000; its byte is
// RAM[address & 0x1FFFFF] (the 2 MiB mirror).
inline bool sj_in_ram(u32 address) { return (address & 0x1F800000u) == 0; }
// [address, address + length) is in RAM and does not cross the end of the
// 2 MiB mirror, so one host span of that length lies inside RAM.
inline bool sj_range_in_ram(u32 address, u64 length) {
  return sj_in_ram(address) && u64{address & kGuestRamMask} + length <= kGuestRamBytes;
}

// Record hash: 64-bit FNV-1a steps from a start value of its own.
constexpr u64 kSjHashStart = 0x14650FB0739D0383ull;
inline u64 sj_hash(const u8* bytes, size_t len) {
  u64 h = kSjHashStart;
  for (size_t i = 0; i < len; ++i) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

inline bool sj_lead(u8 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool sj_trail(u8 b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool sj_first_byte_textish(u8 b);
// The record at addr (at most kSjRecordMax bytes into out), or false.
bool sj_read_record(const u8* ram, u32 addr, u8* out, u32* len, Term* term);
bool sj_capture_worthy(const u8* bytes, u32 len);

// One character of UTF-8 text: a Shift-JIS code (>= 0x100), or one of the
// control bytes 0x0A, 0x0C, 0x0D that callers turn into their own codes.
// Advances p.
u32 sj_next_code(const u8*& p, const u8* end);

// Appends the Shift-JIS form of a UTF-8 translation, high byte first
// (PSX_XLATE_LE=1: low byte first).
void sj_transcode(std::string_view utf8, std::vector<u8>& out);
// The same character rules for texts patched at fixed addresses, always low
// byte first. Messages turn line feed, form feed and carriage return into
// the game's control codes; glyph labels draw every control as a blank.
enum class SjHalfwordKind { message, glyph };
// Appends at most `cap` bytes, whole characters only; returns the count.
u32 sj_transcode_halfwords(std::string_view utf8, SjHalfwordKind kind, u8* out, u32 cap);

// Pairs of hex digits; any other character empties the result, a trailing
// single digit is ignored.
std::vector<u8> hex_to_bytes(std::string_view text);
// Little-endian halfwords of hex_to_bytes; empty for an odd byte count.
std::vector<u16> hex_to_halfwords(std::string_view text);

// PSX_XLATE_LE and PSX_XLATE_ALLOW_NUL, read once.
bool sj_little_endian();
bool sj_allow_nul();
