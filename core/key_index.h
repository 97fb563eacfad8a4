// Rows sorted by an unsigned key (the dispatch tables, the kernel bodies),
// looked up in constant time inside one window of keys instead of by a
// binary search on every dispatch: one bit per 4-byte step of the window,
// and the number of keys before each 32 of those bits, so a row's index is
// the rank of its bit. Built once per table; main thread only.
#pragma once
#include <vector>

#include "platform/types.h"

class KeyIndex {
 public:
  // Indexes the keys of rows[0, count) that lie in [lo, end). The index
  // answers only when those keys are distinct multiples of 4 in ascending
  // order (the tables are sorted); otherwise covers() is false everywhere.
  template <class Row, class KeyOf>
  void build(const Row* rows, u32 count, u32 lo, u32 end, KeyOf key_of) {
    ready_ = false;
    lo_ = lo;
    span_ = end > lo ? end - lo : 0;
    const u32 words = (span_ + 127) / 128;
    bits_.assign(words, 0);
    before_.assign(words, 0);
    first_row_ = count;
    u32 prev = 0;
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
      const u32 off = key_of(rows[i]) - lo;
      if (off >= span_) continue;
      if ((off & 3) != 0 || (any && off <= prev)) return;
      if (!any) first_row_ = i;
      bits_[off >> 7] |= 1u << ((off >> 2) & 31);
      prev = off;
      any = true;
    }
    u32 seen = 0;
    for (u32 w = 0; w < words; ++w) {
      before_[w] = seen;
      seen += static_cast<u32>(__builtin_popcount(bits_[w]));
    }
    // Rows inside the window must be contiguous for ranks to be indices.
    for (u32 i = first_row_; i < first_row_ + seen && i < count; ++i)
      if (key_of(rows[i]) - lo >= span_) return;
    ready_ = true;
  }

  bool covers(u32 key) const { return ready_ && key - lo_ < span_; }
  // With covers(key): is there a row with this key?
  bool has(u32 key) const {
    const u32 off = key - lo_;
    return (off & 3) == 0 && (bits_[off >> 7] >> ((off >> 2) & 31) & 1u) != 0;
  }
  // With covers(key): the smallest indexed key above `key` and below `end`
  // (both in the window), else `end`.
  u32 next_after(u32 key, u32 end) const {
    u32 off = key - lo_ + 4;
    const u32 stop = end - lo_;
    while (off < stop) {
      const u32 word = bits_[off >> 7] >> ((off >> 2) & 31);
      if (word != 0) {
        const u32 found = off + 4 * static_cast<u32>(__builtin_ctz(word));
        return found < stop ? lo_ + found : end;
      }
      off = (off | 127) + 1;
    }
    return end;
  }

  // With covers(key): the index of the row with this key, -1 when none.
  s32 row_of(u32 key) const {
    if (!has(key)) return -1;
    const u32 off = key - lo_;
    const u32 below = static_cast<u32>(__builtin_popcount(bits_[off >> 7] & ((1u << ((off >> 2) & 31)) - 1)));
    return static_cast<s32>(first_row_ + before_[off >> 7] + below);
  }

 private:
  bool ready_ = false;
  u32 lo_ = 0, span_ = 0, first_row_ = 0;
  std::vector<u32> bits_, before_;
};
