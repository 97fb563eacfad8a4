// Device trace and event ring: the recording calls devices make.
#pragma once
#include "core/cpu_state.h"

void device_trace_note(u32 kind, u32 value);
void event_ring_record_aux(u32 kind, u32 detail, u32 aux);
void event_ring_record(u32 kind, u32 detail);
void parity_trace_note_write(u32 address, u32 length, u32 writer_pc);
void starvation_watchdog_check();
void starvation_ring_pc_sample();
// A serial-port byte-pacing step (kind 1 start, 2 completion, 3 acknowledge).
void starvation_ring_record(u32 kind, u32 value);

// Frames presented so far (incremented by the frontend's per-frame step).
extern u64 s_frame_count;

// Parity trace: dispatch and thread-switch events; reader samples guest words.
int parity_trace_is_armed();
void parity_trace_record(u32 kind, u32 pc, u32 ra, u32 sp, u32 target,
                         u32 (*reader)(CPUState* ctx, u32 address), CPUState* ctx);
