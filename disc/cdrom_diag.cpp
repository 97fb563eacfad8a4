// The drive's diagnostic rings (register and event trace, command and
// sector histories, per-sector timing) and the statistics drawn from them.
// Storage is taken on first use; nothing here changes what the drive does.
#include <algorithm>
#include <cstdio>

#include "core/psx_cycles.h"
#include "diag/device_trace.h"
#include "disc/cdrom_internal.h"
#include "platform/seq_ring.h"

u32 g_cd_overwrite_count = 0, g_cd_overwrite_first_frame = 0, g_cd_overwrite_first_prev = 0,
    g_cd_overwrite_first_new = 0, g_cd_overwrite_last_frame = 0, g_cd_overwrite_last_prev = 0,
    g_cd_overwrite_last_new = 0;

namespace {

constexpr u32 kTraceSize = 65536;
constexpr u32 kHistorySize = 8192;
constexpr u32 kTimingSize = 4096;
// 451,584 cycles; an interrupt seen longer than this after its sector arrived is counted in
// intc_over.
constexpr u64 kOneSectorAt1x = 0x6E400;

platform::SeqRing<CdTraceEntry, kTraceSize> cdrom_trace;
platform::SeqRing<CdCommandHistoryEntry, kHistorySize> command_history;
platform::SeqRing<CdSectorHistoryEntry, kHistorySize> sector_history;
platform::SeqRing<CdTimingRecord, kTimingSize> s_cd_timing;

// Both hold sequence numbers, with -1 for none, and not pointers: each use looks the record up
// again, because its slot may have been reused by then.
s64 s_cd_timing_irq_seq = -1;      // record of the last INT1 raised
s64 s_cd_timing_pending_seq = -1;  // record of the waiting INT1
// The statistics window: the first sequence number and the cycle at which it began.
u64 s_cd_timing_reset_seq = 0, s_cd_timing_reset_cycle = 0;
u64 s_cd_timing_stream_starts = 0;

// How many delays of one kind were reported, and the sum of their cycles.
struct Probe {
  u64 count, cycles;
};
Probe s_cd_probe_read_start, s_cd_probe_seek, s_cd_probe_pause, s_cd_probe_motor, s_cd_probe_stop;

bool s_rings_held = false;  // a debug dump reads the rings across polls

// While the rings are held a record goes to a scratch slot and is lost.
template <typename T, u32 N>
T* push_with_seq(platform::SeqRing<T, N>& ring) {
  if (s_rings_held) {
    // Callers fill in the returned record without a null check, so a held ring must still hand out
    // a real one. It is cleared each time and the ring's total does not move.
    static T scratch;
    scratch = T{};
    return &scratch;
  }
  // Read before the push, so the first record gets sequence 0 and the newest is always total - 1.
  const u64 seq = ring.total();
  T* e = ring.push();
  e->seq = seq;
  return e;
}

CdTimingRecord* timing_at(s64 seq) { return seq < 0 ? nullptr : s_cd_timing.find(static_cast<u64>(seq)); }
// On an empty ring this asks for -1 and gets null, which the callers test for.
CdTimingRecord* timing_current() { return timing_at(static_cast<s64>(s_cd_timing.total()) - 1); }

}  // namespace

namespace cdrom_detail {

CdTraceEntry* trace_push() { return push_with_seq(cdrom_trace); }
CdCommandHistoryEntry* command_history_push() { return push_with_seq(command_history); }
CdSectorHistoryEntry* sector_history_push() { return push_with_seq(sector_history); }

}  // namespace cdrom_detail

void cdrom_debug_rings_hold(bool on) { s_rings_held = on; }

namespace cdrom_detail {

// Leaves the timing ring, its window and the probes as they are; cdrom_timing_reset restarts those
// statistics.
void clear_histories() {
  cdrom_trace.wipe();
  command_history.wipe();
  sector_history.wipe();
}

// Opens the record of one sector. The *_current functions act on the newest record, so this has to
// run before they can mark that sector. due is when the sector was scheduled and now is when it
// arrived; the statistics compare the two.
void timing_open(u64 due, u64 now, s32 lba) {
  CdTimingRecord* r = push_with_seq(s_cd_timing);
  r->due = due;
  r->buffer = now;
  r->frame = static_cast<u32>(s_frame_count);
  r->lba = lba;
}

void timing_flag_current(u8 flags) {
  if (CdTimingRecord* r = timing_current()) r->flags |= flags;
}

void timing_irq_armed_current(u64 now) {
  CdTimingRecord* r = timing_current();
  if (!r) return;
  r->flags |= kCdTimingIrqArmed;
  r->irq_arm = now;
  // Remembered so that timing_intc_seen can stamp this record later, even after newer sectors have
  // opened theirs.
  s_cd_timing_irq_seq = static_cast<s64>(r->seq);
}

// Only remembers which sector's INT1 is waiting; the kCdTimingPended flag is not set here.
void timing_pended_current() {
  if (CdTimingRecord* r = timing_current()) s_cd_timing_pending_seq = static_cast<s64>(r->seq);
}

// Raises the waiting INT1 in the statistics. It stamps the record remembered by
// timing_pended_current and not the newest one, since more sectors may have arrived during the
// wait. The wait ends even if the record can no longer be found.
void timing_irq_armed_pending(u64 now) {
  if (CdTimingRecord* r = timing_at(s_cd_timing_pending_seq)) {
    r->flags |= kCdTimingIrqArmed;
    r->irq_arm = now;
    s_cd_timing_irq_seq = s_cd_timing_pending_seq;
  }
  s_cd_timing_pending_seq = -1;
}

void timing_pending_lost() {
  if (CdTimingRecord* r = timing_at(s_cd_timing_pending_seq)) r->flags |= kCdTimingLost;
}

// Stamps the record of the last INT1 raised. Only the first sighting counts, so repeated calls for
// the same interrupt keep the earliest time.
void timing_intc_seen(u64 now) {
  CdTimingRecord* r = timing_at(s_cd_timing_irq_seq);
  if (!r || (r->flags & kCdTimingIntcSeen)) return;
  r->flags |= kCdTimingIntcSeen;
  r->intc = now;
}

// Adds one delay to the probe its letter selects; other letters are ignored. 'R' also counts a
// stream start.
void probe_add(char kind, u64 delay) {
  Probe* p = kind == 'R'   ? &s_cd_probe_read_start
             : kind == 'S' ? &s_cd_probe_seek
             : kind == 'P' ? &s_cd_probe_pause
             : kind == 'M' ? &s_cd_probe_motor
             : kind == 'T' ? &s_cd_probe_stop
                           : nullptr;
  if (!p) return;
  ++p->count;
  p->cycles += delay;
  if (kind == 'R') ++s_cd_timing_stream_starts;
}

}  // namespace cdrom_detail

// ---- Getters ---------------------------------------------------------------
u64 cdrom_debug_get_trace(const CdTraceEntry** out) {
  if (out) *out = cdrom_trace.data();
  return cdrom_trace.total();
}
void cdrom_debug_clear_trace() { cdrom_trace.wipe(); }

u64 cdrom_debug_get_command_history(const CdCommandHistoryEntry** out) {
  if (out) *out = command_history.data();
  return command_history.total();
}
void cdrom_debug_clear_command_history() { command_history.wipe(); }

u64 cdrom_debug_get_sector_history(const CdSectorHistoryEntry** out) {
  if (out) *out = sector_history.data();
  return sector_history.total();
}
void cdrom_debug_clear_sector_history() { sector_history.wipe(); }

u64 cdrom_timing_total() { return s_cd_timing.total(); }

int cdrom_timing_record(u64 seq, CdTimingRecord* out) {
  CdTimingRecord r;
  // The stored sequence is compared as well, so a slot that holds another record is refused. On
  // failure out stays untouched.
  if (!out || !s_cd_timing.get(seq, &r) || r.seq != seq) return 0;
  *out = r;
  return 1;
}

// Wipes no records: it marks where the new window starts, and older ones can still be read through
// cdrom_timing_record. Counters and probes have no sequence to filter by and are zeroed.
u64 cdrom_timing_reset() {
  const u64 now = psx_get_cycle_count();
  s_cd_timing_reset_seq = s_cd_timing.total();
  s_cd_timing_reset_cycle = now;
  s_cd_timing_stream_starts = 0;
  s_cd_probe_read_start = s_cd_probe_seek = s_cd_probe_pause = s_cd_probe_motor = s_cd_probe_stop = Probe{};
  return now;
}

namespace {
// Sums over the data sectors of the window. Early sectors are only counted, while late_sum,
// late_max and bins cover those on time or late.
struct TimingStats {
  u64 data, exact, early, late, late_sum, late_max, bins[5];
  u64 armed, arm_sum, arm_max;
  u64 intc, intc_sum, intc_max, intc_over;
  u64 pended, lost, dma;
  u64 min_due, max_buffer;
};

TimingStats gather_timing_stats() {
  TimingStats s{};
  // The largest value, so the first data record replaces it. It remains when there is none, which
  // is why the span is computed only if data is nonzero.
  s.min_due = ~0ull;
  const u64 total = s_cd_timing.total();
  // Starts at the window or at the oldest record the ring can still hold, whichever is later: with
  // 5,000 records and a reset at 100, it starts at 904.
  const u64 first = std::max(s_cd_timing_reset_seq, total > kTimingSize ? total - kTimingSize : 0);
  for (u64 seq = first; seq < total; ++seq) {
    CdTimingRecord r;
    // Records without the data flag are skipped entirely, so pended, lost and dma below count data
    // sectors only.
    if (!s_cd_timing.get(seq, &r) || r.seq != seq || !(r.flags & kCdTimingData)) continue;
    ++s.data;
    s.min_due = std::min(s.min_due, r.due);
    s.max_buffer = std::max(s.max_buffer, r.buffer);
    // Split off first because the unsigned subtraction below would wrap for an early sector.
    if (r.buffer < r.due) {
      ++s.early;
    } else {
      const u64 late = r.buffer - r.due;
      late == 0 ? ++s.exact : ++s.late;
      s.late_sum += late;
      s.late_max = std::max(s.late_max, late);
      // The bins are 0, 1-64, 65-1,024, 1,025-5,000 and above 5,000 cycles; 300 cycles late falls
      // in bins[2].
      ++s.bins[late == 0 ? 0 : late <= 64 ? 1 : late <= 1024 ? 2 : late <= 5000 ? 3 : 4];
    }
    // The time comparison keeps the unsigned difference from wrapping, here and for intc below.
    if ((r.flags & kCdTimingIrqArmed) && r.irq_arm >= r.buffer) {
      ++s.armed;
      s.arm_sum += r.irq_arm - r.buffer;
      s.arm_max = std::max(s.arm_max, r.irq_arm - r.buffer);
    }
    if ((r.flags & kCdTimingIntcSeen) && r.intc >= r.buffer) {
      const u64 d = r.intc - r.buffer;
      ++s.intc;
      s.intc_sum += d;
      s.intc_max = std::max(s.intc_max, d);
      if (d > kOneSectorAt1x) ++s.intc_over;
    }
    if (r.flags & kCdTimingPended) ++s.pended;
    if (r.flags & kCdTimingLost) ++s.lost;
    if (r.flags & kCdTimingDma) ++s.dma;
  }
  return s;
}

unsigned long long avg(u64 sum, u64 n) { return n ? sum / n : 0; }
}  // namespace

int cdrom_timing_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const TimingStats s = gather_timing_stats();
  // Counts every record since the reset, data or not, including overwritten ones. Beyond 4,096 the
  // excess is reported as dropped: 5,000 records give 904.
  const u64 records = s_cd_timing.total() - s_cd_timing_reset_seq;
  // From the earliest due time to the latest arrival, or 0 without data sectors.
  const u64 span = s.data && s.max_buffer > s.min_due ? s.max_buffer - s.min_due : 0;
  const u64 now = psx_get_cycle_count();
  // 0 if the cycle counter now reads lower than at the reset.
  const u64 window = now > s_cd_timing_reset_cycle ? now - s_cd_timing_reset_cycle : 0;
  const u64 latency = s_cd_probe_read_start.cycles + s_cd_probe_pause.cycles +
                      s_cd_probe_seek.cycles + s_cd_probe_motor.cycles + s_cd_probe_stop.cycles;
  using ull = unsigned long long;
  // The arguments must follow the order of the keys exactly. The casts make each u64 match %llu
  // whatever type it is defined as; avg already returns that type.
  return std::snprintf(
      buffer, static_cast<size_t>(size),
      "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,"
      "\"schedule_exact\":%llu,\"schedule_early\":%llu,\"schedule_late\":%llu,"
      "\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,\"late_bins\":[%llu,%llu,%llu,%llu,%llu],"
      "\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,\"intc_exposed\":%llu,"
      "\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,\"exposure_over_1x_sector\":%llu,"
      "\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,\"data_span_cycles\":%llu,"
      "\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
      "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,"
      "\"motor_count\":%llu,\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,"
      "\"latency_upper_cycles\":%llu",
      ull(s_cd_timing_stream_starts), ull(records), ull(records > kTimingSize ? records - kTimingSize : 0),
      ull(s.data), ull(s.exact), ull(s.early), ull(s.late), avg(s.late_sum, s.late), ull(s.late_max),
      ull(s.bins[0]), ull(s.bins[1]), ull(s.bins[2]), ull(s.bins[3]), ull(s.bins[4]), ull(s.armed),
      avg(s.arm_sum, s.armed), ull(s.arm_max), ull(s.intc), avg(s.intc_sum, s.intc),
      ull(s.intc_max), ull(s.intc_over), ull(s.pended), ull(s.lost), ull(s.dma), ull(span),
      ull(window), ull(s_cd_probe_read_start.count), ull(s_cd_probe_read_start.cycles),
      ull(s_cd_probe_pause.count), ull(s_cd_probe_pause.cycles), ull(s_cd_probe_seek.count),
      ull(s_cd_probe_seek.cycles), ull(s_cd_probe_motor.count), ull(s_cd_probe_motor.cycles),
      ull(s_cd_probe_stop.count), ull(s_cd_probe_stop.cycles), ull(latency));
}
