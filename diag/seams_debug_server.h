// Debug-server state and calls the crash and freeze reports read, declared
// here until the debug server module exists.
#pragma once
#include <cstdint>

extern uint64_t s_frame_count;
extern uint32_t g_debug_current_func_addr;
extern uint32_t g_debug_last_store_pc;

// Each out-pointer may be null; listening = 1 while the server listens.
void debug_server_get_status(int* listening, int* port, int* error);
// The emulation thread's service point for debug requests.
void debug_server_poll();
