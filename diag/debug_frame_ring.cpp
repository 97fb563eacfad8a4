// The frame-record ring (one record per frame: registers, interrupt and
// display state, pad and serial-port words, four guest memory windows), its
// snapshot slots, the one-shot dirty-RAM break, and the commands that read
// and set them.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_state_hooks.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "platform/fd_writer.h"
#include "platform/text_buf.h"

namespace {

using ull = unsigned long long;

// A frame lives in slot frame % 36000, so at 60 frames a second the ring covers ten minutes.
constexpr u32 kHistorySlots = 36000;
constexpr int kSnapSlots = 4;
constexpr u32 kSnapBytes = 128;
// Sizes the reply buffer as well as limiting the request. The refusal message in read_range spells
// out the number and must change with it.
constexpr int kMaxRange = 200;

// The frame field is the slot's tag: readers compare it with the frame they want, because a slot
// may still hold an older frame or none.
struct FrameRecord {
  u32 frame;
  // A verify of 0 is a failure and -1 means no verdict. The recorder stores -1 and leaves
  // diff_count at zero.
  s32 verify, diff_count;
  u32 gpr[32];
  u32 hi, lo;
  u32 sr, cause, epc;
  u32 i_stat, i_mask;
  u16 disp_x, disp_y, disp_w, disp_h;
  u8 disp_off;
  u16 pad;
  u16 sio_stat, sio_ctrl;
  u32 dispatch_count;
  u64 total_dispatches;
  char last_func[32];
  // Each record carries its own window addresses, so old frames stay readable after the snapshot
  // slots are pointed elsewhere.
  u32 snap_addr[kSnapSlots];
  u8 snap_data[kSnapSlots][kSnapBytes];
};

FrameRecord* s_frame_history = nullptr;
// One past the newest recorded frame number, not a tally of records: if frames were skipped, some
// numbers below it have no record.
u64 s_history_count = 0;

// Address 0 marks an unused slot here and in the records, so a window can't start at guest address
// 0.
u32 s_snapshot_addrs[kSnapSlots];
int s_snapshot_active[kSnapSlots];

// The range is half-open, and the captured registers below describe the latest hit until the break
// is armed again.
int s_dirty_break_active = 0;
u32 s_dirty_break_lo = 0, s_dirty_break_hi = 0;
u64 s_dirty_break_hits = 0;
u32 s_dirty_break_target = 0, s_dirty_break_ra = 0, s_dirty_break_a0 = 0, s_dirty_break_a1 = 0, s_dirty_break_a2 = 0,
    s_dirty_break_a3 = 0, s_dirty_break_sp = 0, s_dirty_break_frame = 0;

// The frame's record when the frame is in the buffer (not checking that
// its slot was written for it).
const FrameRecord* slot_of(u64 frame) {
  if (!s_frame_history || frame >= s_history_count) return nullptr;
  // With a count of 36,005 the ring covers frames 5 to 36,004. Frame 4 is turned away because its
  // slot now belongs to frame 36,004.
  if (s_history_count > kHistorySlots && frame < s_history_count - kHistorySlots) return nullptr;
  return &s_frame_history[frame % kHistorySlots];
}

// Adds the tag check to slot_of, so a frame that was skipped while recording gives null instead of
// another frame's data.
const FrameRecord* record_of(u64 frame) {
  const FrameRecord* r = slot_of(frame);
  return r && r->frame == u32(frame) ? r : nullptr;
}

// May name a frame that was skipped, since it is worked out from the count alone. An empty ring
// gives 0.
u64 oldest_frame() { return s_history_count > kHistorySlots ? s_history_count - kHistorySlots : 0; }

// Both range commands: start and end from the request, or an error sent.
bool read_range(int id, const char* request, int* start, int* end) {
  DebugArgs args(id, request);
  *start = args.integer("start", -1);
  *end = args.integer("end", -1);
  if (args.refused()) return false;
  if (*start < 0 || *end < 0) {
    debug_server_send_error(id, "missing start/end");
    return false;
  }
  // Both ends are included, so 0 to 199 is accepted and 0 to 200 refused. An end below the start
  // passes and produces an empty list.
  if (*end >= *start && s64(*end) - *start >= kMaxRange) {
    debug_server_send_error(id, "max 200 frames per request");
    return false;
  }
  return true;
}

// Calls element once for each frame in order, with a null record when none is held. The text it
// adds, plus a comma, must fit in per_frame bytes, since the buffer is sized for 200 such entries
// and a small header.
template <typename Element>
void send_range(int id, const char* request, const char* key, size_t per_frame, Element element) {
  int start = 0, end = 0;
  if (!read_range(id, request, &start, &end)) return;
  const size_t size = per_frame * kMaxRange + 256;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_send_error(id, "alloc failed");
  platform::TextBuf t(buf.get(), size);
  t.add("{\"id\":%d,\"ok\":true,\"%s\":[", id, key);
  // 64-bit: an end of INT_MAX must not overflow the counter.
  for (s64 f = start; f <= end; ++f) {
    if (f > start) t.add(",");
    element(t, u32(f), record_of(u64(f)));
  }
  t.add("]}");
  debug_server_send_line(t.data());
}

}  // namespace

void debug_frame_ring_init() {
  // A repeated call keeps the allocation and skips the tagging loop. Setting the count to 0 below
  // is what puts earlier records out of reach.
  if (!s_frame_history) {
    s_frame_history = new (std::nothrow) FrameRecord[kHistorySlots]();
    // A slot never written holds no frame (a zeroed one would claim frame 0,
    // verified and failed).
    if (s_frame_history)
      for (u32 i = 0; i < kHistorySlots; ++i) {
        s_frame_history[i].frame = 0xFFFFFFFFu;
        s_frame_history[i].verify = -1;
      }
  }
  s_history_count = 0;
  std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
  std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
}

// Unlike init this frees the ring, so recording returns false until init has run again.
void debug_frame_ring_reset_for_tests() {
  delete[] s_frame_history;
  s_frame_history = nullptr;
  s_history_count = 0;
  std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
  std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
  s_dirty_break_active = 0;
  s_dirty_break_hits = 0;
}

// Returns false, leaving ring and count untouched, when there is no ring or no CPU state to read.
bool debug_frame_ring_record() {
  if (!s_frame_history || !s_cpu) return false;
  const u64 frame = s_frame_count;
  FrameRecord& r = s_frame_history[frame % kHistorySlots];
  // The slot may hold a frame from 36,000 frames ago. Clearing it first keeps old window bytes out
  // of snapshot slots that are skipped below.
  r = FrameRecord{};
  r.frame = u32(frame);
  r.verify = -1;
  std::memcpy(r.gpr, s_cpu->gpr, sizeof r.gpr);
  r.hi = s_cpu->hi;
  r.lo = s_cpu->lo;
  // Coprocessor 0 registers 12, 13 and 14 are the MIPS status, cause and exception address
  // registers.
  r.sr = s_cpu->cop0[12];
  r.cause = s_cpu->cop0[13];
  r.epc = s_cpu->cop0[14];
  r.i_stat = i_stat;
  r.i_mask = i_mask;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  r.disp_x = u16(d.vram_x);
  r.disp_y = u16(d.vram_y);
  r.disp_w = u16(d.width);
  r.disp_h = u16(d.height);
  r.disp_off = d.disabled ? 1 : 0;
  r.pad = sio_get_pad_buttons();
  r.sio_stat = sio_peek_stat();
  r.sio_ctrl = sio_peek_ctrl();
  // Holds the frame number, not a measured count, and dispatch_count stays zero.
  r.total_dispatches = frame;
  std::snprintf(r.last_func, sizeof r.last_func, "(no tracking)");
  for (int k = 0; k < kSnapSlots; ++k) {
    r.snap_addr[k] = s_snapshot_addrs[k];
    if (!s_snapshot_active[k] || s_snapshot_addrs[k] == 0) continue;
    // The bytes are copied now because the guest will go on changing this memory. The record shows
    // it as it was when the frame was recorded.
    for (u32 i = 0; i < kSnapBytes; ++i) r.snap_data[k][i] = u8(psx_read_byte(s_snapshot_addrs[k] + i));
  }
  // Set after the record is filled, and taken from the frame number rather than incremented, so
  // that slot lookup stays right across skipped frames.
  s_history_count = frame + 1;
  return true;
}

int debug_frame_ring_dirty_break_armed() { return s_dirty_break_active; }

// Returns 1 for the first address inside the armed range and disarms at once, so later matches
// return 0 until a new range is set.
int debug_frame_ring_dirty_break(u32 address, const CPUState* cpu) {
  if (!s_dirty_break_active || address < s_dirty_break_lo || address >= s_dirty_break_hi) return 0;
  // Adds up over successive armings: neither setting a new range nor clearing the break resets it.
  ++s_dirty_break_hits;
  s_dirty_break_active = 0;
  s_dirty_break_target = address;
  // By the MIPS calling convention register 31 is the return address, 4 to 7 are the first four
  // arguments and 29 is the stack pointer. Without a CPU state they read as zero.
  s_dirty_break_ra = cpu ? cpu->gpr[31] : 0;
  s_dirty_break_a0 = cpu ? cpu->gpr[4] : 0;
  s_dirty_break_a1 = cpu ? cpu->gpr[5] : 0;
  s_dirty_break_a2 = cpu ? cpu->gpr[6] : 0;
  s_dirty_break_a3 = cpu ? cpu->gpr[7] : 0;
  s_dirty_break_sp = cpu ? cpu->gpr[29] : 0;
  s_dirty_break_frame = u32(s_frame_count);
  return 1;
}

void debug_server_freeze_dump_frame_history_json(platform::FdWriter& w, u32 limit) {
  w.put("[", 1);
  // Read without a lock from the watchdog thread: a record being written
  // may show mixed fields, never memory outside the ring.
  const FrameRecord* ring = s_frame_history;
  // The count is read once, so the start and end of the walk agree even if another frame is
  // recorded meanwhile.
  const u64 total = s_history_count;
  u64 first = total > kHistorySlots ? total - kHistorySlots : 0;
  // Keeps the newest limit frames. With a total of 50,000 and a limit of 100, first moves from
  // 14,000 to 49,900. The first test stops the unsigned subtraction from wrapping, and a limit of
  // 0 gives an empty array.
  if (total > limit && total - limit > first) first = total - limit;
  bool any = false;
  for (u64 f = first; ring && f < total; ++f) {
    const FrameRecord& r = ring[f % kHistorySlots];
    // Slots tagged for another frame are passed over, so fewer than limit entries may be written.
    if (r.frame != u32(f)) continue;
    char func[1024];
    // One byte longer than the field, with a terminator added after the copy, because a record
    // caught in mid-write might have none of its own.
    char name[sizeof r.last_func + 1];
    std::memcpy(name, r.last_func, sizeof r.last_func);
    name[sizeof r.last_func] = 0;
    json_escape_string(func, name);
    w.add(
        "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
        "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
        "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
        "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
        any ? "," : "", r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad, r.sio_stat, r.sio_ctrl,
        r.dispatch_count, ull(r.total_dispatches), r.disp_x, r.disp_y, r.disp_w, r.disp_h, r.disp_off, func);
    any = true;
  }
  w.put("]", 1);
}

DEBUG_HANDLER(history) {
  (void)request;
  // The newest frame is one below the count. The test for zero keeps an empty ring from reporting
  // a wrapped, huge number.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                        ull(s_history_count), ull(oldest_frame()), ull(s_history_count ? s_history_count - 1 : 0));
}

DEBUG_HANDLER(get_frame) {
  DebugArgs args(id, request);
  const int frame = args.integer("frame", -1);
  if (args.refused()) return;
  if (frame < 0) return debug_server_send_error(id, "missing frame");
  // Uses slot_of and checks the tag separately so that the reply can tell a frame outside the ring
  // from one whose slot holds something else.
  const FrameRecord* slot = slot_of(u64(frame));
  if (!slot) return debug_server_send_error(id, "frame not in buffer");
  if (slot->frame != u32(frame)) return debug_server_send_error(id, "frame record mismatch");
  const FrameRecord& r = *slot;
  char buf[8192];
  platform::TextBuf t(buf, sizeof buf);
  char func[1024];
  json_escape_string(func, r.last_func);
  char gpr[448];
  size_t pos = 0;
  append_word_array(gpr, sizeof gpr, &pos, r.gpr, 32);
  t.add(
      "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
      "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
      "\"display\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"disabled\":%u},\"pad_buttons\":\"0x%04X\","
      "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
      "\"last_func\":\"%s\",\"gpr\":%s}",
      id, r.frame, r.verify, r.diff_count, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.disp_x, r.disp_y, r.disp_w,
      r.disp_h, r.disp_off, r.pad, r.sio_stat, r.sio_ctrl, r.dispatch_count, ull(r.total_dispatches), func, gpr);
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(frame_range) {
  send_range(id, request, "frames", 256, [](platform::TextBuf& t, u32 f, const FrameRecord* r) {
    if (!r)
      t.add("{\"frame\":%u,\"available\":false}", f);
    else
      t.add("{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", f, r->verify,
            r->sr, r->i_stat, r->pad);
  });
}

DEBUG_HANDLER(frame_timeseries) {
  // A missing frame becomes null rather than being left out, so element n of the array is always
  // frame start + n.
  send_range(id, request, "ts", 320, [](platform::TextBuf& t, u32 f, const FrameRecord* r) {
    if (!r)
      t.add("null");
    else
      t.add("{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
            f, r->verify, r->sr, r->i_stat, r->i_mask, r->pad, r->dispatch_count);
  });
}

DEBUG_HANDLER(first_failure) {
  (void)request;
  // Walks from the oldest frame, so the earliest failure still held is reported. Records with
  // verify -1 are not failures, and finding none is still an ok reply, with frame -1.
  for (u64 f = oldest_frame(); f < s_history_count; ++f) {
    const FrameRecord* r = record_of(f);
    if (r && r->verify == 0)
      return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame,
                                   r->diff_count);
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

// Answers from the windows saved in the frame's record, not from live memory or the current
// snapshot settings.
DEBUG_HANDLER(read_frame_ram) {
  DebugArgs args(id, request);
  const int frame = args.integer("frame", -1);
  const u32 addr = args.hex("addr", 0);
  const int len = args.clamped("len", 1, 1, int(kSnapBytes));
  if (args.refused()) return;
  if (frame < 0) return debug_server_send_error(id, "missing frame");
  if (!s_frame_history) return debug_server_send_error(id, "ring buffer not allocated");
  // Presence is checked separately because the default of 0 can't be told from an address of 0 in
  // the request.
  if (!args.has("addr")) return debug_server_send_error(id, "missing addr");
  const FrameRecord* r = slot_of(u64(frame));
  if (!r) return debug_server_send_error(id, "frame not in buffer");
  for (int k = 0; k < kSnapSlots; ++k) {
    const u32 snap = r->snap_addr[k];
    if (snap == 0 || addr < snap) continue;
    // Offset within the window, never wrapping past the top of the
    // address space.
    const u32 offset = addr - snap;
    // The whole span must lie in one window. For a window at 0x80010000 and address 0x80010070 the
    // offset is 112, so 16 bytes fit and 17 don't. Testing the offset first keeps the subtraction
    // from wrapping.
    if (offset >= kSnapBytes || u32(len) > kSnapBytes - offset) continue;
    char hex[2 * kSnapBytes + 1];
    // The size of 3 is two digits and a terminator, and each terminator is overwritten by the next
    // byte's digits.
    for (int i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r->snap_data[k][offset + u32(i)]);
    hex[2 * len] = 0;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}",
                                 id, frame, addr, len, hex);
  }
  debug_server_send_error(id, "address not in any snapshot region for this frame");
}

DEBUG_HANDLER(set_snapshot) {
  DebugArgs args(id, request);
  const int slot = args.integer("slot", -1);
  const u32 addr = args.hex("addr", 0);
  if (args.refused()) return;
  if (slot < 0 || slot >= kSnapSlots) return debug_server_send_error(id, "invalid slot (0-3)");
  if (!args.has("addr")) return debug_server_send_error(id, "missing addr");
  s_snapshot_addrs[slot] = addr;
  // Address 0 switches the slot off. A change affects frames recorded from now on, while existing
  // records keep the windows they were made with.
  s_snapshot_active[slot] = addr != 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

DEBUG_HANDLER(get_snapshots) {
  (void)request;
  char buf[512];
  platform::TextBuf t(buf, sizeof buf);
  t.add("{\"id\":%d,\"ok\":true,\"snapshots\":[", id);
  for (int k = 0; k < kSnapSlots; ++k)
    t.add("%s{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", k ? "," : "", k, s_snapshot_addrs[k],
          s_snapshot_active[k]);
  t.add("]}");
  debug_server_send_line(t.data());
}

DEBUG_HANDLER(dirty_break_range) {
  DebugArgs args(id, request);
  if (!args.has("lo")) return debug_server_send_error(id, "missing lo");
  if (!args.has("hi")) return debug_server_send_error(id, "missing hi");
  const u32 lo = args.hex("lo", 0), hi = args.hex("hi", 0);
  if (args.refused()) return;
  // An empty or reversed range is refused before anything is stored, so a break that was already
  // armed stays as it was.
  if (lo >= hi) return debug_server_send_error(id, "invalid range");
  s_dirty_break_lo = lo;
  s_dirty_break_hi = hi;
  // Clears the last capture so that old registers can't be taken for a hit in the new range.
  s_dirty_break_target = s_dirty_break_ra = s_dirty_break_a0 = s_dirty_break_a1 = 0;
  s_dirty_break_a2 = s_dirty_break_a3 = s_dirty_break_sp = s_dirty_break_frame = 0;
  s_dirty_break_active = 1;
  // Runs once the range and flag are in place, so it sees the new armed state. dirty_break_clear
  // keeps the same order.
  dispatch_watch_refresh();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

DEBUG_HANDLER(dirty_break_clear) {
  (void)request;
  // Only disarms: the range, the hit count and the last capture can still be read through
  // dirty_break_state.
  s_dirty_break_active = 0;
  dispatch_watch_refresh();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// After a hit, active reads false while target and the registers hold the capture. A higher hit
// count shows that the break fired rather than being cleared.
DEBUG_HANDLER(dirty_break_state) {
  (void)request;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,\"target\":\"0x%08X\","
      "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
      "\"frame\":%u,\"paused\":false}",
      id, s_dirty_break_active ? "true" : "false", s_dirty_break_lo, s_dirty_break_hi, ull(s_dirty_break_hits),
      s_dirty_break_target, s_dirty_break_ra, s_dirty_break_a0, s_dirty_break_a1, s_dirty_break_a2, s_dirty_break_a3,
      s_dirty_break_sp, s_dirty_break_frame);
}
