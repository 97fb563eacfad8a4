// Debug server hooks the machine core calls. The server is never started,
// so the trace hooks have empty bodies.
#pragma once
#include "core/cpu_state.h"

extern CPUState* debug_cpu_ptr;
extern int g_ram_read_watch_active;
extern u32 g_debug_current_func_addr;

void debug_server_set_cpu(CPUState* ctx);
void debug_server_trace_mmio_read(u32 address, u32 value, u32 width_bytes);
void debug_server_trace_mmio_write(u32 address, u32 value, u32 width_bytes);
void debug_server_trace_ram_read_watch(u32 ram_offset, u32 value);
void debug_server_trace_write_check(u32 address, u32 old_value, u32 new_value, u32 width_bytes);
void debug_server_poll();
void debug_server_log_restore_event(u32 kind, u32 pc, u32 status);
void debug_server_log_thread_event(u32 kind, CPUState* ctx, u32 a, u32 b, u32 c);
void debug_server_trace_dispatch(u32 key);
// Every serial-port register write (size 4).
void debug_server_log_sio_write(u32 address, u32 value, u32 size);
