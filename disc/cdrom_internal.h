// What the drive's files share: the warm routes and read bursts
// (cdrom_routes.cpp) and the diagnostic rings and counters (cdrom_diag.cpp)
// that the controller in cdrom.cpp drives.
#pragma once
#include "disc/cdrom.h"

namespace cdrom_detail {

// ---- Warm routes and bursts ----
bool warm_route_active();
// max(500, 564480 / rate) of the active route; 17,640 without a valid one.
s32 warm_route_period();
// Matching on a Setloc to lba (routes configured and enabled).
void warm_route_match(s32 lba);
// The route hold froze the stream for `cycles`.
void warm_route_consumer_wait(u32 cycles);
// Drops every route and its counters (cdrom_init).
void warm_routes_reset();
// A sector queued into the ring, with the speed settings in force.
void burst_note_sector(s32 instant_rate, s32 divisor);
// A burst ended within the last 30 frames.
bool burst_recent();

// ---- Diagnostic rings ----
// Fresh (zeroed) entries with their sequence numbers set.
CdTraceEntry* trace_push();
CdCommandHistoryEntry* command_history_push();
CdSectorHistoryEntry* sector_history_push();
void clear_histories();  // trace, command and sector history (cdrom_init)

// Timing records of a read stream's due sectors.
void timing_open(u64 due, u64 now, s32 lba);
void timing_flag_current(u8 flags);
// The current record's INT1 was raised (now) / waits (pended).
void timing_irq_armed_current(u64 now);
void timing_pended_current();
// The waiting INT1 was delivered at now; true when one was waiting.
void timing_irq_armed_pending(u64 now);
// The waiting INT1 was replaced: its record is flagged lost.
void timing_pending_lost();
// The last raised INT1 reached the interrupt controller.
void timing_intc_seen(u64 now);
// Summed delays: 'R' stream start, 'S' seek, 'P' pause, 'M' motor, 'T' stop.
void probe_add(char kind, u64 delay);

}  // namespace cdrom_detail
