/*
 * Checks the parts of the GPU that work on whole frames: the display geometry and pixel output,
 * the vblank sequence with its deferred present, the save-state section and the debug rings.
 * Settings go in through the command ports, a vblank tick closes the frame, and the results are
 * read from getters, globals or a snapshot. Each test starts from the software backend, a fresh
 * GPU and newly armed rings. Hooks, callbacks, the frame counter and the screen kind outlive a
 * test, so those that change them put them back. Snapshot tests also use byte-for-byte comparison
 * to show that a restore was complete or that a refused one changed nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws_diag.h"
#include "recording_backend.h"

namespace {

// Packs two 11-bit two's complement coordinates, y in the upper half. The mask stops a negative x
// from spilling into y.
u32 vtx(int x, int y) { return (static_cast<u32>(x) & 0x7FF) | (static_cast<u32>(y) & 0x7FF) << 16; }

// The order in the setup matters: the rings are released and then armed, so each test begins with
// empty ones that are already recording.
class GpuFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_backend(0);
    gpu_init();
    gpu_debug_rings_release_for_tests();  // each test its own ring
    gpu_debug_rings_arm();                 // as when the debug server starts
  }
};

// ---------------------------------------------------------------------------
// Display info

TEST_F(GpuFrame, DisplayInfo) {
  struct Row {
    const char* what;
    u32 mode, hrange, vrange;
    int width, height, frame_height, frame_top, src_skip, v_offset;
  };
  // The range is in video clocks: 0xC00 - 0x200 = 2560, which gives 320 pixels at 8 clocks each
  // and 640 at 4.
  const u32 kDefaultH = 0x200 | 0xC00 << 12;
  const Row rows[] = {
      {"320 wide", 0x01, kDefaultH, 16 | 256 << 10, 320, 240, 240, 0, 0, 0},
      {"640 wide", 0x03, kDefaultH, 16 | 256 << 10, 640, 240, 240, 0, 0, 0},
      {"empty range: table width", 0x01, 0x300 | 0x300 << 12, 16 | 256 << 10, 320, 240, 240, 0, 0, 0},
      {"368 mode", 0x40, 0x300 | 0x300 << 12, 16 | 256 << 10, 368, 240, 240, 0, 0, 0},
      {"range computing to 0: width 4", 0x01, 0x200 | 0x201 << 12, 16 | 256 << 10, 4, 240, 240, 0, 0, 0},
      {"PAL 20..308: centre sum 326 gives offset 1", 0x09, kDefaultH, 20 | 308 << 10, 320, 288, 288, 0, 0, 1},
      {"NTSC 0..240, 15-bit", 0x01, kDefaultH, 0 | 240 << 10, 320, 224, 224, 0, 0, -8},
      {"NTSC 0..240, 24-bit", 0x11, kDefaultH, 0 | 240 << 10, 320, 224, 240, 0, 16, -8},
      {"480-line NTSC", 0x05, kDefaultH, 16 | 256 << 10, 320, 480, 480, 0, 0, 0},
      {"480-line PAL 15-bit capped at 512", 0x0D, kDefaultH, 20 | 308 << 10, 320, 512, 512, 0, 0, 2},
      {"480-line PAL 24-bit", 0x1D, kDefaultH, 20 | 308 << 10, 320, 576, 576, 0, 0, 2},
      {"y1 >= y2 on PAL: 240", 0x09, kDefaultH, 100 | 50 << 10, 320, 240, 240, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows write the mode and both ranges, so nothing carries over from the row before.
    gpu_write_gp1(0x08000000 | r.mode);
    gpu_write_gp1(0x06000000 | r.hrange);
    gpu_write_gp1(0x07000000 | r.vrange);
    GpuDisplayInfo d;
    // The offset is delivered twice, as the return value and in the structure, and the two must
    // agree.
    EXPECT_EQ(gpu_get_display_info(&d), r.v_offset);
    EXPECT_EQ(d.width, r.width);
    EXPECT_EQ(d.height, r.height);
    EXPECT_EQ(d.frame_height, r.frame_height);
    EXPECT_EQ(d.frame_top, r.frame_top);
    EXPECT_EQ(d.src_skip, r.src_skip);
    EXPECT_EQ(d.v_offset, r.v_offset);
  }
}

TEST_F(GpuFrame, Depth24RowsAndUploadLimit) {
  gpu_write_gp1(0x08000011);
  // The start is in 16-bit units, so the row begins at byte 2000 of the 2048 bytes in a VRAM line.
  gpu_write_gp1(0x05000000 | 1000);
  GpuDisplayInfo d;
  gpu_get_display_info(&d);
  u16* vram = gpu_get_vram();
  vram[1000] = 0x2211;  // bytes 0x11, 0x22
  vram[1001] = 0x4433;
  std::vector<u32> row(20, 0);
  gpu_depth24_present_row(&d, 0, row.data(), 20);
  // Three bytes make a pixel, red first: 0x11 and 0x22 from the first halfword and 0x33 from the
  // low byte of the second.
  EXPECT_EQ(row[0], 0xFF112233u);
  EXPECT_EQ(row[15], 0xFF000000u | (row[15] & 0xFFFFFF));
  // The buffer was filled with 0, so the opaque alpha shows that pixels past the end of the line
  // are written as black and not skipped.
  EXPECT_EQ(row[16], 0xFF000000u);  // (2048 - 2000) / 3 = 16 pixels fit
  // No 24-bit upload has taken place, so no pixel of the row counts as colour data. In 15-bit mode
  // below, the limit does not apply and the full width comes back.
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 0u);
  gpu_write_gp1(0x08000001);
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320u);
}

TEST_F(GpuFrame, ScreenKindAndOverride) {
  gpu_write_gp1(0x08000001);
  GpuDisplayInfo d;
  gpu_get_display_info(&d);
  gpu_get_vram()[0] = 0x001F;
  ::unsetenv("PSX_SCREEN");
  gpu_set_screen_kind(0);
  // Red 31 becomes 31 << 3 = 0xF8; copying the high bits into the low ones would give 0xFF.
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF80000u);  // raw: no low-bit replication
  gpu_set_screen_kind(1);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFEF270Du);  // crt (239, 39, 13)
  ::setenv("PSX_SCREEN", "crt", 1);
  gpu_set_screen_kind(0);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFEF270Du);  // override wins
  ::setenv("PSX_SCREEN", "bogus", 1);
  // This step makes the next check meaningful. The table is still the crt one from the override,
  // so selecting kind 1 directly could pass without anything being rebuilt.
  gpu_set_screen_kind(9);  // becomes raw, a different kind: rebuilt
  gpu_set_screen_kind(1);
  EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFEF270Du);  // unknown name keeps configured
  ::unsetenv("PSX_SCREEN");
  // Leaves the plain conversion in place for later tests.
  gpu_set_screen_kind(0);
}

TEST(ColorLut, Anchors) {
  struct Row {
    int kind, target;
    u16 colour;
    u8 r, g, b;
  };
  // Black and white fix the ends of each curve: kind 1 maps them to 13 and 246, kind 0 to 0 and
  // 255. The last two rows differ in bit 15 alone and must give the same colour, since that bit is
  // not part of it.
  const Row rows[] = {
      {0, 0, 0x7FFF, 255, 255, 255}, {0, 0, 0x0421, 8, 8, 8},        {1, 0, 0x0000, 13, 13, 13},
      {1, 0, 0x7FFF, 246, 246, 246}, {1, 0, 0x001F, 239, 39, 13},    {2, 0, 0x0000, 29, 29, 29},
      {2, 0, 0x7FFF, 244, 244, 244}, {3, 0, 0x0000, 7, 7, 7},        {3, 0, 0x7FFF, 249, 249, 249},
      {3, 1, 0x001F, 236, 68, 41},   {3, 1, 0x801F, 236, 68, 41},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.kind << "/" << row.target << "/" << row.colour);
    const ScreenLutParams p{row.kind, -1.0, row.target};
    ScreenLut* lut = color_lut_create(&p);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(color_lut_is_passthrough(lut), row.kind == 0 ? 1 : 0);
    u8 r, g, b;
    color_lut_map555(lut, row.colour, &r, &g, &b);
    EXPECT_EQ(r, row.r);
    EXPECT_EQ(g, row.g);
    EXPECT_EQ(b, row.b);
    color_lut_destroy(lut);
  }
  // Null parameters are accepted and mean the plain conversion.
  ScreenLut* plain = color_lut_create(nullptr);
  EXPECT_EQ(color_lut_is_passthrough(plain), 1);
  color_lut_destroy(plain);
  // Starts at 7 to show that an unknown name leaves the output untouched. Names are
  // case-sensitive, so "CRT" is refused.
  int kind = 7;
  EXPECT_FALSE(screen_kind_from_name("CRT", &kind));
  EXPECT_EQ(kind, 7);
  EXPECT_TRUE(screen_kind_from_name("trinitron", &kind));
  EXPECT_EQ(kind, 3);
}

// ---------------------------------------------------------------------------
// Vblank

std::string g_order;

TEST_F(GpuFrame, VblankOrderAndFields) {
  // The hooks are global; they are put back at the end so that later ticks do not write to
  // g_order.
  const GpuVblankHooks saved = g_gpu_vblank_hooks;
  g_gpu_vblank_hooks = {[] { g_order += "mod,"; }, [] { g_order += "card,"; },
                        [](u32 line, u32) { g_order += "irq" + std::to_string(line) + ","; }};
  gpu_set_vblank_callback([] { g_order += "present"; });
  g_order.clear();
  gpu_write_gp1(0x08000020);  // interlace on
  gpu_vblank_tick();
  // The order is part of the contract: both hooks run before the interrupt is raised, and the
  // frame is presented last.
  EXPECT_EQ(g_order, "mod,card,irq0,present");
  EXPECT_EQ(gpu_read_gpustat() >> 31, 1u);
  // The tick presented the frame directly, so no deferred present may be left over.
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
  gpu_vblank_tick();
  // Bit 31 flips with each tick while interlacing is on. Bit 13 takes the value bit 31 had before
  // this tick, which was 1.
  EXPECT_EQ(gpu_read_gpustat() >> 31, 0u);
  EXPECT_EQ((gpu_read_gpustat() >> 13) & 1, 1u);  // field follows the previous lcf
  gpu_set_vblank_callback(nullptr);
  g_gpu_vblank_hooks = saved;
}

TEST_F(GpuFrame, DrawOffsetStatisticsKeepLastFrameWithoutE5) {
  gpu_vblank_tick();  // the frame starts here, whatever an earlier test left open
  // The Y offset starts at bit 11, so these two commands give 5 and 9 as the frame's minimum and
  // maximum.
  gpu_write_gp0(0xE5000000 | (5u << 11));
  gpu_write_gp0(0xE5000000 | (9u << 11));
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 2);
  EXPECT_EQ(g_doff_min_last, 5);
  EXPECT_EQ(g_doff_max_last, 9);
  // A frame without an offset command keeps the figures of the last frame that had one.
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 2);
  // Leaves a frame open with one offset in it, so the init has both unfinished and finished
  // statistics to drop.
  gpu_write_gp0(0xE5000000 | (3u << 11));
  gpu_init();  // a new machine: neither frame's statistics survive
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 0);
  EXPECT_EQ(g_doff_min_last, 0);
}

// At namespace scope because the callback lambda captures nothing.
int g_presents = 0;

TEST_F(GpuFrame, DeferredPresentGuard) {
  g_presents = 0;
  // The guard is global, so it is cleared first in case it is still set from before.
  gpu_vblank_release_present_flush_guard();
  gpu_set_vblank_callback([] {
    ++g_presents;
    // The first present leaves by an exception, which skips the end of the flush and so keeps the
    // guard set. Later calls return normally.
    if (g_presents == 1) throw std::runtime_error("left by a non-local exit");
  });
  gpu_vblank_clear_deferred_present();
  EXPECT_EQ(gpu_vblank_arm_deferred_present(), 0);
  EXPECT_THROW(gpu_vblank_flush_present(), std::runtime_error);
  gpu_vblank_arm_deferred_present();
  gpu_vblank_flush_present();  // guard still set: refused
  EXPECT_EQ(g_presents, 1);
  gpu_vblank_release_present_flush_guard();
  // There is no second arm before this call: the refused flush must have kept the request pending
  // for it to present now.
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 2);
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
  gpu_set_vblank_callback(nullptr);
}

TEST_F(GpuFrame, SplitScreenVerdict) {
  gpu_write_gp1(0x08000001);  // 320x240 NTSC
  gpu_write_gp1(0x03000000);  // display on
  // Sends the two corners of a drawing area; right and bottom are inclusive, so 0 to 159 is
  // exactly half of 320.
  auto area = [](int l, int t, int r, int b) {
    gpu_write_gp0(0xE3000000 | l | t << 10);
    gpu_write_gp0(0xE4000000 | r | b << 10);
  };
  area(0, 0, 159, 239);
  area(160, 0, 319, 239);
  gpu_vblank_tick();
  int verdict, left, right;
  gpu_vertical_split_debug(&verdict, &left, &right);
  EXPECT_EQ(verdict, 1);
  // The counters tell how many frames ago each half was last drawn. Both were drawn in this frame,
  // so both are 0.
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, 0);
  for (int i = 0; i < 9; ++i) {
    // Just the left half from here on: its counter stays at 0 while the right one grows by one per
    // frame to 9, and the verdict is withdrawn.
    area(0, 0, 159, 239);
    gpu_vblank_tick();
  }
  EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
  // Each output is optional; a null verdict pointer is skipped.
  gpu_vertical_split_debug(nullptr, &left, &right);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, 9);
}

// ---------------------------------------------------------------------------
// Save-state section

std::vector<u8> save() {
  std::vector<u8> buf(gpu_snapshot_bytes());
  EXPECT_EQ(gpu_snapshot_write(buf.data()), 1);
  return buf;
}

TEST_F(GpuFrame, SnapshotRoundTripsInTheMiddleOfACommand) {
  use_recording_backend();
  EXPECT_EQ(gpu_snapshot_bytes(), 288u);
  gpu_write_gp0(0xE5000000 | 0x7FF | 0x7FE << 11);  // offset (-1, -2)
  // The command word of a flat triangle, pure green: 0xF8 >> 3 = 31 in bits 5 to 9 gives the 0x3E0
  // expected below. The snapshot is taken after one of its three vertices.
  gpu_write_gp0(0x2000F800);
  gpu_write_gp0(vtx(1, 1));
  const std::vector<u8> mid = save();
  gpu_write_gp1(0x00000000);  // reset loses the command
  ASSERT_EQ(gpu_snapshot_read(mid.data(), static_cast<u32>(mid.size())), 1);
  EXPECT_EQ(save(), mid);
  recorded_calls().clear();
  gpu_write_gp0(vtx(20, 1));
  gpu_write_gp0(vtx(1, 20));
  // Each vertex is moved by the restored offset (-1, -2): (1, 1) becomes (0, -1), (20, 1) becomes
  // (19, -1) and (1, 20) becomes (0, 18).
  const std::vector<RecordedCall> want = {{"flat_triangle", {0, -1, 19, -1, 0, 18, 0x3E0}}};
  EXPECT_EQ(recorded_draws(), want);
  use_software_backend();
}

TEST_F(GpuFrame, SnapshotRoundTripsInTheMiddleOfAPolyline) {
  use_recording_backend();
  gpu_write_gp0(0x48000000);
  gpu_write_gp0(vtx(0, 0));
  const std::vector<u8> mid = save();
  // Ends the polyline in the running GPU, so the line drawn after the restore can come only from
  // the state in the snapshot.
  gpu_write_gp0(0x55555555);
  ASSERT_EQ(gpu_snapshot_read(mid.data(), 288), 1);
  recorded_calls().clear();
  gpu_write_gp0(vtx(10, 0));
  gpu_write_gp0(0x55555555);
  ASSERT_EQ(recorded_draws().size(), 1u);
  EXPECT_EQ(recorded_draws()[0].op, "line");
  use_software_backend();
}

TEST_F(GpuFrame, SnapshotReadResendsBackendState) {
  gpu_write_gp0(0xE3000000 | 10 | 20 << 10);
  gpu_write_gp0(0xE4000000 | 30 | 40 << 10);
  gpu_write_gp0(0xE6000003);
  gpu_write_gp0(0xE2000000 | 0x1F);
  const std::vector<u8> s = save();
  // The backend keeps its own copy of the drawing area, mask bits and texture window. Loading the
  // GPU's fields alone would leave those copies at their defaults, so the read has to send them
  // again.
  sw_renderer_init(gpu_get_vram());  // backend forgets everything
  ASSERT_EQ(gpu_snapshot_read(s.data(), 288), 1);
  int x1, y1, x2, y2;
  gr_get_draw_area(&x1, &y1, &x2, &y2);
  EXPECT_EQ(x1, 10);
  EXPECT_EQ(y2, 40);
  EXPECT_EQ(g_mask_set_bit, 1);
  EXPECT_EQ(g_mask_check_bit, 1);
  EXPECT_EQ(g_tw_mask_x, 0x1F);
}

TEST_F(GpuFrame, SnapshotRefusals) {
  gpu_write_gp0(0xE5000000 | 3);
  std::vector<u8> good = save();
  const std::vector<u8> before = good;
  // One byte longer, so that the length 289 passed below matches a real buffer.
  std::vector<u8> longer = good;
  longer.push_back(0);
  // The length must match exactly; a longer section is refused just like a shorter one.
  EXPECT_EQ(gpu_snapshot_read(good.data(), 287), 0);
  EXPECT_EQ(gpu_snapshot_read(longer.data(), 289), 0);
  EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
  EXPECT_EQ(gpu_snapshot_write(nullptr), 0);

  struct Field {
    size_t offset;
    u32 value;
  };
  // Some rows need several fields because each value is valid alone and only the combination is
  // impossible. A flat triangle has 4 words, so while it is being collected the needed count must
  // be 4 and the collected count 1 to 3.
  struct Crafted {
    const char* what;
    std::vector<Field> fields;
  };
  // Port state at 140, command words from 144, collected at 208, needed at 212.
  const Crafted crafted[] = {
      {"40 collected words", {{208, 40}}},
      {"needed beyond the buffer", {{212, 17}}},
      {"port state 5", {{140, 5}}},
      {"negative collected", {{208, 0xFFFFFFFF}}},
      {"drawing offset wider than 11 bits", {{64, 5000}}},
      {"display X beyond VRAM", {{112, 1024}}},
      {"waiting on words of the halting command 0x1F", {{140, 1}, {144, 0x1F000000}, {208, 1}, {212, 3}}},
      {"waiting on words of the unknown command 0xFC", {{140, 1}, {144, 0xFC000000}, {208, 1}, {212, 2}}},
      {"waiting on words of a one-word command", {{140, 1}, {144, 0xE1000000}, {208, 1}, {212, 2}}},
      {"a triangle needing 3 words, not its 4", {{140, 1}, {144, 0x20000000}, {208, 1}, {212, 3}}},
      {"a triangle holding all its words", {{140, 1}, {144, 0x20000000}, {208, 4}, {212, 4}}},
      {"a triangle holding none of its words", {{140, 1}, {144, 0x20000000}, {208, 0}, {212, 4}}},
  };
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bad = good;
    // Patches the raw bytes in place. Each row starts again from the good snapshot, so the rows do
    // not build on each other.
    for (const Field& f : c.fields) std::memcpy(bad.data() + f.offset, &f.value, 4);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0);
    // A refusal has to come before the first field is applied, otherwise part of the bad state
    // would show up here.
    EXPECT_EQ(save(), before);  // nothing changed
  }
  // An upload rectangle outside VRAM while uploading.
  std::vector<u8> bad = good;
  // State 2 is the one that receives upload data. The rectangle fields are 16 bits wide, hence the
  // 2-byte copies, and x 2000 is beyond the 1024 columns.
  const u32 state2 = 2;
  const u16 x = 2000, w = 4, h = 1;
  std::memcpy(bad.data() + 140, &state2, 4);
  std::memcpy(bad.data() + 244, &x, 2);
  std::memcpy(bad.data() + 248, &w, 2);
  std::memcpy(bad.data() + 250, &h, 2);
  EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0);
  // A read-back of width 0 while active.
  bad = good;
  // Sets the active flag alone; the width keeps its saved value of 0, which an active transfer
  // cannot have.
  const u32 one = 1;
  std::memcpy(bad.data() + 260, &one, 4);
  EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0);
  EXPECT_EQ(save(), before);
}

// ---------------------------------------------------------------------------
// Diagnostics

// The GP0 ring and the primitive census are read only by the debug server:
// a run without it neither allocates nor fills them.
TEST_F(GpuFrame, DebugRingsWaitForTheDebugServer) {
  // Undoes the arming done by the fixture.
  gpu_debug_rings_release_for_tests();
  const u32 tri[4] = {0x20FF0000u, 0x00140010u, 0x00200040u, 0x00300008u};
  for (u32 w : tri) gpu_write_gp0(w);
  EXPECT_EQ(gpu_gp0_ring_total(), 0u);
  EXPECT_EQ(gpu_ws_census_seq(), 0u);
  EXPECT_EQ(ws_census_on, 0);
  // Set to 1 so that the zeros below prove the empty ring wrote them.
  u32 oldest = 1, newest = 1;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  EXPECT_EQ(oldest, 0u);
  EXPECT_EQ(newest, 0u);

  gpu_debug_rings_arm();
  for (u32 w : tri) gpu_write_gp0(w);
  // The four words make one command and so one record, in the ring as well as in the census.
  EXPECT_EQ(gpu_gp0_ring_total(), 1u);
  EXPECT_EQ(gpu_ws_census_seq(), 1u);
}

TEST_F(GpuFrame, GpuRingRecordsCommands) {
  const u64 saved_frame = s_frame_count;
  // A frame of this run of this test alone: the ring keeps earlier frames.
  static u32 runs = 0;
  const u32 frame = 0xABCDE + runs++;
  s_frame_count = frame;
  const u64 base = gpu_gp0_ring_total();
  // The terminator is not stored: the record keeps just the command word, and the next slot stays
  // 0.
  gpu_write_gp0(0x48000000);
  gpu_write_gp0(0x55555555);
  // A shaded textured quad takes 12 words, three per vertex. Numbering them shows that they are
  // stored in order up to the last.
  const u32 quad[12] = {0x3C000000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (u32 w : quad) gpu_write_gp0(w);
  EXPECT_EQ(gpu_gp0_ring_total(), base + 2);
  std::vector<Gp0RingRecord> recs(8);
  u32 oldest, newest;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  EXPECT_EQ(newest, frame);
  const int n = gpu_gp0_ring_dump_frame(newest, recs.data(), 8);
  // Restored before the assertion, which would leave the test on failure.
  s_frame_count = saved_frame;
  ASSERT_EQ(n, 2);
  const Gp0RingRecord& poly = recs[0];
  EXPECT_EQ(poly.opcode, 0x48);
  EXPECT_EQ(poly.word_count, 1);
  EXPECT_EQ(poly.words[1], 0u);
  const Gp0RingRecord& q = recs[1];
  EXPECT_EQ(q.word_count, 12);
  EXPECT_EQ(q.words[11], 11u);
  EXPECT_EQ(q.ot_rank, 0xFFFF);
}

TEST_F(GpuFrame, UploadHistoryAndDump) {
  const int before = gpu_get_a0_count();
  for (u32 w : {0xA0000000u, 0x00000000u, 0x00010003u, 0x11111111u, 0x22222222u}) gpu_write_gp0(w);
  // The history stops at 128 entries. Uploads from earlier tests count too, so with a full history
  // there is no new entry to check.
  if (before < 128) {
    ASSERT_EQ(gpu_get_a0_count(), before + 1);
    u16 x, y, w, h;
    u32 w0, w1, count;
    ASSERT_EQ(gpu_get_a0_history(before, &x, &y, &w, &h, &w0, &w1, &count), 1);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(w0, 0x11111111u);
    // Counts data words and not pixels: three pixels fill two words.
    EXPECT_EQ(count, 2u);
  }
  u16 x = 7, y, w, h;
  u32 w0, w1, count;
  // An index equal to the count is one past the end; the call returns 0 and leaves the outputs
  // alone, so x is still 7.
  EXPECT_EQ(gpu_get_a0_history(gpu_get_a0_count(), &x, &y, &w, &h, &w0, &w1, &count), 0);
  EXPECT_EQ(x, 7);

  char small[16];
  gpu_cosim_dump(small, sizeof small);
  // The text is cut to the buffer, 15 characters and the terminator.
  EXPECT_EQ(std::string(small), std::string(" texpage_x 0 te"));
  char big[4096];
  gpu_cosim_dump(big, sizeof big);
  const std::string line(big);
  EXPECT_NE(line.find(" gp0_cmd_buf15 00000000"), std::string::npos);
  EXPECT_NE(line.find(" vram_read_row 0\n"), std::string::npos);
  EXPECT_EQ(line.find("s_d24"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(GpuFrame, RingWrapsOldestFirst) {
  const u64 saved_frame = s_frame_count;
  s_frame_count = 777;
  // One no-op word is one record, so this fills the ring exactly. The five that follow overwrite
  // the five oldest, and the span has to start after them, in frame 777, and not at the first
  // slot.
  for (u32 i = 0; i < gpu_gp0_ring_capacity(); ++i) gpu_write_gp0(0);
  s_frame_count = 778;
  for (int i = 0; i < 5; ++i) gpu_write_gp0(0);
  u32 oldest = 0, newest = 0;
  gpu_gp0_ring_frame_span(&oldest, &newest);
  EXPECT_EQ(oldest, 777u);
  EXPECT_EQ(newest, 778u);
  s_frame_count = saved_frame;
}

}  // namespace

#include "core/memory.h"

namespace {

// The mask turns a CPU address into an offset in the 2 MiB of RAM: 0x80100000 becomes 0x100000.
// The address must be word-aligned, so that the four bytes stay inside the array even at 0x1FFFFC.
void put_ram_word(u32 addr, u32 value) { std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFF), &value, 4); }

TEST_F(GpuFrame, CopyRecordsTheCallerChainAndTheScanStopsAtTheEndOfRam) {
  ASSERT_NE(memory_get_ram_ptr(), nullptr);
  CPUState cpu{};
  CPUState* const saved_cpu = debug_cpu_ptr;
  // Points the recorder at a local register set. The old pointer has to be back before this
  // function returns.
  debug_cpu_ptr = &cpu;
  const u64 saved_frame = s_frame_count;
  s_frame_count = 0xC0C0;
  struct Row {
    const char* what;
    u32 sp;
  };
  // The last stack word sits in the last word of RAM; a scan running past
  // it would read beyond the 2 MiB array.
  for (const Row& row : {Row{"stack in the middle of RAM", 0x80100000u}, Row{"stack at the end of RAM", 0x801FFFF8u}}) {
    SCOPED_TRACE(row.what);
    // Register 29 is the stack pointer, where the scan for return addresses begins.
    cpu.gpr[29] = row.sp;
    put_ram_word(row.sp, 0x12345678);           // not a code address
    // A JAL returns behind its delay slot, 8 bytes after itself, so this value is believable only
    // with a JAL at 0x80020000. The first stack word points to no such call and must be passed
    // over.
    put_ram_word(row.sp + 4, 0x80020008);       // return address after a JAL
    put_ram_word(0x80020000, 0x0C000000 | 42);  // the JAL
    for (u32 w : {0x80000000u, 0u, 0x00100010u, 0x00010001u}) gpu_write_gp0(w);
    Gp0RingRecord recs[16];
    const int n = gpu_gp0_ring_dump_frame(0xC0C0, recs, 16);
    ASSERT_GE(n, 1);
    // Both rows record into the same frame, so the newest record is the last one.
    const Gp0RingRecord& r = recs[n - 1];
    EXPECT_EQ(r.opcode, 0x80);
    EXPECT_EQ(r.sp, row.sp);
    EXPECT_EQ(r.callers[0], 0x80020008u);
    // A zero entry ends the chain: one caller was found and nothing after it was taken for
    // another.
    EXPECT_EQ(r.callers[1], 0u);
    // Clears the stack words so that a later scan does not find this call.
    put_ram_word(row.sp, 0);
    put_ram_word(row.sp + 4, 0);
  }
  put_ram_word(0x80020000, 0);
  s_frame_count = saved_frame;
  debug_cpu_ptr = saved_cpu;
}

}  // namespace
