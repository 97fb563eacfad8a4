// The OpenGL renderer's context life, state slots and VRAM coherence, on
// Mesa's llvmpipe under a private Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "gl_support.h"
#include "gpu/gpu_internal.h"
#include "render_gl/gpu_gl_internal.h"

namespace {

// Packs three 5-bit channels with red lowest and bit 15 clear: rgb(1, 2, 3) is 1 | 64 | 3072 =
// 0x0C41. Nothing is masked, so a channel above 31 would spill into the next one.
u16 rgb(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }

// Counts the coherence records of one kind logged since from, an earlier value of
// gl_renderer_coh_total(). Take that value just before the action under test, or the fixture's own
// setup is counted too. Records the getter does not deliver are skipped.
int count_events(u64 from, int kind) {
  int n = 0;
  GlCohRecord r{};
  for (u64 i = from; i < gl_renderer_coh_total(); ++i)
    if (gl_renderer_coh_get(i, &r) && r.kind == kind) ++n;
  return n;
}

// Each test starts with black VRAM, scale 1, dual raster off and a 15-bit display. The renderer
// works on vram_, so comparing px() with gl_pixel() shows which side holds the newer picture.
class GlRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gltest::start_pipeline(1)) << gltest::host().error;
    std::fill(vram_.begin(), vram_.end(), 0);
    gl_ = gl_backend_get();
    gl_->init(vram_.data());
    gltest::reset_state(gl_);
    gl_renderer_set_cpu_auth_dual(0);
    saved_gpu_ = g_gpu;
    // A 256 x 240 display at the VRAM origin, 15-bit.
    g_gpu.display_area_x = g_gpu.display_area_y = 0;
    g_gpu.hres1 = g_gpu.hres2 = g_gpu.vres = g_gpu.video_mode = 0;
    g_gpu.h_display_x1 = g_gpu.h_display_x2 = g_gpu.v_display_y1 = g_gpu.v_display_y2 = 0;
    g_gpu.display_depth = 0;
    // Comes after the array is cleared and the display fields are set, so that GL starts from the
    // same black picture and no 24-bit display state is in force.
    gl_renderer_restage_vram_after_savestate();
  }
  void TearDown() override {
    // A test may have shut the pipeline down itself; such a test has to unbind the array on its
    // own.
    if (gl_renderer_pipeline_ready()) gltest::unbind_vram();
    g_gpu = saved_gpu_;
    gl_renderer_set_cpu_auth_dual(0);
    // Hidden entry points are global state and would make the next pipeline start fail.
    gl_renderer_test_hide_entry_point(nullptr);
  }
  u16& px(int x, int y) { return vram_[static_cast<size_t>(y) * 1024 + x]; }
  // What GL holds, read back without going through the CPU array's rules.
  u16 gl_pixel(int x, int y) {
    // The order matters: queued primitives and uploads must reach GL before the pack, or the pixel
    // would be read without them. The pack is then asked for this one pixel (both corners are
    // inclusive) and run at once, and the raw 16-bit word is read from its framebuffer.
    glr::flush_batches();
    glr::flush_pending_uploads();
    glr::pack_dirty_union(x, y, x, y);
    glr::pack_flush();
    u16 v = 0;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::s_raw_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(x, y, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &v);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return v;
  }
  // The full 1024 x 512 words, row by row. The renderer is given its address in SetUp, so it must
  // not be resized during a test.
  std::vector<u16> vram_ = std::vector<u16>(1024 * 512);
  const RendererBackend* gl_ = nullptr;
  GpuCore saved_gpu_{};
};

// ---------------------------------------------------------------------------
// Context

TEST(GlContext, PipelineReadyLineAndFallbackWhenARequiredEntryPointIsMissing) {
  ASSERT_NE(gltest::host().window, nullptr) << gltest::host().error;
  struct Row {
    const char* hidden;
    bool ok;
    const char* printed;
  };
  // The printed text is searched for as a substring, so the last row can stop after the scale and
  // leave the feature list open.
  const Row rows[] = {
      {nullptr, true,
       "korvalith: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, GPU copy/upload)\n"},
      {"glBindFragDataLocationIndexed", false,
       "korvalith: GL pipeline init failed \u2014 falling back to software renderer\n"},
      {"glGenFramebuffers", false, "korvalith: GL pipeline init failed \u2014 falling back to software renderer\n"},
      {"glQueryCounter", true, "korvalith: GL GPU pipeline ready (internal scale 1x"},  // optional
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hidden ? row.hidden : "nothing hidden");
    // Each row needs a fresh start: the scale is taken and the entry points are looked up while
    // the context is being set up, so both are set between the shutdown and the init.
    gl_renderer_shutdown();
    glb_set_scale(1);
    gl_renderer_test_hide_entry_point(row.hidden);
    ::testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(gltest::host().window);
    const std::string out = ::testing::internal::GetCapturedStdout();
    gl_renderer_test_hide_entry_point(nullptr);
    EXPECT_EQ(ok != 0, row.ok);
    EXPECT_EQ(gl_renderer_pipeline_ready() != 0, row.ok);
    // Expected in the failing rows as well: the context itself is created, and only the pipeline
    // built on it fails.
    EXPECT_NE(out.find("korvalith: OpenGL context created ("), std::string::npos) << out;
    EXPECT_NE(out.find(row.printed), std::string::npos) << out;
  }
  // With the pipeline down every slot is the software rasteriser alone.
  gl_renderer_shutdown();
  gl_renderer_test_hide_entry_point("glBindFragDataLocationIndexed");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(gl_renderer_init_context(gltest::host().window), 0);
  ::testing::internal::GetCapturedStdout();
  gl_renderer_test_hide_entry_point(nullptr);
  std::vector<u16> vram(1024 * 512, 0);
  const RendererBackend* gl = gl_backend_get();
  gl->init(vram.data());
  gltest::reset_state(gl);
  gl->draw_flat_rect(4, 4, 8, 8, rgb(1, 2, 3));
  gl->fill_rect(100, 0, 4, 4, rgb(4, 5, 6));
  EXPECT_EQ(gl->vram_read(5, 5), rgb(1, 2, 3));
  // Read straight from the array: without GL the fill lands there at once, with no vram_read to
  // bring it over.
  EXPECT_EQ(vram[101], rgb(4, 5, 6));
  // The vector is local to this test, so the renderers must let go of it before it is destroyed.
  gltest::unbind_vram();
  // A dual-raster start names its authority.
  gl_renderer_set_cpu_auth_dual(1);
  ::testing::internal::CaptureStdout();
  ASSERT_NE(gl_renderer_init_context(gltest::host().window), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "korvalith: GL GPU pipeline ready (dual-raster, internal scale 1x, SW@1x authority, no FBO readback)\n"),
            std::string::npos);
  gl_renderer_set_cpu_auth_dual(0);
  gl_renderer_shutdown();
}

TEST(GlContext, ScaleIsClampedAndOnlyTakenAtCreation) {
  // Pairs of requested and accepted scale; the accepted range is 1 to 4.
  const int cases[][2] = {{0, 1}, {-3, 1}, {9, 4}, {3, 3}};
  for (const auto& c : cases) {
    glb_set_scale(c[0]);
    EXPECT_EQ(glr::s_req_scale, c[1]) << c[0];
  }
  ASSERT_TRUE(gltest::start_pipeline(2)) << gltest::host().error;
  EXPECT_EQ(glb_scale(), 2);
  // With a pipeline running this changes only the request; the scale in use stays 2 until the next
  // creation.
  glb_set_scale(4);
  EXPECT_EQ(glb_scale(), 2);
  EXPECT_EQ(sw_renderer_scale(), 1);
  // Drawing at scale 2 still packs back to the console's pixels.
  std::vector<u16> vram(1024 * 512, 0);
  const RendererBackend* gl = gl_backend_get();
  gl->init(vram.data());
  gltest::reset_state(gl);
  gl_renderer_restage_vram_after_savestate();
  gl->draw_flat_rect(10, 10, 20, 20, rgb(7, 14, 21));
  // Eight columns from 1020 wrap: 1020 to 1023, then 0 to 3, so (3, 1) is the last pixel of the
  // fill.
  gl->fill_rect(1020, 0, 8, 2, rgb(1, 1, 1));
  EXPECT_EQ(gl->vram_read(10, 10), rgb(7, 14, 21));
  EXPECT_EQ(gl->vram_read(29, 29), rgb(7, 14, 21));
  EXPECT_EQ(gl->vram_read(30, 30), 0);
  EXPECT_EQ(gl->vram_read(3, 1), rgb(1, 1, 1));
  gl_renderer_shutdown();
  gltest::unbind_vram();
}

TEST_F(GlRenderer, StateSlotsRecordAndForward) {
  // One zero among the three values makes the whole triple invalid, although the values are still
  // stored.
  gl_->set_perspective_triangle(1, 1.0f, 0.0f, 2.0f);
  EXPECT_EQ(glr::s_pq_valid, 0);
  EXPECT_EQ(glr::s_pq[2], 2.0f);
  gl_->set_perspective_triangle(1, 1.0f, 0.5f, 2.0f);
  EXPECT_EQ(glr::s_pq_valid, 1);
  // Coordinates are 16.16 fixed point: 0x18000 / 65536 = 1.5.
  gl_->set_precise_triangle(1, 0x18000, 0, 0, 0, 0, 0);
  EXPECT_EQ(glr::s_pc_x[0], 1.5f);
  gl_->draw_flat_triangle(0, 0, 4, 0, 0, 4, 1);
  // Precise and perspective data serve one primitive: the draw uses them up, so they must be set
  // again before the next.
  EXPECT_EQ(glr::s_pc_valid, 0);
  EXPECT_EQ(glr::s_pq_valid, 0);
  // Four 5-bit fields in one word: the x mask is in bits 0 to 4 and the y offset in bits 15 to 19.
  // The software rasteriser's copy must change along with GL's.
  gl_->set_texture_window(1 | 2 << 5 | 3 << 10 | 4 << 15);
  EXPECT_EQ(glr::s_tw_mask_x, 1);
  EXPECT_EQ(glr::s_tw_off_y, 4);
  EXPECT_EQ(g_tw_off_y, 4);
  gl_->set_semi_transparency(1, 7);
  EXPECT_EQ(glr::s_semi_mode, 3);
  gl_->set_draw_area(1, 2, 3, 4);
  int a[4];
  gl_->get_draw_area(&a[0], &a[1], &a[2], &a[3]);
  EXPECT_EQ(a[0] + a[1] + a[2] + a[3], 10);
  gl_->set_texture_filter(5);
  EXPECT_EQ(gl_->texture_filter(), 1);
}

// ---------------------------------------------------------------------------
// Upload queue

TEST_F(GlRenderer, UploadQueueMergesRectangles) {
  // Rectangles are x1, y1, x2, y2 with inclusive corners, so one ending at column 9 touches one
  // starting at 10, while a start at 11 leaves a gap.
  struct Row {
    const char* what;
    std::vector<std::array<int, 4>> adds;
    std::vector<std::array<int, 4>> want;
  };
  const Row rows[] = {
      {"touching columns", {{0, 0, 9, 9}, {10, 0, 19, 9}}, {{0, 0, 19, 9}}},
      {"touching rows", {{0, 0, 9, 9}, {0, 10, 9, 19}}, {{0, 0, 9, 19}}},
      {"inside", {{0, 0, 9, 9}, {5, 5, 6, 6}}, {{0, 0, 9, 9}}},
      {"containing", {{5, 5, 6, 6}, {0, 0, 9, 9}}, {{0, 0, 9, 9}}},
      {"a gap", {{0, 0, 9, 9}, {11, 0, 19, 9}}, {{0, 0, 9, 9}, {11, 0, 19, 9}}},
      {"clamped, empty ignored", {{1000, 500, 2000, 900}, {5, 5, 4, 4}}, {{1000, 500, 1023, 511}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    glr::up_reset();
    for (const auto& r : row.adds) glr::up_add(r[0], r[1], r[2], r[3]);
    int got[16][4];
    const int n = glr::up_records(got, 16);
    ASSERT_EQ(n, static_cast<int>(row.want.size()));
    for (int i = 0; i < n; ++i)
      EXPECT_EQ((std::array<int, 4>{got[i][0], got[i][1], got[i][2], got[i][3]}), row.want[i]);
  }
  // A 17th disjoint rectangle flushes the 16 and stays alone.
  glr::up_reset();
  const u64 before = gl_renderer_coh_total();
  // Each is 10 columns wide with 10 free columns after it, so none can merge; the last covers 320
  // to 329.
  for (int i = 0; i < 17; ++i) glr::up_add(i * 20, 0, i * 20 + 9, 9);
  EXPECT_EQ(glr::up_pending(), 1);
  EXPECT_EQ(count_events(before, glr::kCohUpload), 16);
  // A transfer over the right edge wraps to column 0.
  glr::up_reset();
  // Of 100 columns from 1000, 24 fit up to 1023 and the other 76 become columns 0 to 75, which
  // makes two queue records.
  std::vector<u16> src(100 * 2, rgb(3, 3, 3));
  gl_->vram_transfer_in(1000, 7, 100, 2, src.data());
  int got[16][4];
  ASSERT_EQ(glr::up_records(got, 16), 2);
  EXPECT_EQ((std::array<int, 4>{got[0][0], got[0][1], got[0][2], got[0][3]}), (std::array<int, 4>{1000, 7, 1023, 8}));
  EXPECT_EQ((std::array<int, 4>{got[1][0], got[1][1], got[1][2], got[1][3]}), (std::array<int, 4>{0, 7, 75, 8}));
  EXPECT_EQ(gl_pixel(75, 8), rgb(3, 3, 3));
}

// ---------------------------------------------------------------------------
// Coherence

TEST_F(GlRenderer, CpuUploadThenGlDrawingThenReadReturnsTheGlResult) {
  std::vector<u16> tex(16 * 16, rgb(5, 6, 7));
  gl_->vram_transfer_in(512, 256, 16, 16, tex.data());
  // Mode 1 adds source to destination: 5+1, 6+1, 7+1 gives (6, 7, 8). That result appears only if
  // the queued upload reached GL before the rectangle was blended over it.
  gl_->set_semi_transparency(1, 1);
  gl_->draw_flat_rect(512, 256, 8, 8, rgb(1, 1, 1));
  gl_->set_semi_transparency(0, 0);
  EXPECT_EQ(px(512, 256), rgb(5, 6, 7));  // the CPU array is not current yet
  const u64 before = gl_renderer_coh_total();
  EXPECT_EQ(gl_->vram_read(512, 256), rgb(6, 7, 8));
  EXPECT_EQ(gl_->vram_read(520, 256), rgb(5, 6, 7));
  EXPECT_EQ(count_events(before, glr::kCohReadBack), 1);
  EXPECT_EQ(glr::s_gpu_dirty, 0);
  gl_->vram_read(0, 0);  // nothing new: no second read-back
  EXPECT_EQ(count_events(before, glr::kCohReadBack), 1);
}

TEST_F(GlRenderer, DualRasterReadsTheSoftwareResultWithoutReadBack) {
  gl_renderer_set_cpu_auth_dual(1);
  const u64 before = gl_renderer_coh_total();
  gl_->draw_flat_rect(0, 0, 4, 4, rgb(9, 9, 9));
  // No vram_read comes first: in dual raster the software draws into the array at once.
  EXPECT_EQ(px(1, 1), rgb(9, 9, 9));
  EXPECT_EQ(gl_->vram_read(1, 1), rgb(9, 9, 9));
  EXPECT_EQ(gl_pixel(1, 1), rgb(9, 9, 9));  // GL drew it too
  EXPECT_EQ(count_events(before, glr::kCohReadBack), 0);
  gl_renderer_sync_cpu();
  EXPECT_EQ(count_events(before, glr::kCohReadBack), 0);
}

TEST_F(GlRenderer, OverlappingCopyReadsEverySourcePixelFirst) {
  std::vector<u16> src(32 * 16);
  // Every source word is different, and source and destination share 22 x 14 pixels. A copy that
  // read pixels it had already written would show up as a wrong value.
  for (int i = 0; i < 32 * 16; ++i) src[i] = static_cast<u16>(i & 0x7FFF);
  gl_->vram_transfer_in(300, 300, 32, 16, src.data());
  gl_->copy_rect(300, 300, 310, 302, 32, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(gl_->vram_read(310 + x, 302 + y), src[y * 32 + x]) << x << "," << y;
  // Clamped, not wrapped: 24 columns from x = 1000; a negative destination starts at 0.
  gl_->fill_rect(0, 0, 1024, 512, 0);
  gl_->fill_rect(1000, 100, 24, 1, rgb(1, 1, 1));
  // These are the pixels a wrapping source would pick up. Column 923 is the last of the 24 copied,
  // and 924 staying black shows that none of them was.
  gl_->fill_rect(0, 100, 76, 1, rgb(2, 2, 2));
  gl_->copy_rect(1000, 100, 900, 200, 100, 1);
  EXPECT_EQ(gl_->vram_read(923, 200), rgb(1, 1, 1));
  EXPECT_EQ(gl_->vram_read(924, 200), 0);
  gl_->copy_rect(1000, 100, -5, 300, 10, 1);
  EXPECT_EQ(gl_->vram_read(0, 300), rgb(1, 1, 1));
}

TEST_F(GlRenderer, DirtyMarkingOfPrimitives) {
  // Brings the CPU array up to date first, so that the marks checked below come from these
  // primitives alone.
  gl_->vram_read(0, 0);
  glr::s_pack_valid = 0;
  const u64 prims = glr::s_scene_prims, before = gl_renderer_coh_total();
  gl_->set_draw_area(0, 0, 99, 99);
  // Lies wholly outside the draw area: it is still counted and logged, but must not mark anything
  // for packing.
  gl_->draw_flat_triangle(200, 200, 220, 200, 200, 220, 1);
  EXPECT_EQ(glr::s_pack_valid, 0);
  EXPECT_EQ(glr::s_scene_prims, prims + 1);
  EXPECT_EQ(count_events(before, glr::kCohPrim), 1);
  gl_->set_draw_area(0, 0, 1023, 511);
  for (u64& w : glr::s_present_dirty) w = 0;
  gl_->draw_flat_triangle(1000, 0, 2000, 0, 1000, 10, 1);
  // One bit stands for 16 columns. The triangle is cut at column 1023, so it covers 1000 / 16 = 62
  // to 1023 / 16 = 63.
  EXPECT_EQ(glr::s_present_dirty[0], 1ull << 62 | 1ull << 63);
  EXPECT_EQ(gl_renderer_present_rect_dirty(1000, 0, 8, 8), 1);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 8, 8), 0);
  // A line with precise data dirties one more column and row.
  glr::s_pack_valid = 0;
  gl_->set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  gl_->draw_line(10, 10, 20, 15, 1);
  EXPECT_EQ(glr::s_pack_x2, 21);
  EXPECT_EQ(glr::s_pack_y2, 16);
}

TEST_F(GlRenderer, TexturesDrawnByGlArePackedOnlyWhenAPrimitiveReadsThem) {
  gl_->draw_flat_rect(0, 0, 8, 8, rgb(1, 2, 3));  // far from the page below
  u64 before = gl_renderer_coh_total();
  // The page word selects column 8 * 64 = 512, row 256 and 15-bit texels, which need no CLUT. The
  // rectangle drawn at the origin is therefore not among the texels read.
  gl_->draw_textured_rect(100, 100, 8, 8, 0, 0, 0, 0, 8 | 1 << 4 | 2 << 7);
  EXPECT_EQ(count_events(before, glr::kCohPack), 0);
  // A 4-bit primitive whose CLUT row GL just drew packs first.
  gl_->draw_flat_rect(0, 480, 16, 1, rgb(31, 0, 0));
  before = gl_renderer_coh_total();
  // Depth 0 reads 16 CLUT entries from (0, 480), just where the red row was drawn. Without the
  // pack the lookup would use the old entries.
  gl_->draw_textured_rect(200, 100, 8, 8, 0, 0, 0, 480, 8 | 1 << 4);
  EXPECT_EQ(count_events(before, glr::kCohPack), 1);
}

TEST_F(GlRenderer, StencilIsRebuiltFromMaskBitsWhenTheCheckBitTurnsOn) {
  // Texels with STP write the mask bit in alpha but not in the stencil.
  std::vector<u16> tex(8 * 8);
  // Odd texels carry STP, so masked and unmasked pixels alternate.
  for (int i = 0; i < 64; ++i) tex[i] = static_cast<u16>(rgb(i & 31, 3, 5) | (i & 1) << 15);
  gl_->vram_transfer_in(512, 256, 8, 8, tex.data());
  gl_->draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 8 | 1 << 4 | 2 << 7);
  gl_renderer_flush_cpu_uploads();
  EXPECT_EQ(glr::s_stencil_valid, 0);
  // Turns on the check without forcing the mask bit. The stencil has to be rebuilt here, before
  // the next draw, or the white rectangle would also cover the odd pixels.
  gl_->set_mask_bits(0, 1);
  EXPECT_EQ(glr::s_stencil_valid, 1);
  gl_->draw_flat_rect(0, 0, 8, 8, rgb(31, 31, 31));
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(gl_->vram_read(i % 8, i / 8), (i & 1) ? tex[i] : rgb(31, 31, 31)) << i;
}

TEST_F(GlRenderer, BatchesSplitByStateAndSize) {
  std::vector<u16> tex(16 * 16, rgb(9, 9, 9));
  gl_->vram_transfer_in(512, 256, 16, 16, tex.data());
  gl_renderer_flush_cpu_uploads();
  // Counters run on across tests, so only differences are checked. Slot 6 counts batches closed
  // because they were full, slot 0 the split between semi-transparent primitives.
  const u64 total = glr::s_batch_total, full = glr::s_batch_reason[6], semi = glr::s_batch_reason[0];
  // 3000 triangles make 9000 vertices; a batch closes at 8190, which is 2730 whole triangles, and
  // the flush below sends the rest.
  for (int i = 0; i < 3000; ++i) gl_->draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 8 | 1 << 4 | 2 << 7);
  gl_renderer_flush_cpu_uploads();
  EXPECT_EQ(glr::s_batch_reason[6], full + 1);  // 8190 + 810 vertices
  EXPECT_EQ(glr::s_batch_total, total + 2);
  gl_->set_semi_transparency(1, 0);
  // The batch is already empty when the blend mode changes, so the one split counted falls between
  // these two rectangles, although their state is the same.
  gl_->draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 8 | 1 << 4 | 2 << 7);
  gl_->draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 8 | 1 << 4 | 2 << 7);
  gl_renderer_flush_cpu_uploads();
  EXPECT_EQ(glr::s_batch_reason[0], semi + 1);
  EXPECT_EQ(glr::s_batch_total, total + 4);
}

TEST_F(GlRenderer, MovieFramesOnATwentyFourBitDisplay) {
  gl_->draw_flat_rect(0, 0, 4, 4, rgb(3, 3, 3));
  const u64 before = gl_renderer_coh_total();
  g_gpu.display_depth = 1;
  // 480 words per row hold 320 pixels of 24 bits.
  std::vector<u16> frame(480 * 240, rgb(20, 20, 20));
  gl_->vram_transfer_in(0, 0, 480, 240, frame.data());
  // The picture starting read GL back once; the frame itself is not queued.
  EXPECT_EQ(count_events(before, glr::kCohReadBack), 1);
  EXPECT_EQ(glr::up_pending(), 0);
  EXPECT_EQ(px(100, 100), rgb(20, 20, 20));
  EXPECT_EQ(gl_pixel(100, 100), 0);
  // Ending the picture clears the band to black in GL and forces presents.
  glr::s_force_present_remaining = 0;
  g_gpu.display_depth = 0;
  // Changing the depth field does nothing by itself; the renderer notices the end at its next VRAM
  // access. This pixel lies outside the cleared band and must survive.
  gl_->vram_write(1000, 500, rgb(1, 1, 1));
  EXPECT_EQ(glr::s_force_present_remaining, 8);
  EXPECT_EQ(gl_pixel(100, 100), 0);
  // GL held rgb(3, 3, 3) here from the first rectangle, so black proves the clear; (100, 100) was
  // black already.
  EXPECT_EQ(gl_pixel(2, 2), 0);
  EXPECT_EQ(gl_pixel(1000, 500), rgb(1, 1, 1));
}

TEST_F(GlRenderer, ShutdownMakesCpuVramCurrent) {
  gl_->draw_flat_rect(0, 0, 4, 4, rgb(3, 4, 5));
  // The drawing is still only in GL, so the value found after the shutdown must have been read
  // back by it.
  EXPECT_EQ(px(0, 0), 0);
  gl_renderer_shutdown();
  EXPECT_EQ(px(0, 0), rgb(3, 4, 5));
  EXPECT_EQ(gl_renderer_pipeline_ready(), 0);
  // TearDown skips this once the pipeline is down.
  gltest::unbind_vram();
}

}  // namespace
