// The `.ranges` reader, cache file names and the delay-slot rule.
#include "overlay/overlay_manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disc/crc32.h"
#include "platform/file_util.h"

namespace {

// Guest RAM is 2 MiB, so 0x1FFFFF masks an address to a RAM offset and 0x1FFFFC is the offset of
// the last word.
constexpr u32 kRamBytes = 0x200000;
constexpr char kProvenancePrefix[] = "# korvalith overlay provenance ";  // 31 characters

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Digit value 0 to 15 in either case, or -1, which callers use as the end of a field or as a
// fault.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One hex field of at most max_digits; advances *p. False on any fault.
bool hex_field(const char** p, const char* end, int max_digits, u64* out) {
  const char* s = *p;
  while (s < end && is_blank(*s)) ++s;
  // Callers allow at most 16 digits, so the 64-bit accumulator cannot overflow.
  u64 v = 0;
  int n = 0;
  while (s < end && hex_val(*s) >= 0) {
    // Digits are counted, leading zeros included: with a limit of 8, "000012345" fails although
    // its value would fit.
    if (++n > max_digits) return false;
    v = (v << 4) | static_cast<u64>(hex_val(*s));
    ++s;
  }
  // A field must hold a digit and stop at a blank or the line's end, so "12G" is a fault and not
  // 0x12. On failure *p and *out keep their old values.
  if (n == 0 || (s < end && !is_blank(*s))) return false;
  *p = s;
  *out = v;
  return true;
}

bool only_blanks(const char* s, const char* end) {
  for (; s < end; ++s)
    if (!is_blank(*s)) return false;
  return true;
}

// Parser state shared by the in-memory and file readers: both feed it lines, then run_reader calls
// finish and hands the array over or frees it.
struct Reader {
  OverlayManifestEntry* entries = nullptr;
  int count = 0, cap = 0;
  bool seen_pair = false, seen_provenance = false;
  u64 pair = 0;
  int provenance = 0;

  bool append(u32 entry, u32 crc) {
    if (count == cap) {
      const int ncap = cap ? cap * 2 : 1024;
      void* n = std::realloc(entries, sizeof(OverlayManifestEntry) * static_cast<size_t>(ncap));
      // A failed realloc leaves the old block in entries, so run_reader can still free it.
      if (!n) return false;
      entries = static_cast<OverlayManifestEntry*>(n);
      cap = ncap;
    }
    OverlayManifestEntry& e = entries[count++];
    // realloc does not clear new memory, and nranges must start at 0 for the R lines that follow.
    std::memset(&e, 0, sizeof e);
    // Segment bits are replaced by KSEG0: 0x00012340 and 0xA0012340 are both stored as 0x80012340.
    e.entry = (entry & 0x1FFFFFFFu) | 0x80000000u;
    e.crc = crc;
    e.present = 1;
    return true;
  }

  // One line without its LF. False rejects the manifest.
  bool line(const char* s, size_t len) {
    if (len == 0) return true;
    size_t before_cr = len;
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // NUL and non-ASCII bytes reject the manifest even inside lines that would otherwise be
      // ignored.
      if (c == 0 || c >= 0x80) return false;
      if (c == '\r' && before_cr == len) before_cr = i;
    }
    // This limit counts only the text before the first CR; the callers' kMaxLine bounds the whole
    // line.
    if (before_cr > 128) return false;
    size_t trimmed = len;
    if (trimmed > 0 && s[trimmed - 1] == '\r') --trimmed;
    if (trimmed > 30 && std::strncmp(s, kProvenancePrefix, 31) == 0) {
      if (seen_provenance) {
        // A repeated provenance line makes the answer unknown, even if both lines agree, but does
        // not reject the manifest.
        provenance = -1;
      } else {
        seen_provenance = true;
        // The tag must fill the line exactly: 31 prefix characters plus 9 for the tag make 40, so
        // a trailing blank gives -1.
        if (trimmed == 40 && std::strncmp(s + 31, "hosted-v1", 9) == 0)
          provenance = 1;
        else if (trimmed == 40 && std::strncmp(s + 31, "orphan-v1", 9) == 0)
          provenance = 2;
        else
          provenance = -1;
      }
    }
    const char* end = s + len;
    const char* p = s;
    while (p < end && is_blank(*p)) ++p;
    if (p == end) return true;
    const char letter = *p;
    // A record letter must stand alone. Other lines, including the provenance line handled above,
    // are skipped as comments.
    if ((letter != 'F' && letter != 'P' && letter != 'R') || (p + 1 < end && !is_blank(p[1])))
      return true;
    ++p;
    u64 a = 0, b = 0;
    if (letter == 'P') {
      // The pair id may appear once; a second P line rejects the manifest.
      if (seen_pair || !hex_field(&p, end, 16, &a) || !only_blanks(p, end)) return false;
      seen_pair = true;
      pair = a;
      return true;
    }
    if (!hex_field(&p, end, 8, &a) || !hex_field(&p, end, 8, &b) || !only_blanks(p, end))
      return false;
    if (letter == 'F') return append(static_cast<u32>(a), static_cast<u32>(b));
    if (count == 0) return true;  // R before any F
    OverlayManifestEntry& e = entries[count - 1];
    // An R line belongs to the latest F line. An empty range or a seventeenth one rejects the
    // manifest, which also keeps the writes below within the arrays.
    if (b == 0 || e.nranges >= kOverlayMaxRanges) return false;
    e.start[e.nranges] = static_cast<u32>(a);
    e.length[e.nranges] = static_cast<u32>(b);
    ++e.nranges;
    return true;
  }

  // Whole-manifest checks that need all the lines: one bad entry rejects everything, and so does a
  // manifest without entries.
  bool finish() {
    if (count == 0 || !man_structurally_valid(&entries[count - 1])) return false;
    for (int i = 0; i < count; ++i) {
      const OverlayManifestEntry& e = entries[i];
      if (e.nranges == 0) return false;
      const u32 entry = e.entry & 0x1FFFFFFFu;
      bool inside = false;
      for (u32 r = 0; r < e.nranges; ++r) {
        // Apart from the three segment bits, a start must lie below 2 MiB: 0x80012340 passes,
        // while 0x80200000 fails instead of being folded back into RAM.
        if ((e.start[r] & 0x1FE00000u) != 0) return false;
        const u64 off = e.start[r] & 0x1FFFFFu;
        if (off + e.length[r] > kRamBytes) return false;
        const u32 s = e.start[r] & 0x1FFFFFFFu;
        // The sum is taken in 64 bits so that a range end cannot wrap.
        if (entry >= s && u64{entry} < u64{s} + e.length[r]) inside = true;
      }
      if (!inside) return false;
    }
    // Entry addresses are distinct: sorted, a repeat sits beside its twin
    // (one pass over a sorted copy, not every pair).
    std::vector<u32> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = entries[i].entry & 0x1FFFFFFFu;
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  }
};

// Ends a parse. On failure the outputs keep the zeros their caller stored earlier; on success
// ownership of the array passes to the caller.
OverlayManifestEntry* run_reader(Reader& r, int* out_count, u64* out_pair_id, int* out_has_pair,
                                 int* out_provenance, bool ok) {
  if (ok) ok = r.finish();
  if (!ok) {
    std::free(r.entries);
    return nullptr;
  }
  *out_count = r.count;
  if (out_pair_id) *out_pair_id = r.pair;
  if (out_has_pair) *out_has_pair = r.seen_pair ? 1 : 0;
  if (out_provenance) *out_provenance = r.provenance;
  return r.entries;
}

void zero_outputs(int* out_count, u64* out_pair_id, int* out_has_pair, int* out_provenance) {
  if (out_count) *out_count = 0;
  if (out_pair_id) *out_pair_id = 0;
  if (out_has_pair) *out_has_pair = 0;
  if (out_provenance) *out_provenance = 0;
}

constexpr size_t kMaxLine = 159;

}  // namespace

// Strict check of one entry: addresses in KSEG0, whole words, 1 to 16 ranges inside RAM without
// overlap, and the entry inside one of them.
int man_structurally_valid(const OverlayManifestEntry* e) {
  // The mask tests segment, RAM size and word alignment together: 0x80012340 passes, 0x80012342
  // and 0x80200000 fail.
  if (!e || (e->entry & 0xFFE00003u) != 0x80000000u) return 0;
  if (e->nranges < 1 || e->nranges > kOverlayMaxRanges) return 0;
  bool inside = false;
  for (u32 i = 0; i < e->nranges; ++i) {
    const u32 s = e->start[i], n = e->length[i];
    if (s < 0x80000000u || s >= 0x80000000u + kRamBytes) return 0;
    if ((s & 3) || (n & 3) || n < 4) return 0;
    if (u64{s - 0x80000000u} + n > kRamBytes) return 0;
    for (u32 j = 0; j < i; ++j) {
      const u32 t = e->start[j], m = e->length[j];
      // Ranges are half-open, so neighbours may touch: 0x80010000 with length 0x10 does not
      // overlap one starting at 0x80010010.
      if (u64{s} < u64{t} + m && u64{t} < u64{s} + n) return 0;
    }
    // The last allowed entry is the range's final word, hence the minus 4.
    if (e->entry >= s && e->entry <= s + n - 4) inside = true;
  }
  return inside ? 1 : 0;
}

OverlayManifestEntry* parse_manifest_text(const char* text, size_t size, int* out_count,
                                          u64* out_pair_id, int* out_has_pair,
                                          int* out_provenance) {
  int dummy = 0;
  if (!out_count) out_count = &dummy;
  zero_outputs(out_count, out_pair_id, out_has_pair, out_provenance);
  Reader r;
  size_t start = 0;
  bool ok = true;
  // The index runs to size inclusive so that the end of the text closes a last line without LF;
  // text[size] is not read.
  for (size_t i = 0; ok && i <= size; ++i) {
    if (i == size || text[i] == '\n') {
      if (i - start > kMaxLine) ok = false;
      else ok = r.line(text + start, i - start);
      start = i + 1;
    }
  }
  return run_reader(r, out_count, out_pair_id, out_has_pair, out_provenance, ok);
}

OverlayManifestEntry* parse_manifest(const char* path, int* out_count, u64* out_pair_id,
                                     int* out_has_pair, int* out_provenance) {
  int dummy = 0;
  if (!out_count) out_count = &dummy;
  zero_outputs(out_count, out_pair_id, out_has_pair, out_provenance);
  if (!path) return nullptr;
  // A FIFO or device at the name is refused without waiting on it.
  const int fd = platform::open_regular_file(path);
  if (fd < 0) return nullptr;
  // Read in blocks, line by line, so a huge file never needs more than one
  // block and one line.
  Reader r;
  char line[kMaxLine + 1];
  char block[1 << 16];
  size_t len = 0;
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    // A read interrupted by a signal is retried; other errors reject the file, so a partly read
    // manifest is not accepted.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    for (ssize_t i = 0; ok && i < got; ++i) {
      const char c = block[i];
      if (c == '\n') {
        ok = r.line(line, len);
        len = 0;
      } else if (len == kMaxLine) {
        ok = false;
      } else {
        line[len++] = c;
      }
    }
    if (!ok) break;
  }
  ::close(fd);
  if (ok && len) ok = r.line(line, len);
  return run_reader(r, out_count, out_pair_id, out_has_pair, out_provenance, ok);
}

int psx_overlay_cache_name_parse(const char* name, u32* out_region, u32* out_second) {
  if (!name) return 0;
  const size_t n = std::strlen(name);
  // Two 8-digit fields, one underscore and ".so" make 20 characters; a third field with its
  // underscore makes 29.
  if (n != kOverlayNameShort && n != kOverlayNameLong) return 0;
  if (std::strcmp(name + n - 3, ".so") != 0) return 0;
  auto field = [&](size_t at, u32* out) {
    u32 v = 0;
    for (size_t i = 0; i < 8; ++i) {
      const int d = hex_val(name[at + i]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<u32>(d);
    }
    if (out) *out = v;
    return true;
  };
  u32 x = 0, y = 0;
  if (name[8] != '_' || !field(0, &x) || !field(9, &y)) return 0;
  // The third field is checked for hex digits but its value is not returned.
  if (n == kOverlayNameLong && (name[17] != '_' || !field(18, nullptr))) return 0;
  // Outputs are written only once the whole name has passed: "0001A000_89ABCDEF.so" gives
  // 0x0001A000 and 0x89ABCDEF.
  if (out_region) *out_region = x;
  if (out_second) *out_second = y;
  return 1;
}

namespace {

u32 word_at(const u8* ram, u32 off) {
  u32 w;
  std::memcpy(&w, ram + off, 4);
  return w;  // the host is little-endian like the guest
}

// 1 branch or jump, 0 plain, -1 fails the rule.
int branch_kind(u32 w) {
  const u32 op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, fn = w & 63;
  if (op >= 0x18) return 0;
  if (op == 0) return (fn == 8 || fn == 9) ? 1 : 0;
  // Opcode 1 picks its branch by rt: bltz, bgez, bltzal and bgezal count, and other values fail
  // the rule.
  if (op == 1) return (rt == 0 || rt == 1 || rt == 16 || rt == 17) ? 1 : -1;
  if (op >= 2 && op <= 7) return 1;
  // Coprocessor condition branches, and below them the branch-likely opcodes, fail the whole check
  // rather than count as branches.
  if (op >= 16 && op <= 19 && rs == 8) return -1;
  if (op >= 20 && op <= 23) return -1;
  return 0;
}

// Broader than branch_kind: here each opcode 1 form and the forms that fail there also count as
// branches.
bool slot_is_branch(u32 w) {
  const u32 op = w >> 26, rs = (w >> 21) & 31, fn = w & 63;
  if (op == 0) return fn == 8 || fn == 9;
  if (op >= 1 && op <= 7) return true;
  if (op >= 16 && op <= 19 && rs == 8) return true;
  return op >= 20 && op <= 23;
}

}  // namespace

int ranges_delay_slots_hashed_in(const u8* ram, const u32* starts, const u32* lengths, int count) {
  if (count < 1 || count > kOverlayMaxRanges || !ram) return 0;
  for (int i = 0; i < count; ++i) {
    const u32 s = starts[i], n = lengths[i];
    // Starts must be plain RAM offsets: 0x80010000 fails the sum, unlike in overlay_ranges_crc,
    // which masks segment bits off.
    if ((s & 3) || (n & 3) || (s & 0x1FE00000u) || n < 4 || u64{s} + n > kRamBytes) return 0;
  }
  auto in_set = [&](u32 a) {
    for (int i = 0; i < count; ++i)
      if (a >= starts[i] && a <= starts[i] + lengths[i] - 4) return true;
    return false;
  };
  for (int i = 0; i < count; ++i) {
    for (u32 a = starts[i]; a < starts[i] + lengths[i]; a += 4) {
      const int k = branch_kind(word_at(ram, a));
      if (k < 0) return 0;
      if (k == 0) continue;
      const u32 slot = a + 4;
      // The slot may lie in another range of the set. For a branch at 0x1000C ending the range
      // 0x10000 to 0x1000F, some range must cover 0x10010. The bound also keeps the read below
      // inside RAM.
      if (slot > 0x1FFFFC || !in_set(slot)) return 0;
      if (slot_is_branch(word_at(ram, slot))) return 0;
    }
  }
  return 1;
}

// One CRC runs on through the ranges, so their order changes the result. Gaps and addresses are
// not hashed: equal bytes elsewhere give the same value.
u32 overlay_ranges_crc(const u8* ram, const u32* starts, const u32* lengths, int count) {
  u32 crc = 0xFFFFFFFFu;
  for (int i = 0; i < count; ++i) {
    const u32 s = starts[i] & 0x1FFFFFu;
    const u64 n = u64{lengths[i]};
    if (u64{s} + n > kRamBytes) return 0;  // callers pass checked ranges
    crc = crc32_update(crc, ram + s, static_cast<size_t>(n));
  }
  return ~crc;
}
