// Pieces of the debug server shared between its own files.
#pragma once
#include "diag/debug_server.h"

extern CPUState* s_cpu;
extern u32 s_rwatch_lo, s_rwatch_hi;

// Frame recorder (record buffer and fingerprint ring).
bool debug_server_rings_ready();
void debug_frame_record_init_from_env();  // PSX_RECORD_FRAME, PSX_READ_WATCH
void debug_frame_record_alloc();          // the record buffer and the fingerprint ring
void debug_fingerprint_append(u32 frame, u64 cycles);

// Phase sampler thread body; started once by debug_server_init.
void phase_sampler_start();

// 1 while a handler runs (a poll from inside a handler does nothing).
int debug_server_in_command();

// Set by `quit`: the poll lets the reply go out, then ends the process.
extern int s_quit_requested;

// Command tables by family, each ending with {nullptr, nullptr}; the lookup
// walks them in this order. Each family keeps its rows and handlers in its
// own file.
extern const debug_command g_debug_cmds_run[];    // input, run control, frames, screenshots, ws, GPU/GTE
extern const debug_command g_debug_cmds_media[];  // GPU traces, MDEC, OpenGL, SPU/audio, serial port
extern const debug_command g_debug_cmds_trace[];  // restore/thread/register traces, dispatch, overlays
extern const debug_command g_debug_cmds_watch[];  // CD-ROM reads, watchpoints, write traces, freeze
extern const debug_command g_debug_cmds_state[];  // core rings, PC probe, I/O ports, IRQ/timers/DMA, CD-ROM

// Command handlers by family; the core table lives in debug_commands.cpp.
#define DEBUG_HANDLER(name) void handle_##name(int id, const char* request)
DEBUG_HANDLER(phase_profile);
DEBUG_HANDLER(phase_hot);
DEBUG_HANDLER(data_shards);
DEBUG_HANDLER(vsync_query_hle);
DEBUG_HANDLER(warm_cd_route);
DEBUG_HANDLER(idle_skip);
DEBUG_HANDLER(lockstep);
DEBUG_HANDLER(lockstep_func);
DEBUG_HANDLER(ping);
DEBUG_HANDLER(xlate);
DEBUG_HANDLER(vk_perf);
DEBUG_HANDLER(game_options);
DEBUG_HANDLER(stack_profile);
DEBUG_HANDLER(xprobe);
DEBUG_HANDLER(xprobe_arm);
DEBUG_HANDLER(xprobe_watch);
DEBUG_HANDLER(ce_profile);
DEBUG_HANDLER(get_registers);
DEBUG_HANDLER(read_ram);
DEBUG_HANDLER(write_ram);
DEBUG_HANDLER(starv_ring);
DEBUG_HANDLER(parity_dump);
DEBUG_HANDLER(parity_ctl);
DEBUG_HANDLER(devtrace_dump);
DEBUG_HANDLER(devtrace_ctl);
DEBUG_HANDLER(latency);
DEBUG_HANDLER(frame);
DEBUG_HANDLER(frame_fingerprint);
DEBUG_HANDLER(record_frame);
DEBUG_HANDLER(record_frame_dump);
DEBUG_HANDLER(record_reads_dump);
DEBUG_HANDLER(quit);

// Test hooks of the frame recorder.
void debug_frame_record_reset_for_tests();
void debug_frame_record_push_for_tests(u8 kind, u32 addr, u32 val);
// Test hooks of the phase sampler's hot tables (static: set 's').
void debug_phase_hot_count_for_tests(bool static_table, u32 address);
void debug_phase_hot_reset_for_tests();
