// Warm CD routes (known loading paths read at a configured rate once the
// guest follows them) and read bursts (sectors delivered in close
// succession), which tell the frontend whether the game is loading.
#include <algorithm>
#include <cstdio>

#include "diag/device_trace.h"
#include "disc/cdrom_internal.h"
#include "platform/clock.h"

namespace {

constexpr int kMaxRoutes = 16;
constexpr u32 kMaxRouteEntries = 64;
constexpr int kMaxRate = 4096;
constexpr s32 kFrameBudget = 564480;
// Takes effect from a rate of 1129 on: 564480 / 1129 truncates to 499, while 1128 still gives
// exactly 500. Rates from 1129 up to kMaxRate therefore all share one period.
constexpr s32 kPeriodFloor = 500;
constexpr s32 kPeriodWithoutRoute = kFrameBudget / 32;
constexpr u32 kBurstSlots = 128;
constexpr u32 kBurstGapFrames = 30;

struct CdWarmRoute {
  s32 arm_lba;
  s32 lbas[kMaxRouteEntries];
  s32 route_entries;
  s32 rate;
};

CdWarmRoute s_warm_routes[kMaxRoutes];
int s_warm_routes_count = 0;
s32 s_warm_route_configured = 0, s_warm_route_enabled = 0;
// Matching goes from idle to armed to active, and armed and active are not set together because
// both transitions pass through reset_match_state. While active, s_warm_route_next indexes the LBA
// expected next in the route's list. s_warm_route_last_lba keeps the last accepted target so that
// a repeat of it can be recognized.
s32 s_warm_route_armed = 0, s_warm_route_armed_lba = -1;
s32 s_warm_route_active = 0, s_warm_route_active_index = -1;
s32 s_warm_route_next = 0, s_warm_route_last_lba = -1;
u64 s_warm_route_matches = 0, s_warm_route_mismatches = 0, s_warm_route_sectors = 0;
u64 s_warm_route_consumer_waits = 0, s_warm_route_consumer_wait_cycles = 0;

CdReadBurst s_bursts[kBurstSlots];
// Counts all bursts opened, not the slots in use. The newest burst sits at (count - 1) %
// kBurstSlots, and from the 129th on the oldest slot is overwritten.
u32 s_burst_count = 0;

void reset_match_state() {
  s_warm_route_armed = 0;
  s_warm_route_armed_lba = -1;
  s_warm_route_active = 0;
  s_warm_route_active_index = -1;
  s_warm_route_next = 0;
  s_warm_route_last_lba = -1;
}

const CdWarmRoute* active_route() {
  const s32 i = s_warm_route_active_index;
  return i >= 0 && i < s_warm_routes_count ? &s_warm_routes[i] : nullptr;
}

u32 frame_now() { return static_cast<u32>(s_frame_count); }

void abandon_route() {
  ++s_warm_route_mismatches;
  reset_match_state();
}

}  // namespace

namespace cdrom_detail {

bool warm_route_active() { return s_warm_route_active != 0; }

s32 warm_route_period() {
  const CdWarmRoute* r = active_route();
  return r ? std::max(kPeriodFloor, kFrameBudget / r->rate) : kPeriodWithoutRoute;
}

// Takes a route with arm LBA 100 and list {200, 300}: a Setloc to 100 arms it, 200 activates it
// with entry 1 expected next, and 300 moves on to entry 2. The route then stays active until some
// other target abandons it or an arm LBA starts matching again.
void warm_route_match(s32 r) {
  if (!s_warm_routes_count || !s_warm_route_configured || !s_warm_route_enabled) return;
  for (int i = 0; i < s_warm_routes_count; ++i) {
    if (s_warm_routes[i].arm_lba != r) continue;
    // Arming takes precedence over a route being followed.
    reset_match_state();
    s_warm_route_armed = 1;
    s_warm_route_armed_lba = r;
    s_warm_route_last_lba = r;
    return;
  }
  if (s_warm_route_active) {
    if (r == s_warm_route_last_lba) return;  // a repeated Setloc
    const CdWarmRoute* route = active_route();
    if (route && s_warm_route_next < route->route_entries && r == route->lbas[s_warm_route_next]) {
      s_warm_route_last_lba = r;
      ++s_warm_route_next;
      return;
    }
    return abandon_route();
  }
  if (!s_warm_route_armed) return;
  for (int i = 0; i < s_warm_routes_count; ++i) {
    const CdWarmRoute& route = s_warm_routes[i];
    // Routes may share an arm LBA and be told apart by their first entry; if that matches too, the
    // route registered first wins.
    if (route.arm_lba != s_warm_route_armed_lba || route.lbas[0] != r) continue;
    reset_match_state();
    s_warm_route_active = 1;
    s_warm_route_active_index = i;
    s_warm_route_next = 1;
    s_warm_route_last_lba = r;
    ++s_warm_route_matches;
    return;
  }
  abandon_route();
}

void warm_route_consumer_wait(u32 cycles) {
  ++s_warm_route_consumer_waits;
  s_warm_route_consumer_wait_cycles += cycles;
}

// The burst ring and its count are left alone, so burst totals run on across a reset.
void warm_routes_reset() {
  s_warm_routes_count = 0;
  s_warm_route_configured = s_warm_route_enabled = 0;
  reset_match_state();
  s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
  s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
}

void burst_note_sector(s32 instant_rate, s32 divisor) {
  const u32 frame = frame_now();
  const u64 ms = platform::mono_ms();
  CdReadBurst* b = s_burst_count ? &s_bursts[(s_burst_count - 1) % kBurstSlots] : nullptr;
  // A sector exactly 30 frames after the last one still joins its burst: with end_frame 100, frame
  // 130 extends it and frame 131 opens a new one.
  if (!b || b->end_frame + kBurstGapFrames < frame) {
    b = &s_bursts[s_burst_count % kBurstSlots];
    *b = CdReadBurst{};
    b->start_frame = frame;
    b->start_ms = ms;
    ++s_burst_count;
  }
  ++b->sectors;
  b->end_frame = frame;
  b->end_ms = ms;
  if (s_warm_route_active) {
    // Each sector overwrites the rate and divisor, so a burst reports the settings of its latest
    // sector. Divisor 0 marks one read under a warm route.
    const CdWarmRoute* r = active_route();
    b->rate = static_cast<u32>(r ? r->rate : instant_rate);
    b->divisor = 0;
    ++s_warm_route_sectors;
  } else {
    b->rate = static_cast<u32>(instant_rate);
    b->divisor = static_cast<u32>(divisor);
  }
}

bool burst_recent() {
  if (!s_burst_count) return false;
  return s_bursts[(s_burst_count - 1) % kBurstSlots].end_frame + kBurstGapFrames >= frame_now();
}

}  // namespace cdrom_detail

// Invalid arguments and routes beyond the 16th are dropped without a report. Clamping the rate to
// at least 1 keeps the division in warm_route_period valid. A successful call also turns matching
// back on after cdrom_warm_route_set_enabled(0) and restarts it from idle.
void cdrom_register_warm_route(int arm_lba, const u32* targets, u32 entries, int sectors_per_frame) {
  if (entries < 1 || entries > kMaxRouteEntries || !targets || arm_lba < 0 ||
      s_warm_routes_count >= kMaxRoutes)
    return;
  CdWarmRoute& r = s_warm_routes[s_warm_routes_count++];
  r = CdWarmRoute{};
  r.arm_lba = arm_lba;
  for (u32 i = 0; i < entries; ++i) r.lbas[i] = static_cast<s32>(targets[i]);
  r.route_entries = static_cast<s32>(entries);
  r.rate = std::clamp(sectors_per_frame, 1, kMaxRate);
  s_warm_route_configured = 1;
  s_warm_route_enabled = 1;
  reset_match_state();
}

int cdrom_warm_route_set_enabled(int on) {
  s_warm_route_enabled = on ? 1 : 0;
  if (!on) reset_match_state();
  return s_warm_route_enabled;
}

// Copies newest first and returns how many entries were written, at most the 128 the ring still
// holds.
int cdrom_get_bursts(CdReadBurst* out, int capacity) {
  if (!out || capacity <= 0) return 0;
  const u32 n = std::min({static_cast<u32>(capacity), kBurstSlots, s_burst_count});
  for (u32 i = 0; i < n; ++i) out[i] = s_bursts[(s_burst_count - 1 - i) % kBurstSlots];
  return static_cast<int>(n);
}

u32 cdrom_get_burst_total() { return s_burst_count; }

// Writes members without the enclosing braces, which the caller has to add. The result is
// snprintf's: a value of size or more means the text was cut. With no route active, the first
// registered route supplies the arm LBA, entry count and rate.
int cdrom_warm_route_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return size;
  const CdWarmRoute* shown = active_route();
  if (!shown && s_warm_routes_count) shown = &s_warm_routes[0];
  return std::snprintf(
      buffer, static_cast<size_t>(size),
      "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,"
      "\"active_route\":%d,\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,"
      "\"matches\":%llu,\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,"
      "\"consumer_wait_cycles\":%llu",
      s_warm_route_configured, s_warm_route_enabled, s_warm_route_armed, s_warm_route_active,
      s_warm_routes_count, s_warm_route_active ? s_warm_route_active_index : -1,
      shown ? shown->arm_lba : -1, shown ? shown->route_entries : 0, s_warm_route_next,
      shown ? shown->rate : 0, static_cast<unsigned long long>(s_warm_route_matches),
      static_cast<unsigned long long>(s_warm_route_mismatches),
      static_cast<unsigned long long>(s_warm_route_sectors),
      static_cast<unsigned long long>(s_warm_route_consumer_waits),
      static_cast<unsigned long long>(s_warm_route_consumer_wait_cycles));
}
