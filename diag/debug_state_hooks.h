// Producers behind the state commands: the I/O-port traces the memory map
// feeds and the per-dispatch watches (cycle watch, PC probe). Each is armed
// by one flag that the caller tests before it calls in, so nothing is done
// on a port access or a dispatch while nothing is armed.
#pragma once
#include "core/cpu_state.h"

// Nonzero once the I/O-port rings exist (debug_server_init); the memory
// map then reports every port access through debug_server_trace_mmio_*.
extern u32 g_io_trace_armed;
// Nonzero while the cycle watch or the PC probe is armed; the dispatcher
// then reports each dispatched address through debug_dispatch_watch.
extern u32 g_dispatch_watch_armed;

// Nonzero once debug_server_init ran. The vblank step then records each
// frame and takes the injected pad input, and the dispatcher feeds the
// function-entry ring; without the server each of them costs one test.
extern u32 g_debug_server_live;
// Appends a function-entry record for a guest function being dispatched.
void debug_fn_entry_note(const CPUState* ctx, u32 target);

// Feeds the armed dispatch watches with one dispatched guest address.
void debug_dispatch_watch(CPUState* ctx, u32 target);
// Recomputes g_dispatch_watch_armed after a watch armed or disarmed.
void dispatch_watch_refresh();

// Each GP1 word write, with the same CPU context as the port traces; it
// feeds the GPU's GP1 ring (gp1_dump).
void debug_server_trace_gp1_write(u32 value);

// Allocates the I/O-port rings (once), zeroes their counters and loads the
// default read ranges (debug_server_init).
void io_port_trace_init();
// Arms the PC probe from PSX_KX_INTRO_PROBE / PSX_PC_PROBE (debug_server_init).
void pc_probe_arm_from_env();
// Dispatch-time probe hit (called through debug_dispatch_watch).
void pc_probe_note_dispatch(const CPUState* ctx, u32 target);
int pc_probe_sample_count();
