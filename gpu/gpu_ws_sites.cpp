// Widescreen instruction-site tables, the cull answers the interpreter and
// overlay code ask at them, and the aspect-cone decision. Every answer is
// computed with the margin of the moment, so mode, aspect and the native 4:3
// decision take effect at the next query.
#include <algorithm>
#include <cstring>

#include "core/interp.h"
#include "core/memory.h"
#include "diag/device_trace.h"
#include "geometry/ws_aspect_cone_math.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_diag.h"

// Answers, site by site, how a game's own horizontal culling should come out when the picture is
// wider than 4:3. Setters replace tables of guest instruction addresses and then refresh one
// interpreter flag; membership queries search those tables, and the answer functions redo the
// game's comparison with bounds moved by the current margin. With no margin the cull answers fall
// back to what the game would have computed. The aspect-cone part is the exception to this
// stateless scheme: it remembers per site and object whether the last answer was visible, and can
// consult guest queue counts before keeping an extra object.
int ws_auto_cull_on_cfg = 0, ws_auto_backdrop_on_cfg = 0;
// The first ws_cull_w_n entries are live; they are matched against the raw 16-bit immediate of
// slti and sltiu when code is scanned for screen tests.
int ws_cull_w_imms[8] = {320, 321}, ws_cull_w_n = 2;
int ws_cull_h_imms[8] = {224, 241}, ws_cull_h_n = 2;
// Negative opens the whole row, positive widens by that many columns on each side, and zero leaves
// the bounds as they are; psx_ws_backdrop_value applies it.
int g_ws_bd_margin = 0;
// One-shot mark: psx_ws_backdrop_value clears it on entry and, when it was set, leaves the ring
// note out.
int g_ws_bd_from_interp = 0;

namespace {

// Drops the segment bits, so 0x80010000 and 0xA0010000 both compare as 0x00010000. Tables hold
// masked addresses, and lookups must mask their pc too or nothing would match.
constexpr u32 kPcMask = 0x1FFFFFFF;
// Entries beyond this count are dropped without an error by the setters.
constexpr int kSiteCap = 64;

struct PcList {
  u32 pc[kSiteCap];
  int n;
};
PcList ws_explicit_bias_sites, ws_explicit_slti_sites, ws_explicit_range_sites;
PcList ws_explicit_slti_lower_sites, ws_explicit_negsub_sites, ws_explicit_vxrange_sites;
PcList ws_explicit_depth_sites, ws_explicit_plane_nx_sites, ws_explicit_xclip_load_sites;

// The address alone does not match: the instruction word must equal `expected` as well. `result`
// is stored as 0 or 1 and is the answer given while a margin is in force.
struct KeepSite {
  u32 pc, expected, result;
};
KeepSite ws_cull_keep_sites[kSiteCap];
int ws_cull_keep_n = 0;

struct WordSite {
  u32 pc, expected;
};
WordSite ws_angle_sites[kSiteCap];
int ws_angle_n = 0;
WordSite ws_signed_bound_sites[kSiteCap];
int ws_signed_bound_n = 0;

constexpr int kBackdropCap = 16;
u32 ws_backdrop_sites[kBackdropCap];
int ws_backdrop_n = 0;

WsAngleCounters s_angle = {};

int clamp_count(int n, int cap) { return n < 0 ? 0 : (n > cap ? cap : n); }

// Replaces the whole list; a null pointer or a count of zero or less empties it.
void set_list(PcList& list, const uint32_t* pcs, int count) {
  list.n = pcs ? clamp_count(count, kSiteCap) : 0;
  for (int i = 0; i < list.n; ++i) list.pc[i] = pcs[i] & kPcMask;
}

int in_list(const PcList& list, u32 pc) {
  pc &= kPcMask;
  for (int i = 0; i < list.n; ++i)
    if (list.pc[i] == pc) return 1;
  return 0;
}

// Comparing the word too keeps a site silent while other code, such as a different overlay,
// occupies its address.
const WordSite* find_word_site(const WordSite* sites, int n, u32 pc, u32 word) {
  pc &= kPcMask;
  for (int i = 0; i < n; ++i)
    if (sites[i].pc == pc && sites[i].expected == word) return &sites[i];
  return nullptr;
}

// Reads the low half as a signed 16-bit value: 0xFFFF gives -1 and 0x0140 gives 320.
int sext16(int v) { return static_cast<s16>(v & 0xFFFF); }

// Rounds a / b half away from zero (b > 0), in 64 bits.
int div_round(long long a, long long b) {
  // Division truncates toward zero, so half of b is added with the sign of a: 7 / 2 becomes 8 / 2
  // = 4, and -7 / 2 becomes -8 / 2 = -4.
  const long long q = (a < 0 ? a - b / 2 : a + b / 2) / b;
  return static_cast<int>(q);
}

}  // namespace

// The interpreter skips every site hook while nothing is configured.
static void rearm_interp_hooks();

// ---- setters ---------------------------------------------------------------

void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int bias_count, const uint32_t* slti,
                                    int slti_count, const uint32_t* range, int range_count) {
  set_list(ws_explicit_bias_sites, bias, bias_count);
  set_list(ws_explicit_slti_sites, slti, slti_count);
  set_list(ws_explicit_range_sites, range, range_count);
  rearm_interp_hooks();
}

// Generates setters of one shape, so each of these lists is replaced and the interpreter flag
// refreshed in the same call.
#define WS_PC_LIST_SETTER(setter, list)             \
  void setter(const uint32_t* pcs, int count) {     \
    set_list(list, pcs, count);                     \
    rearm_interp_hooks();                           \
  }
WS_PC_LIST_SETTER(gpu_ws_set_slti_lower_cull_sites, ws_explicit_slti_lower_sites)
WS_PC_LIST_SETTER(gpu_ws_set_negsub_cull_sites, ws_explicit_negsub_sites)
WS_PC_LIST_SETTER(gpu_ws_set_vxrange_cull_sites, ws_explicit_vxrange_sites)
WS_PC_LIST_SETTER(gpu_ws_set_depth_cull_sites, ws_explicit_depth_sites)
WS_PC_LIST_SETTER(gpu_ws_set_plane_nx_sites, ws_explicit_plane_nx_sites)
WS_PC_LIST_SETTER(gpu_ws_set_xclip_load_sites, ws_explicit_xclip_load_sites)
#undef WS_PC_LIST_SETTER

void gpu_ws_set_cull_keep_sites(const uint32_t* pcs, const uint32_t* expected,
                                const uint32_t* results, int count) {
  // All three arrays are needed; if one is null the table becomes empty, which turns these sites
  // off.
  ws_cull_keep_n = pcs && expected && results ? clamp_count(count, kSiteCap) : 0;
  for (int i = 0; i < ws_cull_keep_n; ++i)
    ws_cull_keep_sites[i] = {pcs[i] & kPcMask, expected[i], results[i] != 0 ? 1u : 0u};
  rearm_interp_hooks();
}

void gpu_ws_set_angle_sites(const uint32_t* pcs, const uint32_t* expected, int count) {
  // A new table also restarts the angle counters, so they describe the current configuration.
  ws_angle_n = pcs && expected ? clamp_count(count, kSiteCap) : 0;
  for (int i = 0; i < ws_angle_n; ++i) ws_angle_sites[i] = {pcs[i] & kPcMask, expected[i]};
  s_angle = {};
  rearm_interp_hooks();
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t* pcs, const uint32_t* expected, int count) {
  ws_signed_bound_n = pcs && expected ? clamp_count(count, kSiteCap) : 0;
  for (int i = 0; i < ws_signed_bound_n; ++i) ws_signed_bound_sites[i] = {pcs[i] & kPcMask, expected[i]};
  rearm_interp_hooks();
}

void psx_ws_set_backdrop_sites(const uint32_t* pcs, int count) {
  // Emptied first, so null input or a count of zero or less leaves no backdrop site.
  ws_backdrop_n = 0;
  if (pcs && count > 0) {
    ws_backdrop_n = std::min(count, kBackdropCap);
    for (int i = 0; i < ws_backdrop_n; ++i) ws_backdrop_sites[i] = pcs[i] & kPcMask;
  }
  rearm_interp_hooks();
}

void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop) {
  ws_auto_cull_on_cfg = auto_screen_x != 0;
  ws_auto_backdrop_on_cfg = auto_backdrop != 0;
  rearm_interp_hooks();
}

WsAngleCounters gpu_ws_angle_counters() { return s_angle; }

// ---- membership ------------------------------------------------------------

int psx_ws_is_cull_bias_site(u32 pc) { return in_list(ws_explicit_bias_sites, pc); }
int psx_ws_is_cull_slti_site(u32 pc) { return in_list(ws_explicit_slti_sites, pc); }
int psx_ws_is_cull_range_site(u32 pc) { return in_list(ws_explicit_range_sites, pc); }
int psx_ws_is_cull_slti_lower_site(u32 pc) { return in_list(ws_explicit_slti_lower_sites, pc); }
int psx_ws_is_cull_negsub_site(u32 pc) { return in_list(ws_explicit_negsub_sites, pc); }
int psx_ws_is_cull_vxrange_site(u32 pc) { return in_list(ws_explicit_vxrange_sites, pc); }
int psx_ws_is_cull_depth_site(u32 pc) { return in_list(ws_explicit_depth_sites, pc); }
int psx_ws_is_cull_plane_nx_site(u32 pc) { return in_list(ws_explicit_plane_nx_sites, pc); }
int psx_ws_is_cull_xclip_load_site(u32 pc) { return in_list(ws_explicit_xclip_load_sites, pc); }

int psx_ws_is_backdrop_site(u32 pc) {
  pc &= kPcMask;
  for (int i = 0; i < ws_backdrop_n; ++i)
    if (ws_backdrop_sites[i] == pc) return 1;
  return 0;
}

int psx_ws_is_signed_x_bound_site(u32 pc, u32 word) {
  return find_word_site(ws_signed_bound_sites, ws_signed_bound_n, pc, word) ? 1 : 0;
}

// Returns whether the site matched, not the cull answer, which goes to `out`. A null `out` makes
// this a pure membership test. With no margin the answer is the game's own result.
int psx_ws_cull_keep_site(u32 pc, u32 word, int game_result, int* out) {
  pc &= kPcMask;
  for (int i = 0; i < ws_cull_keep_n; ++i) {
    const KeepSite& s = ws_cull_keep_sites[i];
    if (s.pc != pc || s.expected != word) continue;
    if (out) *out = psx_ws_cull_keep_result(game_result, static_cast<int>(s.result));
    return 1;
  }
  return 0;
}

namespace {

// Shared by both angle entry points so the counters cover both. The maxima are updated past the
// margin check, so they describe widened calls and not the 4:3 identity ones.
int widen_counted(int a) {
  ++s_angle.calls;
  const int m = psx_ws_x_margin();
  if (m <= 0) {
    ++s_angle.identity_43;
    return a;
  }
  const int r = psx_ws_widen_angle_q12(a, m);
  s_angle.max_vanilla = std::max(s_angle.max_vanilla, a);
  s_angle.max_widened = std::max(s_angle.max_widened, r);
  return r;
}

}  // namespace

// The angle comes from the instruction itself: its low 16 bits, sign-extended, so a low half of
// 0x0200 is passed on as 512. A null `out` only tests membership and leaves the counters alone.
int psx_ws_angle_site(u32 pc, u32 word, u32* out) {
  if (!find_word_site(ws_angle_sites, ws_angle_n, pc, word)) return 0;
  if (!out) return 1;
  *out = static_cast<u32>(widen_counted(sext16(static_cast<int>(word))));
  return 1;
}

int psx_ws_angle_widen(int a) { return widen_counted(a); }

// ---- automatic screen-X recognition ------------------------------------------

int psx_ws_auto_cull_on() { return ws_auto_cull_on_cfg; }

int psx_ws_is_cull_w_imm(int value) {
  for (int i = 0; i < ws_cull_w_n; ++i)
    if (ws_cull_w_imms[i] == value) return 1;
  return 0;
}

namespace {

bool is_cull_h_imm(int value) {
  for (int i = 0; i < ws_cull_h_n; ++i)
    if (ws_cull_h_imms[i] == value) return true;
  return false;
}

// Primary opcodes 10 and 11 are slti and sltiu; both carry the immediate in the low half.
bool is_slti_or_sltiu(u32 w) { return (w >> 26) == 10 || (w >> 26) == 11; }
bool is_width_compare(u32 w) { return is_slti_or_sltiu(w) && psx_ws_is_cull_w_imm(static_cast<int>(w & 0xFFFF)); }

}  // namespace

// Reports a screen cull when the words hold both a width compare and a height compare, in either
// order and at any distance. One kind alone is not enough, since a lone compare with 320 could
// belong to something else.
int psx_ws_func_has_screen_cull(const u32* words, int count) {
  if (!words) return 0;
  bool width = false, height = false;
  for (int i = 0; i < count; ++i) {
    const u32 w = words[i];
    if (!is_slti_or_sltiu(w)) continue;
    const int imm = static_cast<int>(w & 0xFFFF);
    // Width is tested first, so a value present in both tables counts as a width.
    if (psx_ws_is_cull_w_imm(imm))
      width = true;
    else if (is_cull_h_imm(imm))
      height = true;
    if (width && height) return 1;
  }
  return 0;
}

// Recognises a bltz that serves as the left-edge half of a screen-X test. Either the next word is
// a width compare, or the branch tests centre + extent and a subu of the same two registers,
// centre - extent, soon feeds a width compare. Returns 0 when the evidence is incomplete or the
// index is out of range.
int psx_ws_cull_bltz_at(const u32* words, int count, int i) {
  if (!words || i < 0 || i >= count) return 0;
  const u32 bltz = words[i];
  // The mask keeps the opcode and the rt field, which tells bltz from the other branches that
  // share opcode 1.
  if ((bltz & 0xFC1F0000u) != 0x04000000u) return 0;
  // This word is the branch's delay slot, a usual place for the second half of the test.
  if (i + 1 < count && is_width_compare(words[i + 1])) return 1;
  if (i == 0) return 0;
  const u32 addu = words[i - 1];
  // The addu must write the register the branch tests; otherwise the two are unrelated.
  if ((addu & 0xFC00003Fu) != 0x21u || ((addu >> 11) & 31) != ((bltz >> 21) & 31)) return 0;
  const u32 operands = addu & 0x03FF0000u;  // rs and rt fields
  // The subu may be one to four words after the branch and the compare one or two words after the
  // subu, so the search reaches at most six words past the branch and stops at the end of the
  // array.
  for (int j = i + 1; j <= i + 4 && j < count; ++j) {
    const u32 w = words[j];
    // Besides being a subu, the word must have the same rs and rt as the addu, in the same order.
    if ((w & 0xFC00003Fu) != 0x23u || (w & 0x03FF0000u) != operands) continue;
    for (int k = j + 1; k <= j + 2 && k < count; ++k)
      if (is_width_compare(words[k])) return 1;
  }
  return 0;
}

// ---- answers ---------------------------------------------------------------

int psx_ws_cull_slti(int x, int imm) {
  // The right edge moves out by the margin: with a bound of 320 and a margin of 40, x = 350 still
  // counts as inside, and 360 is the first value outside.
  const int m = psx_ws_x_margin();
  return m <= 0 ? x < imm : x < imm + m;
}

// The left-edge counterpart: the bound comes from the low half of `word` and moves outward by
// subtraction. An immediate of -16 with a margin of 40 becomes a test against -56.
int psx_ws_cull_slti_lower(int x, int word) {
  const int imm = sext16(word);
  const int m = psx_ws_x_margin();
  return m <= 0 ? x < imm : x < imm - m;
}

// A sign test is a compare with zero, so the left edge moves from 0 to -m.
int psx_ws_cull_bltz(int x) {
  const int m = psx_ws_x_margin();
  return m <= 0 ? x < 0 : x < -m;
}

// One unsigned compare covers both edges, because negative values wrap to huge ones. Shifting x by
// m and growing the bound by 2m accepts -m up to imm + m - 1. With 320 and a margin of 40, x = -30
// gives 10 < 400 and passes; x = -41 gives -1, which wraps and fails; x = 360 gives 400 and fails.
int psx_ws_cull_sltiu(int x, int imm) {
  const int x16 = sext16(x);
  const int m = psx_ws_x_margin();
  if (m <= 0) return static_cast<u32>(x16) < static_cast<u32>(imm);
  return static_cast<u32>(x16 + m) < static_cast<u32>(imm + 2 * m);
}

// Same widening as psx_ws_cull_sltiu, but the sum is cut to 16 bits after the margin is added,
// matching code that masks its coordinate. With 320 and a margin of 40, x = -41 becomes 65535 and
// fails. Masking before the addition would turn a small negative x into a large positive one.
int psx_ws_cull_vxrange(int x, int imm) {
  const int imm16 = sext16(imm);
  const int m = psx_ws_x_margin();
  if (m <= 0) return static_cast<u32>(x & 0xFFFF) < static_cast<u32>(imm16);
  return static_cast<u32>((x + m) & 0xFFFF) < static_cast<u32>(imm16 + 2 * m);
}

int psx_ws_cull_keep_result(int game_result, int keep) {
  return psx_ws_x_margin() <= 0 ? game_result : keep != 0;
}

// The largest int stands for no bound at all while a margin is in force.
int psx_ws_xclip_bound(int v) { return psx_ws_x_margin() <= 0 ? v : 0x7FFFFFFF; }

// Scales the bound by the widened width over 320: a margin of 40 turns 100 into 100 * 400 / 320 =
// 125. The product is formed in 64 bits so a large bound does not overflow before the division.
int psx_ws_player_x_bound(int v) {
  const int m = psx_ws_x_margin();
  if (m <= 0) return v;
  return static_cast<int>(static_cast<long long>(v) * (2LL * m + 320) / 320);
}

// Multiplies by the configured aspect relative to 4:3. For 16:9, 300 becomes 300 * 48 / 36 = 400.
// The check on the denominator guards the division.
int psx_ws_depth_bound(int v) {
  if (psx_ws_x_margin() <= 0 || ws_cfg_den * 4 <= 0) return v;
  return div_round(static_cast<long long>(v) * ws_cfg_num * 3, ws_cfg_den * 4LL);
}

// The inverse ratio of psx_ws_depth_bound: at 16:9, 400 becomes 400 * 36 / 48 = 300.
int psx_ws_plane_nx(int v) {
  if (psx_ws_x_margin() <= 0 || ws_cfg_num * 3 <= 0) return v;
  return div_round(static_cast<long long>(v) * ws_cfg_den * 4, ws_cfg_num * 3LL);
}

// Rescales x about the centre of the viewport, so the centre stays put and both sides move evenly.
// Native wide stretches by (w + 2 * offset) / w, and scale mode applies ws_xnum / ws_xden. The
// half added before dividing takes the sign of d, so rounding is symmetric: at 3/4, distances of
// 10 and -10 become 8 and -8.
int psx_ws_backdrop_x(int x) {
  const int x16 = sext16(x);
  const int w = ws_disp_w();
  int b = 0;
  if (!ws_local_viewport_layout(&b, nullptr, nullptr, nullptr)) b = 0;
  const int c = b + w / 2, d = x16 - c;
  if (ws_native_wide_active()) {
    if (w <= 0) return x16;
    const int o = ws_nw_offset();
    return c + ((w + 2 * o) * d + (d < 0 ? -(w / 2) : w / 2)) / w;
  }
  if (ws_xnum == ws_xden || gpu_ws_present_native_43()) return x16;
  return c + (ws_xnum * d + (d < 0 ? -(ws_xden / 2) : ws_xden / 2)) / ws_xden;
}

int psx_ws_backdrop_preload() {
  return ws_auto_backdrop_on_cfg && ws_mode == 2 && !gpu_ws_present_native_43() ? 1 : 0;
}

// Adjusts one end of a backdrop column range. With a margin of 3, a start of 10 becomes 7 and an
// end of 20 becomes 23; a negative margin gives 0 and 0x7FFF instead.
int psx_ws_backdrop_value(int value, int is_end, int count) {
  const int from_interp = g_ws_bd_from_interp;
  // Cleared before the early return, so a mark set for this call cannot carry over to a later one.
  g_ws_bd_from_interp = 0;
  if (!psx_ws_backdrop_preload()) return value;
  int result = value;
  if (g_ws_bd_margin < 0)
    result = is_end ? 0x7FFF : 0;  // whole row
  else if (g_ws_bd_margin > 0)
    result = is_end ? value + g_ws_bd_margin : value - g_ws_bd_margin;  // widened columns
  if (!from_interp)
    psx_ws_backdrop_ring_note(0, is_end ? 2 : 1, count < 0 ? -count : count, value, result, 0, 0, 0, 0,
                              0);
  return result;
}

// ---- aspect cones ----------------------------------------------------------

namespace {

// The site record is what diagnostics read.
using ConeSite = WsAspectConeSiteDebug;
// Holds the settings and the counters of a site together, so clearing the table also restarts its
// counts.
ConeSite ws_aspect_cone_sites[kSiteCap];
int ws_aspect_cone_n = 0;
u32 ws_aspect_cone_forward_addr = 0;
int ws_aspect_cone_object_type_offset = 0, ws_aspect_cone_hysteresis_pixels = 0;
int ws_aspect_cone_queue_reserve = 0;
u32 ws_aspect_cone_queue_count_addrs[3], ws_aspect_cone_queue_capacities[3];
u32 ws_aspect_cone_queue_type_masks[3];

// Remembers the last answer for one object at one site. Object 0 marks a free slot, and `frame` is
// the last frame that asked.
struct ConeSlot {
  u32 pc, object, frame;
  u8 visible;
};
// Must stay a power of two, since cone_slot wraps its probe with kConeSlots - 1.
constexpr int kConeSlots = 512;
ConeSlot ws_aspect_cone_state[kConeSlots];
WsAspectConeCounters s_cone = {};

// The mask keeps the number within 0..31, so it can index the register file directly; a missing
// array selects register 0.
u8 reg_of(const uint32_t* regs, int i) { return regs ? static_cast<u8>(regs[i] & 0x1F) : 0; }

ConeSite* find_cone_site(u32 pc) {
  pc &= kPcMask;
  for (int i = 0; i < ws_aspect_cone_n; ++i)
    if (ws_aspect_cone_sites[i].pc == pc) return &ws_aspect_cone_sites[i];
  return nullptr;
}

// Finds or claims the slot of a site and object within eight probes. A free slot, or one not asked
// about for more than 120 frames, is reused at once; if all eight are in use, the least recently
// asked one is overwritten. A claimed slot starts as not visible. Object 0 is stored but does not
// match again, so it gains no hysteresis.
ConeSlot& cone_slot(u32 pc, u32 object) {
  // Ages are unsigned differences, so they stay right when the 32-bit frame number wraps.
  const u32 frame = static_cast<u32>(s_frame_count);
  const u32 h = (object >> 2) * 0x9E3779B1u ^ (pc >> 2) * 0x85EBCA77u;
  ConeSlot* oldest = nullptr;
  for (u32 k = 0; k < 8; ++k) {
    ConeSlot& s = ws_aspect_cone_state[(h + k) & (kConeSlots - 1)];
    if (s.object != 0 && s.pc == pc && s.object == object) {
      s.frame = frame;
      return s;
    }
    if (s.object == 0 || frame - s.frame > 120) {
      s = ConeSlot{pc, object, frame, 0};
      return s;
    }
    if (!oldest || frame - s.frame > frame - oldest->frame) oldest = &s;
  }
  *oldest = ConeSlot{pc, object, frame, 0};
  return *oldest;
}

u32 read_u16(u32 addr) { return psx_read_half(addr) & 0xFFFF; }

// Room in the object's queue; objects of no configured queue are kept.
bool queue_has_room(u32 object) {
  // The first queue whose mask has the object's type bit decides. A type of 32 or more has no bit
  // in a mask and is let through before the shift.
  if (object == 0) return false;
  const u32 type = psx_read_byte(object + static_cast<u32>(ws_aspect_cone_object_type_offset)) & 0xFF;
  if (type >= 32) return true;
  for (int q = 0; q < 3; ++q) {
    if (!(ws_aspect_cone_queue_type_masks[q] & (1u << type))) continue;
    // A queue without a capacity or a count address imposes no limit.
    const u32 cap = ws_aspect_cone_queue_capacities[q];
    if (cap == 0 || ws_aspect_cone_queue_count_addrs[q] == 0) return true;
    const u32 count = read_u16(ws_aspect_cone_queue_count_addrs[q]);
    const u32 reserve = static_cast<u32>(ws_aspect_cone_queue_reserve);
    // The reserve leaves places for objects the game keeps itself: capacity 40 with a reserve of 4
    // accepts while the count is 35 or less. Testing reserve < cap first prevents the subtraction
    // from wrapping.
    return reserve < cap && count < cap - reserve;
  }
  return true;
}

}  // namespace

void gpu_ws_set_aspect_cone(const uint32_t* pcs, const uint32_t* expected, const uint32_t* cosines,
                            const uint32_t* object_regs, const uint32_t* x_regs,
                            const uint32_t* z_regs, const uint32_t* y_regs,
                            const uint32_t* queue_guards, int count, uint32_t forward_addr,
                            uint32_t object_type_offset, uint32_t hysteresis_pixels,
                            uint32_t queue_reserve, const uint32_t* queue_count_addrs,
                            const uint32_t* queue_capacities, const uint32_t* queue_type_masks) {
  // Clearing the whole table resets the per-site counters along with the settings.
  std::memset(ws_aspect_cone_sites, 0, sizeof ws_aspect_cone_sites);
  ws_aspect_cone_n = pcs && expected ? clamp_count(count, kSiteCap) : 0;
  for (int i = 0; i < ws_aspect_cone_n; ++i) {
    ConeSite& s = ws_aspect_cone_sites[i];
    s.pc = pcs[i] & kPcMask;
    s.expected = expected[i];
    s.cosine_threshold = cosines ? cosines[i] : 0;
    s.object_reg = reg_of(object_regs, i);
    s.x_reg = reg_of(x_regs, i);
    s.z_reg = reg_of(z_regs, i);
    s.y_reg = reg_of(y_regs, i);
    // Without an array, sites default to guarded, so extra objects must find queue room.
    s.queue_guard = queue_guards ? queue_guards[i] != 0 : 1;
  }
  ws_aspect_cone_forward_addr = forward_addr;
  ws_aspect_cone_object_type_offset = static_cast<int>(object_type_offset);
  ws_aspect_cone_hysteresis_pixels = static_cast<int>(hysteresis_pixels);
  ws_aspect_cone_queue_reserve = static_cast<int>(queue_reserve);
  for (int q = 0; q < 3; ++q) {
    ws_aspect_cone_queue_count_addrs[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
    ws_aspect_cone_queue_capacities[q] = queue_capacities ? queue_capacities[q] : 0;
    ws_aspect_cone_queue_type_masks[q] = queue_type_masks ? queue_type_masks[q] : 0;
  }
  // Visibility learned under the former configuration must not grant hysteresis under the new one.
  std::memset(ws_aspect_cone_state, 0, sizeof ws_aspect_cone_state);
  s_cone = {};
  rearm_interp_hooks();
}

// Takes the object and its coordinates from the registers configured for the site and passes them
// to psx_ws_aspect_cone_result. A `word` of 0 skips the instruction check. A null `out` only tests
// membership: no counter or slot changes.
int psx_ws_aspect_cone_site(CPUState* cpu, u32 pc, u32 word, int game_result, int* out) {
  if (ws_aspect_cone_n == 0) return 0;
  const u32 masked = pc & kPcMask;
  const ConeSite* site = nullptr;
  for (int i = 0; i < ws_aspect_cone_n && !site; ++i) {
    const ConeSite& s = ws_aspect_cone_sites[i];
    if (s.pc == masked && (word == 0 || s.expected == word)) site = &s;
  }
  if (!site) return 0;
  if (out) {
    const u32* r = cpu->gpr;
    *out = psx_ws_aspect_cone_result(pc, game_result, r[site->object_reg], sext16(static_cast<int>(r[site->x_reg])),
                                     sext16(static_cast<int>(r[site->z_reg])),
                                     sext16(static_cast<int>(r[site->y_reg])));
  }
  return 1;
}

// Returns 0 to keep the object and nonzero to cull it, the same sense as game_result. The tests
// run from the most certain reason to keep to the weakest, and each outcome is counted for the
// site and in total.
int psx_ws_aspect_cone_result(u32 pc, int game_result, u32 object, int x, int z, int y) {
  ConeSite* site = find_cone_site(pc);
  if (!site) return game_result;
  ++s_cone.calls;
  ++site->calls;
  const int m = psx_ws_x_margin();
  if (m <= 0) {
    ++s_cone.identity_43;
    ++site->identity_43;
    // The first call after the margin disappears wipes the slots once, so visibility from the wide
    // picture cannot act when it returns. The latch avoids clearing the table on each 4:3 query.
    if (s_cone.wide_latched) {
      std::memset(ws_aspect_cone_state, 0, sizeof ws_aspect_cone_state);
      s_cone.wide_latched = 0;
    }
    return game_result;
  }
  s_cone.wide_latched = 1;
  // Sampled before the decision, so the peaks cover objects that end up rejected too.
  for (int q = 0; q < 3; ++q)
    if (ws_aspect_cone_queue_count_addrs[q] != 0)
      s_cone.queue_highwater[q] = std::max(s_cone.queue_highwater[q], read_u16(ws_aspect_cone_queue_count_addrs[q]));
  // Claimed before the tests because keep and reject both record their answer in it for the next
  // query.
  ConeSlot& slot = cone_slot(site->pc, object);
  auto keep = [&](u64& site_counter, u64& global_counter) {
    ++site_counter;
    ++global_counter;
    slot.visible = 1;
    return 0;
  };
  auto reject = [&](u64& site_counter, u64& global_counter) {
    ++site_counter;
    ++global_counter;
    slot.visible = 0;
    return 1;
  };
  // What the game keeps stays kept without a queue check; this also marks it visible, so it can
  // benefit from hysteresis later.
  if (game_result == 0) return keep(site->vanilla_keep, s_cone.vanilla_keep);
  // The forward vector is three consecutive signed halfwords in guest memory, read afresh for each
  // decision.
  const u32 fwd = ws_aspect_cone_forward_addr;
  const int f0 = static_cast<s16>(read_u16(fwd)), f1 = static_cast<s16>(read_u16(fwd + 2)),
            f2 = static_cast<s16>(read_u16(fwd + 4));
  const int cos_q10 = static_cast<int>(site->cosine_threshold);
  // The margin without its guard band, not below zero: a margin of 53 and a guard of 16 pixels
  // give 37. Objects inside this cone skip the queue check.
  const int g = ws_cull_guard_pixels < m ? m - ws_cull_guard_pixels : 0;
  if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, cos_q10, g))
    return keep(site->visible_keep, s_cone.visible_keep);
  bool by_guard;
  // Between the inner and the full margin lies the guard band, where a guarded site must also find
  // room in the queue.
  if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, cos_q10, m)) {
    if (!site->queue_guard) return keep(site->guard_keep, s_cone.guard_keep);
    // Reached for objects kept at their last query: they may stray a few pixels past the margin
    // before being dropped, which stops flicker at the edge.
    by_guard = true;
  } else if (slot.visible &&
             psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, cos_q10, m + ws_aspect_cone_hysteresis_pixels)) {
    if (!site->queue_guard) return keep(site->hysteresis_keep, s_cone.hysteresis_keep);
    by_guard = false;
  } else {
    return reject(site->outside_reject, s_cone.outside_reject);
  }
  // Applies to the guard band and to hysteresis alike; a refusal also clears the visible mark, so
  // hysteresis is lost.
  if (!queue_has_room(object)) return reject(site->queue_reject, s_cone.queue_reject);
  return by_guard ? keep(site->guard_keep, s_cone.guard_keep)
                  : keep(site->hysteresis_keep, s_cone.hysteresis_keep);
}

int gpu_ws_get_aspect_cone_site_debug(u32 pc, WsAspectConeSiteDebug* out) {
  const ConeSite* s = find_cone_site(pc);
  if (!s) return 0;
  if (out) *out = *s;
  return 1;
}

WsAspectConeCounters gpu_ws_aspect_cone_counters() { return s_cone; }

// The setters end here. A new kind of site must be added to this condition, or the interpreter
// would skip it when it is the sole one configured. Other bits of the flag word are left alone.
static void rearm_interp_hooks() {
  const bool any = ws_explicit_bias_sites.n || ws_explicit_slti_sites.n || ws_explicit_range_sites.n ||
                   ws_explicit_slti_lower_sites.n || ws_explicit_negsub_sites.n ||
                   ws_explicit_vxrange_sites.n || ws_explicit_depth_sites.n ||
                   ws_explicit_plane_nx_sites.n || ws_explicit_xclip_load_sites.n || ws_cull_keep_n ||
                   ws_angle_n || ws_signed_bound_n || ws_backdrop_n || ws_aspect_cone_n ||
                   ws_auto_cull_on_cfg || ws_auto_backdrop_on_cfg;
  if (any)
    g_interp_hooks_armed |= kInterpHooksWidescreen;
  else
    g_interp_hooks_armed &= ~kInterpHooksWidescreen;
}
