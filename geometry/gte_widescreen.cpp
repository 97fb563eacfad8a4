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

// Statistics and probe have no switch yet (they stay off), so nothing
// reaches them.
void gte_ws_note_sz(u16) {}
void gte_ws_probe_note(u16) {}

}  // namespace Korvalith::GTE

void gte_set_display_aspect(int w, int h) {
  using namespace Korvalith::GTE;
  if (w <= 0 || h <= 0) {
    s_ws_xnum = s_ws_xden = 1;
    return;
  }
  // 64-bit so that absurd aspects cannot overflow 4h or 3w.
  long long num = 4LL * h, den = 3LL * w;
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
