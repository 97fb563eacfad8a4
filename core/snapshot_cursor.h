// The bounded little-endian cursor every save-state section goes through.
// Writes fail (0) when `cur` is set and fewer than n bytes remain (a null
// `end` counts as no room); a null `cur` only counts. Reads fail when `cur`
// is null or fewer than n bytes remain; a failed read or write leaves the
// cursor where it was.
#pragma once
#include <cstring>

#include "platform/types.h"

struct SnapshotCursor {
  u8* cur;
  u8* end;
  u64 count;
};

inline int pst_w_bytes(SnapshotCursor* c, const void* src, u32 n) {
  if (c->cur != nullptr) {
    if (c->end == nullptr || static_cast<u64>(c->end - c->cur) < n) return 0;
    std::memcpy(c->cur, src, n);
    c->cur += n;
  }
  c->count += n;
  return 1;
}

inline int pst_r_bytes(SnapshotCursor* c, void* dst, u32 n) {
  if (c->cur == nullptr || c->end == nullptr || static_cast<u64>(c->end - c->cur) < n) return 0;
  if (dst != nullptr) std::memcpy(dst, c->cur, n);
  c->cur += n;
  return 1;
}

// Little-endian integers of 1, 2, 4 or 8 bytes.
template <typename T>
inline int pst_w_le(SnapshotCursor* c, T v) {
  u8 b[sizeof(T)];
  for (unsigned i = 0; i < sizeof(T); ++i) b[i] = static_cast<u8>(static_cast<u64>(v) >> (8 * i));
  return pst_w_bytes(c, b, sizeof(T));
}

template <typename T>
inline int pst_r_le(SnapshotCursor* c, T* v) {
  u8 b[sizeof(T)];
  if (!pst_r_bytes(c, b, sizeof(T))) return 0;
  u64 x = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) x |= u64{b[i]} << (8 * i);
  *v = static_cast<T>(x);
  return 1;
}

inline int pst_w_u8(SnapshotCursor* c, u8 v) { return pst_w_le(c, v); }
inline int pst_w_u16(SnapshotCursor* c, u16 v) { return pst_w_le(c, v); }
inline int pst_w_u32(SnapshotCursor* c, u32 v) { return pst_w_le(c, v); }
inline int pst_r_u8(SnapshotCursor* c, u8* v) { return pst_r_le(c, v); }
inline int pst_r_u16(SnapshotCursor* c, u16* v) { return pst_r_le(c, v); }
inline int pst_r_u32(SnapshotCursor* c, u32* v) { return pst_r_le(c, v); }
