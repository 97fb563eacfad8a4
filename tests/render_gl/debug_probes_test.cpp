// The OpenGL probes of the debug server on a real pipeline (private Xvfb,
// Mesa), and their refusals without one.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "diag/debug_server.h"
#include "gtest/gtest.h"
#include "tests/render_gl/gl_support.h"

namespace {

using nlohmann::json;

// Runs one request through the debug server and parses its answer. Parsing is set not to throw:
// bad JSON gives a discarded value and a recorded failure that shows the first 400 characters, and
// the test carries on.
json reply(const char* request) {
  debug_server_execute(request);
  size_t len = 0;
  const char* body = debug_server_response(&len);  // sets len: read it after
  const std::string text(body, len);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << request << " -> not JSON: " << text.substr(0, 400);
  return j;
}

// Packs three 5-bit channels with red lowest: rgb(3, 4, 5) is 3 + 128 + 5120 = 0x1483.
u16 rgb(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }

TEST(DebugMediaGl, VramProbesWithAndWithoutThePipeline) {
  // Makes sure that no pipeline is active, so the two refusals below do not depend on what ran
  // before.
  gl_renderer_shutdown();
  EXPECT_EQ(reply(R"({"id":1,"cmd":"gl_vram_diff"})")["error"], "GL pipeline inactive");
  EXPECT_EQ(reply(R"({"id":1,"cmd":"gl_fbo_peek"})")["error"], "GL pipeline inactive or rect out of range");

  ASSERT_TRUE(gltest::start_pipeline(1)) << gltest::host().error;
  // One 16-bit word per pixel, 1024 to a row. The backend is given this memory and the diff
  // compares against it, so it must stay alive until it is unbound at the end.
  std::vector<u16> vram(1024 * 512, 0);
  const RendererBackend* gl = gl_backend_get();
  gl->init(vram.data());
  gltest::reset_state(gl);
  gl_renderer_restage_vram_after_savestate();
  gl->fill_rect(16, 4, 16, 2, rgb(3, 4, 5));
  // Brings the fill over to the CPU copy, so the first diff compares two equal images.
  gl_renderer_sync_cpu();

  json j = reply(R"({"id":2,"cmd":"gl_vram_diff"})");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["mismatches"], 0);
  // With no mismatch the box keeps its starting values, with the minimum beyond the maximum.
  EXPECT_EQ(j["bbox"], json::parse("[1024,512,-1,-1]"));
  EXPECT_TRUE(j["samples_xy_fbo_cpu"].empty());

  // A CPU word the GL copy never saw: one mismatch, sampled.
  vram[100 * 1024 + 200] = 0x7C1F;
  j = reply(R"({"id":3,"cmd":"gl_vram_diff"})");
  EXPECT_EQ(j["mismatches"], 1);
  // Word 100 * 1024 + 200 is x 200, y 100, and a single pixel is both corners of its box.
  EXPECT_EQ(j["bbox"], json::parse("[200,100,200,100]"));
  EXPECT_EQ(j["samples_xy_fbo_cpu"], json::parse(R"([[200,100,"0x0000","0x7C1F"]])"));
  vram[100 * 1024 + 200] = 0;

  // Starts one pixel left of the fill, so the three words are one empty pixel followed by two
  // filled ones.
  j = reply(R"({"id":4,"cmd":"gl_fbo_peek","x":15,"y":4,"w":3})");
  EXPECT_EQ(j["ok"], true);
  char want[16];
  std::snprintf(want, sizeof want, "0000%04x%04x", rgb(3, 4, 5), rgb(3, 4, 5));
  EXPECT_EQ(j["hex"], want);
  EXPECT_EQ(j["pending"].size(), 5u);
  // A width of 0 is raised to 1: four hex digits are one pixel.
  EXPECT_EQ(reply(R"({"id":4,"cmd":"gl_fbo_peek","x":16,"y":4,"w":0})")["hex"].get<std::string>().size(), 4u);
  // 1000 + 100 goes past the 1024 columns, so the request is refused rather than cut.
  EXPECT_EQ(reply(R"({"id":4,"cmd":"gl_fbo_peek","x":1000,"w":100})")["error"],
            "GL pipeline inactive or rect out of range");

  // The peeks and diffs are in the coherence ring, newest last.
  j = reply(R"({"id":5,"cmd":"gl_coh_ring","n":4})");
  ASSERT_FALSE(j["events"].empty());
  EXPECT_LE(j["events"].size(), 4u);
  // Events are numbered from 0, so the newest carries the total minus 1. Its x is 16, from the
  // last peek that succeeded, which shows that the refused one at x 1000 was not recorded.
  EXPECT_EQ(j["events"].back()[0], j["total"].get<u64>() - 1);
  EXPECT_EQ(j["events"].back()[2], "peek");
  EXPECT_EQ(j["events"].back()[3], 16);
  // A one-event window's buffer (2 x 64 bytes) leaves no room to fill.
  EXPECT_LE(reply(R"({"id":5,"cmd":"gl_coh_ring","n":0})")["events"].size(), 1u);
  // No frame number gets as high as this minimum, so the filter leaves nothing.
  j = reply(R"({"id":5,"cmd":"gl_coh_ring","n":8192,"frame_min":2000000000})");
  EXPECT_TRUE(j["events"].empty());

  // An unknown mode falls back to 0, and a request without a mode reports the current one
  // unchanged.
  EXPECT_EQ(reply(R"({"id":6,"cmd":"gl_ws_ablate","mode":7})")["mode"], 0);
  EXPECT_EQ(reply(R"({"id":6,"cmd":"gl_ws_ablate","mode":2})")["mode"], 2);
  EXPECT_EQ(reply(R"({"id":6,"cmd":"gl_ws_ablate"})")["mode"], 2);
  // The mode outlives the request that set it, so it is put back for later tests. The unbinding
  // has to come before vram is freed at the end of this scope.
  gl_renderer_set_ws_ablate(0);
  gltest::unbind_vram();
}

}  // namespace
