// Root counters on the guest clock. Advancing converts cycles to ticks by
// each counter's clock and then steps from event to event (target, wrap),
// so the cost does not depend on the number of cycles.
#include "core/timers.h"

#include <algorithm>
#include <cstring>

#include "core/interrupts.h"
#include "diag/device_trace.h"

namespace {
constexpr u32 kBase = 0x1F801100;
constexpr u32 kEnd = 0x1F80112F;
constexpr u32 kNoIrq = 0xFFFFFFFFu;

constexpr u32 kModeStoredBits = 0x3FF;
constexpr u32 kModeResetAtTarget = 1u << 3;
constexpr u32 kModeIrqTarget = 1u << 4;
constexpr u32 kModeIrqWrap = 1u << 5;
constexpr u32 kModeRepeat = 1u << 6;
constexpr u32 kModeToggle = 1u << 7;
constexpr u32 kModeClock8 = 1u << 8;   // counter 0 dot clock, counter 1 hblank
constexpr u32 kModeClock9 = 1u << 9;   // counter 2 system clock / 8
constexpr u32 kModeIrqLine = 1u << 10; // active low
constexpr u32 kModeReachedTarget = 1u << 11;
constexpr u32 kModeReachedWrap = 1u << 12;
constexpr u32 kModeMax = 0x1FFF;

constexpr u32 kDotDivisor = 5;
constexpr u32 kHblankCycles = 2146;
constexpr u32 kSysDiv8 = 8;
constexpr u32 kHblanksPerFrame = 263;

constexpr u32 kEvEnq = 9, kEvDeq = 10;
constexpr u32 kEvSourceCounter0 = 24;

constexpr u32 timer_irq[3] = {4, 5, 6};
}  // namespace

RootCounter timers[3];
u32 timer_frac[3];
u64 g_timer_irq_fired[3];

// Cycles per tick of the clock a mode selects; 1 for the system clock.
static u32 clock_divisor(u32 i, u32 mode) {
  if (i == 0 && (mode & kModeClock8)) return kDotDivisor;
  if (i == 1 && (mode & kModeClock8)) return kHblankCycles;
  if (i == 2 && (mode & kModeClock9)) return kSysDiv8;
  return 1;
}
static u32 divisor(u32 i) { return clock_divisor(i, timers[i].mode); }

// Ticks to the target (a full period when sitting on it) and to the wrap.
static u32 ticks_to_target(const RootCounter& t) {
  return t.count == t.target ? 0x10000u : (u32{t.target} - t.count) & 0xFFFF;
}
static u32 ticks_to_wrap(const RootCounter& t) { return 0x10000u - t.count; }

void timers_init() {
  for (u32 i = 0; i < 3; ++i) {
    timers[i] = RootCounter{};
    timer_frac[i] = 0;
  }
}

static void fire(u32 i) {
  RootCounter& t = timers[i];
  ++g_timer_irq_fired[i];
  if (t.mode & kModeToggle) {
    t.toggle ^= 1;
    if (t.toggle) {
      t.mode &= ~kModeIrqLine;
      psx_irq_raise(timer_irq[i], i);
    } else {
      t.mode |= kModeIrqLine;
    }
  } else {
    t.mode &= ~kModeIrqLine;
    psx_irq_raise(timer_irq[i], i);
    t.mode |= kModeIrqLine;
  }
  if (!(t.mode & kModeRepeat)) t.mode &= ~(kModeIrqTarget | kModeIrqWrap);
  event_ring_record_aux(kEvDeq, kEvSourceCounter0 + i, t.count);
}

// Just reset at the target: from here the counter repeats one period (the
// target, or 0x10000 with both events for target 0). Whole periods in even
// numbers change nothing but the fired count: the toggle phase comes back,
// the line was raised by the event just seen, the status bits are set. So a
// small target costs the same as a large one.
static u32 skip_periods(u32 i, u32 ticks) {
  const RootCounter& t = timers[i];
  const u32 period = t.target ? t.target : 0x10000u;
  const u32 events = ticks / period;
  if (events <= 2) return ticks;
  const u32 skip = (events - 2) & ~1u;
  const u32 fires = ((t.mode & kModeIrqTarget) ? 1u : 0u) +
                    ((t.target == 0 && (t.mode & kModeIrqWrap)) ? 1u : 0u);
  g_timer_irq_fired[i] += u64{skip} * fires;
  return ticks - skip * period;
}

static void apply_ticks(u32 i, u32 ticks) {
  RootCounter& t = timers[i];
  while (ticks) {
    const u32 d = ticks_to_target(t);
    const u32 w = ticks_to_wrap(t);
    const u32 step = std::min({ticks, d, w});
    t.count = static_cast<u16>(t.count + step);
    ticks -= step;
    if (step == d) {
      t.mode |= kModeReachedTarget;
      if (t.mode & kModeIrqTarget) fire(i);
      if (t.mode & kModeResetAtTarget) t.count = 0;
    }
    if (step == w) {
      t.mode |= kModeReachedWrap;
      if (t.mode & kModeIrqWrap) fire(i);
    }
    if (step == d && (t.mode & kModeResetAtTarget) && t.count == 0) ticks = skip_periods(i, ticks);
  }
}

void timers_advance(u32 cycles) {
  if (cycles == 0) return;
  for (u32 i = 0; i < 3; ++i) {
    const u32 div = divisor(i);
    u32 ticks = cycles;
    if (div != 1) {
      const u64 total = u64{timer_frac[i]} + cycles;
      ticks = static_cast<u32>(total / div);
      timer_frac[i] = static_cast<u32>(total % div);
    }
    apply_ticks(i, ticks);
  }
}

u32 timers_cycles_to_irq(u32 i_mask) {
  u32 best = kNoIrq;
  for (u32 i = 0; i < 3; ++i) {
    const RootCounter& t = timers[i];
    if (!(i_mask & (1u << timer_irq[i])) || !(t.mode & (kModeIrqTarget | kModeIrqWrap))) continue;
    const u32 w = ticks_to_wrap(t);
    u32 ticks = w;
    if (t.mode & kModeIrqTarget) {
      ticks = ticks_to_target(t);
      if ((t.mode & kModeIrqWrap) && w <= ticks) ticks = w;
    }
    const s64 cycles = s64{ticks} * divisor(i) - (divisor(i) != 1 ? timer_frac[i] : 0);
    best = std::min<u32>(best, cycles <= 0 ? 0 : static_cast<u32>(std::min<s64>(cycles, kNoIrq)));
  }
  return best;
}

static bool decode(u32 address, u32* counter, u32* reg) {
  if (address < kBase || address > kEnd) return false;
  *counter = (address - kBase) >> 4;
  *reg = address & 0xF;
  return *reg == 0 || *reg == 4 || *reg == 8;
}

u32 timers_read(u32 address) {
  u32 i, reg;
  if (!decode(address, &i, &reg)) return 0;
  RootCounter& t = timers[i];
  if (reg == 0) return t.count;
  if (reg == 8) return t.target;
  const u32 mode = t.mode;
  t.mode &= ~(kModeReachedTarget | kModeReachedWrap);
  return mode;
}

void timers_write(u32 address, u32 value) {
  u32 i, reg;
  if (!decode(address, &i, &reg)) return;
  RootCounter& t = timers[i];
  if (reg == 0) {
    t.count = static_cast<u16>(value);
  } else if (reg == 8) {
    t.target = static_cast<u16>(value);
  } else {
    t.mode = (value & kModeStoredBits) | kModeIrqLine;
    t.count = 0;
    timer_frac[i] = 0;
    t.toggle = 0;
    event_ring_record_aux(kEvEnq, kEvSourceCounter0 + i, t.target);
  }
}

void timers_get_snapshot(u16 counts[3], u32 modes[3], u16 targets[3], u32 toggles[3], u32 carried[3]) {
  for (u32 i = 0; i < 3; ++i) {
    counts[i] = timers[i].count;
    modes[i] = timers[i].mode;
    targets[i] = timers[i].target;
    toggles[i] = timers[i].toggle;
    carried[i] = timer_frac[i];
  }
}

void timers_set_snapshot(const u16 counts[3], const u32 modes[3], const u16 targets[3],
                         const u32 toggles[3], const u32 carried[3]) {
  for (u32 i = 0; i < 3; ++i) {
    timers[i] = RootCounter{counts[i], modes[i], targets[i], toggles[i]};
    timer_frac[i] = carried[i];
  }
}

void timers_get_debug(u32 counter, u16* count, u16* target, u32* mode, u64* fired) {
  if (counter > 2) return;
  if (count) *count = timers[counter].count;
  if (target) *target = timers[counter].target;
  if (mode) *mode = timers[counter].mode;
  if (fired) *fired = g_timer_irq_fired[counter];
}

// One tick without carried cycles.
static void single_tick(u32 i) {
  RootCounter& t = timers[i];
  const bool wraps = t.count == 0xFFFF;
  t.count = static_cast<u16>(t.count + 1);
  if (t.count == t.target) {
    t.mode |= kModeReachedTarget;
    if (t.mode & kModeIrqTarget) fire(i);
    if (t.mode & kModeResetAtTarget) t.count = 0;
  }
  if (wraps) {
    t.mode |= kModeReachedWrap;
    if (t.mode & kModeIrqWrap) fire(i);
  }
}

static void tick_n(u32 i, u32 n) {
  for (u32 k = 0; k < n; ++k) single_tick(i);
}

void timers_tick(s32 ticks) {
  const u32 n = ticks > 0 ? static_cast<u32>(ticks) : 0;
  const bool hblank = timers[1].mode & kModeClock8;
  if (hblank) tick_n(1, kHblanksPerFrame);
  if (!(timers[0].mode & kModeClock8)) tick_n(0, n);
  if (!hblank) tick_n(1, n);
  tick_n(2, (timers[2].mode & kModeClock9) ? n / 8 : n);
}

// ---- Save-state section ----

namespace {
constexpr u32 kSectionBytes = 48;

u32 rd_le(const u8* p, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; ++i) v |= u32{p[i]} << (8 * i);
  return v;
}
void wr_le(u8* p, u32 v, u32 n) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
}  // namespace

u32 timers_snapshot_bytes() { return kSectionBytes; }

void timers_snapshot_write(u8* buf) {
  if (buf == nullptr) return;
  u16 counts[3], targets[3];
  u32 modes[3], toggles[3], carried[3];
  timers_get_snapshot(counts, modes, targets, toggles, carried);
  u8* p = buf;
  for (u16 v : counts) wr_le(p, v, 2), p += 2;
  for (u32 v : modes) wr_le(p, v, 4), p += 4;
  for (u16 v : targets) wr_le(p, v, 2), p += 2;
  for (u32 v : toggles) wr_le(p, v, 4), p += 4;
  for (u32 v : carried) wr_le(p, v, 4), p += 4;
}

s32 timers_snapshot_read(const u8* buf, u32 size) {
  if (buf == nullptr || size != kSectionBytes) return 0;
  u16 counts[3], targets[3];
  u32 modes[3], toggles[3], carried[3];
  const u8* p = buf;
  for (u16& v : counts) v = static_cast<u16>(rd_le(p, 2)), p += 2;
  for (u32& v : modes) v = rd_le(p, 4), p += 4;
  for (u16& v : targets) v = static_cast<u16>(rd_le(p, 2)), p += 2;
  for (u32& v : toggles) v = rd_le(p, 4), p += 4;
  for (u32& v : carried) v = rd_le(p, 4), p += 4;
  // A mode holds at most bits 0-12; a toggle is a phase bit; carried cycles
  // stay below the divisor of the clock the mode selects.
  for (u32 i = 0; i < 3; ++i) {
    const u32 m = modes[i];
    const u32 div = clock_divisor(i, m);
    if (m > kModeMax || toggles[i] > 1 || (div == 1 ? carried[i] != 0 : carried[i] >= div)) return 0;
  }
  timers_set_snapshot(counts, modes, targets, toggles, carried);
  return 1;
}
