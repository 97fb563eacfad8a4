// Debug commands: injected pad input and routes, save-state requests, the
// turbo flag and the removed run-control commands; and this family's table.
// The pad and turbo hooks are how a pad sampler would take the state.
#include "diag/debug_cmds_run.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "diag/debug_args.h"
#include "input/sio.h"
#include "platform/file_util.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"

namespace {

using ull = unsigned long long;

// One leg of a route: the pad word and how many pad samples it lasts. input_route_append admits
// only positive frame counts.
struct RouteStep {
  s32 frames;
  u16 buttons;
};
constexpr u32 kRouteSteps = 4096;

// Either -1 for no override or a pad word from 0 to 0xFFFF. The type is signed and wider than the
// word so that -1 cannot clash with a real one.
s32 s_input_override = -1;
// Samples left for s_input_override. 0 means no countdown, so the word stays until a command
// replaces it.
s32 s_input_frames = 0;
int s_axis_override = 0;
// 0x80 is the stick's centre. The bytes count only while s_axis_override is set.
u8 s_axis_st[4] = {0x80, 0x80, 0x80, 0x80};
RouteStep s_input_route[kRouteSteps];
u32 s_input_route_count = 0;
u32 s_input_route_index = 0;
// Samples left in the step at s_input_route_index, including the next one to be handed out.
s32 s_input_route_remaining = 0;
int s_input_route_active = 0;
int s_turbo_enabled = 0;

void ok_reply(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

constexpr char kPadWord[] = "buttons must be a 16-bit pad word";

// Stick fields of set_input and press, read before anything changes: a
// field of 0..255 sets the override; -1 (the protocol's "missing") or no
// field leaves its byte at 128. Anything else is refused: a stick pushed
// to 300 or -7 is a client's mistake, and capping it would hide it.
struct Sticks {
  u8 st[4] = {0x80, 0x80, 0x80, 0x80};
  int any = 0;
};

// A refused field is recorded in args rather than returned, so callers must test args.refused()
// before they apply the result.
Sticks read_sticks(DebugArgs& args) {
  static const char* const kKeys[4] = {"lx", "ly", "rx", "ry"};
  Sticks s;
  for (int i = 0; i < 4; ++i) {
    const int v = args.integer(kKeys[i], -1, -1, 255);
    // One given axis turns on the override for all four, with the others centred: lx=0 alone
    // yields 0, 128, 128, 128.
    if (v >= 0) s.any = 1;
    s.st[i] = v < 0 ? 128 : u8(v);
  }
  return s;
}

// Replaces the whole stick state. A command without stick fields therefore also ends an earlier
// stick override.
void apply_sticks(const Sticks& s) {
  std::memcpy(s_axis_st, s.st, sizeof s_axis_st);
  s_axis_override = s.any;
}

// Leaves the steps and their count in place, so the same route can be started again.
void stop_route() {
  s_input_route_active = 0;
  s_input_route_index = 0;
  s_input_route_remaining = 0;
}

}  // namespace

// Each call uses up one sample, so calling it just to look would shorten a press or route. An
// active route wins over s_input_override. With steps of 2 samples of A and 1 of B, the calls
// return A, A, B, and the third also ends the route.
u32 debug_server_get_input_override() {
  if (s_input_route_active && s_input_route_index < s_input_route_count) {
    // Read before the index can move, so the last sample of a step still returns that step's own
    // word.
    const u32 buttons = s_input_route[s_input_route_index].buttons;
    // A step with nothing left to count is held instead of going below zero.
    if (s_input_route_remaining == 0) return buttons;
    if (--s_input_route_remaining == 0) {
      // Moving on loads the next step's count at once. After the last step the index equals the
      // count and the route switches itself off.
      if (++s_input_route_index < s_input_route_count)
        s_input_route_remaining = s_input_route[s_input_route_index].frames;
      else
        s_input_route_active = 0;
    }
    return buttons;
  }
  // Taken before the countdown clears the override, so the final sample still gets the word. A
  // press of 2 frames returns it twice, and the third call returns the no-override value.
  const s32 value = s_input_override;
  if (value != -1 && s_input_frames > 0) {
    if (s_input_frames == 1) s_input_override = -1;
    --s_input_frames;
  }
  // Converting -1 to unsigned gives 0xFFFFFFFF, the value callers read as no override.
  return u32(value);
}

// Leaves out untouched when it returns 0. Reading uses nothing up: the sticks stay overridden
// until a command changes them.
int debug_server_get_axis_override(u8 out[4]) {
  if (!s_axis_override) return 0;
  std::memcpy(out, s_axis_st, 4);
  return 1;
}

int debug_server_turbo_enabled() { return s_turbo_enabled ? 1 : 0; }

int debug_read_file_name(int id, const char* request, const char* key, size_t max_chars, const char* fallback,
                         char* out) {
  DebugArgs args(id, request);
  // Allows one character more than the limit. With max_chars 63, a longer name can then show up as
  // 64 characters and fail the length test below, instead of passing as a shortened name.
  const bool given = args.text(key, out, max_chars + 1);
  if (args.refused()) return -1;
  if (!given) {
    if (!fallback) return 0;
    // The fallback goes through the same length and name test as a name from the request.
    std::snprintf(out, max_chars + 2, "%s", fallback);
  }
  if (std::strlen(out) <= max_chars && platform::is_safe_file_name(out)) return 1;
  debug_server_send_error(id, kDebugPathRefused);
  return -1;
}

// The size covers the opening, the members and the closing, so it must be well above the opening
// text, which is 18 characters for a one-digit id.
void debug_send_members(int id, size_t size, int (*fill)(char* buf, int size)) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_send_error(id, "alloc failed");
  int n = std::snprintf(buf.get(), size, "{\"id\":%d,\"ok\":true,", id);
  // With size 256 and a one-digit id, n is 18 and room is 234. Full members then end at 252, where
  // the brace goes, with the terminator at 253.
  const int room = int(size) - n - 4;
  int w = room > 0 ? fill(buf.get() + n, room) : 0;
  // A negative result from fill counts as no members, and one above room is cut to room, so a
  // writer that returns the length it wanted cannot push the brace past the block.
  if (w < 0) w = 0;
  if (w > room) w = room;
  n += w;
  // No members: drop the comma after "ok":true.
  if (w == 0) --n;
  buf[n++] = '}';
  buf[n] = 0;
  debug_server_send_line(buf.get());
}

// Holds a pad word until another command replaces it. All fields are read and checked first, so a
// refused request leaves the old input as it was. During a route the word waits, since the route
// is looked at first.
DEBUG_HANDLER(set_input) {
  DebugArgs args(id, request);
  if (!args.has("buttons")) return debug_server_send_error(id, "missing buttons");
  const u32 buttons = args.hex("buttons", 0, 0, 0xFFFF, kPadWord);
  const Sticks sticks = read_sticks(args);
  if (args.refused()) return;
  s_input_override = s32(buttons);
  // Clears a count left by an earlier press, which would otherwise release this word after a few
  // samples.
  s_input_frames = 0;
  apply_sticks(sticks);
  ok_reply(id);
}

// Like set_input, but the word is released after a number of pad samples, 2 unless the request
// gives another.
DEBUG_HANDLER(press) {
  DebugArgs args(id, request);
  // -1 is the protocol's "missing".
  const int buttons = args.integer("buttons", -1, -1, 0xFFFF, kPadWord);
  const int frames = args.integer("frames", 2);
  const Sticks sticks = read_sticks(args);
  if (args.refused()) return;
  // An explicit -1 passes the range check above and gets the same answer as an absent field.
  if (buttons == -1) return debug_server_send_error(id, "missing buttons");
  // 0 holds until cleared; a negative count is refused rather than taken
  // as another way to hold.
  if (frames < 0) return debug_server_send_error(id, "frames must be 0 (held) or more");
  s_input_override = buttons;
  s_input_frames = frames;
  apply_sticks(sticks);
  ok_reply(id);
}

// Reads the override variables directly rather than through debug_server_get_input_override, so
// asking for the status does not use up a frame.
DEBUG_HANDLER(pad_status) {
  (void)request;
  // The longest slot text, with false twice and four three-digit sticks, is 80 characters, so 160
  // bytes hold it.
  char slots[2][160];
  for (int s = 0; s < 2; ++s) {
    u8 st[4];
    sio_get_pad_sticks(s, st);
    std::snprintf(slots[s], sizeof slots[s],
                  "{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%d,%d,%d,%d]}",
                  unsigned(sio_get_pad_buttons_slot(s)) & 0xFFFFu, sio_get_pad_connected(s) ? "true" : "false",
                  sio_get_pad_analog(s) ? "true" : "false", st[0], st[1], st[2], st[3]);
  }
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":%s,\"slot1\":%s,\"override\":%d,\"override_frames\":%d,"
      "\"override_axes\":[%d,%d,%d,%d],\"override_axes_valid\":%s}",
      id, unsigned(sio_get_pad_buttons_slot(0)) & 0xFFFFu, slots[0], slots[1], s_input_override, s_input_frames,
      s_axis_st[0], s_axis_st[1], s_axis_st[2], s_axis_st[3], s_axis_override ? "true" : "false");
}

// Releases the pad word, the sticks and the route together. The route's steps survive and can be
// started again.
DEBUG_HANDLER(clear_input) {
  (void)request;
  stop_route();
  s_input_override = -1;
  s_input_frames = 0;
  s_axis_override = 0;
  std::memset(s_axis_st, 0x80, sizeof s_axis_st);
  ok_reply(id);
}

DEBUG_HANDLER(input_route_clear) {
  (void)request;
  // The route must stop before its count drops to 0, so that active, index and remaining agree
  // with an empty list.
  stop_route();
  s_input_route_count = 0;
  ok_reply(id);
}

// Adds one step at the end of the route. Steps can be added only while no route is playing, so the
// list does not change under the sampler.
DEBUG_HANDLER(input_route_append) {
  DebugArgs args(id, request);
  const int frames = args.integer("frames", -1);
  // The full integer range lets an out-of-range word through to the test below, so an active route
  // or a bad frame count is reported first. An absent field becomes -1 and fails that same test.
  const int buttons = args.integer("buttons", -1, INT_MIN, INT_MAX, kPadWord);
  if (args.refused()) return;
  if (s_input_route_active) return debug_server_send_error(id, "input route is active");
  if (frames <= 0) return debug_server_send_error(id, "frames must be positive");
  if (buttons < 0 || buttons > 0xFFFF) return debug_server_send_error(id, "buttons must be a 16-bit pad word");
  if (s_input_route_count >= kRouteSteps) return debug_server_send_error(id, "input route is full");
  s_input_route[s_input_route_count++] = {frames, u16(buttons)};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}", id, s_input_route_count);
}

// Plays from the first step, also when a route is already running.
DEBUG_HANDLER(input_route_start) {
  (void)request;
  if (s_input_route_count == 0) return debug_server_send_error(id, "input route is empty");
  s_input_route_remaining = s_input_route[0].frames;
  // Dropping the older override means the pad is released when the route ends, instead of falling
  // back to an earlier press. The stick override goes too, because steps carry buttons only.
  s_input_override = -1;
  s_input_frames = 0;
  s_axis_override = 0;
  s_input_route_index = 0;
  s_input_route_active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}", id, s_input_route_count,
                        ull(s_frame_count));
}

// Unlike stop_route, this keeps the index, so input_route_status can still show which step was
// reached. Starting again resets it to 0.
DEBUG_HANDLER(input_route_stop) {
  (void)request;
  s_input_route_active = 0;
  s_input_route_remaining = 0;
  ok_reply(id);
}

// A route of 3 steps that ran to its end shows active false, index 3 and remaining 0.
DEBUG_HANDLER(input_route_status) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%d}", id,
                        s_input_route_active ? "true" : "false", s_input_route_count, s_input_route_index,
                        s_input_route_remaining);
}

// Files a request to save or load. An ok reply means the request was accepted, not that the state
// has been written or read.
DEBUG_HANDLER(savestate) {
  DebugArgs args(id, request);
  const int slot = args.integer("slot", -1);
  char op[16];
  const bool has_op = args.text("op", op, 15);
  if (args.refused()) return;
  if (slot < 0) return debug_server_send_error(id, "missing slot");
  if (!has_op) return debug_server_send_error(id, "missing op");
  const bool save = std::strcmp(op, "save") == 0;
  if (!save && std::strcmp(op, "load") != 0) return debug_server_send_error(id, "op must be save|load");
  int queued;
  // In a netplay session only the host may ask, and the request goes through the netplay layer.
  // The slot is still required and echoed there, but it is not passed on.
  if (psx_netplay_active()) {
    if (!psx_netplay_is_host()) return debug_server_send_error(id, "savestate refused (netplay guest; host-only)");
    queued = save ? psx_netplay_request_save() : psx_netplay_request_load();
  } else {
    queued = save ? savestate_request_save(slot) : savestate_request_load(slot);
  }
  if (!queued)
    return debug_server_send_error(
        id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, save ? "save" : "load", slot);
}

DEBUG_HANDLER(savestate_status) {
  (void)request;
  char members[256];
  savestate_status_json(members, sizeof members);
  // With no members the comma must go as well, or the reply would not be valid JSON.
  if (members[0])
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
  else
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(turbo) {
  DebugArgs args(id, request);
  // When both keys are present, "enabled" wins and "on" is ignored.
  const char* key = args.has("enabled") ? "enabled" : "on";
  if (!args.has(key)) return debug_server_send_error(id, "missing enabled");
  const bool on = args.flag(key, false);
  if (args.refused()) return;
  // Only stores the flag; debug_server_turbo_enabled hands it to whoever asks.
  s_turbo_enabled = on ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

DEBUG_HANDLER(turbo_state) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

// Still has a row in the table, so a client gets an error that names the ring buffers to query. No
// state changes.
DEBUG_HANDLER(pause) {
  (void)request;
  debug_server_send_error(id,
                          "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) "
                          "instead of synthesizing a snapshot");
}

// The handler is handle_continue; the C++ keyword is only part of that name, so it causes no
// clash.
DEBUG_HANDLER(continue) {
  (void)request;
  debug_server_send_error(id, "continue is removed (pause is removed; nothing to resume)");
}

DEBUG_HANDLER(step) {
  (void)request;
  debug_server_send_error(id,
                          "step is removed; query a ring buffer over the window of interest instead of advancing N "
                          "frames synchronously");
}

DEBUG_HANDLER(run_to_frame) {
  (void)request;
  debug_server_send_error(
      id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}

// Ends with a row of nulls, and a new command goes above it. The command text is what clients
// send, so changing it breaks their scripts even if the handler stays the same.
const debug_command g_debug_cmds_run[] = {
    {"gpu_state", handle_gpu_state},
    {"geom_correction", handle_geom_correction},
    {"pgxp", handle_pgxp},
    {"ws_aspect_cone_site", handle_ws_aspect_cone_site},
    {"ws_margin", handle_ws_margin},
    {"ws_hud_mode", handle_ws_hud_mode},
    {"kernel_bless", handle_kernel_bless},
    {"ws_aspect", handle_ws_aspect},
    {"ws_nw", handle_ws_nw},
    {"scanline", handle_scanline},
    {"ws_backdrop_ring", handle_ws_backdrop_ring},
    {"ws_ui_groups", handle_ws_ui_groups},
    {"ws_backdrop_margin", handle_ws_backdrop_margin},
    {"ws_backdrop_stretch", handle_ws_backdrop_stretch},
    {"ws_dbg_stretch", handle_ws_dbg_stretch},
    {"ws_far_threshold", handle_ws_far_threshold},
    {"ws_dome", handle_ws_dome},
    {"ws_dome_probe", handle_ws_dome_probe},
    {"ws_census", handle_ws_census},
    {"qv7e_freshfix", handle_qv7e_freshfix},
    {"mem_words", handle_mem_words},
    {"vram_peek", handle_vram_peek},
    {"synth_recurse", handle_synth_recurse},
    {"set_input", handle_set_input},
    {"press", handle_press},
    {"pad_status", handle_pad_status},
    {"clear_input", handle_clear_input},
    {"input_route_clear", handle_input_route_clear},
    {"input_route_append", handle_input_route_append},
    {"input_route_start", handle_input_route_start},
    {"input_route_stop", handle_input_route_stop},
    {"input_route_status", handle_input_route_status},
    {"savestate", handle_savestate},
    {"savestate_status", handle_savestate_status},
    {"turbo", handle_turbo},
    {"turbo_state", handle_turbo_state},
    {"pause", handle_pause},
    {"continue", handle_continue},
    {"step", handle_step},
    {"run_to_frame", handle_run_to_frame},
    {"dirty_break_range", handle_dirty_break_range},
    {"dirty_break_clear", handle_dirty_break_clear},
    {"dirty_break_state", handle_dirty_break_state},
    {"history", handle_history},
    {"get_frame", handle_get_frame},
    {"frame_range", handle_frame_range},
    {"frame_timeseries", handle_frame_timeseries},
    {"first_failure", handle_first_failure},
    {"read_frame_ram", handle_read_frame_ram},
    {"set_snapshot", handle_set_snapshot},
    {"get_snapshots", handle_get_snapshots},
    {"screenshot", handle_screenshot},
    {"screenshot_file", handle_screenshot_file},
    {"screenshot_hires", handle_screenshot_hires},
    {"present_shot", handle_present_shot},
    {"present_shot_seq", handle_present_shot_seq},
    {"display_ring_get", handle_display_ring_get},
    {"display_ring_aux", handle_display_ring_aux},
    {"display_ring_stats", handle_display_ring_stats},
    {"dump_buffer", handle_dump_buffer},
    {"wide_full", handle_wide_full},
    {"wide_shot", handle_wide_shot},
    {"gte_state", handle_gte_state},
    {"gte_ring_dump", handle_gte_ring_dump},
    {"gte_intpl_dump", handle_gte_intpl_dump},
    {"gte_frame_stats", handle_gte_frame_stats},
    {"gte_latch_dump", handle_gte_latch_dump},
    {nullptr, nullptr},
};
