/*
 * Holds the settings and counters that adapt the perspective projection to wide displays. The
 * setters turn a display size into integer fractions, one for projected X and one for the dome,
 * and fall back to 1:1 when the size is unusable. gte_ws_note_sz and gte_ws_probe_note collect
 * depths as projections happen. Reading the depth statistics resets them, whereas the probe table
 * lasts until the probe is switched on again.
 */
#include "geometry/gte_widescreen.h"

#include <numeric>

namespace Korvalith::GTE {

int s_ws_xnum = 1, s_ws_xden = 1;
int s_ws_dome_on = 0;
int s_ws_dome_num = 1, s_ws_dome_den = 1;
int s_ws_far_threshold = 900;
int s_ws_suppress = 0;
u32 s_ws_dome_call_sites[kWsDomeCallSitesMax] = {};
int s_ws_dome_call_sites_n = 0;
u32 s_gte_caller_ra = 0;

namespace {

// The minimum starts above any 16-bit depth, so the first sample replaces it.
int s_ws_sz_min = 0x7FFFFFFF, s_ws_sz_max = 0;
u32 s_ws_sz_n = 0, s_ws_sz_far = 0;

struct ProbeEntry {
  u32 caller;
  u32 count;
  s32 max_sz;
};
constexpr int kProbeEntries = 48;
int s_dome_probe_on = 0, s_dome_probe_thr = 4000;
ProbeEntry s_dome_probe[kProbeEntries] = {};

}  // namespace

void gte_ws_note_sz(u16 sz3) {
  if (sz3 < s_ws_sz_min) s_ws_sz_min = sz3;
  if (sz3 > s_ws_sz_max) s_ws_sz_max = sz3;
  ++s_ws_sz_n;
  if (sz3 >= s_ws_far_threshold) ++s_ws_sz_far;
}

void gte_ws_probe_note(u16 sz3) {
  if (!s_dome_probe_on || sz3 < s_dome_probe_thr) return;
  ProbeEntry* slot = nullptr;
  for (ProbeEntry& e : s_dome_probe) {
    // A count of 0 marks a free slot. Without that test a caller of 0 would match an empty slot by
    // its cleared caller field.
    if (e.count != 0 && e.caller == s_gte_caller_ra) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    for (ProbeEntry& e : s_dome_probe) {
      if (e.count == 0) {
        slot = &e;
        break;
      }
    }
  }
  if (!slot) return;  // all in use by other callers
  ++slot->count;
  slot->caller = s_gte_caller_ra;
  if (sz3 > slot->max_sz) slot->max_sz = sz3;
}

}  // namespace Korvalith::GTE

using namespace Korvalith::GTE;

void gte_set_display_aspect(int w, int h) {
  if (w <= 0 || h <= 0) {
    s_ws_xnum = s_ws_xden = 1;
    return;
  }
  // 64-bit so that absurd aspects cannot overflow 4h or 3w.
  long long num = 4LL * h, den = 3LL * w;
  // 1920 x 1080 gives 4320 over 5760 with a divisor of 1440, so 3 over 4. Reducing before the
  // range test lets large sizes pass when their ratio is simple.
  long long g = std::gcd(num, den);
  num /= g;
  den /= g;
  if (num > 0x7FFFFFFF || den > 0x7FFFFFFF) {
    s_ws_xnum = s_ws_xden = 1;
    return;
  }
  s_ws_xnum = static_cast<int>(num);
  s_ws_xden = static_cast<int>(den);
}

void gte_ws_configure_dome_sites(const u32* sites, int n) {
  const int count = !sites || n < 0 ? 0 : (n > kWsDomeCallSitesMax ? kWsDomeCallSitesMax : n);
  // The mask drops the top three address bits, so 0x80012340 and 0xA0012340 are both stored as
  // 0x00012340.
  for (int i = 0; i < count; ++i) s_ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFF;
  s_ws_dome_call_sites_n = count;
}

void gte_ws_set_dome_expand(int on, int w, int h) {
  s_ws_dome_on = on != 0;
  // 64-bit: the products of absurd sizes must not overflow the test.
  const long long wide = 3LL * w, tall = 4LL * h;
  // 16:9 gives 48 over 36, kept unreduced; 4:3 gives 12 and 12 and stays 1:1. As tall is the
  // smaller, testing wide alone proves that both fit an int.
  if (tall > 0 && tall < wide && wide <= 0x7FFFFFFF) {
    s_ws_dome_num = static_cast<int>(wide);
    s_ws_dome_den = static_cast<int>(tall);
  } else {
    s_ws_dome_num = s_ws_dome_den = 1;
  }
}

void gte_ws_set_far_threshold(int sz) { s_ws_far_threshold = sz; }
int gte_ws_get_far_threshold() { return s_ws_far_threshold; }

int gte_ws_set_suppress(int on) {
  s_ws_suppress = on != 0;
  return s_ws_suppress;
}

void gte_ws_get_sz_stats(int* min_out, int* max_out, u32* n_out, u32* far_out) {
  if (min_out) *min_out = s_ws_sz_n == 0 ? 0 : s_ws_sz_min;
  if (max_out) *max_out = s_ws_sz_max;
  if (n_out) *n_out = s_ws_sz_n;
  if (far_out) *far_out = s_ws_sz_far;
  s_ws_sz_min = 0x7FFFFFFF;
  s_ws_sz_max = 0;
  s_ws_sz_n = s_ws_sz_far = 0;
}

void gte_dome_probe(int on, int threshold) {
  if (threshold > 0) s_dome_probe_thr = threshold;
  s_dome_probe_on = on != 0;
  // Switching off leaves the table alone, so its counts can still be dumped afterwards.
  if (s_dome_probe_on)
    for (ProbeEntry& e : s_dome_probe) e = ProbeEntry{};
}

int gte_dome_probe_dump(u32* callers, u32* counts, s32* max_sz, int capacity) {
  if (capacity < 1) return 0;
  int n = 0;
  for (const ProbeEntry& e : s_dome_probe) {
    if (n >= capacity) break;
    if (e.count == 0) continue;
    if (callers) callers[n] = e.caller;
    if (counts) counts[n] = e.count;
    if (max_sz) max_sz[n] = e.max_sz;
    ++n;
  }
  return n;
}
