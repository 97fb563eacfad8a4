// Presentation on the software road, through SDL's dummy video driver and
// its software renderer (what the renderer draws is read back).
#include "render_gl/presentation.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "frontend/frontend_globals.h"
#include "frontend/host_window.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "png_support.h"
#include "render_gl/present_helpers.h"
#include "render_gl/present_rings.h"

namespace fs = std::filesystem;

namespace {

// Sends the words in order, since a GP0 command takes its parameters from the words that follow
// it; a fill needs colour, position and size.
void gp0(std::initializer_list<u32> words) {
  for (u32 w : words) gpu_write_gp0(w);
}

// A 15-bit fill of the VRAM rectangle in an 8-bit-per-channel colour.
void fill(int x, int y, int w, int h, u32 bgr) { gp0({0x02000000 | bgr, u32(x) | u32(y) << 16, u32(w) | u32(h) << 16}); }

// Gives each test a hidden 1280 x 960 window, a software renderer and a freshly initialised GPU at
// scale 2. The presentation code works on global variables, so SetUp fills them in and TearDown
// puts back the values that other tests in this process expect.
class SoftwareRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL picks its video driver during initialisation, so the variable has to be set first.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    g_video_scale = 2;
    g_video_aa = false;
    sdl_window = SDL_CreateWindow("present", 0, 0, 1280, 960, SDL_WINDOW_HIDDEN);
    ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(sdl_renderer, nullptr) << SDL_GetError();
    // As the start-up makes them at scale 2.
    g_logical_w = 1280;
    SDL_RenderSetLogicalSize(sdl_renderer, 1280, 960);
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 1280, 1152);
    ASSERT_NE(sdl_texture, nullptr);
    // The size is in bytes: 2 * 2 * 1474560 = 5898240, which is 1280 x 1152 pixels of 4 bytes, the
    // same area as the texture.
    sdl_pixel_buf = static_cast<u32*>(std::malloc(size_t{2} * 2 * 1474560));
    present_note_texture_replaced();
    gr_set_backend(0);
    gpu_init();
    gr_set_scale(2);
    // The ring total and the two flags below outlive a test. Left over, they would upset the tests
    // that count ring entries and black frames.
    present_rings_reset_for_tests();
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;
  }
  // The window goes before the video subsystem it belongs to. The scale and the wide surface are
  // reset too, as a later test without this fixture would otherwise inherit them.
  void TearDown() override {
    host_window_destroy();
    g_video_scale = 1;
    g_video_aa = true;
    g_logical_w = 640;
    gr_set_scale(1);
    sw_wide_configure(0, 0);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // 320 wide, lines y1..y2 of the NTSC window, display on.
  void display_320(int y1, int y2) {
    gpu_write_gp1(0x08000001);
    // The horizontal range is in video clocks: 0xC00 - 0x200 = 2560, and at 8 clocks per pixel
    // that gives 320 pixels.
    gpu_write_gp1(0x06000000 | 0x200 | 0xC00 << 12);
    gpu_write_gp1(0x07000000 | u32(y1) | u32(y2) << 10);
    gpu_write_gp1(0x05000000);
    gpu_write_gp1(0x03000000);
  }
  // Reads the renderer's whole output as tightly packed ARGB rows and stores the row width in
  // out_w. Tests index the result with out_w, so this has to run before they look up a pixel. They
  // mask off the alpha byte and compare colour only.
  std::vector<u32> read_back() {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(sdl_renderer, &w, &h);
    std::vector<u32> px(static_cast<size_t>(w) * h);
    EXPECT_EQ(SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), w * 4), 0);
    out_w = w;
    return px;
  }
  int out_w = 0;
};

TEST(PresentGeometry, PillarboxAndShortPictures) {
  SDL_Rect d;
  // 224 lines at scale 2, doubled, are 896 rows; the 64 rows left of 960 are split into bars of
  // 32. In the next case a 640-wide picture in 854 leaves 107 on each side. With false as first
  // argument, the picture fills the whole area.
  present_sw_destination(true, 224, 2, 1280, &d);
  EXPECT_EQ(d.y, 32);
  EXPECT_EQ(d.h, 896);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.w, 1280);
  present_sw_destination(true, 240, 1, 854, &d);  // 16:9 logical width: bars left and right
  EXPECT_EQ(d.x, 107);
  EXPECT_EQ(d.w, 640);
  EXPECT_EQ(d.h, 480);
  present_sw_destination(false, 224, 1, 854, &d);
  EXPECT_EQ(d.w, 854);
  EXPECT_EQ(d.h, 480);
}

TEST(PresentGeometry, AdaptiveAspect) {
  struct Row {
    int w, h, num, den;
  };
  // The limit passed in is 16:9. 1000x600 reduces to 5:3, 2560x1080 is wider than the limit and is
  // held at 16:9, and 641x480 counts as 4:3 despite the extra pixel.
  const Row rows[] = {{640, 480, 4, 3}, {1280, 720, 16, 9}, {1000, 600, 5, 3}, {2560, 1080, 16, 9}, {641, 480, 4, 3}};
  for (const Row& r : rows) {
    int num = 0, den = 0;
    adaptive_aspect_for(r.w, r.h, 16, 9, &num, &den);
    EXPECT_EQ(num, r.num) << r.w << "x" << r.h;
    EXPECT_EQ(den, r.den) << r.w << "x" << r.h;
  }
}

TEST_F(SoftwareRoad, Picture320x224AtScale2IsDrawn896HighAndCentred) {
  display_320(16, 240);  // 224 lines
  // Fill colours are blue-green-red with red in the low byte. 0xF8 keeps its top five bits, 31,
  // which is full intensity and reads back as 0xFF.
  fill(0, 0, 320, 224, 0x0000F8);  // red
  ASSERT_EQ(present_vblank_frame(), PresentOutcome::kPicture);
  const std::vector<u32> px = read_back();
  ASSERT_EQ(out_w, 1280);
  auto at = [&](int x, int y) { return px[static_cast<size_t>(y) * out_w + x] & 0xFFFFFF; };
  // The picture covers rows 32 to 927, so both edges are tested from each side: rows 31 and 928
  // must be black.
  EXPECT_EQ(at(640, 31), 0x000000u);
  EXPECT_EQ(at(640, 32), 0xFF0000u);
  EXPECT_EQ(at(0, 500), 0xFF0000u);
  EXPECT_EQ(at(640, 927), 0xFF0000u);
  EXPECT_EQ(at(640, 928), 0x000000u);
  PresentRingEntry e{};
  ASSERT_EQ(present_ring_get(present_ring_total() - 1, &e), 1);
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.a, 320);
  EXPECT_EQ(e.b, 224);
}

// The first vblank with the display off yields kBlank and later ones do not, until a picture has
// been shown in between or a state load forces one more black frame. The forced frame is used up
// at once, so the vblank after it is kHeld.
TEST_F(SoftwareRoad, DisplayOffPresentsOneBlackFramePerOffPeriod) {
  display_320(16, 256);
  gpu_write_gp1(0x03000001);  // display off
  int black = 0;
  for (int i = 0; i < 100; ++i) black += present_vblank_frame() == PresentOutcome::kBlank;
  EXPECT_EQ(black, 1);
  EXPECT_EQ(present_ring_total(), 100u) << "every off vblank is recorded as kind 0";
  gpu_write_gp1(0x03000000);
  EXPECT_EQ(present_vblank_frame(), PresentOutcome::kPicture);
  gpu_write_gp1(0x03000001);
  black = 0;
  for (int i = 0; i < 10; ++i) black += present_vblank_frame() == PresentOutcome::kBlank;
  EXPECT_EQ(black, 1);
  s_force_present_after_load = true;  // a state load within the same off period
  EXPECT_EQ(present_vblank_frame(), PresentOutcome::kBlank);
  EXPECT_EQ(present_vblank_frame(), PresentOutcome::kHeld);
}

TEST_F(SoftwareRoad, WideFrame853x480AtScale2GrowsTheStagingArea) {
  gpu_write_gp1(0x08000027);  // 640 wide, 480 interlaced lines
  gpu_write_gp1(0x06000000 | 0x260 | 0xC60 << 12);
  gpu_write_gp1(0x07000000 | 16 | 256 << 10);
  gpu_write_gp1(0x03000000);
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  ASSERT_EQ(info.height, 480);
  // The surface is 853 wide instead of 640; the 213 extra columns put about 106 on the left.
  sw_wide_configure(853, 106);
  ASSERT_NE(sw_wide_set_target(info.vram_x), nullptr);
  // 0x001F is a raw 15-bit VRAM value with red in the low five bits, unlike the 24-bit colours
  // that fill takes.
  sw_wide_clear(info.vram_x, 0, 512, 0x001F);  // red across the widened surface
  // 1706 x 960 pixels: more than the start-up's 1280 x 1152 buffer and
  // wider than its texture.
  ASSERT_LT(present_staging_capacity(), size_t{1706} * 960);
  ASSERT_EQ(present_picture(info, 2, 853, false), PresentOutcome::kPicture);
  PresentRingEntry e{};
  ASSERT_EQ(present_ring_get(present_ring_total() - 1, &e), 1);
  EXPECT_EQ(e.kind, 2);
  EXPECT_EQ(e.fallback, 0);
  EXPECT_EQ(e.c, 853);
  EXPECT_GE(present_staging_capacity(), size_t{1706} * 960);
  int tw = 0, th = 0;
  SDL_QueryTexture(sdl_texture, nullptr, nullptr, &tw, &th);
  EXPECT_GE(tw, 1706);
  const std::vector<u32> px = read_back();
  // Column 5 of the output lies in the added left margin, so red here shows that the widened part
  // was drawn and not just the middle 640 columns.
  EXPECT_EQ(px[static_cast<size_t>(480) * out_w + 5] & 0xFFFFFF, 0xFF0000u);
  // Staged rows are packed 1706 pixels apart, so this index is the bottom right corner, beyond the
  // end of the start-up buffer.
  EXPECT_EQ(sdl_pixel_buf[size_t{1706} * 960 - 1], 0xFFFF0000u) << "the last staged pixel";
}

TEST_F(SoftwareRoad, ScreenshotPngMatchesWhatTheRendererShows) {
  display_320(16, 256);
  fill(0, 0, 160, 240, 0x00F800);    // green left half
  fill(160, 0, 160, 240, 0xF80000);  // blue right half
  ASSERT_EQ(present_vblank_frame(), PresentOutcome::kPicture);
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "present";
  fs::create_directories(dir);
  const fs::path path = dir / "shot.png";
  ASSERT_EQ(sw_present_screenshot(path.c_str()), 1);
  DecodedPng png;
  ASSERT_TRUE(decode_png_file(path, &png));
  ASSERT_EQ(png.width, 1280);
  ASSERT_EQ(png.height, 960);
  // Packs the three PNG bytes as 0xRRGGBB. The halves meet at column 640, so columns 100 and 1180
  // are well clear of any blending at the seam.
  auto rgb = [&](int x, int y) {
    const unsigned char* p = &png.rgb[(static_cast<size_t>(y) * png.width + x) * 3];
    return u32{p[0]} << 16 | u32{p[1]} << 8 | p[2];
  };
  EXPECT_EQ(rgb(100, 480), 0x00FF00u);
  EXPECT_EQ(rgb(1180, 480), 0x0000FFu);
}

}  // namespace

namespace {

// With g_ws_engaged at 0 a refresh leaves the mode at -1. Once engaged, 16:9 gives mode 1, or 2
// with native-wide set, while 4:3 gives 0 either way. The aspect and native-wide settings are
// saved first and put back at the end.
TEST(PresentHelpers, WidescreenProjectionModes) {
  const int num = g_video_aspect_num, den = g_video_aspect_den, nw = g_ws_native_wide;
  g_ws_engaged = 0;
  g_ws_projection_mode = -1;
  refresh_widescreen_projection();
  EXPECT_EQ(g_ws_projection_mode, -1) << "nothing before the game proper";
  g_ws_engaged = 1;
  struct Row {
    int num, den, native_wide, mode;
  };
  const Row rows[] = {{16, 9, 0, 1}, {16, 9, 1, 2}, {4, 3, 1, 0}, {4, 3, 0, 0}};
  for (const Row& r : rows) {
    g_video_aspect_num = r.num;
    g_video_aspect_den = r.den;
    g_ws_native_wide = r.native_wide;
    refresh_widescreen_projection();
    EXPECT_EQ(g_ws_projection_mode, r.mode) << r.num << ":" << r.den << " native-wide " << r.native_wide;
    EXPECT_EQ(g_ws_projection_num, r.num);
  }
  g_video_aspect_num = num;
  g_video_aspect_den = den;
  g_ws_native_wide = nw;
  g_ws_engaged = 0;
  g_ws_projection_mode = -1;
}

// Stages into a plain buffer, so it needs neither a window nor the fixture, only an initialised
// GPU.
TEST(PresentHelpers, MovieCutOverShowsBlackFirst) {
  gr_set_backend(0);
  gpu_init();
  gpu_write_gp1(0x08000011);  // 320 wide, 24-bit
  gpu_write_gp1(0x06000000 | 0x260 | 0xC60 << 12);
  gpu_write_gp1(0x07000000 | 16 | 256 << 10);
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  ASSERT_EQ(info.depth24, 1);
  gp0({0x02FFFFFF, 0, 1023 | 511 << 16});  // VRAM all white
  // The filler is neither black nor a likely result, so a pixel that staging never wrote fails the
  // black check. Index 1000 is row 3, column 40 of the 320-wide buffer.
  std::vector<u32> px(static_cast<size_t>(320) * info.frame_height, 0x12345678);
  // Two black frames are requested; the third call must show the VRAM contents.
  s_d24_cutover_blank = 2;
  for (int frame = 0; frame < 2; ++frame) {
    depth24_stage_scanout(&info, px.data(), 320);
    EXPECT_EQ(px[1000], 0xFF000000u) << "movie frame " << frame << " is black";
  }
  depth24_stage_scanout(&info, px.data(), 320);
  EXPECT_NE(px[1000], 0xFF000000u) << "then the movie's own pixels";
  // Columns 312 to 319 are the black strip, checked at both ends; 311 is the last column with
  // movie pixels.
  EXPECT_EQ(px[319], 0xFF000000u) << "the last 8 columns stay black";
  EXPECT_EQ(px[312], 0xFF000000u);
  EXPECT_NE(px[311], 0xFF000000u);
}

}  // namespace
