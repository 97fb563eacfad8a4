// Every file the program writes, with something planted at its name first:
// a symlink to a file outside the folder must be replaced, never written
// through, and a FIFO must be replaced, never opened (that would wait for a
// reader for ever). One table over the debug commands that write files and
// the program's other writers.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/png_writer.h"
#include "frontend/guest_run.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gtest/gtest.h"
#include "overlay/overlay_loader.h"
#include "platform/file_util.h"
#include "render_gl/png_write.h"
#include "tests/diag/diag_files.h"
#include "tests/support/fifo.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char kPrecious[] = "precious bytes outside the folder\n";

json reply(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* text = debug_server_response(&len);
  return json::parse(std::string(text, len), nullptr, false);
}

// A debug command: it succeeds when its reply says ok.
std::function<bool(const char*)> command(const std::string& prefix) {
  return [prefix](const char* name) {
    const json j = reply(prefix + name + "\"}");
    return !j.is_discarded() && j.value("ok", false);
  };
}

const u8 kPixels[4 * 4 * 3] = {10, 20, 30, 40};

struct Writer {
  const char* what;
  const char* name;  // the file it writes, in the scratch folder
  std::function<bool(const char*)> write;
};

std::vector<Writer> writers() {
  return {
      {"screenshot_file", "shot.png", command(R"({"cmd":"screenshot_file","path":")")},
      {"screenshot", "s.png", command(R"({"cmd":"screenshot","path":")")},
      {"screenshot_hires", "h.png", command(R"({"cmd":"screenshot_hires","path":")")},
      {"dump_buffer", "b.png", command(R"({"cmd":"dump_buffer","path":")")},
      {"display_ring_get", "r.png", command(R"({"cmd":"display_ring_get","frame":3,"path":")")},
      {"display_ring_aux", "v.raw", command(R"({"cmd":"display_ring_aux","frame":3,"path":")")},
      {"overlay_fp_dump", "fp.json", command(R"({"cmd":"overlay_fp_dump","path":")")},
      {"event_ring_dump", "ev.json", command(R"({"cmd":"event_ring_dump","path":")")},
      {"dirty_insn_dump_file", "di.json", command(R"({"cmd":"dirty_insn_dump_file","path":")")},
      {"dirty_block_dump_file", "db.json", command(R"({"cmd":"dirty_block_dump_file","path":")")},
      {"exit trace", "psx_cps_exit_trace.json",
       [](const char* n) {
         CPUState cpu{};
         return write_exit_trace(n, cpu);
       }},
      {"present_shot's PNG writer", "p.png",
       [](const char* n) { return png_write_rgb_file(n, kPixels, 4, 4); }},
      {"diagnostics PNG writer", "d.png", [](const char* n) { return png_save_rgb(n, kPixels, 4, 4).empty(); }},
      {"overlay fingerprint file", "ofp.json", [](const char* n) { return overlay_loader_write_fp_file(n) >= 0; }},
      {"atomic writer (states, cards, settings, mods state)", "settings.toml",
       [](const char* n) { return platform::write_file_atomic(n, std::string_view("a = 1\n")); }},
      {"replacing writer (diagnostics)", "diag.json",
       [](const char* n) { return platform::write_file_replacing(n, "{}\n", 3); }},
  };
}

class PlantedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_backend(0);
    gpu_init();
    gpu_write_gp1(0x08000001);  // 320 x 240, 15-bit
    gpu_write_gp1(0x03000000);  // display on
    debug_display_ring_reset_for_tests();
    debug_display_ring_record(3);
  }
  void TearDown() override { debug_display_ring_reset_for_tests(); }
};

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST_F(PlantedNames, ALinkOrAFifoAtTheNameIsReplacedNeverFollowed) {
  diagtest::InScratchDir scratch("planted_names");
  const fs::path outside = scratch.dir().parent_path() / "planted_names_outside.txt";
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.what);
    // A link to a file outside the folder.
    ASSERT_TRUE(platform::write_file_atomic(outside, std::string_view(kPrecious)));
    fs::remove(w.name);
    fs::create_symlink(outside, w.name);
    EXPECT_TRUE(w.write(w.name));
    EXPECT_EQ(diagtest::read_text(outside), kPrecious) << "written through the link";
    EXPECT_TRUE(is_plain_file(w.name)) << "the link is still there";

    // A FIFO with no reader: the write neither waits nor writes into it.
    ASSERT_TRUE(testsupport::make_fifo(w.name));
    auto [ok, rescued] = testsupport::FifoWriterWatch::run(w.name, [&] { return w.write(w.name); });
    EXPECT_FALSE(rescued) << "waited on the FIFO";
    EXPECT_TRUE(ok);
    EXPECT_TRUE(is_plain_file(w.name)) << "the FIFO is still there";
  }
  // Nothing but the files themselves is left: no temporaries.
  for (const auto& e : fs::directory_iterator(scratch.dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  fs::remove(outside);
}

// A folder at the name: the write fails, the reply or message names the
// file and says it is a folder, and the folder stays as it was.
TEST_F(PlantedNames, AFolderAtTheNameIsNamedInTheMessage) {
  diagtest::InScratchDir scratch("planted_folders");
  auto error_of = [](const std::string& prefix) {
    return [prefix](const char* name) {
      const json j = reply(prefix + name + "\"}");
      return j.is_discarded() || j.value("ok", true) ? std::string("(no error reply)") : j.value("error", "");
    };
  };
  struct Row {
    const char* what;
    const char* name;
    std::function<std::string(const char*)> message;
    const char* expected;  // %s: the name
  } rows[] = {
      {"screenshot_file", "shot.png", error_of(R"({"cmd":"screenshot_file","path":")"),
       "cannot open file %s: it is a folder"},
      {"screenshot", "s.png", error_of(R"({"cmd":"screenshot","path":")"), "cannot open file %s: it is a folder"},
      {"screenshot_hires", "h.png", error_of(R"({"cmd":"screenshot_hires","path":")"),
       "cannot open file %s: it is a folder"},
      {"dump_buffer", "b.png", error_of(R"({"cmd":"dump_buffer","path":")"), "cannot open file %s: it is a folder"},
      {"display_ring_get", "r.png", error_of(R"({"cmd":"display_ring_get","frame":3,"path":")"),
       "cannot open file %s: it is a folder"},
      {"display_ring_aux", "v.raw", error_of(R"({"cmd":"display_ring_aux","frame":3,"path":")"),
       "cannot open file %s: it is a folder"},
      {"present_shot", "p.png", error_of(R"({"cmd":"present_shot","path":")"),
       "cannot open file %s: it is a folder"},
      {"exit trace", "psx_cps_exit_trace.json",
       [](const char* n) {
         CPUState cpu{};
         testing::internal::CaptureStderr();
         const bool wrote = write_exit_trace(n, cpu);
         const std::string err = testing::internal::GetCapturedStderr();
         return wrote ? std::string("(written)") : err;
       },
       "korvalith: exit trace not written: %s is a folder\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::create_directory(r.name);
    ASSERT_TRUE(platform::write_file_atomic(fs::path(r.name) / "kept", std::string_view(kPrecious)));
    char expected[256];
    std::snprintf(expected, sizeof expected, r.expected, r.name);
    EXPECT_EQ(r.message(r.name), expected);
    EXPECT_EQ(diagtest::read_text(fs::path(r.name) / "kept"), kPrecious) << "the folder was touched";
  }
  for (const auto& e : fs::directory_iterator(scratch.dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
