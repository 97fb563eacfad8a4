// The traces are never armed yet: the recording calls do nothing.
#include "diag/device_trace.h"

u64 s_frame_count = 0;

void device_trace_note(u32, u32) {}
void event_ring_record_aux(u32, u32, u32) {}
void event_ring_record(u32, u32) {}
void parity_trace_note_write(u32, u32, u32) {}
void starvation_watchdog_check() {}
void starvation_ring_pc_sample() {}
void starvation_ring_record(u32, u32) {}
int parity_trace_is_armed() { return 0; }
void parity_trace_record(u32, u32, u32, u32, u32, u32 (*)(CPUState*, u32), CPUState*) {}
