// The media family of debug commands (GPU traces and MDEC, OpenGL probes,
// SPU and audio, serial port), run on this thread the way the emulation
// thread runs them. Replies are read with a real JSON parser.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/mdec.h"
#include "gtest/gtest.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "render_gl/gpu_gl_renderer.h"
#include "tests/diag/diag_files.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The whole reply (it may span many lines) as one JSON object whose first
// two keys are "id" and "ok".
ordered_json reply(const std::string& request) {
  // The request runs to its end on this thread before the reply is read. The text is copied by its
  // length into a string, so the parsed object does not depend on the server's buffer when a later
  // request fills it again.
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* raw = debug_server_response(&len);
  const std::string text(raw, len);
  // With exceptions turned off, malformed text comes back as a discarded value. That lets the
  // failure below name the request and show the first 400 characters of the reply instead of
  // ending the test with a parse exception.
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ADD_FAILURE() << request << " -> not one JSON object: " << text.substr(0, 400);
    return ordered_json::object();
  }
  // ordered_json keeps members in the order they appear in the text, so begin() is the first key
  // that was sent. A plain json object would sort its keys and make this check meaningless.
  auto it = j.begin();
  EXPECT_EQ(it.key(), "id") << request;
  if (j.size() > 1) EXPECT_EQ((++it).key(), "ok") << request;
  return j;
}

// Counts newlines in the reply the server still holds, so it must be called after the request it
// is about and before the next one.
size_t reply_lines() {
  size_t len = 0;
  const char* text = debug_server_response(&len);
  return size_t(std::count(text, text + len, '\n'));
}

// Runs one request per table row, in order, on shared server state. Many rows carry arguments
// outside the useful range, such as a count of 0 or -3, or 99999 for a present ring. Those must
// still answer ok, while the rows with an error text must be refused with exactly that text.
TEST(DebugMediaCommands, EveryCommandAnswersOneJsonObject) {
  debug_media_rings_init();
  gl_renderer_shutdown();  // these requests meet no GL pipeline
  diagtest::InScratchDir folder("media_table");
  struct Case {
    const char* request;
    bool ok;
    const char* error;  // the failure text, under "error" or (audio family) "err"
  } cases[] = {
      {R"({"id":1,"cmd":"gp1_dump"})", true, nullptr},
      {R"({"id":2,"cmd":"gp1_dump","count":0,"newest":1,"frame_lo":5,"frame_hi":-1})", true, nullptr},
      {R"({"id":3,"cmd":"gpu_opcodes"})", true, nullptr},
      {R"({"id":4,"cmd":"gpu_ring_stats"})", true, nullptr},
      {R"({"id":5,"cmd":"gpu_frame_dump","frame":0})", true, nullptr},
      {R"({"id":6,"cmd":"gpu_frame_dump","count":9})", false, "missing frame"},
      {R"({"id":7,"cmd":"a0_history"})", true, nullptr},
      {R"({"id":8,"cmd":"c0_history"})", true, nullptr},
      {R"({"id":9,"cmd":"capture_quads"})", true, nullptr},
      {R"({"id":10,"cmd":"get_quads"})", true, nullptr},
      {R"({"id":11,"cmd":"mdec_state"})", true, nullptr},
      {R"({"id":12,"cmd":"mdec_trace","seq_lo":"0x10","seq_hi":"junk","count":99999})", false,
       "seq_hi must be a number"},
      {R"({"id":13,"cmd":"mdec_trace_clear"})", true, nullptr},
      {R"({"id":14,"cmd":"fmv_state"})", true, nullptr},
      {R"({"id":15,"cmd":"gl_coh_ring","n":0,"frame_min":99999999})", true, nullptr},
      {R"({"id":16,"cmd":"gl_present_ring","n":-5})", true, nullptr},
      {R"({"id":17,"cmd":"present_ring","n":99999})", true, nullptr},
      {R"({"id":18,"cmd":"frame_perf"})", false,
       "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"},
      {R"({"id":19,"cmd":"gl_ws_ablate"})", true, nullptr},
      {R"({"id":20,"cmd":"gl_interp"})", true, nullptr},
      {R"({"id":21,"cmd":"gl_wide_fast"})", true, nullptr},
      {R"({"id":22,"cmd":"gl_fbo_peek","x":4,"y":4})", false, "GL pipeline inactive or rect out of range"},
      {R"({"id":23,"cmd":"gl_vram_diff"})", false, "GL pipeline inactive"},
      {R"({"id":24,"cmd":"spu_status"})", true, nullptr},
      {R"({"id":25,"cmd":"spu_voices"})", true, nullptr},
      {R"({"id":26,"cmd":"spu_ram","addr":-1,"len":0})", true, nullptr},
      {R"({"id":27,"cmd":"spu_events","count":0})", true, nullptr},
      {R"({"id":28,"cmd":"spu_events_reset"})", true, nullptr},
      {R"({"id":29,"cmd":"audio_stats"})", true, nullptr},
      {R"({"id":30,"cmd":"audio_wav","tap":1})", false, "missing path"},
      {R"({"id":31,"cmd":"audio_wav","path":"../up.wav"})", false, "dump failed (bad tap/path or empty ring)"},
      {R"({"id":32,"cmd":"audio_wav","path":"/tmp/abs.wav"})", false, "dump failed (bad tap/path or empty ring)"},
      {R"({"id":33,"cmd":"audio_wav","path":"sub/x.wav"})", false, "dump failed (bad tap/path or empty ring)"},
      {R"({"id":34,"cmd":"audio_wav","path":"x.wav","tap":4})", false, "dump failed (bad tap/path or empty ring)"},
      {R"({"id":35,"cmd":"audio_events","count":0})", true, nullptr},
      {R"({"id":36,"cmd":"sio_state"})", true, nullptr},
      {R"({"id":37,"cmd":"mc_status"})", true, nullptr},
      {R"({"id":38,"cmd":"card_buffer_dump","slot":2})", false, "bad slot"},
      {R"({"id":39,"cmd":"card_buffer_dump","offset":131073})", false, "bad offset"},
      {R"({"id":40,"cmd":"card_buffer_dump","len":0})", false, "bad len"},
      {R"({"id":41,"cmd":"sio_arm_audit"})", true, nullptr},
      {R"({"id":42,"cmd":"sio_burst_stats"})", true, nullptr},
      {R"({"id":43,"cmd":"pace_state"})", true, nullptr},
      {R"({"id":44,"cmd":"chain_trace","count":5})", true, nullptr},
      {R"({"id":45,"cmd":"sio_trace","count":-3})", true, nullptr},
      {R"({"id":46,"cmd":"sio_trace_window","before":3})", false, "missing seq"},
      {R"({"id":47,"cmd":"sio_trace_window","seq":7,"before":-2,"after":-1})", true, nullptr},
      {R"({"id":48,"cmd":"sio_pc_trace","count":9,"addr_lo":"0x80010000"})", true, nullptr},
      {R"({"id":49,"cmd":"sio_pc_window"})", false, "missing byte_seq"},
      {R"({"id":50,"cmd":"sio_pc_window","byte_seq":12})", true, nullptr},
      {R"({"id":51,"cmd":"sio_ctrl_reg_trace","count":0})", true, nullptr},
      {R"({"id":52,"cmd":"sio_ctrl_reg_window","after":2})", false, "missing byte_seq"},
      {R"({"id":53,"cmd":"sio_ctrl_reg_window","byte_seq":3})", true, nullptr},
      {R"({"id":54,"cmd":"sio_ctrl_reg_clear"})", true, nullptr},
  };
  for (const Case& c : cases) {
    // reply() already checks that the text is one object and that "id" and "ok" come first; the
    // loop adds the values of both and the error text.
    const ordered_json j = reply(c.request);
    ASSERT_TRUE(j.contains("ok")) << c.request;
    // The expected id is read out of the request text itself, so a row needs no separate id column
    // and a reply that echoes another row's id is caught.
    EXPECT_EQ(j["id"], json_get_int(c.request, "id", -1)) << c.request;
    EXPECT_EQ(j["ok"], c.ok) << c.request;
    if (c.error) {
      // The failure key is chosen from the command name in the request. value() falls back to an
      // empty string when the key is absent, so a handler using the other key shows up as a
      // mismatch and not as an exception.
      const bool audio = std::strstr(c.request, "audio_") != nullptr;
      EXPECT_EQ(j.value(audio ? "err" : "error", ""), c.error) << c.request;
    }
  }
  EXPECT_TRUE(fs::is_empty(folder.dir())) << "a refused dump left a file";
  // The request for "../up.wav" would land beside the scratch folder, where the emptiness check
  // above cannot see it, so the parent is checked separately.
  EXPECT_FALSE(fs::exists(folder.dir().parent_path() / "up.wav"));
}

// Compares all that is left of each reply after id and ok are removed, so an added, lost or
// renamed member fails as well as a wrong value. Nothing is pushed after the rings are set up,
// hence the zero totals.
TEST(DebugMediaCommands, ConstantRepliesOfTheUnfedTraces) {
  debug_media_rings_init();
  struct Case {
    const char* request;
    const char* want;  // members after id and ok
  } cases[] = {
      {R"({"id":1,"cmd":"gp1_dump","count":3})", R"({"total":0,"available":0,"entries":[],"emitted":0})"},
      {R"({"id":1,"cmd":"chain_trace"})", R"({"total":0,"available":0,"entries":[]})"},
      {R"({"id":1,"cmd":"sio_pc_trace","count":100})", R"({"total":0,"available":0,"entries":[]})"},
      {R"({"id":1,"cmd":"sio_pc_window","byte_seq":9,"before":1})",
       R"({"total":0,"available":0,"byte_seq":9,"entries":[],"emitted":0})"},
  };
  for (const Case& c : cases) {
    ordered_json j = reply(c.request);
    j.erase("id");
    j.erase("ok");
    EXPECT_EQ(j, ordered_json::parse(c.want)) << c.request;
  }
}

TEST(DebugMediaCommands, Gp1DumpFiltersFramesAndWalksBothWays) {
  // Releasing the trace first reaches the "not initialized" error. The init call that follows must
  // come before the pushes, which need a ring to go into.
  debug_gp1_trace_free_for_tests();
  EXPECT_EQ(reply(R"({"id":3,"cmd":"gp1_dump"})")["error"], "gp1 trace not initialized");
  debug_media_rings_init();
  // Five entries for frames 1 to 5 get seq 0 to 4, so an entry's seq is its frame minus one. The
  // frame number is also placed in the low bits of the value, which lets a listed entry be tied
  // back to its frame.
  for (u32 f = 1; f <= 5; ++f) debug_gp1_trace_push_for_tests(DebugGp1Entry{0, 0x08000000u | f, 0, 0, 0, 0, 0, 0, 0, 0, 0, f});
  auto seqs = [](const ordered_json& j) {
    std::vector<int> out;
    for (const auto& e : j["entries"]) out.push_back(e["seq"]);
    return out;
  };
  // Both frame bounds are inclusive: frames 2 to 4 are seq 1, 2 and 3. The filter changes
  // "emitted" to 3 but leaves "total" and "available" at 5, as those describe the ring and not the
  // selection.
  ordered_json j = reply(R"({"id":1,"cmd":"gp1_dump","frame_lo":2,"frame_hi":4})");
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["available"], 5);
  EXPECT_EQ(seqs(j), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(j["entries"][0]["val"], "0x08000002");
  EXPECT_EQ(j["emitted"], 3);
  // With "newest" set the walk starts at the last entry and goes down, so a count of 2 gives seq 4
  // and then 3.
  j = reply(R"({"id":1,"cmd":"gp1_dump","newest":1,"count":2})");
  EXPECT_EQ(seqs(j), (std::vector<int>{4, 3}));
  debug_media_rings_init();  // as a new server start: empty again
}

// GP0 commands of one frame through the GPU's own traces.
TEST(DebugMediaCommands, GpuTracesOfOneFrame) {
  // Draws a known set of commands in one frame and then reads the same commands back through the
  // opcode counts, the frame dump, the quad capture and the upload history.
  gpu_init();
  gpu_debug_rings_release_for_tests();  // a fresh ring: an earlier run may have drawn in this frame
  gpu_debug_rings_arm();                 // as when the debug server starts
  // The frame counter is a global shared with other tests, so it is saved here and put back at the
  // end.
  const u64 saved_frame = s_frame_count;
  // A frame no other test (nor an earlier run of this one) draws in: the
  // GPU's trace keeps every frame's commands.
  static u32 runs = 0;
  // Steps by two because the following frame is queried as well and must be empty: the first run
  // uses 777001 and checks 777002, the second starts at 777003.
  const u32 frame = 777001 + 2 * runs++;
  s_frame_count = frame;
  const std::string frame_request = "{\"id\":3,\"cmd\":\"gpu_frame_dump\",\"frame\":" + std::to_string(frame);
  auto gp0 = [](std::initializer_list<u32> words) {
    for (u32 w : words) gpu_write_gp0(w);
  };
  // Packs a GP0 coordinate with y in the upper 16 bits and x in the lower. The shift binds tighter
  // than the OR, so no parentheses are needed. The same packing serves for a width and height.
  auto vtx = [](u32 x, u32 y) { return x | y << 16; };
  // Opcode counts run on across tests, so the check below is against this earlier value plus one
  // and not against a fixed number.
  const u32 shaded_before = gpu_get_opcode_count(0x38);
  // Opens the drawing area from (0, 0) to (1023, 511), so the quads below lie inside it. These two
  // words are commands too and take entries 0 and 1 of the frame dump.
  gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
  reply(R"({"id":1,"cmd":"capture_quads"})");
  // Gouraud quad of 8 words: a colour and a vertex, four times. The first colour shares its word
  // with the opcode 0x38.
  gp0({0x38102030, vtx(0, 0), 0x00405060, vtx(8, 0), 0x00708090, vtx(0, 8), 0x00A0B0C0, vtx(8, 8)});
  // Textured shaded quad: 12 words, all kept.
  gp0({0x3C808080, vtx(20, 0), 0, 0x808080, vtx(28, 0), 0, 0x808080, vtx(20, 8), 0, 0x808080, vtx(28, 8), 0});
  // Destination (40, 2), size 2 by 1, then one data word holding both 16-bit pixels. This is the
  // fifth and last command of the frame.
  gp0({0xA0000000, vtx(40, 2), vtx(2, 1), 0x7FFF001F});  // a 2 x 1 upload

  ordered_json j = reply(R"({"id":2,"cmd":"gpu_opcodes"})");
  EXPECT_EQ(j["opcodes"]["0x38"], shaded_before + 1);
  // Opcodes that have not been seen are left out of the reply, so a listed count of zero is an
  // error.
  for (auto it = j["opcodes"].begin(); it != j["opcodes"].end(); ++it) EXPECT_GT(it.value().get<u32>(), 0u);

  j = reply((frame_request + "}").c_str());
  EXPECT_EQ(j["frame"], frame);
  EXPECT_EQ(j["max_words"], 12);
  // Two drawing area commands, two quads and one upload make five entries. That puts the shaded
  // quad at index 2 and the textured one at index 3.
  ASSERT_EQ(j["count"], 5);
  EXPECT_EQ(j["entries"][2]["op"], "0x38");
  EXPECT_EQ(j["entries"][2]["n"], 8);
  EXPECT_EQ(j["entries"][2]["w"].size(), 8u);
  // Word 1 of the shaded quad is its first vertex, (0, 0), which shows that the parameters are
  // kept and not just the command word.
  EXPECT_EQ(j["entries"][2]["w"][1], "0x00000000");
  EXPECT_EQ(j["entries"][3]["w"].size(), 12u);
  const std::string next = "{\"id\":3,\"cmd\":\"gpu_frame_dump\",\"frame\":" + std::to_string(frame + 1) + "}";
  EXPECT_EQ(reply(next.c_str())["entries"], ordered_json::array());
  j = reply(R"({"id":4,"cmd":"gpu_ring_stats"})");
  EXPECT_EQ(j["newest_frame"], frame);
  EXPECT_EQ(j["capacity"], 1048576);

  // The capture stays listed until it is armed again.
  for (int pass = 0; pass < 2; ++pass) {
    j = reply(R"({"id":5,"cmd":"get_quads"})");
    // The textured quad was drawn after arming as well, but the capture lists just the plain
    // shaded one.
    ASSERT_EQ(j["count"], 1) << pass;
    EXPECT_EQ(j["quads"][0]["v"], ordered_json::parse("[0,0,8,0,0,8,8,8]"));
    EXPECT_EQ(j["quads"][0]["c"][1], "0x405060");
  }
  // Arming again empties the list, and nothing has been drawn since, so the next query must find
  // no quads.
  reply(R"({"id":1,"cmd":"capture_quads"})");
  EXPECT_EQ(reply(R"({"id":5,"cmd":"get_quads"})")["count"], 0);

  j = reply(R"({"id":6,"cmd":"a0_history"})");
  // The history may hold uploads from earlier drawing, so the test asks for at least one and looks
  // at the last, which is its own.
  ASSERT_GE(j["count"].get<int>(), 1);
  const auto& up = j["uploads"].back();
  EXPECT_EQ(up["x"], 40);
  EXPECT_EQ(up["w"], 2);
  EXPECT_EQ(up["fw0"], "0x7FFF001F");
  EXPECT_EQ(up["stk"].size(), 10u);
  EXPECT_TRUE(reply(R"({"id":7,"cmd":"c0_history"})")["reads"].is_array());
  s_frame_count = saved_frame;
}

// Pushes more events than the trace keeps, to fix the window arithmetic. After 5000 events the
// oldest kept is 904, so 4096 remain, and a request without bounds shows the last 256: from 5000 -
// 256 = 4744 up to, but not including, 5000.
TEST(DebugMediaCommands, MdecTraceWindowAfterFiveThousandEvents) {
  mdec_debug_clear();
  for (u32 i = 0; i < 5000; ++i) {
    // Frame, kind and command are all derived from the index, so one listed entry is enough to
    // prove that the right slot was read.
    MdecTraceEntry e{};
    e.frame = i;
    e.kind = i % 12 + 1;  // 12 is not a known kind
    e.command = 0x30000000u | i;
    mdec_debug_push_for_tests(e);
  }
  ordered_json j = reply(R"({"id":7,"cmd":"mdec_trace"})");
  EXPECT_EQ(j["total"], 5000);
  EXPECT_EQ(j["oldest"], 904);
  EXPECT_EQ(j["seq_lo"], 4744);
  EXPECT_EQ(j["seq_hi"], 5000);
  ASSERT_EQ(j["entries"].size(), 256u);
  EXPECT_EQ(j["emitted"], 256);
  EXPECT_EQ(j["entries"][0]["seq"], 4744);
  EXPECT_EQ(j["entries"][0]["frame"], 4744);
  EXPECT_EQ(j["entries"][0]["kind"], "decode_done");  // 4744 % 12 + 1 = 5
  // 4744 is 0x1288, the low part of the command pushed for that index.
  EXPECT_EQ(j["entries"][0]["command"], "0x30001288");
  // Entry 7 is seq 4751, and 4751 % 12 + 1 = 12, the kind that has no name.
  EXPECT_EQ(j["entries"][7]["kind"], "unknown");
  EXPECT_EQ(j["entries"][255]["seq"], 4999);
  EXPECT_GT(reply_lines(), 256u) << "one line per entry";

  j = reply(R"({"id":7,"cmd":"mdec_trace","seq_lo":0})");
  EXPECT_EQ(j["seq_lo"], 904) << "raised to the oldest kept";
  EXPECT_EQ(j["entries"][0]["seq"], 904);
  // Bounds may be strings, in hex or decimal. 0x1380 is 4992 and the upper bound 4995 is
  // exclusive, so three entries qualify and the count trims them to two.
  j = reply(R"({"id":7,"cmd":"mdec_trace","seq_lo":"0x1380","seq_hi":"4995","count":2})");
  EXPECT_EQ(j["seq_lo"], 4992);
  EXPECT_EQ(j["entries"].size(), 2u);
  j = reply(R"({"id":7,"cmd":"mdec_trace","seq_hi":"999999"})");
  EXPECT_EQ(j["seq_hi"], 5000) << "capped at the total";

  EXPECT_EQ(reply(R"({"id":8,"cmd":"mdec_state"})")["trace_total"], 5000);
  // Clearing sets the total back to zero as well, so numbering restarts and older sequence numbers
  // no longer mean anything.
  reply(R"({"id":9,"cmd":"mdec_trace_clear"})");
  EXPECT_EQ(reply(R"({"id":8,"cmd":"mdec_state"})")["trace_total"], 0);
  j = reply(R"({"id":7,"cmd":"mdec_trace"})");
  EXPECT_EQ(j["total"], 0);
  EXPECT_TRUE(j["entries"].empty());
}

// Feeds one tap with known samples and checks which frames each dump picks, then that refused
// requests leave nothing behind. The final directory listing covers both halves of the test.
TEST(DebugMediaCommands, AudioWavWritesTheTapIntoTheDiagnosticsFolder) {
  diagtest::InScratchDir folder("media_wav");
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
  std::vector<s16> pcm(2000);
  // Interleaved stereo: frame i holds i on the left and -i on the right, so a sample read back
  // from a file tells which frame it came from.
  for (int i = 0; i < 1000; ++i) pcm[2 * i] = s16(i), pcm[2 * i + 1] = s16(-i);
  audio_trace_pcm(0, pcm.data(), 1000);

  ordered_json j = reply(R"({"id":5,"cmd":"audio_wav","path":"all.wav"})");
  EXPECT_EQ(j["tap"], 0);
  EXPECT_EQ(j["frames"], 1000);
  EXPECT_EQ(j["rate"], audio_trace_tap_rate(0));
  EXPECT_EQ(j["tap_total"], 1000);
  // A 44-byte WAV header plus 1000 frames of two 16-bit samples: 44 + 1000 * 4 = 4044.
  EXPECT_EQ(fs::file_size(folder.dir() / "all.wav"), 4044u);

  // A start of -1 begins at the oldest frame kept, and the count may be given as a string. Ten
  // frames make a file of 44 + 40 = 84 bytes.
  j = reply(R"({"id":5,"cmd":"audio_wav","path":"first.wav","start":-1,"count":"10"})");
  EXPECT_EQ(j["frames"], 10);
  const std::string first = diagtest::read_text(folder.dir() / "first.wav");
  ASSERT_EQ(first.size(), 84u);
  s16 sample = 0;
  // Left sample of the tenth frame: past the header and nine frames of 4 bytes each. memcpy avoids
  // a misaligned read from the character buffer. The last ten frames would give 999 here.
  std::memcpy(&sample, first.data() + 44 + 9 * 4, 2);
  EXPECT_EQ(sample, 9) << "the oldest frames, not the newest";

  // 0x3E0 is 992, which leaves 1000 - 992 = 8 frames. A start equal to the total leaves none and
  // is refused below.
  j = reply(R"({"id":5,"cmd":"audio_wav","path":"tail.wav","start":"0x3E0"})");
  EXPECT_EQ(j["frames"], 8);
  struct Refused {
    const char* request;
  } refused[] = {
      {R"({"id":6,"cmd":"audio_wav","path":"end.wav","start":1000})"},
      {R"({"id":6,"cmd":"audio_wav","path":"four.wav","tap":4})"},
      {R"({"id":6,"cmd":"audio_wav","path":"empty.wav","tap":1})"},
      {R"({"id":6,"cmd":"audio_wav","path":""})"},
  };
  for (const Refused& r : refused) {
    j = reply(r.request);
    EXPECT_EQ(j["ok"], false) << r.request;
    EXPECT_EQ(j["err"], "dump failed (bad tap/path or empty ring)") << r.request;
  }
  // A name longer than the field is refused, not written under a cut name.
  const std::string long_name(600, 'a');
  j = reply(R"({"id":6,"cmd":"audio_wav","path":")" + long_name + R"("})");
  EXPECT_EQ(j["ok"], false);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder.dir())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"all.wav", "first.wav", "tail.wav"}));
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
}

TEST(DebugMediaCommands, SpuRamAndEventsWindows) {
  // The range is cut at the end of the 512 KB of sound RAM: 0x80000 - 0x7FFF0 = 16 bytes, shown as
  // 32 hex digits. An address exactly at the end is not an error but gives an empty dump.
  ordered_json j = reply(R"({"id":1,"cmd":"spu_ram","addr":"0x7FFF0","len":100})");
  EXPECT_EQ(j["addr"], "0x7FFF0");
  EXPECT_EQ(j["len"], 16);
  EXPECT_EQ(j["hex"].get<std::string>().size(), 32u);
  j = reply(R"({"id":1,"cmd":"spu_ram","addr":524288})");
  EXPECT_EQ(j["len"], 0);
  EXPECT_EQ(j["hex"], "");
  reply(R"({"id":1,"cmd":"spu_events_reset"})");
  j = reply(R"({"id":1,"cmd":"spu_events"})");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["count"], 0);
  EXPECT_TRUE(j["events"].empty());
  j = reply(R"({"id":1,"cmd":"spu_voices"})");
  EXPECT_EQ(j["voices"].size(), 24u);
  EXPECT_EQ(j["voices"][23]["v"], 23);
}

TEST(DebugMediaCommands, AudioEventsNewestOldestFirst) {
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
  for (u32 i = 0; i < 5; ++i) audio_trace_event(1, 0x1F801C00u + i, i);
  ordered_json j = reply(R"({"id":1,"cmd":"audio_events","count":3})");
  // The expected total comes from the trace itself, so the test depends on the position of the
  // newest event and not on how many there are in all.
  const u64 total = audio_trace_events_total();
  EXPECT_EQ(j["total"], total);
  ASSERT_EQ(j["events"].size(), 3u);
  // The list holds the three newest events in rising order, so index 2 is the last one pushed, i =
  // 4, with address 0x1F801C04 and value 0x4.
  EXPECT_EQ(j["events"][2]["seq"], total - 1);
  EXPECT_EQ(j["events"][2]["kind"], "REG");
  EXPECT_EQ(j["events"][2]["a"], "0x1F801C04");
  EXPECT_EQ(j["events"][2]["b"], "0x4");
  // A count of 0 is raised to one event here, unlike sio_ctrl_reg_trace, where 0 gives an empty
  // list.
  EXPECT_EQ(reply(R"({"id":1,"cmd":"audio_events","count":0})")["events"].size(), 1u);
  audio_trace_arm_rings();  // as when the debug server starts
  audio_trace_init();
}

// A multi-line reply longer than the reply cap stops early, stays one JSON
// object within the cap and says it was cut.
TEST(DebugMediaCommands, LongMultiLineReplyStopsBelowTheCap) {
  const std::string filler(4000, 'x');
  // The stream writes into the current reply, so it has to run between begin and end; the response
  // is read after that.
  debug_server_begin_reply();
  DebugLineStream s;
  s.line("{\"id\":1,\"ok\":true,\"entries\":[");
  int sent = 0;
  while (s.entry("\"%s\"", filler.c_str())) ++sent;
  // close_list takes extra members to put after the list. It must still fit under the cap once
  // entry() has refused a line, or the text would not parse.
  s.close_list(",\"emitted\":1");
  debug_server_end_reply();
  size_t len = 0;
  const char* raw = debug_server_response(&len);
  const std::string text(raw, len);
  EXPECT_LE(len, kDebugReplyCap);
  // The lower bound shows that the stream stopped because the reply was nearly full. Entries are
  // about 4000 bytes, so stopping within 16384 bytes of the cap means just a few more could have
  // been tried.
  EXPECT_GT(len, kDebugReplyCap - 16384);
  const ordered_json j = ordered_json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["truncated"], true);
  // The entry that was refused ends the loop uncounted, so "sent", the parsed list and emitted()
  // must agree. A partly written last entry would break this.
  EXPECT_EQ(j["entries"].size(), size_t(sent));
  EXPECT_EQ(s.emitted(), sent);
  // A short one closes without the flag.
  EXPECT_FALSE(reply(R"({"id":3,"cmd":"sio_trace","count":5})").contains("truncated"));
}

// ---- serial port

constexpr u32 kJoyData = 0x1F801040, kJoyCtrl = 0x1F80104A;

// Gives each serial test fresh rings and a zeroed interrupt and cycle state, so sequence numbers
// start at 0 and the tests can state them outright.
class DebugSioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    // The rings are released before they are armed so that records from an earlier test are gone.
    sio_debug_rings_release_for_tests();
    sio_debug_rings_arm();  // as when the debug server starts
    i_stat = 0;
    i_mask = 0;
    psx_cycle_count = 0;
  }
  // Sends bytes with pad slot 0 selected (nothing plugged in answers).
  void send_bytes(int n) {
    sio_write(kJoyCtrl, 0x1003);
    for (int i = 0; i < n; ++i) {
      sio_write(kJoyData, 0x01);
      // Runs 1400 cycles for each byte in steps that stop at the next interrupt the port reports.
      // A distance of 0 or one beyond the remainder becomes the remainder, so the loop makes
      // progress and ends. For example, a distance of 1000 gives steps of 1000 and 400. The global
      // cycle count moves along with the port.
      for (u32 left = 1400; left > 0;) {
        u32 d = sio_cycles_to_irq(0x80);
        if (d == 0 || d > left) d = left;
        psx_cycle_count += d;
        sio_advance(d);
        left -= d;
      }
      sio_read(kJoyData);
      // The interrupt flag is cleared by hand after each byte, since no CPU runs here to
      // acknowledge it.
      i_stat = 0;
      sio_write(kJoyCtrl, 0x1013);
    }
    sio_write(kJoyCtrl, 0);
  }
  static std::vector<int> seqs(const ordered_json& j) {
    std::vector<int> out;
    for (const auto& e : j["entries"]) out.push_back(e["seq"]);
    return out;
  }
};

TEST_F(DebugSioCommands, ByteTraceAndItsWindow) {
  send_bytes(10);
  ordered_json j = reply(R"({"id":1,"cmd":"sio_trace"})");
  EXPECT_EQ(j["total"], 10);
  EXPECT_EQ(j["count"], 10);
  EXPECT_EQ(seqs(j), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(j["entries"][0]["tx"], "0x01");
  EXPECT_GT(reply_lines(), 10u);
  EXPECT_EQ(seqs(reply(R"({"id":1,"cmd":"sio_trace","count":3})")), (std::vector<int>{7, 8, 9}));

  // Nothing is reset between the two sends, so numbering goes on and these bytes become seq 10 and
  // 11.
  send_bytes(2);
  struct Case {
    const char* request;
    std::vector<int> want;
  } cases[] = {
      {R"({"id":2,"cmd":"sio_trace_window","seq":5,"before":8,"after":16})",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {R"({"id":2,"cmd":"sio_trace_window","seq":5,"before":2,"after":1})", {3, 4, 5, 6}},
      {R"({"id":2,"cmd":"sio_trace_window","seq":5,"before":-4,"after":-9})", {5}},
      {R"({"id":2,"cmd":"sio_trace_window","seq":40})", {}},
  };
  // The window runs from seq - before to seq + after, both included, and is cut to what exists: 5
  // - 8 becomes 0 and 5 + 16 becomes 11. Negative widths count as 0, leaving seq 5 alone. A seq
  // past the end is answered with an empty list.
  for (const Case& c : cases) {
    j = reply(c.request);
    EXPECT_EQ(j["total"], 12) << c.request;
    EXPECT_EQ(j["oldest"], 0) << c.request;
    EXPECT_EQ(seqs(j), c.want) << c.request;
    EXPECT_EQ(j["emitted"], c.want.size()) << c.request;
  }
}

// A dump built across polls lists the trace as it stood at its request;
// the bytes routed meanwhile get their records once it ends. Before, the
// dump stopped the recording while the byte counter went on, and sio_trace
// listed zeroed records as the newest for the rest of the run.
TEST_F(DebugSioCommands, BytesRoutedDuringADumpAreRecordedAfterIt) {
  send_bytes(100);
  const DebugBudget spent{1};  // each step does the least it may
  int during = 0;
  // Starting returns true when the reply is already complete. Otherwise the dump stays open and
  // must be resumed until it is, with one more byte sent between steps.
  bool done = debug_server_start_request(R"({"id":3,"cmd":"sio_trace","count":100})", spent);
  while (!done) {
    // Bounds the loop so that a dump which makes no progress fails the test instead of hanging it.
    ASSERT_LT(during, 100000) << "the request never finished";
    send_bytes(1);
    ++during;
    done = debug_server_resume_request(spent);
  }
  // With fewer than two bytes routed in between, the test would not exercise an interrupted dump,
  // and seq 101 below would not be a byte sent during it.
  ASSERT_GE(during, 2) << "built in one go";
  size_t len = 0;
  const char* text = debug_server_response(&len);
  const ordered_json dump = ordered_json::parse(std::string(text, len));
  EXPECT_EQ(dump["total"], 100);
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[size_t(i)] = i;
  EXPECT_EQ(seqs(dump), want) << "the trace as it stood at the request";

  send_bytes(3);
  // The 100 bytes before the dump, one for each step of it and three after. The newest during + 3
  // records are therefore seq 100 up to total - 1, without a gap.
  const int total = 100 + during + 3;
  const ordered_json j = reply(R"({"id":4,"cmd":"sio_trace","count":)" + std::to_string(during + 3) + "}");
  EXPECT_EQ(j["total"], total);
  want.clear();
  for (int s = 100; s < total; ++s) want.push_back(s);
  EXPECT_EQ(seqs(j), want) << "the newest records are the bytes routed during and after the dump";
  // A sequence number alone could be right on a record that was not filled in, so the byte sent is
  // checked as well.
  for (const auto& e : j["entries"]) EXPECT_EQ(e["tx"], "0x01") << e.dump();
  const ordered_json w = reply(R"({"id":5,"cmd":"sio_trace_window","seq":101,"before":0,"after":0})");
  EXPECT_EQ(seqs(w), std::vector<int>{101}) << "each byte at the slot of its seq";
}

TEST_F(DebugSioCommands, ControlRegisterRingAndItsWindow) {
  reply(R"({"id":1,"cmd":"sio_ctrl_reg_clear"})");
  ordered_json j = reply(R"({"id":1,"cmd":"sio_ctrl_reg_trace"})");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["available"], 0);
  // The records get seq 0 to 4 but byte_seq 10 to 50, so a mix-up of ring position and byte number
  // shows in the results.
  for (u32 b = 10; b <= 50; b += 10) {
    DebugSioCtrlEntry e{};
    e.byte_seq = b;
    e.value = 0x1003;
    e.width = 2;
    debug_sio_ctrl_reg_push_for_tests(e);
  }
  j = reply(R"({"id":1,"cmd":"sio_ctrl_reg_trace","count":2})");
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(seqs(j), (std::vector<int>{3, 4}));
  EXPECT_EQ(j["entries"][0]["value"], "0x00001003");
  EXPECT_TRUE(reply(R"({"id":1,"cmd":"sio_ctrl_reg_trace","count":0})")["entries"].empty());
  struct Case {
    const char* request;
    std::vector<int> want;  // byte_seq values listed
  } cases[] = {
      {R"({"id":1,"cmd":"sio_ctrl_reg_window","byte_seq":25})", {20, 30, 40}},
      {R"({"id":1,"cmd":"sio_ctrl_reg_window","byte_seq":25,"before":-1,"after":-1})", {}},
      {R"({"id":1,"cmd":"sio_ctrl_reg_window","byte_seq":5,"before":50,"after":5})", {10}},
      {R"({"id":1,"cmd":"sio_ctrl_reg_window","byte_seq":30,"before":0,"after":0})", {30}},
  };
  // This window selects on byte_seq, which has gaps. Around 5 with before 50 and after 5, the
  // lower end stops at the start and the upper end is 10, so the record at 10 is included.
  // Negative widths act as 0, and no record sits at exactly 25.
  for (const Case& c : cases) {
    j = reply(c.request);
    std::vector<int> got;
    for (const auto& e : j["entries"]) got.push_back(e["byte_seq"]);
    EXPECT_EQ(got, c.want) << c.request;
    EXPECT_EQ(j["emitted"], c.want.size()) << c.request;
  }
  reply(R"({"id":1,"cmd":"sio_ctrl_reg_clear"})");
  EXPECT_EQ(reply(R"({"id":1,"cmd":"sio_ctrl_reg_trace"})")["total"], 0);
}

TEST(DebugMediaCommands, CardImagesThroughTheDebugCommands) {
  // The folder starts fresh and the test writes no image itself, so the valid card reported below
  // comes from the slot setup.
  const fs::path dir = diagtest::fresh_dir("media_cards");
  const std::string card = (dir / "card1.mcd").string();
  // The slot entry holds a pointer into the string, so "card" has to stay alive and unchanged
  // while the slots are set up.
  const MemcardSlotConfig slots[2] = {{card.c_str(), 1}, {nullptr, 0}};
  memcard_init_slots(dir.string().c_str(), slots);

  ordered_json j = reply(R"({"id":1,"cmd":"mc_status"})");
  EXPECT_EQ(j["slot0"]["present"], true);
  EXPECT_EQ(j["slot0"]["magic"], "MC");
  EXPECT_EQ(j["slot0"]["magic_hex"], "4D43");
  EXPECT_EQ(j["slot0"]["path"], card);
  EXPECT_EQ(j["slot1"]["present"], false);

  struct Case {
    const char* request;
    int len;            // -1: refused
    const char* error;
  } cases[] = {
      {R"({"id":2,"cmd":"card_buffer_dump","len":2})", 2, nullptr},
      {R"({"id":2,"cmd":"card_buffer_dump","offset":131000,"len":256})", 72, nullptr},
      {R"({"id":2,"cmd":"card_buffer_dump","offset":131072})", -1, "slot empty or read failed"},
      {R"({"id":2,"cmd":"card_buffer_dump","slot":1})", -1, "slot empty or read failed"},
      {R"({"id":2,"cmd":"card_buffer_dump","slot":2})", -1, "bad slot"},
      {R"({"id":2,"cmd":"card_buffer_dump","len":0})", -1, "bad len"},
      {R"({"id":2,"cmd":"card_buffer_dump","offset":-1})", -1, "bad offset"},
  };
  // The image is 131072 bytes. A read that runs over the end is shortened: 131072 - 131000 = 72.
  // An offset of exactly 131072 passes the range check but has nothing to read, so it fails with a
  // different message than a negative one.
  for (const Case& c : cases) {
    j = reply(c.request);
    if (c.len < 0) {
      EXPECT_EQ(j["error"], c.error) << c.request;
      continue;
    }
    EXPECT_EQ(j["len"], c.len) << c.request;
    EXPECT_EQ(j["hex"].get<std::string>().size(), size_t(c.len) * 2) << c.request;
  }
  // This dump prints lowercase hex, while mc_status prints the same two bytes as "4D43".
  EXPECT_EQ(reply(R"({"id":2,"cmd":"card_buffer_dump","len":2})")["hex"], "4d43");
  // Printable magic bytes that JSON must escape.
  u8 sector[128] = {'"', '\\'};
  // The first two bytes of sector 0 are the magic that mc_status shows. The rest of the array is
  // zero, and a return of 0 means the write was accepted.
  ASSERT_EQ(memcard_write_sector(0, 0, sector), 0);
  j = reply(R"({"id":3,"cmd":"mc_status"})");
  // The parser has already undone the escaping, so the value is the two raw characters. Sent
  // without escapes, they would have made the whole reply invalid JSON.
  EXPECT_EQ(j["slot0"]["magic"], "\"\\");
  EXPECT_EQ(j["slot0"]["magic_hex"], "225C");
  EXPECT_EQ(j["slot0"]["dirty"], true);
  // The slots are shared by the whole process, so they are set up again without this test's card
  // before its path string goes away.
  memcard_init_slots(nullptr, nullptr);
}

}  // namespace
