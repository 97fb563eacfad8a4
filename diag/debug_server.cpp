#include "diag/debug_server.h"

CPUState* debug_cpu_ptr = nullptr;
int g_ram_read_watch_active = 0;
u32 g_debug_current_func_addr = 0;
u64 s_frame_count = 0;  // frames presented, shared with the core

void debug_server_set_cpu(CPUState* ctx) { debug_cpu_ptr = ctx; }
void debug_server_trace_mmio_read(u32, u32, u32) {}
void debug_server_trace_mmio_write(u32, u32, u32) {}
void debug_server_trace_ram_read_watch(u32, u32) {}
void debug_server_trace_write_check(u32, u32, u32, u32) {}
void debug_server_poll() {}
void debug_server_log_restore_event(u32, u32, u32) {}
void debug_server_log_thread_event(u32, CPUState*, u32, u32, u32) {}
void debug_server_trace_dispatch(u32) {}
void debug_server_log_sio_write(u32, u32, u32) {}
