/*
 * Drives the GPU through its two write ports and checks what comes out the other side: the calls
 * that reach a recording backend, the status and read registers, and VRAM itself. Command words go
 * in one at a time, and the GPU collects them until a command is complete, so a test can stop
 * halfway and look at the state in between. The GPU, the recorded call list and the selected
 * backend are global, so tests clear or restore what they touch. Further tests cover the choice of
 * renderer table, the 24-bit presenter hold, the status poll counter and the texture correction
 * counters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "recording_backend.h"

namespace {

// Words go out in order and the GPU keeps its parsing state between calls, so one command may be
// spread over several calls of this helper.
void gp0(std::initializer_list<u32> words) {
  for (u32 w : words) gpu_write_gp0(w);
}

// Coordinates are 11-bit two's complement, x in the low half and y in the high half. The masks
// keep the sign bits of a negative x out of y: vtx(-1, 0) is 0x7FF.
u32 vtx(int x, int y) { return (static_cast<u32>(x) & 0x7FF) | (static_cast<u32>(y) & 0x7FF) << 16; }

class GpuCore : public ::testing::Test {
 protected:
  void SetUp() override {
    use_recording_backend();
    // 320x240 NTSC display, whole VRAM as drawing area.
    gpu_write_gp1(0x08000001);
    // The corners are inclusive and packed as x | y << 10, so 1023 and 511 reach the last column
    // and row.
    gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
    // Drops whatever the setup itself caused, so that tests compare just their own calls.
    recorded_calls().clear();
  }
  // The backend choice is global; without this, tests that follow would still draw into the
  // recorder.
  void TearDown() override { use_software_backend(); }
};

TEST_F(GpuCore, StatusAfterInitAndGp1Queries) {
  gpu_init();
  EXPECT_EQ(gpu_read_gpustat(), (1u << 23) | (1u << 26) | (1u << 28));
  gpu_write_gp1(0x04000003);
  EXPECT_EQ(gpu_read_gpustat() & 0x62000000u, 0x62000000u);  // bits 25, 29, 30
  // GP1 0x10 selects the value that the next GPUREAD returns, so each query is read before the
  // next one is sent.
  gpu_write_gp1(0x10000007);
  EXPECT_EQ(gpu_read_gpuread(), 2u);
  gp0({0xE5000000 | 0x7FF | 0x7FF << 11});  // offset (-1, -1)
  gpu_write_gp1(0x10000005);
  // The result is the raw 22-bit register, two 11-bit fields of ones, and not the sign-extended
  // pair (-1, -1).
  EXPECT_EQ(gpu_read_gpuread(), 0x3FFFFFu);
  gp0({0xE3FFFFFF});  // both 10-bit fields, not clamped to 511
  gpu_write_gp1(0x10000003);
  EXPECT_EQ(gpu_read_gpuread(), (1023u << 10) | 1023u);
}

TEST_F(GpuCore, FullScreenFlatQuadIsOneRectangleEvenOutsideTheDrawingArea) {
  gp0({0xE3000000 | 400, 0xE4000000 | 410 | 10 << 10});  // drawing area far away
  gp0({0x28102030, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(320, 240)});
  // The colour arrives as 15 bits, each channel cut to its top five: red 0x30 gives 6, green 0x20
  // gives 4, blue 0x10 gives 2, and 6 | 4 << 5 | 2 << 10 is 0x0886.
  const std::vector<RecordedCall> want = {{"flat_rect", {0, 0, 320, 240, 0x0886}}};
  EXPECT_EQ(recorded_draws(), want);
}

TEST_F(GpuCore, QuadShapes) {
  struct Row {
    const char* what;
    std::vector<u32> words;
    std::vector<RecordedCall> want;
  };
  // A quad splits into vertices (0,1,2) and (2,1,3), and each half is checked for size by itself:
  // from -600 to 500 is 1100, over the limit of 1023, while the other half spans 500 and stays.
  // Texture words hold u in the low byte and v in the next, so 0x2020 is (32, 32). A zero copy
  // size means the maximum. The last and third-last rows both have zero in the low ten bits of the
  // width, but 0xFFFFFC00 exceeds 0x1FFFFFF and is clamped, while 0x00100400 does not and gives an
  // empty width.
  const std::vector<Row> rows = {
      {"moved vertex: two triangles (0,1,2),(2,1,3)",
       {0x28000000, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(321, 240)},
       {{"flat_triangle", {0, 0, 320, 0, 0, 240, 0}}, {"flat_triangle", {0, 240, 320, 0, 321, 240, 0}}}},
      {"semi-transparent upright quad in any order: one rectangle",
       {0x2A00001F, vtx(0, 0), vtx(100, 0), vtx(100, 50), vtx(0, 50)},
       {{"flat_rect", {0, 0, 100, 50, 3}}}},
      {"opaque upright quad: two triangles",
       {0x2800001F, vtx(0, 0), vtx(100, 0), vtx(100, 50), vtx(0, 50)},
       {{"flat_triangle", {0, 0, 100, 0, 100, 50, 3}}, {"flat_triangle", {100, 50, 100, 0, 0, 50, 3}}}},
      {"first triangle too wide: only the second",
       {0x28000000, vtx(-600, 0), vtx(0, 0), vtx(500, 10), vtx(20, 10)},
       {{"flat_triangle", {500, 10, 0, 0, 20, 10, 0}}}},
      {"1:1 textured quad: textured rectangle",
       {0x2C808080, vtx(10, 10), 0x00000000, vtx(42, 10), 0x00000020, vtx(10, 42), 0x2000, vtx(42, 42), 0x2020},
       {{"textured_rect", {10, 10, 32, 32, 0, 0, 0, 0, 0}}}},
      {"mirrored textured quad: scaled rectangle",
       {0x2C808080, vtx(10, 10), 0x00000020, vtx(42, 10), 0x00000000, vtx(10, 42), 0x2020, vtx(42, 42), 0x2000},
       {{"textured_rect_scaled", {10, 10, 32, 32, 32, 0, 0, 32, 0, 0, 0}}}},
      {"triangle spanning 1100 in X is dropped",
       {0x20000000, vtx(-600, 0), vtx(500, 0), vtx(0, 10)},
       {}},
      {"triangle spanning exactly 1023 is drawn",
       {0x20000000, vtx(-523, 0), vtx(500, 0), vtx(0, 10)},
       {{"flat_triangle", {-523, 0, 500, 0, 0, 10, 0}}}},
      {"fill width 1 fills 16 and x 0x3F5 starts at 0x3F0",
       {0x02000000, 0x000503F5, 0x00010001},
       {{"fill", {0x3F0, 5, 16, 1, 0}}}},
      {"copy with size word 0 copies 1024x512",
       {0x80000000, 0, 0x00100010, 0},
       {{"copy", {0, 0, 16, 16, 1024, 512}}}},
      {"rectangle with bits 10-15 set and a word over 0x1FFFFFF is clamped",
       {0x60000000, vtx(0, 0), 0xFFFFFC00},
       {{"flat_rect", {0, 0, 1023, 511, 0}}}},
      {"rectangle of height 0 draws nothing", {0x60000000, vtx(0, 0), 0x00000010}, {}},
      {"textured rectangle of width field 0x400 draws nothing",
       {0x64000000, vtx(0, 0), 0, 0x00100400},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The recorder keeps adding to one list, so without this a row would also see the draws of the
    // rows before it.
    recorded_calls().clear();
    for (u32 w : row.words) gpu_write_gp0(w);
    EXPECT_EQ(recorded_draws(), row.want);
  }
}

TEST_F(GpuCore, SpriteCulling) {
  // The area ends at (100, 100), so the three sprites at (500, 300) lie wholly outside it. What
  // differs is whether the GPU drops them itself or still passes them to the backend.
  gp0({0xE3000000, 0xE4000000 | 100 | 100 << 10});
  gp0({0x78000000, vtx(500, 300)});  // 16x16: never culled here
  gp0({0x70000000, vtx(500, 300)});  // 8x8: culled
  gp0({0x6C000000, vtx(500, 300), 0});  // textured 1x1: never culled
  const std::vector<RecordedCall> want = {{"flat_rect", {500, 300, 16, 16, 0}},
                                          {"textured_rect", {500, 300, 1, 1, 0, 0, 0, 0, 0}}};
  EXPECT_EQ(recorded_draws(), want);
}

TEST_F(GpuCore, DroppedTexturedTriangleStillSetsItsTexturePage) {
  gp0({0xE3000000, 0xE4000000 | 10 | 10 << 10});
  // These are the texture page bits 0 to 8, which have the same layout in GPUSTAT; hence the mask
  // 0x1FF below. The triangle carries them in the upper half of its second texture word.
  const u32 attr = 5 | 1 << 4 | 2 << 5 | 1 << 7;
  gp0({0x24000000, vtx(500, 300), 0, vtx(510, 300), attr << 16, vtx(500, 310), 0});
  EXPECT_TRUE(recorded_draws().empty());
  EXPECT_EQ(gpu_read_gpustat() & 0x1FF, attr);
}

TEST_F(GpuCore, GouraudTexturedTrianglePassesRawColoursWithoutModulation) {
  gp0({0x35123456, vtx(0, 0), 0, 0x00654321, vtx(10, 0), 0, 0x00ABCDEF, vtx(0, 10), 0});
  const std::vector<RecordedCall> draws = recorded_draws();
  ASSERT_EQ(draws.size(), 1u);
  const RecordedCall& c = draws[0];
  EXPECT_EQ(c.op, "shaded_textured_triangle");
  // Each vertex takes five arguments, x, y, u, v and colour, so the colours sit at 4, 9 and 14.
  // They stay 24 bits wide here, unlike the 15-bit colour of flat shapes.
  EXPECT_EQ(c.args[4], 0x123456);
  EXPECT_EQ(c.args[9], 0x654321);
  EXPECT_EQ(c.args[18], 1);  // raw
  // Looks through the full call list, because a modulation change is a state call and not a draw.
  for (const RecordedCall& call : recorded_calls()) EXPECT_NE(call.op, "modulation");
}

TEST_F(GpuCore, CpuToVramUploads) {
  // 3x1: two data words, one commit, fourth half ignored.
  gp0({0xA0000000, 0x00000000, 0x00010003, 0x00020001});
  // Three pixels need two data words and one has been sent. The transfer is reported once it is
  // complete, not word by word.
  EXPECT_TRUE(recorded_calls().empty());
  gp0({0x00040003});
  ASSERT_EQ(recorded_calls().size(), 1u);
  EXPECT_EQ(recorded_calls()[0], (RecordedCall{"transfer_in", {0, 0, 3, 1}}));
  EXPECT_EQ(gpu_vram_peek(2, 0), 3);
  // The unused upper half of the last word, 4, must not spill into the column after the rectangle.
  EXPECT_EQ(gpu_vram_peek(3, 0), 0);
  EXPECT_EQ(g_gpu.gp0_state, 0);

  // x 1020, w 8 wraps into columns 0-3 of the same row.
  gp0({0xA0000000, 0x000A03FC, 0x00010008});
  // Each word holds two pixels, the left one in the low half, so the four words write 1 to 8 in
  // order.
  for (u32 i = 0; i < 4; ++i) gpu_write_gp0(((2 * i + 2) << 16) | (2 * i + 1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gpu_vram_peek(1020 + i, 10), i + 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(gpu_vram_peek(i, 10), i + 5);

  // Size word 0 expects 1024x512 pixels.
  gp0({0xA0000000, 0, 0});
  // The counter is in words of two pixels: 1024 * 512 / 2 = 262144.
  EXPECT_EQ(g_gpu.vram_write_remaining, 262144u);
  // Abandons the upload; otherwise the GPU would take the commands of later tests as pixel data.
  gpu_write_gp1(0x01000000);
}

TEST_F(GpuCore, MaskBitsDuringUpload) {
  // Bit 0 of the mask command sets bit 15 on written pixels, so 4 is stored as 0x8004. The second
  // upload uses bit 1 instead, which protects pixels that already have bit 15, and both 6 and 7
  // are refused.
  gp0({0xE6000001, 0xA0000000, 0x00000000, 0x00010002, 0x00050004});
  EXPECT_EQ(gpu_vram_peek(0, 0), 0x8004);
  gp0({0xE6000002, 0xA0000000, 0x00000000, 0x00010002, 0x00070006});
  EXPECT_EQ(gpu_vram_peek(0, 0), 0x8004);  // kept: bit 15 set
  EXPECT_EQ(gpu_vram_peek(1, 0), 0x8005);
}

TEST_F(GpuCore, CommandRunsOnlyAfterItsLastWordAndGp1ResetDiscardsIt) {
  gpu_write_gp0(0x02000000);
  // A fill takes three words, so after two of them the backend must not have heard anything.
  gpu_write_gp0(0x00000000);
  EXPECT_TRUE(recorded_calls().empty());
  gpu_write_gp0(0x00100010);
  EXPECT_EQ(recorded_draws().size(), 1u);

  recorded_calls().clear();
  gpu_write_gp0(0x02000000);
  gpu_write_gp0(0x00000000);
  gpu_write_gp1(0x01000000);
  gpu_write_gp0(0x00100010);  // now a no-op command
  EXPECT_TRUE(recorded_draws().empty());
}

TEST_F(GpuCore, VramToCpuReadBack) {
  gp0({0xA0000000, 0x00000000, 0x00010003, 0x00020001, 0x00000003});
  gp0({0xC0000000, 0x00000000, 0x00010003});
  // Bit 27 says that read-back data is waiting. Three pixels take two reads, after which it
  // clears.
  EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00020001u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);  // ended on the low half
  EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);  // latch
}

TEST_F(GpuCore, Polylines) {
  struct Row {
    const char* what;
    std::vector<u32> words;
    std::vector<RecordedCall> want;
  };
  // A word ends the line when its bits under 0xF000F000 equal 0x50005000, which 0x55555555 does
  // too. A skipped segment still moves the start point: -512 to 512 is 1024 wide and not drawn,
  // yet the next line begins at 512. In the shaded row the last word, vtx(9, 9), arrives after the
  // end and runs as a no-op command.
  const std::vector<Row> rows = {
      {"flat polyline of three vertices",
       {0x48000000, vtx(0, 0), vtx(10, 0), vtx(10, 10), 0x55555555},
       {{"line", {0, 0, 10, 0, 0}}, {"line", {10, 0, 10, 10, 0}}}},
      {"terminator as first vertex draws nothing", {0x48000000, 0x55555555}, {}},
      {"segment 1024 wide is skipped, next starts from its end",
       {0x48000000, vtx(-512, 0), vtx(512, 0), vtx(500, 5), 0x50005000},
       {{"line", {512, 0, 500, 5, 0}}}},
      {"shaded polyline, colour word that looks like the terminator ends it",
       {0x58000008, vtx(0, 0), 0x000000F8, vtx(5, 5), 0x50005000, vtx(9, 9)},
       {{"shaded_line", {0, 0, 1, 5, 5, 31}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorded_calls().clear();
    for (u32 w : row.words) gpu_write_gp0(w);
    // Back to waiting for a command: the terminator left nothing open that could swallow the next
    // row.
    EXPECT_EQ(g_gpu.gp0_state, 0);
    EXPECT_EQ(recorded_draws(), row.want);
  }
}

using GpuCoreDeath = GpuCore;

TEST_F(GpuCoreDeath, UnknownCommandsHalt) {
  // EXPECT_EXIT runs its statement in a child process, so the halt does not end this one and the
  // checks can follow each other. The message is a regular expression, hence the escaped brackets.
  EXPECT_EXIT(gpu_write_gp0(0xF3123456), ::testing::ExitedWithCode(1),
              "GPU GP0 unknown command 0xF3 \\(word 0xF3123456\\)");
  EXPECT_EXIT(gpu_write_gp0(0x1F000000), ::testing::ExitedWithCode(1),
              "GPU GP0 unimplemented command 0x1F \\(word 0x1F000000\\)");
  EXPECT_EXIT(gpu_write_gp1(0x09000001), ::testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x09 \\(word 0x09000001\\)");
  EXPECT_EXIT(gpu_write_gp1(0x20000000), ::testing::ExitedWithCode(1), "GPU GP1 unknown command 0x20");
}

// A request for Vulkan that cannot be met is announced and falls back, while the out-of-range 7
// falls back silently. The final row selects 0, which leaves the software renderer in place for
// later tests.
TEST(RendererBackendTable, SelectionFallsBackToSoftware) {
  struct Row {
    int backend;
    std::string printed;
    const RendererBackend* table;
    int effective;
  };
  // The OpenGL table is the real one (no placeholder wins); its context
  // comes later, at window creation.
  const Row rows[] = {
      {2, "korvalith: renderer = vulkan requested but unavailable \u2014 falling back to software\n", &SW_BACKEND, 0},
      {1, "korvalith: renderer = opengl (opengl)\n", gl_backend_get(), 1},
      {7, "", &SW_BACKEND, 0},
      {0, "", &SW_BACKEND, 0},
  };
  ASSERT_NE(gl_backend_get(), nullptr);
  for (const Row& row : rows) {
    ::testing::internal::CaptureStdout();
    gr_set_backend(row.backend);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.printed);
    EXPECT_EQ(g_b, row.table);
    EXPECT_EQ(gr_backend(), row.effective);
  }
}

TEST(RendererBackendTable, EmptyOptionalSlotsAreNoOps) {
  // A copy, so that clearing slots does not damage the shared software table.
  RendererBackend table = SW_BACKEND;
  table.render_wide_display = nullptr;
  table.wide_dump_full = nullptr;
  table.set_precise_triangle = nullptr;
  g_b = &table;
  EXPECT_EQ(gr_wide_supported(), 0);
  u32 dst = 0x12345678;
  EXPECT_EQ(gr_render_wide_display(&dst, 4, 0, 0, 1, 1), 0);
  EXPECT_EQ(gr_wide_dump_full(&dst, 1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(dst, 0x12345678u);
  gr_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  // Must come before the end of the test: g_b still points at the local table, which is about to
  // go out of scope.
  gr_set_backend(0);
  EXPECT_EQ(gr_wide_supported(), 1);
}

TEST(RendererBackendTable, VulkanPerfJson) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // The empty list needs three bytes, two brackets and the terminator. With two nothing is
  // written, and the return value counts characters without the terminator.
  EXPECT_EQ(vk_perf_json(buf, 2, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(vk_perf_json(buf, 3, 0), 2);
  EXPECT_STREQ(buf, "[]");
}

}  // namespace

#include "gpu/gpu_diag.h"
#include "gpu/gpu_ws.h"
#include "platform/env.h"

namespace {

TEST_F(GpuCore, DisplayStartFeedsTheDisplayBufferList) {
  ws_fb_n = 0;
  // The list holds four distinct starts. The second 0 is a repeat and does not renew its place, so
  // 0 is still the oldest when 200 arrives and is the one pushed out.
  for (u32 x : {0u, 320u, 0u, 640u, 100u, 200u}) gpu_write_gp1(0x05000000 | x);
  EXPECT_EQ(ws_fb_n, 4);
  const int want[4] = {320, 640, 100, 200};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ws_fb_base[i], want[i]);
  ws_fb_n = 0;
}

TEST_F(GpuCore, DisplayModeClearsFieldAndUploadSpan) {
  gpu_write_gp1(0x08000031);  // 24-bit, interlaced
  gpu_write_gp0(0xA0000000);
  gpu_write_gp0(0);
  gpu_write_gp0(0x00010100);  // 256x1
  for (int i = 0; i < 128; ++i) gpu_write_gp0(0);
  EXPECT_EQ(g_gpu.s_d24_upload_x1, 256);
  // Set by hand because no vblank runs here to toggle the field.
  g_gpu.interlace_field = 1;
  gpu_write_gp1(0x08000001);  // interlace off, depth toggled
  EXPECT_EQ(g_gpu.interlace_field, 0);
  EXPECT_EQ(g_gpu.s_d24_upload_x1, 0);
}

// While a 24-bit movie changes its display height the presenter repeats
// the last frame three times; a 15-bit display never holds.
TEST_F(GpuCore, TwentyFourBitHeightChangeHoldsThePresenterThreeFrames) {
  // Counts ticks that ask for a repeat. The cap of 10 turns a hold that does not end into a failed
  // check instead of a hang.
  auto held_frames = [] {
    int n = 0;
    while (gpu_depth24_present_hold_tick() == 1 && n < 10) ++n;
    return n;
  };
  auto vrange = [](u32 y1, u32 y2) { gpu_write_gp1(0x07000000 | y1 | y2 << 10); };
  gpu_init();
  gpu_write_gp1(0x08000011);  // 24-bit
  vrange(16, 256);            // the first height seen holds nothing
  EXPECT_EQ(held_frames(), 0);
  vrange(16, 256);
  EXPECT_EQ(held_frames(), 0) << "same height";
  // The height goes from 256 - 16 = 240 to 232 - 40 = 192.
  vrange(40, 232);
  EXPECT_EQ(held_frames(), 3) << "new height";
  vrange(100, 100);
  EXPECT_EQ(held_frames(), 3) << "an empty range holds too";
  vrange(40, 232);
  EXPECT_EQ(held_frames(), 0) << "the empty range kept the last height";
  // Back to 240 lines, which starts a new hold for the loaded state to cancel.
  vrange(16, 256);
  gpu_depth24_on_savestate_loaded();
  EXPECT_EQ(held_frames(), 0) << "a loaded state drops the hold";
  gpu_write_gp1(0x08000001);  // 15-bit
  vrange(40, 232);
  EXPECT_EQ(held_frames(), 0);
}

TEST_F(GpuCore, PollHackRaisesAVblankEveryThousandthRead) {
  struct Row {
    const char* value;
    u32 flips;
  };
  for (const Row& row : {Row{"1", 1u}, Row{nullptr, 0u}}) {
    if (row.value)
      ::setenv("PSX_POLLHACK_VBLANK", row.value, 1);
    else
      ::unsetenv("PSX_POLLHACK_VBLANK");
    // Environment values are cached, so the cache has to be dropped after the variable changes and
    // before the GPU is initialised.
    platform::env_reset_cache_for_tests();
    gpu_init();
    u32 last = 0;
    for (int i = 0; i < 1000; ++i) last = gpu_read_gpustat();
    // Bit 31 starts at 0 after the init, so it shows whether the thousandth read flipped it.
    EXPECT_EQ(last >> 31, row.flips);
    EXPECT_EQ(g_gpu.gpustat_poll_count, 0);
  }
  ::unsetenv("PSX_POLLHACK_VBLANK");
  platform::env_reset_cache_for_tests();
}

TEST_F(GpuCore, TextureCorrectionWithUnknownSourceCountsNoSource) {
  gpu_texture_correction_set(1);
  u64 before[5], after[5];
  // The counters keep running across tests, so the checks compare differences and not absolute
  // values.
  gpu_texture_correction_stats(&before[0], &before[1], &before[2], &before[3], &before[4]);
  gpu_set_gp0_source(0xFFFFFFFF);
  gp0({0x24808080, vtx(0, 0), 0, vtx(10, 0), 0, vtx(0, 10), 0});
  gpu_texture_correction_stats(&after[0], &after[1], &after[2], &after[3], &after[4]);
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(after[3], before[3] + 1);
  EXPECT_EQ(after[1], before[1]);
  // The switch is global and would otherwise stay on for later tests.
  gpu_texture_correction_set(0);
  EXPECT_EQ(gpu_texture_correction_enabled(), 0);
}

}  // namespace
