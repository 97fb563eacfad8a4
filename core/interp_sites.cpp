// Site classification for the interpreter's widescreen hooks: pattern tests
// over a window of guest code around a pc, cached per pc so that the common
// case costs one probe. An entry is valid while its pc, the code generation
// and the RAM word at pc are unchanged.
#include <cstring>

#include "core/dirty_ram.h"
#include "core/interp.h"
#include "core/memory.h"
#include "gpu/gpu_ws.h"

namespace {

constexpr u32 kCacheEntries = 8192;
// In bytes. 128 words back, pc itself and 128 words on (512 bytes) make the 257 words of the cull
// buffers; the backdrop scan reaches one word further, hence 258.
constexpr u32 kWindowBack = 512;
constexpr u32 kMaxBackdropSites = 32;

struct FlagEntry {
  u32 pc, gen, word;
  u8 result;
};
struct KindEntry {
  u32 pc, gen, word;
  u8 kind;
  s16 adjustment;
};

FlagEntry s_cull_cache[kCacheEntries];
FlagEntry s_bltz_cache[kCacheEntries];
KindEntry s_backdrop_cache[kCacheEntries];
// Scratch space, overwritten on each cache miss; only the caches keep results between calls.
u32 s_cull_window[257];
u32 s_bltz_window[257];
u32 s_backdrop_window[258];

// Direct-mapped: pcs 32 KiB apart share a slot and evict each other, as 0x80010000 and 0x80018000
// both map to slot 0. The mask needs a power-of-two entry count.
inline u32 slot_of(u32 pc) { return (pc >> 2) & (kCacheEntries - 1); }
inline u32 phys_of(u32 pc) { return pc & 0x1FFFFFFC; }

template <typename E>
bool valid(const E& e, u32 pc, u32 word) {
  // The full pc is compared, so the same RAM word seen through two segments is two keys competing
  // for one slot. The word covers only pc itself; changes elsewhere in the window show up through
  // the generation.
  return e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word;
}

// Copies RAM words from p - 512 up to p + reach into buf; returns the count
// and the physical start.
int read_window(u32 p, u32 reach, u32* buf, u32 cap, u32* start) {
  // Clamped because the subtraction is unsigned and would wrap near the start of RAM. For p =
  // 0x100 and a reach of 512, lo is 0, hi is 0x300 and n is 193, with pc at index 64 instead of
  // 128.
  const u32 lo = p > kWindowBack ? p - kWindowBack : 0;
  u32 hi = p + reach;
  if (hi > kRamSize - 4) hi = kRamSize - 4;
  u32 n = hi >= lo ? (hi - lo) / 4 + 1 : 0;
  if (n > cap) n = cap;
  std::memcpy(buf, memory_get_ram_ptr() + lo, n * 4);
  *start = lo;
  return static_cast<int>(n);
}

inline u32 op_of(u32 w) { return w >> 26; }
inline u32 fn_of(u32 w) { return w & 0x3F; }
inline u32 rs_of(u32 w) { return (w >> 21) & 31; }
inline u32 rt_of(u32 w) { return (w >> 16) & 31; }
inline u32 rd_of(u32 w) { return (w >> 11) & 31; }
inline bool is_transfer(u32 w) {
  const u32 op = op_of(w);
  return (op >= 1 && op <= 7) || (op == 0 && (fn_of(w) == 0x08 || fn_of(w) == 0x09));
}

// The fixed-point divide by 10 (LUI 0x6666, ORI 0x6667) of a half-word
// loaded from offset 374, in the words before a MULT.
bool divide_setup_before(const u32* w, int i, u32 h, u32 o) {
  bool lui = false, ori = false, lh = false;
  for (int k = i - 1; k >= 0 && k >= i - 32; --k) {
    const u32 x = w[k];
    if (op_of(x) == 0x0F && rt_of(x) == h && (x & 0xFFFF) == 0x6666) lui = true;
    if (op_of(x) == 0x0D && rs_of(x) == h && rt_of(x) == h && (x & 0xFFFF) == 0x6667) ori = true;
    if ((op_of(x) == 0x21 || op_of(x) == 0x25) && rt_of(x) == o && (x & 0xFFFF) == 374) lh = true;
  }
  return lui && ori && lh;
}

struct Site {
  u32 address;
  u8 kind;
  s16 adjustment;
};

void add_site(Site* sites, int* n, u32 address, u8 kind, s16 adj) {
  for (int i = 0; i < *n; ++i)
    if (sites[i].address == address) return;  // the first result stays
  if (*n >= static_cast<int>(kMaxBackdropSites)) return;
  sites[(*n)++] = Site{address, kind, adj};
}

// From the SRA at index s: the copy (E) and the adder (D) of the shifted
// value; classifies both when found.
void classify_after_sra(const u32* w, int n, int s, u32 start, Site* sites, int* count) {
  // x follows the register holding the shifted value as later instructions move it on.
  u32 x = rd_of(w[s]);
  int e = -1, d = -1;
  u32 f = 0;
  s32 imm = 0;
  for (int k = s + 1; k < n && k <= s + 8 && (e < 0 || d < 0); ++k) {
    const u32 y = w[k];
    const u32 op = op_of(y);
    // Tested before the general ADDU case below, which would also match a move through r0 and
    // redirect x.
    if (op == 0 && (fn_of(y) == 0x21 || fn_of(y) == 0x25) &&
        ((rs_of(y) == x && rt_of(y) == 0) || (rs_of(y) == 0 && rt_of(y) == x))) {
      if (e < 0) {
        e = k;
        f = rd_of(y);
      }
      continue;
    }
    if (op == 0 && (fn_of(y) == 0x21 || fn_of(y) == 0x23) && (rs_of(y) == x || rt_of(y) == x)) {
      x = rd_of(y);
      continue;
    }
    if ((op == 0x08 || op == 0x09) && d < 0 && (rs_of(y) == x || (e >= 0 && rs_of(y) == f))) {
      d = k;
      imm = static_cast<s16>(y & 0xFFFF);
    }
  }
  if (e < 0 || d < 0 || imm == 0) return;
  const s16 adj = static_cast<s16>(imm < 0 ? -imm : imm);
  // The sign of the immediate decides which site gets which kind: -320 gives the copy kind 2 and
  // the adder kind 1, both with adjustment 320; +320 swaps the kinds.
  add_site(sites, count, start + static_cast<u32>(e) * 4, imm < 1 ? 2 : 1, adj);
  add_site(sites, count, start + static_cast<u32>(d) * 4, imm < 1 ? 1 : 2, adj);
}

}  // namespace

// Reads s_backdrop_window, so read_window must have filled it first, with window_start the address
// of its first word. Every site in the window is worked out, then pc is looked up among them.
int psx_ws_backdrop_kind_at(int n, u32 window_start, u32 pc, s16* adjustment) {
  const u32* w = s_backdrop_window;
  Site sites[kMaxBackdropSites];
  int count = 0;
  const u32 start = window_start & 0x1FFFFFFF;
  for (int i = 0; i < n; ++i) {
    const u32 m = w[i];
    if (op_of(m) != 0 || fn_of(m) != 0x18 || rs_of(m) == rt_of(m)) continue;
    // MULT gives the same product either way round, so each operand is tried as the constant.
    const u32 orders[2][2] = {{rs_of(m), rt_of(m)}, {rt_of(m), rs_of(m)}};
    bool setup = false;
    for (const auto& o : orders) setup = setup || divide_setup_before(w, i, o[0], o[1]);
    if (!setup) continue;
    // No register field can equal 32, so an SRA seen before the MFHI never matches.
    u32 hi_reg = 32;
    for (int k = i + 1; k < n && k <= i + 16; ++k) {
      const u32 y = w[k];
      if (is_transfer(y)) break;
      if (op_of(y) == 0 && fn_of(y) == 0x10) hi_reg = rd_of(y);
      // The high word shifted right by 5 is the value divided by 80: 800 * 0x66666667 leaves 320
      // in HI, and 320 >> 5 is 10.
      if (op_of(y) == 0 && fn_of(y) == 0x03 && rt_of(y) == hi_reg && ((y >> 6) & 31) == 5) {
        classify_after_sra(w, n, k, start, sites, &count);
        break;
      }
    }
  }
  const u32 p = pc & 0x1FFFFFFF;
  for (int i = 0; i < count; ++i) {
    if (sites[i].address == p) {
      *adjustment = sites[i].adjustment;
      return sites[i].kind;
    }
  }
  *adjustment = 0;
  return 0;
}

int ws_cull_site(u32 pc) {
  const u32 p = phys_of(pc);
  if (p >= kRamSize) return 0;
  const u32 word = fetch_word(p);
  FlagEntry& e = s_cull_cache[slot_of(pc)];
  if (!valid(e, pc, word)) {
    u32 start;
    const int n = read_window(p, 512, s_cull_window, 257, &start);
    e = FlagEntry{pc, g_dirty_ram_code_gen, word,
                  static_cast<u8>(psx_ws_func_has_screen_cull(s_cull_window, n) != 0)};
  }
  return e.result;
}

int ws_bltz_cull_site(u32 pc) {
  const u32 p = phys_of(pc);
  if (p >= kRamSize) return 0;
  const u32 word = fetch_word(p);
  FlagEntry& e = s_bltz_cache[slot_of(pc)];
  if (!valid(e, pc, word)) {
    u32 start;
    const int n = read_window(p, 512, s_bltz_window, 257, &start);
    // Taken from the actual start, since the window is cut short near address 0.
    const int index = static_cast<int>((p - start) / 4);
    const bool flag = psx_ws_func_has_screen_cull(s_bltz_window, n) != 0 &&
                      psx_ws_cull_bltz_at(s_bltz_window, n, index) != 0;
    e = FlagEntry{pc, g_dirty_ram_code_gen, word, static_cast<u8>(flag)};
  }
  return e.result;
}

int ws_backdrop_site_kind(u32 pc, s16* adjustment) {
  const u32 p = phys_of(pc);
  // This exit leaves *adjustment unwritten, so it means something only when the returned kind is
  // non-zero.
  if (p >= kRamSize) return 0;
  const u32 word = fetch_word(p);
  KindEntry& e = s_backdrop_cache[slot_of(pc)];
  if (!valid(e, pc, word)) {
    u32 start;
    const int n = read_window(p, 516, s_backdrop_window, 258, &start);
    s16 adj = 0;
    const int kind = psx_ws_backdrop_kind_at(n, start, pc, &adj);
    e = KindEntry{pc, g_dirty_ram_code_gen, word, static_cast<u8>(kind), adj};
  }
  *adjustment = e.adjustment;
  return e.kind;
}
