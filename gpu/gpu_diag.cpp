// GPU diagnostics: records of what the guest sent, filled on the command
// path and read by the debug server's getters. None of them influences
// emulation; the large ring is allocated on the first command.
#include "gpu/gpu_diag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "gpu/gpu_ws_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_sw_renderer.h"
#include "diag/debug_server.h"
#include "gpu/gpu_ws.h"
#include "platform/text_buf.h"

namespace {

constexpr u32 kRingCapacity = 0x100000;
// Masking replaces a modulo for wrapping, which works only while the capacity is a power of two.
constexpr u32 kRingMask = kRingCapacity - 1;
// Only the first 12 words of a command are stored; the record's word_count can be larger.
constexpr int kRingMaxWords = 12;
constexpr u32 kRamBytes = 0x200000;
// The upload, readback and quad tables fill once and then stop accepting entries, so they keep the
// earliest events, while the ring keeps the latest.
constexpr int kA0Max = 128;
constexpr int kC0Max = 32;
constexpr int kSqMax = 32;

Gp0RingRecord* gp0_ring = nullptr;
// Slot the next record goes into. It advances together with gp0_ring_seq, which counts each
// accepted record and never wraps to the capacity, so the pair tells how much of the ring is
// filled and where its oldest record lies.
u64 gp0_ring_head = 0;
u64 gp0_ring_seq = 0;
bool gp0_ring_held = false;  // a debug dump scans the ring across polls
u32 g_gp0_last_copy_sp = 0;

// One CPU-to-VRAM upload: its rectangle, the first data words, the total words received, and the
// guest registers and stack top at the moment it opened.
struct A0Record {
  u16 x, y, w, h;
  u32 first_words[4];
  u32 received;
  u32 func, sp, ra, s1, s2, a0, a1, frame;
  u32 stack[10];
};
static_assert(sizeof(A0Record) == 100);

// One VRAM readback, with the rectangle, the guest context at its start and the words the guest
// read.
struct C0Record {
  u16 x, y, w, h;
  u32 func, sp, s1;
  u32 first_words[4];
  u32 reads;
};
static_assert(sizeof(C0Record) == 40);

A0Record a0_history[kA0Max];
int a0_history_count = 0;
// Index of the upload now receiving words, or -1 when none is being captured.
int a0_capture_slot = -1;
C0Record c0_history_fwd[kC0Max];
int c0_history_count_fwd = 0;
int c0_capture_slot_fwd = -1;

// Nonzero while shaded quads are being collected. Arming sets it and fetching the result clears
// it.
int sq_cap_armed = 0;
int sq_cap_count = 0;
GpuShadedQuadCapture sq_cap_buf[kSqMax];

u32 frame_now() { return static_cast<u32>(s_frame_count); }

// A register of the registered CPU context; 0 without one.
u32 guest_reg(int n) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[n] : 0; }

// The mask 0x1FFFFC drops the segment bits and the low two bits, so 0x80010006 reads offset
// 0x10004 and no address can leave the 2 MiB of RAM. The copy through memcpy avoids alignment and
// aliasing trouble.
u32 ram_word(const u8* ram, u32 addr) {
  u32 w;
  std::memcpy(&w, ram + (addr & (kRamBytes - 4)), 4);
  return w;
}

// Tells whether w could be a return address. A MIPS call returns past its delay slot, so the call
// itself sits 8 bytes before w: either opcode 3 (jal), or opcode 0 with function 9 (jalr).
bool is_call_site(const u8* ram, u32 w) {
  const u32 insn = ram_word(ram, w - 8);
  const u32 op = insn >> 26;
  return op == 3 || (op == 0 && (insn & 0x3F) == 9);
}

// Return addresses found on the guest stack of a VRAM copy. The scan stops
// at the end of RAM.
void scan_caller_chain(Gp0RingRecord* rec) {
  const u8* ram = memory_get_ram_ptr();
  if (!ram) return;
  const u32 sp = debug_guest_sp();
  g_gp0_last_copy_sp = sp;
  rec->sp = sp;
  // A stack pointer with any of these bits set, such as 0x1F8003F0 in the scratchpad, is not in
  // main RAM. The record then keeps sp but gets no callers.
  if (sp & 0x1F800000u) return;
  const u32 start = sp & 0x1FFFFC;
  // At most 256 words are scanned, fewer near the top of RAM: sp 0x801FFFE0 gives start 0x1FFFE0
  // and leaves 0x20 / 4 = 8 words.
  const u32 words = start >= kRamBytes ? 0 : std::min<u32>(256, (kRamBytes - start) / 4);
  // The first pass accepts only values preceded by a call instruction. The second runs only if the
  // first found nothing, and takes any plausible code address, so its results are weaker evidence.
  for (int pass = 0; pass < 2; ++pass) {
    int kept = 0;
    for (u32 i = 0; i < words && kept < 6; ++i) {
      const u32 w = ram_word(ram, start + 4 * i);
      // The unsigned subtraction checks both ends at once: 0x80010000 to 0x8011FFFF passes, while
      // 0x8000FFFC wraps to a huge value and is rejected. Unaligned values cannot be instruction
      // addresses.
      if (w - 0x80010000u > 0x10FFFFu || (w & 3)) continue;
      if (pass == 0 && !is_call_site(ram, w)) continue;
      rec->callers[kept++] = w;
    }
    if (kept) return;
  }
}

}  // namespace

// The GP0 ring (104 MiB) and the primitive census (48 MiB) are read only by
// the debug server: a run without it neither allocates nor fills them.
void gpu_debug_rings_arm() {
  // Calling this again keeps the existing ring and its records. If the allocation fails the
  // pointer stays null, and recording and the ring getters treat that as an empty ring.
  if (!gp0_ring) gp0_ring = static_cast<Gp0RingRecord*>(std::calloc(kRingCapacity, sizeof(Gp0RingRecord)));
  gpu_ws_census_set(1);  // on from here; a debug command may switch it off
}

void gpu_debug_rings_release_for_tests() {
  std::free(gp0_ring);
  gp0_ring = nullptr;
  // Both counters restart with the ring; a stale sequence would make the getters report records a
  // newly allocated ring does not hold.
  gp0_ring_head = gp0_ring_seq = 0;
  gp0_ring_held = false;
  gpu_ws_census_release_for_tests();
}

// Appends one command to the ring, overwriting the oldest record once full. The caller passes at
// least the command word, since words[0] is read whatever the count. While the ring is held,
// commands are dropped, not queued.
void gp0_ring_record(const u32* words, int count) {
  if (!gp0_ring || gp0_ring_held) return;
  Gp0RingRecord* rec = &gp0_ring[gp0_ring_head];
  *rec = Gp0RingRecord{};
  rec->frame = frame_now();
  rec->seq = static_cast<u32>(gp0_ring_seq);
  rec->source = g_gpu.gp0_cmd_source_addr;
  rec->store_pc = g_debug_last_store_pc;
  rec->func = g_debug_current_func_addr;
  rec->ra = debug_guest_ra();
  rec->opcode = static_cast<u8>(words[0] >> 24);
  // A negative count is stored as one word and a large one saturates: 300 words give word_count
  // 255 with 12 words copied.
  rec->word_count = count < 0 ? 1 : (count > 255 ? 255 : static_cast<u8>(count));
  rec->ot_rank = gp0_ot_rank;
  const int n = count < 0 ? 1 : (count > kRingMaxWords ? kRingMaxWords : count);
  std::memcpy(rec->words, words, static_cast<size_t>(n) * 4);
  // Only VRAM-to-VRAM copies pay for the stack scan.
  if (rec->opcode == 0x80) scan_caller_chain(rec);
  ++gp0_ring_seq;
  gp0_ring_head = (gp0_ring_head + 1) & kRingMask;
}

// Starts a record for a new upload. The vram_write rectangle in g_gpu must already be set, because
// it is copied here.
void gpu_diag_upload_open() {
  // Cleared before the capacity check, so that once the table is full the words of a later upload
  // are not added to the last captured one.
  a0_capture_slot = -1;
  if (a0_history_count >= kA0Max) return;
  A0Record& r = a0_history[a0_history_count];
  r = A0Record{};
  r.x = g_gpu.vram_write_x;
  r.y = g_gpu.vram_write_y;
  r.w = g_gpu.vram_write_w;
  r.h = g_gpu.vram_write_h;
  r.func = g_debug_current_func_addr;
  r.sp = debug_guest_sp();
  r.ra = debug_guest_ra();
  r.s1 = guest_reg(17);
  r.s2 = guest_reg(18);
  r.a0 = guest_reg(4);
  r.a1 = guest_reg(5);
  r.frame = frame_now();
  const u8* ram = memory_get_ram_ptr();
  if (ram && debug_cpu_ptr) {
    const u32 base = r.sp & 0x1FFFFC;
    // Stops at the end of RAM and leaves the other entries zero: a base of 0x1FFFF0 yields four
    // words.
    for (u32 i = 0; i < 10 && base + 4 * i + 4 <= kRamBytes; ++i) r.stack[i] = ram_word(ram, base + 4 * i);
  }
  // The record counts as soon as it opens, so a getter can see an upload whose received count is
  // still growing.
  a0_capture_slot = a0_history_count++;
}

void gpu_diag_upload_word(u32 word) {
  if (a0_capture_slot < 0) return;
  A0Record& r = a0_history[a0_capture_slot];
  // Only the first four words are kept, but received goes on counting them all.
  if (r.received < 4) r.first_words[r.received] = word;
  ++r.received;
}

void gpu_diag_upload_close() { a0_capture_slot = -1; }

void gpu_diag_readback_open() {
  c0_capture_slot_fwd = -1;
  if (c0_history_count_fwd >= kC0Max) return;
  C0Record& r = c0_history_fwd[c0_history_count_fwd];
  r = C0Record{};
  r.x = g_gpu.vram_read_x;
  r.y = g_gpu.vram_read_y;
  r.w = g_gpu.vram_read_w;
  r.h = g_gpu.vram_read_h;
  r.func = g_debug_current_func_addr;
  r.sp = debug_guest_sp();
  r.s1 = guest_reg(17);
  c0_capture_slot_fwd = c0_history_count_fwd++;
}

// The final word is stored and counted before the slot closes, so no separate close call is needed
// for readbacks.
void gpu_diag_readback_word(u32 word, bool ended) {
  if (c0_capture_slot_fwd < 0) return;
  C0Record& r = c0_history_fwd[c0_capture_slot_fwd];
  if (r.reads < 4) r.first_words[r.reads] = word;
  ++r.reads;
  if (ended) c0_capture_slot_fwd = -1;
}

void gpu_diag_shaded_quad(const int xs[4], const int ys[4], const u32 colours[4]) {
  if (!sq_cap_armed || sq_cap_count >= kSqMax) return;
  GpuShadedQuadCapture& c = sq_cap_buf[sq_cap_count++];
  for (int k = 0; k < 4; ++k) {
    // Negative coordinates keep their two's complement bits: -1 is stored as 0xFFFFFFFF.
    c.x[k] = static_cast<u32>(xs[k]);
    c.y[k] = static_cast<u32>(ys[k]);
    c.colour[k] = colours[k];
  }
}

// ---------------------------------------------------------------------------
// Getters

u64 gpu_gp0_ring_total() { return gp0_ring_seq; }
u32 gpu_gp0_ring_capacity() { return kRingCapacity; }
int gpu_gp0_ring_max_words() { return kRingMaxWords; }

static u64 ring_held() { return gp0_ring_seq < kRingCapacity ? gp0_ring_seq : kRingCapacity; }
// Until the ring wraps the oldest record is in slot 0; afterwards it is the slot about to be
// overwritten. With 0x100005 records accepted, head is 5 and so is the oldest slot.
static u64 ring_oldest() { return gp0_ring_seq < kRingCapacity ? 0 : gp0_ring_head; }

// Frames of the oldest and newest records held. Both are 0 for an empty ring, which looks the same
// as a ring holding only frame 0.
void gpu_gp0_ring_frame_span(u32* oldest, u32* newest) {
  u32 o = 0, n = 0;
  if (gp0_ring && gp0_ring_seq) {
    const u64 first = ring_oldest();
    o = gp0_ring[first].frame;
    // The newest record lies held - 1 slots after the oldest: with first at 5 and a full ring, (5
    // + 0xFFFFF) & mask is 4, the slot just before head.
    n = gp0_ring[(first + ring_held() - 1) & kRingMask].frame;
  }
  if (oldest) *oldest = o;
  if (newest) *newest = n;
}

// Scans the whole ring in one call and returns up to max matching records, oldest first.
int gpu_gp0_ring_dump_frame(u32 frame, Gp0RingRecord* records, int max) {
  u64 at = 0;
  return gpu_gp0_ring_scan_frame(frame, &at, ~u64{0}, records, max);
}

// Resumable search: each call examines at most scan records and advances *at, so a long dump can
// be split. A return of 0 may just mean that this stretch had no match; the search is over when
// *at reaches the number of records held.
int gpu_gp0_ring_scan_frame(u32 frame, u64* at, u64 scan, Gp0RingRecord* records, int max) {
  if (max <= 0 || !records || !at || !gp0_ring || !gp0_ring_seq) return 0;
  int copied = 0;
  const u64 first = ring_oldest(), held = ring_held();
  for (; *at < held && scan > 0 && copied < max; ++*at, --scan) {
    // The position is relative to the oldest record, so on a full ring new records would shift it
    // between calls. Holding the ring keeps it steady.
    const Gp0RingRecord& r = gp0_ring[(first + *at) & kRingMask];
    if (r.frame == frame) records[copied++] = r;
  }
  return copied;
}

// Records dropped during a hold leave no gap in the sequence numbers.
void gpu_gp0_ring_hold(bool on) { gp0_ring_held = on; }

u64 gpu_get_gp0_count() { return gp0_write_count; }
u32 gpu_get_opcode_count(u32 opcode) { return gp0_opcode_count[opcode & 0xFF]; }

void gpu_get_gp0_stats(u64* nop, u64* fill, u64* draw, u64* env, u64* copy) {
  *nop = gp0_nop_count;
  *fill = gp0_fill_count;
  *draw = gp0_draw_count;
  *env = gp0_env_count;
  *copy = gp0_copy_count;
}

int gpu_get_a0_count() { return a0_history_count; }

// Returns 0 and leaves the outputs untouched for an index out of range. The output pointers must
// not be null. count is the total received, so it can exceed the two words returned.
int gpu_get_a0_history(int i, u16* x, u16* y, u16* w, u16* h, u32* word0, u32* word1, u32* count) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  *x = r.x;
  *y = r.y;
  *w = r.w;
  *h = r.h;
  *word0 = r.first_words[0];
  *word1 = r.first_words[1];
  *count = r.received;
  return 1;
}

int gpu_get_a0_extra(int i, u32* func, u32* sp, u32* ra, u32* s1, u32 stack[10]) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  *func = r.func;
  *sp = r.sp;
  *ra = r.ra;
  *s1 = r.s1;
  // The size comes from the record's array, because the stack parameter is only a pointer; the
  // caller must provide room for ten words.
  std::memcpy(stack, r.stack, sizeof r.stack);
  return 1;
}

int gpu_get_a0_src(int i, u32* s2, u32* a0, u32* a1, u32* frame) {
  if (i < 0 || i >= a0_history_count) return 0;
  const A0Record& r = a0_history[i];
  *s2 = r.s2;
  *a0 = r.a0;
  *a1 = r.a1;
  *frame = r.frame;
  return 1;
}

int gpu_get_c0_count() { return c0_history_count_fwd; }

int gpu_get_c0_history(int i, u16* x, u16* y, u16* w, u16* h, u32* func, u32* sp, u32* s1, u32* word0, u32* word1,
                       u32* count) {
  if (i < 0 || i >= c0_history_count_fwd) return 0;
  const C0Record& r = c0_history_fwd[i];
  *x = r.x;
  *y = r.y;
  *w = r.w;
  *h = r.h;
  *func = r.func;
  *sp = r.sp;
  *s1 = r.s1;
  *word0 = r.first_words[0];
  *word1 = r.first_words[1];
  *count = r.reads;
  return 1;
}

// Starts a new capture; entries from an earlier one are overwritten as quads arrive.
void gpu_arm_shaded_quad_capture() {
  sq_cap_armed = 1;
  sq_cap_count = 0;
}

// Fetching disarms the capture, so the buffer stays still while the caller reads it. The pointer
// refers to static storage that the next armed capture reuses.
int gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** out) {
  sq_cap_armed = 0;
  if (out) *out = sq_cap_buf;
  return sq_cap_count;
}

int gpu_texture_correction_hits() { return sw_perspective_triangle_count(); }

void gpu_texture_correction_stats(u64* attempts, u64* hits, u64* disabled, u64* no_source, u64* no_depth) {
  // The order must match the indices of s_texcorr. Null outputs are skipped.
  u64* const out[5] = {attempts, hits, disabled, no_source, no_depth};
  for (int i = 0; i < 5; ++i)
    if (out[i]) *out[i] = s_texcorr[i];
}

void gpu_get_crtc_debug(int* x1, int* x2, int* y1, int* y2, int* hres1, int* hres2) {
  const GpuCore& g = g_gpu;
  const int values[6] = {g.h_display_x1, g.h_display_x2, g.v_display_y1, g.v_display_y2, g.hres1, g.hres2};
  // Kept in the same order as values, since the loop pairs them by index.
  int* const out[6] = {x1, x2, y1, y2, hres1, hres2};
  for (int i = 0; i < 6; ++i)
    if (out[i]) *out[i] = values[i];
}

void gpu_get_draw_area(GpuDrawAreaInfo* out) {
  if (!out) return;
  const GpuCore& g = g_gpu;
  *out = GpuDrawAreaInfo{g.draw_area_left, g.draw_area_top,  g.draw_area_right,
                         g.draw_area_bottom, g.draw_offset_x, g.draw_offset_y};
}

// ---------------------------------------------------------------------------
// Text dump of the register state

void gpu_cosim_dump(char* buf, int size) {
  if (!buf || size < 1) return;
  buf[0] = '\0';
  const GpuCore& g = g_gpu;
  // Once a piece is cut the dump ends there; a formatting failure empties it.
  platform::TextBuf out(buf, static_cast<size_t>(size));
  // Stays 1 while pieces fit. Any result below 1 is remembered and stops further output: zero
  // keeps what was written, a negative value discards it at the end.
  int state = 1;
  auto put = [&state](int r) {
    if (r < 1) state = r;
  };
  struct Field {
    const char* name;
    long long value;
  };
  // Values are widened to 64 bits and printed in hexadecimal, so a negative one such as -1 appears
  // as sixteen f digits.
  const Field head[] = {
      {"texpage_x", g.texpage_x},           {"texpage_y", g.texpage_y},
      {"semi_transparency", g.semi_transparency}, {"texpage_colors", g.texpage_colors},
      {"dither_enabled", g.dither_enabled}, {"draw_to_display", g.draw_to_display},
      {"texture_disable", g.texture_disable}, {"texture_window_value", g.texture_window_value},
      {"set_mask_bit", g.set_mask_bit},     {"check_mask_bit", g.check_mask_bit},
      {"interlace_field", g.interlace_field}, {"reverse_flag", g.reverse_flag},
      {"draw_area_left", g.draw_area_left}, {"draw_area_top", g.draw_area_top},
      {"draw_area_right", g.draw_area_right}, {"draw_area_bottom", g.draw_area_bottom},
      {"draw_offset_x", g.draw_offset_x},   {"draw_offset_y", g.draw_offset_y},
      {"hres1", g.hres1},                   {"hres2", g.hres2},
      {"vres", g.vres},                     {"video_mode", g.video_mode},
      {"display_depth", g.display_depth},   {"vertical_interlace", g.vertical_interlace},
      {"display_disabled", g.display_disabled}, {"irq1_flag", g.irq1_flag},
      {"dma_direction", g.dma_direction},   {"lcf", g.lcf},
      {"display_area_x", g.display_area_x}, {"display_area_y", g.display_area_y},
      {"h_display_x1", g.h_display_x1},     {"h_display_x2", g.h_display_x2},
      {"v_display_y1", g.v_display_y1},     {"v_display_y2", g.v_display_y2},
      {"gpuread_latch", g.gpuread_latch},   {"gp0_state", g.gp0_state},
  };
  for (const Field& f : head)
    if (state > 0) put(out.add_cut(" %s %llx", f.name, static_cast<unsigned long long>(f.value)));
  // All 16 buffer slots are printed, whatever gp0_words_collected says.
  for (int i = 0; i < 16; ++i)
    if (state > 0) put(out.add_cut(" gp0_cmd_buf%d %08x", i, g.gp0_cmd_buf[i]));
  const Field tail[] = {
      {"gp0_words_collected", g.gp0_words_collected}, {"gp0_words_needed", g.gp0_words_needed},
      {"gp0_next_source_addr", g.gp0_next_source_addr}, {"gp0_cmd_source_addr", g.gp0_cmd_source_addr},
      {"polyline_color", g.polyline_color},         {"polyline_prev_x", g.polyline_prev_x},
      {"polyline_prev_y", g.polyline_prev_y},       {"polyline_prev_c", g.polyline_prev_c},
      {"polyline_semi_trans", g.polyline_semi_trans}, {"polyline_has_prev", g.polyline_has_prev},
      {"vram_write_x", g.vram_write_x},             {"vram_write_y", g.vram_write_y},
      {"vram_write_w", g.vram_write_w},             {"vram_write_h", g.vram_write_h},
      {"vram_write_col", g.vram_write_col},         {"vram_write_row", g.vram_write_row},
      {"vram_write_remaining", g.vram_write_remaining}, {"vram_read_active", g.vram_read_active},
      {"vram_read_x", g.vram_read_x},               {"vram_read_y", g.vram_read_y},
      {"vram_read_w", g.vram_read_w},               {"vram_read_h", g.vram_read_h},
      {"vram_read_col", g.vram_read_col},           {"vram_read_row", g.vram_read_row},
  };
  for (const Field& f : tail)
    if (state > 0) put(out.add_cut(" %s %llx", f.name, static_cast<unsigned long long>(f.value)));
  if (state > 0) put(out.add_cut("\n"));
  if (state < 0) buf[0] = '\0';
}
