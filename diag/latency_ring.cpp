/*
 * Keeps the timing of recent frames in a fixed ring and turns it into JSON statistics or a
 * timeline. latency_ring_frame_begin opens a record, and the later marks and restamps act on that
 * newest record, so it has to run first in each frame. For a report, collect gathers one statistic
 * into a shared scratch array and add_stat sorts and prints it before the next is collected. Frame
 * numbers only grow between resets; a number maps to its slot by remainder, and the stored seq
 * tells whether the slot still belongs to that frame.
 */
#include "diag/latency_ring.h"

#include <algorithm>
#include <cstring>

#include "platform/text_buf.h"
#include "render_gl/host_time.h"

namespace {

LatencyRecord s_ring[kLatencySlots];  // 160 KiB
// Number of frames begun since the last reset; the newest frame is s_head - 1.
uint64_t s_head = 0;
char s_backend[16] = "?";
int s_present_mode = 1;
// Handed from collect to add_stat: only the first n values that collect returned are valid, and
// the next collect overwrites them.
double s_scratch[kLatencySlots];
uint64_t (*s_counter)() = psx_host_perf_counter;
uint64_t s_test_frequency = 0;

// A counter of 10,000,000 ticks per second gives 0.1. An unknown frequency of 0 counts one tick as
// a second, which avoids dividing by zero.
double us_per_tick() {
  const uint64_t f = s_test_frequency ? s_test_frequency : psx_host_perf_frequency();
  return f > 0 ? 1000000.0 / static_cast<double>(f) : 1000000.0;
}

LatencyRecord& slot(uint64_t n) { return s_ring[n % kLatencySlots]; }
// The n < s_head test is needed because a zeroed slot 0 has seq 0 and would otherwise pass for
// frame 0 before it has begun.
bool held(uint64_t n) { return slot(n).seq == n && n < s_head; }

enum Stat { kFramePeriod, kInputToSwap, kSwapBlock, kInputToPaced };

// Samples of one statistic over frames max(0, head - window) .. head - 1.
int collect(Stat which, int window) {
  // With s_head 1000 and window 240 the loop visits frames 760 to 999. A window beyond the ring
  // size adds nothing, as overwritten frames fail held().
  const uint64_t w = window <= 0 ? 240 : static_cast<uint64_t>(window);
  const double k = us_per_tick();
  int n = 0;
  for (uint64_t f = s_head > w ? s_head - w : 0; f < s_head && n < int(kLatencySlots); ++f) {
    if (!held(f)) continue;
    const LatencyRecord& r = slot(f);
    uint64_t a = 0, b = 0;
    switch (which) {
      case kFramePeriod:
        // A period needs the previous frame's input too, so frame 0 and the oldest frame still in
        // the ring give no sample. This continue leaves the switch and goes on with the loop.
        if (f == 0 || !held(f - 1)) continue;
        a = slot(f - 1).input, b = r.input;
        break;
      case kInputToSwap: a = r.input, b = r.swap_begin; break;
      case kSwapBlock: a = r.swap_begin, b = r.swap_end; break;
      case kInputToPaced: a = r.input, b = r.paced; break;
    }
    // Drops frames that have not reached both stages, such as one still in progress, and pairs in
    // reverse order, whose unsigned difference would wrap.
    if (a == 0 || b == 0 || b < a) continue;
    s_scratch[n++] = static_cast<double>(b - a) * k;
  }
  return n;
}

void add_stat(platform::TextBuf& t, const char* name, int n) {
  double mean = 0, lo = 0, hi = 0, p50 = 0, p95 = 0;
  if (n > 0) {
    std::sort(s_scratch, s_scratch + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += s_scratch[i];
    mean = sum / n;
    lo = s_scratch[0];
    hi = s_scratch[n - 1];
    // For 10 samples p50 is element 5, the upper of the two middle ones, and p95 is element 9.
    // Both indices stay below n.
    p50 = s_scratch[n / 2];
    p95 = s_scratch[static_cast<int>(0.95 * n)];
  }
  t.add("\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
        name, mean, lo, hi, p50, p95, n);
}

}  // namespace

uint64_t latency_ring_frame_begin() {
  const uint64_t n = s_head;
  LatencyRecord& r = slot(n);
  // Clears the stage stamps left by the frame that used this slot 4096 frames ago, so that
  // unreached stages read as 0.
  r = LatencyRecord{0, 0, 0, 0, n};
  const uint64_t now = s_counter();
  s_head = n + 1;
  r.input = now;
  return now;
}

void latency_ring_mark(int stage) {
  if (s_head == 0 || stage < 1 || stage > 3) return;
  LatencyRecord& r = slot(s_head - 1);
  const uint64_t now = s_counter();
  if (stage == 1) r.paced = now;
  else if (stage == 2) r.swap_begin = now;
  else r.swap_end = now;
}

void latency_ring_restamp_input() {
  // Moves the newest frame's input stamp to now, which shortens its input_to_swap and shifts its
  // frame_period. The value returned earlier by latency_ring_frame_begin is then out of date.
  if (s_head > 0) slot(s_head - 1).input = s_counter();
}

void latency_ring_set_backend(const char* name) {
  if (!name) return;
  std::strncpy(s_backend, name, sizeof s_backend - 1);
  // strncpy adds no terminator when the name fills the 15 bytes it may copy.
  s_backend[sizeof s_backend - 1] = 0;
}

void latency_ring_set_present_mode(int mode) { s_present_mode = mode; }

int latency_ring_summary_json(char* buf, int size, int window) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend, s_present_mode,
        static_cast<unsigned long long>(s_head));
  add_stat(t, "frame_period", collect(kFramePeriod, window));
  t.add(",");
  add_stat(t, "input_to_swap", collect(kInputToSwap, window));
  t.add(",");
  add_stat(t, "swap_block", collect(kSwapBlock, window));
  t.add(",");
  add_stat(t, "input_to_paced", collect(kInputToPaced, window));
  t.add("}");
  return static_cast<int>(t.size());
}

int latency_ring_dump_json(char* buf, int size, int count) {
  if (!buf || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  const uint64_t c = count <= 0 ? 120 : static_cast<uint64_t>(count);
  const double k = us_per_tick();
  t.add("[");
  bool first = true;
  uint64_t origin = 0;
  for (uint64_t f = s_head > c ? s_head - c : 0; f < s_head; ++f) {
    if (!held(f)) continue;
    const LatencyRecord& r = slot(f);
    if (first) origin = r.input;
    // Times are microseconds from the first listed frame's input; -1 marks a stage not reached.
    // Converting before subtracting keeps a stamp earlier than the origin negative instead of
    // wrapping.
    auto rel = [&](uint64_t v) { return v ? (static_cast<double>(v) - static_cast<double>(origin)) * k : -1.0; };
    t.add("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
          first ? "" : ",", static_cast<unsigned long long>(f),
          first ? 0.0 : (static_cast<double>(r.input) - static_cast<double>(origin)) * k, rel(r.paced),
          rel(r.swap_begin), rel(r.swap_end));
    first = false;
    // Ends the list early to keep space for the closing bracket. Frames run oldest first, so a
    // short buffer loses the newest ones.
    if (t.room() < 128) break;
  }
  t.add("]");
  return static_cast<int>(t.size());
}

int latency_command_reply(char* buf, int size, int id, int window, int raw, int count) {
  if (!buf || size <= 0) return 0;
  char summary[2048];
  latency_ring_summary_json(summary, sizeof summary, window);
  platform::TextBuf t(buf, static_cast<size_t>(size));
  if (!raw) {
    t.add("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
  } else {
    // Static to keep 16 KiB off the stack; each raw request overwrites it.
    static char frames[16384];  // emulation thread only
    latency_ring_dump_json(frames, sizeof frames, count);
    t.add("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
  }
  return static_cast<int>(t.size());
}

void latency_ring_reset_for_tests() {
  std::memset(s_ring, 0, sizeof s_ring);
  s_head = 0;
  std::strcpy(s_backend, "?");
  s_present_mode = 1;
}

void latency_ring_set_clock_for_tests(uint64_t (*counter)(), uint64_t frequency) {
  // A null counter restores the host clock and ignores the given frequency. A test counter with
  // frequency 0 is still scaled by the host's frequency.
  s_counter = counter ? counter : psx_host_perf_counter;
  s_test_frequency = counter ? frequency : 0;
}
