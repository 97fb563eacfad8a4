// Device trace and event ring: the recording calls devices make.
#pragma once
#include "platform/types.h"

void device_trace_note(u32 kind, u32 value);
void event_ring_record_aux(u32 kind, u32 detail, u32 aux);
void event_ring_record(u32 kind, u32 detail);
void parity_trace_note_write(u32 address, u32 length, u32 writer_pc);
void starvation_watchdog_check();
void starvation_ring_pc_sample();

// Frames presented so far (incremented by the frontend's per-frame step).
extern u64 s_frame_count;
