// Debug commands of the input / run-control family: injected pad input and
// routes, the frame-record ring with its snapshot windows, the dirty-RAM
// break, screenshots and the display ring, widescreen tuning and the
// GPU/GTE/precise-geometry state. Handlers live in debug_cmds_*.cpp files of
// this family; the table is g_debug_cmds_run.
#pragma once
#include <cstddef>

#include "diag/debug_server_internal.h"

// ---- pad and turbo hooks (one call per pad sample, that is per guest frame)
// The injected pad word (active-low), or 0xFFFFFFFF when none.
u32 debug_server_get_input_override();
// 1 and the four stick bytes LX, LY, RX, RY when an axis override is set.
int debug_server_get_axis_override(u8 out[4]);
int debug_server_turbo_enabled();

// ---- frame-record ring (allocated by debug_server_init)
void debug_frame_ring_init();
// Writes the record of frame s_frame_count; false when the ring is absent.
bool debug_frame_ring_record();
// The freeze dump's "frame_history" section: the newest `limit` recorded
// frames as a JSON array ("[]" before the ring exists).
namespace platform {
class FdWriter;
}
void debug_server_freeze_dump_frame_history_json(platform::FdWriter& w, u32 limit);
// The one-shot dirty-RAM break: 1 when `address` lies in the armed range
// (the break then disarms and keeps the registers).
int debug_frame_ring_dirty_break(u32 address, const CPUState* cpu);
// 1 while the one-shot dirty-RAM break waits for its dispatch.
int debug_frame_ring_dirty_break_armed();
// Fills this frame's display-ring entry (unless PSX_DISPLAY_RING starts
// with '0'); the ring is allocated on first use.
void debug_display_ring_record(u32 frame);
// Test hooks: drop the rings and reset the counts.
void debug_frame_ring_reset_for_tests();
void debug_display_ring_reset_for_tests();

// Every file a debug command writes goes into the diagnostics folder (the
// working folder): the name must be bare (no separators, no ".."), and one
// longer than the field's width is refused rather than cut into another.
constexpr char kDebugPathRefused[] = "path must be a bare file name (diagnostics folder)";
// The file name of `key` (at most max_chars characters) into out, which
// holds max_chars + 2 bytes; `fallback` when the key is absent. 1 when out
// holds a name, 0 when the key is absent without a fallback, -1 when the
// name is refused (the error reply is sent).
int debug_read_file_name(int id, const char* request, const char* key, size_t max_chars, const char* fallback,
                         char* out);

// Replies built in a block of their own: `{"id":N,"ok":true,` + members
// written by fill(buf, size) + "}" (the members' writer keeps 4 bytes free).
// "alloc failed" when the block cannot be had.
void debug_send_members(int id, size_t size, int (*fill)(char* buf, int size));

DEBUG_HANDLER(set_input);
DEBUG_HANDLER(press);
DEBUG_HANDLER(pad_status);
DEBUG_HANDLER(clear_input);
DEBUG_HANDLER(input_route_clear);
DEBUG_HANDLER(input_route_append);
DEBUG_HANDLER(input_route_start);
DEBUG_HANDLER(input_route_stop);
DEBUG_HANDLER(input_route_status);
DEBUG_HANDLER(savestate);
DEBUG_HANDLER(savestate_status);
DEBUG_HANDLER(turbo);
DEBUG_HANDLER(turbo_state);
DEBUG_HANDLER(pause);
DEBUG_HANDLER(continue);
DEBUG_HANDLER(step);
DEBUG_HANDLER(run_to_frame);

DEBUG_HANDLER(dirty_break_range);
DEBUG_HANDLER(dirty_break_clear);
DEBUG_HANDLER(dirty_break_state);
DEBUG_HANDLER(history);
DEBUG_HANDLER(get_frame);
DEBUG_HANDLER(frame_range);
DEBUG_HANDLER(frame_timeseries);
DEBUG_HANDLER(first_failure);
DEBUG_HANDLER(read_frame_ram);
DEBUG_HANDLER(set_snapshot);
DEBUG_HANDLER(get_snapshots);

DEBUG_HANDLER(screenshot);
DEBUG_HANDLER(screenshot_file);
DEBUG_HANDLER(screenshot_hires);
DEBUG_HANDLER(present_shot);
DEBUG_HANDLER(present_shot_seq);
DEBUG_HANDLER(display_ring_get);
DEBUG_HANDLER(display_ring_aux);
DEBUG_HANDLER(display_ring_stats);
DEBUG_HANDLER(dump_buffer);
DEBUG_HANDLER(wide_full);
DEBUG_HANDLER(wide_shot);

DEBUG_HANDLER(ws_aspect_cone_site);
DEBUG_HANDLER(ws_margin);
DEBUG_HANDLER(ws_hud_mode);
DEBUG_HANDLER(ws_aspect);
DEBUG_HANDLER(ws_nw);
DEBUG_HANDLER(ws_backdrop_ring);
DEBUG_HANDLER(ws_ui_groups);
DEBUG_HANDLER(ws_backdrop_margin);
DEBUG_HANDLER(ws_backdrop_stretch);
DEBUG_HANDLER(ws_dbg_stretch);
DEBUG_HANDLER(ws_far_threshold);
DEBUG_HANDLER(ws_dome);
DEBUG_HANDLER(ws_dome_probe);
DEBUG_HANDLER(ws_census);
DEBUG_HANDLER(qv7e_freshfix);

DEBUG_HANDLER(gpu_state);
DEBUG_HANDLER(geom_correction);
DEBUG_HANDLER(pgxp);
DEBUG_HANDLER(scanline);
DEBUG_HANDLER(kernel_bless);
DEBUG_HANDLER(mem_words);
DEBUG_HANDLER(vram_peek);
DEBUG_HANDLER(synth_recurse);
DEBUG_HANDLER(gte_state);
DEBUG_HANDLER(gte_ring_dump);
DEBUG_HANDLER(gte_intpl_dump);
DEBUG_HANDLER(gte_frame_stats);
DEBUG_HANDLER(gte_latch_dump);
