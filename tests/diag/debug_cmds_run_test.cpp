// Debug commands of the input / run-control family, run on this thread the
// way the emulation thread runs them: pad injection and routes, the frame
// ring and its snapshot windows, the dirty-RAM break, pictures, widescreen
// tuning and the GPU/GTE state.
#include "diag/debug_cmds_run.h"

#include <fcntl.h>
#include <stb_image.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "geometry/pgxp.h"
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gtest/gtest.h"
#include "platform/fd_writer.h"
#include "render_gl/gpu_gl_renderer.h"
#include "tests/diag/diag_files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sends debug commands as JSON text and checks both the replies and the state they leave in the
// pad, frame ring, picture, widescreen and GPU/GTE code. A request goes through
// debug_server_execute, and debug_server_response then hands back the reply, which is parsed
// without exceptions so that broken JSON becomes a test failure showing the text. Most tests go
// through this helper or through error_of, which adds the check for a refusal. The commands act on
// process-wide state, so fixtures and tests put back what they change, and a CPU state registered
// with the server must be detached before it goes away. Tables of request and expected error cover
// the refusals, usually followed by a check that nothing changed.
json reply(const std::string& request) {
  debug_server_execute(request.c_str());
  size_t len = 0;
  const char* text = debug_server_response(&len);
  json j = json::parse(std::string(text, len), nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << request << " -> not JSON: " << std::string(text, len).substr(0, 400);
  return j;
}

// A reply without an "ok" field reads as true here and so fails the check: a refusal has to say so
// explicitly. The error text is returned so the caller can compare it word for word.
std::string error_of(const std::string& request) {
  const json j = reply(request);
  EXPECT_EQ(j.value("ok", true), false) << request;
  return j.value("error", std::string());
}

// ---- input injection and routes

class InputTest : public ::testing::Test {
 protected:
  // Both commands are needed, because clear_input drops the held buttons but keeps the steps of a
  // route.
  void SetUp() override {
    reply(R"({"cmd":"clear_input"})");
    reply(R"({"cmd":"input_route_clear"})");
  }
  // Clearing again afterwards keeps a held button or a leftover route from reaching tests outside
  // this fixture.
  void TearDown() override { SetUp(); }
};

TEST_F(InputTest, PressLastsExactlyTwoSamples) {
  EXPECT_EQ(reply(R"({"cmd":"press","id":4,"buttons":"0xFFBF"})"), json::parse(R"({"id":4,"ok":true})"));
  // Each call takes one sample, so reading the override is itself what uses up a press. Without a
  // frames field a press lasts two samples, and 0xFFFFFFFF then means that no override is in
  // force.
  EXPECT_EQ(debug_server_get_input_override(), 0xFFBFu);
  EXPECT_EQ(debug_server_get_input_override(), 0xFFBFu);
  EXPECT_EQ(debug_server_get_input_override(), 0xFFFFFFFFu);
  // frames 0: held until cleared.
  reply(R"({"cmd":"press","buttons":65534,"frames":0})");
  // 65534 is 0xFFFE. Five reads exceed the default of two samples, which shows that the word is
  // held and not merely given the default length.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(debug_server_get_input_override(), 0xFFFEu);
  EXPECT_EQ(error_of(R"({"cmd":"press"})"), "missing buttons");
  EXPECT_EQ(error_of(R"({"cmd":"set_input"})"), "missing buttons");
}

TEST_F(InputTest, SetInputHoldsAndSticks) {
  // A string of hex digits is read as hexadecimal even without 0x. The four reads below also go
  // past the two samples of a press, since this command has no end.
  reply(R"({"cmd":"set_input","buttons":"FFEF"})");
  u8 sticks[4] = {1, 2, 3, 4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(debug_server_get_input_override(), 0xFFEFu);
  // With no stick given, the call returns 0 and leaves the caller's array alone, which is why it
  // was filled with 1 to 4 beforehand.
  EXPECT_EQ(debug_server_get_axis_override(sticks), 0);
  EXPECT_EQ(sticks[0], 1);
  // Giving one axis makes all four valid. The three that were not given take the centre value 128.
  reply(R"({"cmd":"set_input","buttons":"FFEF","lx":255})");
  ASSERT_EQ(debug_server_get_axis_override(sticks), 1);
  EXPECT_EQ(std::vector<int>(sticks, sticks + 4), (std::vector<int>{255, 128, 128, 128}));
  const json st = reply(R"({"cmd":"pad_status","id":2})");
  EXPECT_EQ(st["override"], 0xFFEF);
  EXPECT_EQ(st["override_axes"], json::parse("[255,128,128,128]"));
  EXPECT_EQ(st["override_axes_valid"], true);
  EXPECT_EQ(st["slot0"]["sticks"].size(), 4u);
  EXPECT_TRUE(st["slot1"]["connected"].is_boolean());
  reply(R"({"cmd":"clear_input"})");
  EXPECT_EQ(reply(R"({"cmd":"pad_status"})")["override_axes_valid"], false);
}

TEST_F(InputTest, RouteStepsPlayInOrder) {
  // 65471 in the first step is 0xFFBF. The route therefore gives A three times and B once.
  const u32 A = 0xFFBF, B = 0xBFFF;
  EXPECT_EQ(reply(R"({"cmd":"input_route_append","frames":3,"buttons":65471})")["steps"], 1);
  EXPECT_EQ(reply(R"({"cmd":"input_route_append","frames":1,"buttons":"0xBFFF"})")["steps"], 2);
  reply(R"({"cmd":"set_input","buttons":"1234"})");  // cleared by the start
  EXPECT_EQ(reply(R"({"cmd":"input_route_start"})")["steps"], 2);
  // Steps cannot be added while the route plays. The refusal comes before any sample has been
  // taken, so it is the start itself that makes the route active.
  EXPECT_EQ(error_of(R"({"cmd":"input_route_append","frames":1,"buttons":1})"), "input route is active");
  std::vector<u32> got;
  // Five samples are read for four route frames, 3 + 1. The fifth finds the route finished and
  // returns no override, and the index then stands at 2, one past the last step.
  for (int i = 0; i < 5; ++i) got.push_back(debug_server_get_input_override());
  EXPECT_EQ(got, (std::vector<u32>{A, A, A, B, 0xFFFFFFFFu}));
  const json st = reply(R"({"cmd":"input_route_status"})");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["index"], 2);
  // clear_input keeps the steps: a new start replays them.
  reply(R"({"cmd":"clear_input"})");
  reply(R"({"cmd":"input_route_start"})");
  EXPECT_EQ(debug_server_get_input_override(), A);
}

// A value of the wrong type or out of range is refused and changes nothing
// (before, true read as the pad word 0 and held every button).
TEST_F(InputTest, BadValuesAreRefusedAndChangeNothing) {
  // Sets up something to lose in each of the states that the bad requests aim at: a held word with
  // a stick, one route step, and turbo off.
  reply(R"({"cmd":"set_input","buttons":"FFEF","lx":16})");
  reply(R"({"cmd":"input_route_append","frames":2,"buttons":1})");
  reply(R"({"cmd":"turbo","enabled":0})");
  const json before = reply(R"({"cmd":"pad_status"})");
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"set_input","buttons":true})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"set_input","buttons":"0x1FFFF"})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"set_input","buttons":"all"})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"set_input","buttons":"FFFE","lx":"left"})", "lx must be an integer"},
      {R"({"cmd":"set_input","buttons":"FFFE","lx":300})", "lx must be in -1..255"},
      {R"({"cmd":"set_input","buttons":"FFFE","ly":-2})", "ly must be in -1..255"},
      // press: each row breaks one rule only, so every rule is reached.
      {R"({"cmd":"press","buttons":999999999999,"frames":3})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"press","buttons":65534,"frames":-1})", "frames must be 0 (held) or more"},
      {R"({"cmd":"press","buttons":65534,"lx":256})", "lx must be in -1..255"},
      {R"({"cmd":"press","buttons":65534,"ry":-7})", "ry must be in -1..255"},
      {R"({"cmd":"press","buttons":-2})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"press","buttons":65536})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"press","buttons":"0xFFFE","frames":"two"})", "frames must be an integer"},
      {R"({"cmd":"press","buttons":"0xFFFE","frames":99999999999})", "frames must be in -2147483648..2147483647"},
      {R"({"cmd":"press","buttons":65534,"ry":1.5})", "ry must be an integer"},
      {R"({"cmd":"input_route_append","frames":"x","buttons":1})", "frames must be an integer"},
      {R"({"cmd":"input_route_append","frames":1,"buttons":"A"})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"turbo","enabled":"yes"})", "enabled must be an integer"},
      {R"({"cmd":"savestate","slot":"first","op":"save"})", "slot must be an integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
  // Comparing the whole status also catches a request that stores its valid part before refusing
  // the rest. An example is buttons FFFE arriving with lx 300, which must not replace the held
  // FFEF.
  EXPECT_EQ(reply(R"({"cmd":"pad_status"})"), before);
  EXPECT_EQ(reply(R"({"cmd":"input_route_status"})")["steps"], 1);
  EXPECT_EQ(reply(R"({"cmd":"turbo_state"})")["enabled"], 0);
  // The protocol's other forms of the same values are still taken.
  EXPECT_EQ(reply(R"({"cmd":"set_input","buttons":49151})")["ok"], true);
  // 49151 is 0xBFFF, so a bare decimal number and a hex string name the same word.
  EXPECT_EQ(debug_server_get_input_override(), 0xBFFFu);
  // Numbers may also arrive as strings, with or without 0x. An axis of -1 is within range and
  // means not given, so rx ends at 128 below, the same as ry, which is absent.
  EXPECT_EQ(reply(R"({"cmd":"press","buttons":"0xBFFF","frames":"3","lx":"0x10","ly":255,"rx":-1})")["ok"], true);
  const json pressed = reply(R"({"cmd":"pad_status"})");
  EXPECT_EQ(pressed["override_frames"], 3);
  EXPECT_EQ(pressed["override_axes"], json::parse("[16,255,128,128]"));
}

TEST_F(InputTest, RouteRefusals) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"input_route_start"})", "input route is empty"},
      {R"({"cmd":"input_route_append","frames":0,"buttons":1})", "frames must be positive"},
      {R"({"cmd":"input_route_append","frames":2})", "buttons must be a 16-bit pad word"},
      {R"({"cmd":"input_route_append","frames":2,"buttons":65536})", "buttons must be a 16-bit pad word"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
  // Fills the route to its limit of 4096 steps. It calls the server directly because parsing that
  // many replies would add nothing. The refused rows above must not have left a step behind, or
  // the count would be reached early.
  for (int i = 0; i < 4096; ++i) debug_server_execute(R"({"cmd":"input_route_append","frames":1,"buttons":1})");
  EXPECT_EQ(reply(R"({"cmd":"input_route_status"})")["steps"], 4096);
  EXPECT_EQ(error_of(R"({"cmd":"input_route_append","frames":1,"buttons":1})"), "input route is full");
}

TEST(DebugRunControl, SavestateTurboAndRemovedCommands) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"savestate","op":"save"})", "missing slot"},
      {R"({"cmd":"savestate","slot":1})", "missing op"},
      {R"({"cmd":"savestate","slot":1,"op":"Save"})", "op must be save|load"},
      {R"({"cmd":"savestate","slot":1,"op":"saves"})", "op must be save|load"},
      {R"({"cmd":"savestate","slot":12,"op":"save"})",
       "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)"},
      {R"({"cmd":"turbo"})", "missing enabled"},
      {R"({"cmd":"pause"})",
       "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
       "synthesizing a snapshot"},
      {R"({"cmd":"continue"})", "continue is removed (pause is removed; nothing to resume)"},
      {R"({"cmd":"step"})",
       "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
       "synchronously"},
      {R"({"cmd":"run_to_frame"})",
       "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"},
  };
  // The op is matched exactly, including case and length, so both "Save" and "saves" are refused.
  // The removed commands must keep answering with text that names their replacement or the reason.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
  // "on" is accepted as another name for "enabled", and 5 is stored as 1. When both are present
  // "enabled" wins, so the request with enabled 0 and on 5 turns turbo off.
  EXPECT_EQ(reply(R"({"cmd":"turbo","on":5})")["enabled"], 1);
  EXPECT_EQ(debug_server_turbo_enabled(), 1);
  EXPECT_EQ(reply(R"({"cmd":"turbo","enabled":0,"on":5})")["enabled"], 0);
  EXPECT_EQ(reply(R"({"cmd":"turbo_state"})")["enabled"], 0);
  const json st = reply(R"({"cmd":"savestate_status","id":3})");
  EXPECT_EQ(st["id"], 3);
  EXPECT_TRUE(st.contains("generation"));
  // Either value passes, because this test does not bring the last operation to a known state
  // first.
  EXPECT_TRUE(st["last_op"] == "save" || st["last_op"] == "load");
}

// ---- frame ring, snapshot windows, dirty-RAM break

class FrameRingTest : public ::testing::Test {
 protected:
  // The frame counter is a global, so it is saved before the tests move it. Each register holds
  // 0x1000 plus its own number, which lets a reply show which register it came from: register 31
  // reads 0x101F.
  void SetUp() override {
    saved_frame_ = s_frame_count;
    debug_frame_ring_reset_for_tests();
    cpu_ = CPUState{};
    for (int i = 0; i < 32; ++i) cpu_.gpr[i] = 0x1000u + u32(i);
    cpu_.cop0[12] = 0x40000001;
    debug_server_set_cpu(&cpu_);
  }
  // The server holds a pointer to cpu_, a member of this fixture, so it has to be detached before
  // the fixture is destroyed.
  void TearDown() override {
    debug_frame_ring_reset_for_tests();
    debug_server_set_cpu(nullptr);
    s_frame_count = saved_frame_;
  }
  // A record is filed under the current value of the global frame counter, so that is set first. A
  // failed ASSERT leaves only this helper, and a caller that must stop too wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void record(u64 frame) {
    s_frame_count = frame;
    ASSERT_TRUE(debug_frame_ring_record());
  }
  u64 saved_frame_ = 0;
  CPUState cpu_{};
};

// SetUp has dropped the ring and nothing here allocates it. Queries must answer cleanly and
// recording must report false, without creating the ring on the way.
TEST_F(FrameRingTest, BeforeTheRingExists) {
  EXPECT_EQ(reply(R"({"cmd":"history"})")["count"], 0);
  EXPECT_EQ(error_of(R"({"cmd":"get_frame","frame":0})"), "frame not in buffer");
  EXPECT_EQ(error_of(R"({"cmd":"read_frame_ram","frame":0,"addr":"80010000"})"), "ring buffer not allocated");
  EXPECT_FALSE(debug_frame_ring_record());
}

TEST_F(FrameRingTest, RecordsAndWindows) {
  debug_frame_ring_init();
  // XOR with 0x5A gives all 128 bytes of the window different values, so data read at a wrong
  // offset cannot match by chance.
  for (u32 i = 0; i < 128; ++i) psx_write_byte(0x80020000 + i, i ^ 0x5A);
  EXPECT_EQ(reply(R"({"cmd":"set_snapshot","slot":1,"addr":"80020000"})")["addr"], "0x80020000");
  reply(R"({"cmd":"set_snapshot","slot":0,"addr":"0x80010000"})");
  reply(R"({"cmd":"set_snapshot","slot":0,"addr":0})");  // inactive again
  // The window's bytes are stored with the frame when it is recorded, so both the memory pattern
  // and the window address must be in place before this call.
  record(7);
  const json snaps = reply(R"({"cmd":"get_snapshots"})");
  EXPECT_EQ(snaps["snapshots"][1], json::parse(R"({"slot":1,"addr":"0x80020000","active":1})"));
  EXPECT_EQ(snaps["snapshots"][0]["active"], 0);

  // The window covers 128 bytes from 0x80020000. Offset 0x70 is 112, and 112 + 16 = 128, so this
  // read ends exactly at the window's end. The same read with length 17 is refused below.
  const json tail = reply(R"({"cmd":"read_frame_ram","frame":7,"addr":"80020070","len":16})");
  std::string want;
  for (u32 i = 112; i < 128; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", (i ^ 0x5A) & 0xFF);
    want += b;
  }
  EXPECT_EQ(tail["hex"], want);
  // A read without a length gives one byte.
  EXPECT_EQ(reply(R"({"cmd":"read_frame_ram","frame":7,"addr":"80020000"})")["len"], 1);
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"read_frame_ram","frame":7,"addr":"80020070","len":17})",
       "address not in any snapshot region for this frame"},
      {R"({"cmd":"read_frame_ram","frame":7,"addr":"80020080"})", "address not in any snapshot region for this frame"},
      {R"({"cmd":"read_frame_ram","frame":7,"addr":"8001FFFF"})", "address not in any snapshot region for this frame"},
      // addr + len wraps past 2^32 to just above the window's start.
      {R"({"cmd":"read_frame_ram","frame":7,"addr":"FFFFFFF0","len":128})",
       "address not in any snapshot region for this frame"},
      {R"({"cmd":"read_frame_ram","frame":8,"addr":"80020000"})", "frame not in buffer"},
      {R"({"cmd":"read_frame_ram","addr":"80020000"})", "missing frame"},
      {R"({"cmd":"read_frame_ram","frame":7})", "missing addr"},
      {R"({"cmd":"set_snapshot","slot":4,"addr":"1"})", "invalid slot (0-3)"},
      {R"({"cmd":"set_snapshot","addr":"1"})", "invalid slot (0-3)"},
      {R"({"cmd":"set_snapshot","slot":0})", "missing addr"},
      {R"({"cmd":"get_frame"})", "missing frame"},
      {R"({"cmd":"get_frame","frame":3})", "frame record mismatch"},
  };
  // The two frame errors differ. Frame 8 is newer than the last recorded frame, so it is outside
  // the buffer. Frame 3 lies within the range the ring covers, but its slot was never written, so
  // the record's own number does not match.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;

  const json f = reply(R"({"cmd":"get_frame","id":9,"frame":7})");
  EXPECT_EQ(f["frame"], 7);
  EXPECT_EQ(f["verify_pass"], -1);
  EXPECT_EQ(f["cop0_sr"], "0x40000001");
  EXPECT_EQ(f["gpr"].size(), 32u);
  EXPECT_EQ(f["gpr"][31], "0x0000101F");
  EXPECT_EQ(f["last_func"], "(no tracking)");
  // Never-written slots are not failures.
  EXPECT_EQ(reply(R"({"cmd":"first_failure"})"),
            json::parse(R"({"id":0,"ok":true,"frame":-1,"message":"no failures found"})"));
}

TEST_F(FrameRingTest, HistoryWrapsAndRangesAreBounded) {
  debug_frame_ring_init();
  // One record at frame 35999 is enough for a count of 36000. The count follows from the frame
  // number, not from how many records were made.
  record(35999);
  json h = reply(R"({"cmd":"history"})");
  EXPECT_EQ(h["count"], 36000);
  EXPECT_EQ(h["oldest"], 0);
  EXPECT_EQ(h["newest"], 35999);
  // Frame 36000 lands in the slot of frame 0, since 36000 mod 36000 = 0. The oldest frame moves to
  // 1 and frame 0 is refused from then on.
  record(36000);
  h = reply(R"({"cmd":"history"})");
  EXPECT_EQ(h["oldest"], 1);
  EXPECT_EQ(error_of(R"({"cmd":"get_frame","frame":0})"), "frame not in buffer");
  EXPECT_EQ(reply(R"({"cmd":"get_frame","frame":36000})")["frame"], 36000);

  // Both ends are included, so 35999 - 35800 + 1 = 200 frames, exactly the limit. Only the last
  // was recorded; the others still appear, marked as not available, so that an index always maps
  // to start plus index.
  const json range = reply(R"({"cmd":"frame_range","start":35800,"end":35999})");
  ASSERT_EQ(range["frames"].size(), 200u);
  EXPECT_EQ(range["frames"][0], json::parse(R"({"frame":35800,"available":false})"));
  EXPECT_EQ(range["frames"][199]["sr"], "0x40000001");
  const json ts = reply(R"({"cmd":"frame_timeseries","start":35998,"end":36000})");
  // Here a missing frame is a null entry, so positions still line up: 35998 is at 0 and 36000 at
  // 2.
  EXPECT_TRUE(ts["ts"][0].is_null());
  EXPECT_EQ(ts["ts"][2]["f"], 36000);
  // A reversed range is an empty list, not an error.
  EXPECT_EQ(reply(R"({"cmd":"frame_range","start":20,"end":10})")["frames"], json::array());
  // From 10 to 210 is 201 frames with both ends counted, one too many. The request ending at 209
  // just below is the largest one allowed.
  EXPECT_EQ(error_of(R"({"cmd":"frame_range","start":10,"end":210})"), "max 200 frames per request");
  EXPECT_EQ(error_of(R"({"cmd":"frame_timeseries","start":10})"), "missing start/end");
  EXPECT_EQ(reply(R"({"cmd":"frame_range","start":10,"end":209})")["frames"].size(), 200u);
  // The end is the largest 32-bit signed value. A signed 32-bit loop counter that steps past it
  // would overflow, so this checks that the loop ends after its 8 frames.
  const json top = reply(R"({"cmd":"frame_timeseries","start":2147483640,"end":2147483647})");
  EXPECT_EQ(top["ts"].size(), 8u);
}

TEST_F(FrameRingTest, FreezeDumpSectionListsTheNewestRecords) {
  // The section writer only writes to a file descriptor, so the helper sends it through a file and
  // reads that back. The flush has to come before the read, because the last part of the text may
  // still be in the 4096-byte buffer.
  auto section = [](u32 limit) {
    const fs::path file = diagtest::fresh_dir("dcrun_freeze") / "s.json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buf[4096];
    platform::FdWriter w(fd, buf, sizeof buf);
    debug_server_freeze_dump_frame_history_json(w, limit);
    EXPECT_TRUE(w.flush());
    ::close(fd);
    return json::parse(diagtest::read_text(file));
  };
  // Without a ring the section is still a valid empty array, which keeps the dump around it valid
  // JSON.
  EXPECT_EQ(section(3600), json::array());
  debug_frame_ring_init();
  for (u64 f : {10, 11, 13, 14}) ASSERT_NO_FATAL_FAILURE(record(f));  // frame 12 never recorded
  // The limit counts frames, not records. Three frames back from 14 are 12, 13 and 14, and since
  // 12 was never recorded two entries come out, oldest first.
  const json s = section(3);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["frame"], 13);
  EXPECT_EQ(s[1]["frame"], 14);
  EXPECT_EQ(s[1]["sr"], "0x40000001");
  EXPECT_EQ(s[1]["last_func"], "(no tracking)");
  // A limit far larger than the history is cut to what exists: frames 10, 11, 13 and 14.
  EXPECT_EQ(section(3600).size(), 4u);
}

TEST_F(FrameRingTest, DirtyBreakIsOneShot) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"dirty_break_range","hi":"80100010"})", "missing lo"},
      {R"({"cmd":"dirty_break_range","lo":"80100000"})", "missing hi"},
      {R"({"cmd":"dirty_break_range","lo":"80100000","hi":"80100000"})", "invalid range"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
  // The hit counter belongs to the process and may not be zero, so the test compares against its
  // value at the start.
  const u64 hits = reply(R"({"cmd":"dirty_break_state"})")["hits"];
  EXPECT_EQ(reply(R"({"cmd":"dirty_break_range","lo":"80100000","hi":"80100010"})")["active"], true);
  // The upper bound is not part of the range, so this address does not hit and the break stays
  // armed. The same rule makes lo equal to hi an empty range, refused above.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100010, &cpu_), 0);
  // The first hit disarms the break, so the identical call after it returns 0. Despite the
  // function's name nothing stops: the state reports paused as false.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100004, &cpu_), 1);
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100004, &cpu_), 0);
  const json st = reply(R"({"cmd":"dirty_break_state"})");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["hits"], hits + 1);
  EXPECT_EQ(st["target"], "0x80100004");
  // The registers are copied from the CPU state at the hit. With the fixture's values ra is
  // register 31, a3 register 7 and sp register 29.
  EXPECT_EQ(st["ra"], "0x0000101F");
  EXPECT_EQ(st["a3"], "0x00001007");
  EXPECT_EQ(st["sp"], "0x0000101D");
  EXPECT_EQ(st["paused"], false);
  // Arms again so that the clear has something to remove. The call after it passes a null CPU
  // state, which is acceptable once no break is armed, and clear also wipes the recorded target.
  reply(R"({"cmd":"dirty_break_range","lo":"80100000","hi":"80100010"})");
  reply(R"({"cmd":"dirty_break_clear"})");
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80100004, nullptr), 0);
  EXPECT_EQ(reply(R"({"cmd":"dirty_break_state"})")["target"], "0x00000000");
}

// ---- pictures

class PictureTest : public ::testing::Test {
 protected:
  // Builds a known picture from scratch for each test. The screen setting is taken out of the
  // environment as well as reset, so that a value in the tester's shell cannot alter the colours
  // read back.
  void SetUp() override {
    gr_set_backend(0);
    gpu_init();
    ::unsetenv("PSX_SCREEN");
    gpu_set_screen_kind(0);
    gpu_write_gp1(0x08000001);  // 320 x 240, 15-bit
    gpu_write_gp1(0x03000000);  // display on
    fill();
  }
  // Two fills and a small rectangle: (0x80,0x40,0x20), (0x08,0xF8,0x10), (0xF8,0,0xF8).
  static void fill() {
    // Each row is one GP0 fill command: colour with red in the lowest byte, then y and x, then
    // height and width, 16 bits each. The first two cover the left and right halves, 0xA0 = 160
    // wide and 0xF0 = 240 high. The third is 16 by 16 at (32, 32).
    const u32 fills[][3] = {{0x02204080, 0x00000000, 0x00F000A0},
                            {0x0210F808, 0x000000A0, 0x00F000A0},
                            {0x02F800F8, 0x00200020, 0x00100010}};
    for (const auto& f : fills)
      for (u32 w : f) gpu_write_gp0(w);
  }
};

TEST_F(PictureTest, ScreenshotMatchesVram) {
  diagtest::InScratchDir scratch("dcrun_shot");
  const json r = reply(R"({"cmd":"screenshot_file","id":5,"path":"shot.png"})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["width"], 320);
  EXPECT_EQ(r["height"], 240);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((scratch.dir() / "shot.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  // The display starts at the origin of VRAM, so picture row y is VRAM row y. VRAM rows are 1024
  // words long, not 320, which is why the two indexes below use different strides.
  const u16* vram = gpu_get_vram();
  int mismatches = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const u16 p = vram[y * 1024 + x];
      const unsigned char* q = px + (y * w + x) * 3;
      // A pixel has five bits per channel, red lowest. The picture scales each by 8, so full
      // intensity is 31 * 8 = 0xF8 and not 0xFF.
      mismatches += q[0] != (p & 31) * 8 || q[1] != ((p >> 5) & 31) * 8 || q[2] != ((p >> 10) & 31) * 8;
    }
  EXPECT_EQ(mismatches, 0);
  // Spot checks of the fills themselves.
  EXPECT_EQ(px[0], 0x80);
  // Column 200 is in the right half, where green is 0xF8. The next check, at (40, 40), falls
  // inside the small square, which covers 32 to 47, and looks at blue.
  EXPECT_EQ(px[(10 * 320 + 200) * 3 + 1], 0xF8);
  EXPECT_EQ(px[(40 * 320 + 40) * 3 + 2], 0xF8);
  stbi_image_free(px);
}

TEST_F(PictureTest, FilesStayInTheDiagnosticsFolder) {
  diagtest::InScratchDir scratch("dcrun_paths");
  const std::string too_long = std::string(520, 'a') + ".png";  // past the 511-character field
  const char* bad[] = {"/tmp/x.png", "../x.png", "sub/x.png", "..", "", too_long.c_str()};
  const char* cmds[] = {"screenshot_file", "screenshot_hires", "dump_buffer",     "wide_full",
                        "present_shot",    "display_ring_get", "display_ring_aux"};
  // Every command meets every name, 7 by 6 requests. The path has to be checked before anything
  // else: no wide surface or recorded display frame exists here, and the answer must still be the
  // path refusal.
  for (const char* cmd : cmds)
    for (const char* path : bad) {
      const std::string req = std::string(R"({"cmd":")") + cmd + R"(","frame":0,"path":")" + path + "\"}";
      EXPECT_EQ(error_of(req), kDebugPathRefused) << req;
    }
  // This command takes its file name in "out" instead of "path", so it needs a check of its own.
  EXPECT_EQ(error_of(R"({"cmd":"ws_census","start":0,"end":9,"out":"../c.csv"})"), kDebugPathRefused);
  // An error reply alone does not prove that nothing was written. The folder must be empty, and
  // the parent is checked too, since that is where "../x.png" would have ended up.
  EXPECT_TRUE(fs::is_empty(scratch.dir()));
  EXPECT_FALSE(fs::exists(scratch.dir().parent_path() / "x.png"));
}

// A text field holds a JSON string of UTF-8 text. Read bare, null was a
// file named "null" and 12 one named "0xC"; raw bytes that are not UTF-8
// were written and echoed into the reply, which then was not JSON.
TEST_F(PictureTest, TextFieldsTakeOnlyUtf8Strings) {
  diagtest::InScratchDir scratch("dcrun_text");
  struct Case {
    std::string request;
    const char* error;
  };
  // Four commands with five wrong types and four bad byte sequences give 36 cases, and the eight
  // added one by one make 44. Those eight show that other text fields follow the same rule and are
  // named in their own error.
  std::vector<Case> cases;
  for (const char* cmd : {"screenshot_file", "screenshot_hires", "dump_buffer", "present_shot"}) {
    const std::string head = std::string(R"({"cmd":")") + cmd + R"(","path":)";
    for (const char* value : {"null", "12", "true", R"(["a.png"])", R"({"p":"a.png"})"})
      cases.push_back({head + value + "}", "path must be a string"});
    // A stray byte, a cut sequence, an overlong slash, a surrogate.
    for (const char* name : {"a\xFF.png", "a\xC3.png", "\xC0\xAF.png", "\xED\xA0\x80.png"})
      cases.push_back({head + "\"" + name + "\"}", "path must be valid UTF-8 text"});
  }
  cases.push_back({R"({"cmd":"savestate","slot":1,"op":null})", "op must be a string"});
  cases.push_back({R"({"cmd":"audio_wav","path":5})", "path must be a string"});
  cases.push_back({R"({"cmd":"overlay_native_event_granularity","mode":true})", "mode must be a string"});
  cases.push_back({R"({"cmd":"pc_probe_arm","pcs":["0x80010000"]})", "pcs must be a string"});
  cases.push_back({R"({"cmd":"xlate","sub":{"x":1}})", "sub must be a string"});
  cases.push_back({R"({"cmd":"xprobe_watch","targets":2147549184})", "targets must be a string"});
  cases.push_back({R"({"cmd":"ws_census","action":null})", "action must be a string"});
  cases.push_back({R"({"cmd":"event_ring_dump","path":false})", "path must be a string"});
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
  EXPECT_TRUE(fs::is_empty(scratch.dir())) << "no file for a refused name";
  // UTF-8 past ASCII is a name like any other, echoed as it is.
  const json shot = reply("{\"cmd\":\"screenshot_file\",\"path\":\"caf\xC3\xA9.png\"}");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  // The escaped form and the two raw bytes are the same character. The reply and the name on disk
  // must both keep it unchanged.
  EXPECT_EQ(shot["path"], "caf\u00e9.png");
  EXPECT_TRUE(fs::exists(scratch.dir() / "caf\xC3\xA9.png"));
}

TEST_F(PictureTest, DisplayRing) {
  diagtest::InScratchDir scratch("dcrun_ring");
  // The ring outlives a test, so it is emptied first; the exact statistics checked next depend on
  // that.
  debug_display_ring_reset_for_tests();
  EXPECT_EQ(reply(R"({"cmd":"display_ring_stats"})"),
            json::parse(R"({"id":0,"ok":true,"capacity":64,"valid":0,"oldest_frame":0,"newest_frame":0})"));
  EXPECT_EQ(error_of(R"({"cmd":"display_ring_get","frame":3,"path":"a.png"})"), "display ring not started");
  // The ring has 64 entries. Frames 3 and 70 go to entries 3 and 70 - 64 = 6, so both stay
  // available at once.
  debug_display_ring_record(3);
  debug_display_ring_record(70);
  const json st = reply(R"({"cmd":"display_ring_stats"})");
  EXPECT_EQ(st["valid"], 2);
  EXPECT_EQ(st["oldest_frame"], 3);
  EXPECT_EQ(st["newest_frame"], 70);
  const json got = reply(R"({"cmd":"display_ring_get","frame":70,"path":"r.png"})");
  EXPECT_EQ(got["width"], 320);
  EXPECT_EQ(got["height"], 240);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load("r.png", &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[(10 * 320 + 200) * 3 + 1], 0xF8);
  stbi_image_free(px);
  // The auxiliary file holds all of VRAM: 1024 * 512 = 524288 words of two bytes, which gives the
  // 1048576 bytes checked below.
  EXPECT_EQ(reply(R"({"cmd":"display_ring_aux","frame":3,"path":"v.raw"})")["vram_words"], 524288);
  EXPECT_EQ(fs::file_size("v.raw"), 1048576u);
  // Frame 134 shares frame 70's entry: 70 is gone once 134 is written.
  debug_display_ring_record(134);
  // Entry 6 now holds frame 134. The number stored with the entry is compared with the one asked
  // for, so the newer picture is not handed out under the old number.
  EXPECT_EQ(error_of(R"({"cmd":"display_ring_get","frame":70,"path":"r.png"})"), "frame not in display ring");
  EXPECT_EQ(error_of(R"({"cmd":"display_ring_aux","frame":3})"), "missing path");
  EXPECT_EQ(error_of(R"({"cmd":"display_ring_aux","path":"v.raw"})"), "missing frame");
  debug_display_ring_reset_for_tests();
}

TEST_F(PictureTest, OtherPictureCommands) {
  diagtest::InScratchDir scratch("dcrun_pics");
  // At scale 1 the command still succeeds and reports the native size.
  EXPECT_EQ(reply(R"({"cmd":"screenshot_hires","path":"h.png"})")["scale"], 1);
  gr_set_scale(3);
  fill();  // the hi-res surface holds what is drawn after the change
  const json hires = reply(R"({"cmd":"screenshot_hires","path":"h.png"})");
  // The scale is global, so it is put back before the checks; a failing ASSERT further down would
  // otherwise leave it at 3.
  gr_set_scale(1);
  EXPECT_EQ(hires["scale"], 3);
  // The size is the native 320 by 240 times 3.
  EXPECT_EQ(hires["width"], 960);
  EXPECT_EQ(hires["height"], 720);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load("h.png", &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 960);
  // The point (600, 30) divided by 3 is (200, 10), the same spot the native screenshot test reads.
  EXPECT_GE(px[(30 * 960 + 600) * 3 + 1], 0xF8);  // the second fill, seen through the renderer's read-out
  EXPECT_LT(px[(30 * 960 + 600) * 3 + 0], 0x20);
  stbi_image_free(px);
  // Without a path the command picks its own file name and reports it in the reply.
  const json dump = reply(R"({"cmd":"dump_buffer","y":4})");
  EXPECT_EQ(dump["path"], "psx_buffer.png");
  EXPECT_TRUE(fs::exists("psx_buffer.png"));
  // Native-wide is not engaged (no extra columns): screenshot falls back.
  EXPECT_EQ(reply(R"({"cmd":"screenshot"})")["path"], "psx_screenshot.png");
  // Unlike the screenshot command before it, this one has no fallback and explains why it cannot
  // work.
  EXPECT_EQ(error_of(R"({"cmd":"wide_shot"})"), "native-wide not engaged (extra=0; need a wide game frame)");
  EXPECT_EQ(error_of(R"({"cmd":"wide_full"})"), "no wide surface (SW backend? native-wide engaged?)");
  EXPECT_EQ(reply(R"({"cmd":"present_shot_seq"})")["seq"].is_number(), true);
  // This has to come last, because with the display off both file screenshots are refused.
  gpu_write_gp1(0x03000001);  // display off
  EXPECT_EQ(error_of(R"({"cmd":"screenshot_file"})"), "display disabled");
  EXPECT_EQ(error_of(R"({"cmd":"screenshot_hires"})"), "display disabled");
}

// ---- widescreen tuning, GPU/GTE state

TEST(DebugWidescreen, StretchChangesOnlyWhatIsGiven) {
  // A request without fields only reads the settings. The values kept here serve for the
  // comparison and for restoring pct at the end.
  const json before = reply(R"({"cmd":"ws_backdrop_stretch"})");
  const json after = reply(R"({"cmd":"ws_backdrop_stretch","pct":50})");
  EXPECT_EQ(after["pct"], 50);
  for (const char* k : {"on", "thresh", "mode"}) EXPECT_EQ(after[k], before[k]) << k;
  EXPECT_EQ(after["dbg"].size(), 10u);
  reply(R"({"cmd":"ws_backdrop_stretch","pct":)" + before["pct"].dump() + "}");

  // Both values are cut to size: the address keeps only its RAM part, 0x12345, and the clut its
  // low 16 bits, 0x2345.
  const json dbg = reply(R"({"cmd":"ws_dbg_stretch","lo":"0x80012345","clut":"0x12345"})");
  EXPECT_EQ(dbg["lo"], "00012345");
  EXPECT_EQ(dbg["clut"], "2345");
  reply(R"({"cmd":"ws_dbg_stretch","lo":"0"})");

  // The sign selects the mode: 0 is off and a negative margin means whole rows. The request
  // without m that follows must report -3 again, which shows that reading does not change it.
  EXPECT_EQ(reply(R"({"cmd":"ws_backdrop_margin","m":0})")["mode"], "off");
  EXPECT_EQ(reply(R"({"cmd":"ws_backdrop_margin","m":-3})")["mode"], "whole-row");
  EXPECT_EQ(reply(R"({"cmd":"ws_backdrop_margin"})")["margin"], -3);
  reply(R"({"cmd":"ws_backdrop_margin","m":0})");
}

TEST(DebugWidescreen, SwitchesAndRefusals) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"ws_margin"})", "missing value (>=0 to force, -1 to clear)"},
      {R"({"cmd":"ws_margin","value":-2})", "missing value (>=0 to force, -1 to clear)"},
      {R"({"cmd":"ws_aspect","num":16})", "need num>0 den>0 (4 3 = squash off)"},
      {R"({"cmd":"ws_hud_mode","tag_rects":2})", "missing tag_rects (0|1)"},
      {R"({"cmd":"ws_census","action":"ON"})", "missing start/end (or action on|off)"},
      {R"({"cmd":"ws_aspect_cone_site"})", "missing address"},
      {R"({"cmd":"ws_aspect_cone_site","address":"80012340"})", "aspect-cone site not configured"},
  };
  // The "ON" row shows that the action is matched with its case. Once the action is not
  // recognised, the request is treated as one that needs start and end.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
  EXPECT_EQ(reply(R"({"cmd":"ws_margin","value":-1})")["override"], -1);
  EXPECT_EQ(reply(R"({"cmd":"ws_dome"})"), json::parse(R"({"id":0,"ok":true,"on":1,"num":16,"den":9})"));
  reply(R"({"cmd":"ws_dome","on":0})");
  // A valid action is enough, so the unusable start value beside it is not looked at.
  EXPECT_EQ(reply(R"({"cmd":"ws_census","action":"on","start":"x"})")["on"], 1);
  const json q = reply(R"({"cmd":"qv7e_freshfix"})");
  // With nothing validated yet the total is 0 and the bad entry is -1, which cannot be confused
  // with index 0.
  EXPECT_EQ(q["validate_total"], 0);
  EXPECT_EQ(q["validate_bad"], -1);
  EXPECT_EQ(reply(R"({"cmd":"ws_far_threshold","t":1234})")["threshold"], 1234);
}

// A tolerance that is not a finite number is refused by name and leaves
// the tolerance as it was.
TEST(DebugGpuState, PgxpToleranceText) {
  // The tolerance is global and is put back at the end of the test.
  const float saved = pgxp_tolerance();
  struct Case {
    const char* request;
    double want;
    const char* error;  // null: taken
  } cases[] = {
      {R"({"cmd":"pgxp","tolerance":"0.75"})", 0.750, nullptr},
      {R"({"cmd":"pgxp","tolerance":"+1"})", 0.750, "tolerance must be a number"},
      {R"({"cmd":"pgxp","tolerance":x})", 0.750, "tolerance must be a number"},
      {R"({"cmd":"pgxp","tolerance":"0.5x"})", 0.750, "tolerance must be a number"},
      {R"({"cmd":"pgxp","tolerance":"-inf"})", 0.750, "tolerance must be finite"},
      {R"({"cmd":"pgxp","tolerance":-nan})", 0.750, "tolerance must be finite"},
      {R"({"cmd":"pgxp","tolerance":-1e99})", 0.750, "tolerance must be finite"},
      {R"({"cmd":"pgxp","tolerance": .25})", 0.250, nullptr},
      {R"({"cmd":"pgxp","tolerance":-1})", -1.0, nullptr},
  };
  // The rows depend on their order. The first sets 0.75, and each refused row expects to find that
  // value still there, until the row with .25 replaces it.
  for (const Case& c : cases) {
    if (c.error) {
      EXPECT_EQ(error_of(c.request), c.error) << c.request;
    } else {
      EXPECT_DOUBLE_EQ(reply(c.request)["tolerance"].get<double>(), c.want) << c.request;
    }
    // A separate read confirms the stored value. The reply to the request itself would not reveal
    // a refusal that had changed the tolerance anyway.
    EXPECT_DOUBLE_EQ(reply(R"({"cmd":"pgxp"})")["tolerance"].get<double>(), c.want) << c.request;
  }
  pgxp_set_tolerance(saved);
}

TEST(DebugGpuState, MemoryWordsAndVramPeek) {
  psx_write_word(0x80030000, 0xDEADBEEF);
  // A count of 0 is raised to one word, and the request for 1000 below is cut to 256. A bare
  // number is decimal, while the string "80030000" is read as hexadecimal.
  const json w = reply(R"({"cmd":"mem_words","addr":2147680256,"count":0})");  // bare decimal 0x80030000
  EXPECT_EQ(w["addr"], "0x80030000");
  ASSERT_EQ(w["words"].size(), 1u);
  EXPECT_EQ(w["words"][0], "0xDEADBEEF");
  EXPECT_EQ(reply(R"({"cmd":"mem_words","addr":"80030000","count":1000})")["words"].size(), 256u);
  EXPECT_EQ(error_of(R"({"cmd":"mem_words"})"), "missing addr");
  gr_set_backend(0);
  gpu_init();
  // Column 1023 is the last of the first row. Eight words from column 1020 therefore show it in
  // fourth place, each word as four hex digits, and the request runs past the end of the row.
  gpu_get_vram()[1023] = 0xABCD;
  const json v = reply(R"({"cmd":"vram_peek","x":1020,"w":8})");
  EXPECT_EQ(v["hex"], "000000000000abcd0000000000000000");
}

TEST(DebugGpuState, StateRepliesAreComplete) {
  gr_set_backend(0);
  gpu_init();
  gpu_write_gp1(0x08000011);  // 24-bit
  const json g = reply(R"({"cmd":"gpu_state"})");
  EXPECT_EQ(g["depth"], 24);
  EXPECT_EQ(g["depth24"], 1);
  EXPECT_EQ(g["draw_area"].size(), 4u);
  EXPECT_EQ(g["ws"]["squash"].size(), 2u);
  EXPECT_EQ(g["ws"]["aspect_cone"]["queue_highwater"].size(), 3u);
  EXPECT_EQ(g["ws"]["terrain_angle"].size(), 4u);
  // Returns to 15-bit colour, so that the 24-bit mode does not stay behind in the GPU state.
  gpu_write_gp1(0x08000001);
  // A negative offset is raised to 0, and the reply reports the offset really used.
  EXPECT_EQ(reply(R"({"cmd":"gte_intpl_dump","offset":-5})"),
            json::parse(R"({"id":0,"ok":true,"total":0,"emitted":0,"offset":0,"entries":[]})"));
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(error_of(R"({"cmd":"gte_state"})"), "no cpu");
  // The object is static because the server keeps a pointer to it. It therefore stays valid even
  // if a failing check ends the test before the pointer is cleared.
  static CPUState cpu{};
  cpu.gte_ctrl[31] = 0x80000000;
  debug_server_set_cpu(&cpu);
  EXPECT_EQ(reply(R"({"cmd":"gte_state"})")["gte_ctrl"][31], "0x80000000");
  debug_server_set_cpu(nullptr);
  const json sc = reply(R"({"cmd":"scanline","pct":40})");
  EXPECT_EQ(sc["strength_pct"], 40);
  // A value above the allowed range is ignored rather than cut to the maximum: the strength stays
  // at 40.
  EXPECT_EQ(reply(R"({"cmd":"scanline","pct":150})")["strength_pct"], 40);
}

// One request per command of the family, valid and invalid: every reply is
// one JSON object with the request's id (synth_recurse answers nothing).
TEST(DebugRunFamily, EveryReplyParses) {
  diagtest::InScratchDir scratch("dcrun_all");
  static CPUState cpu{};
  debug_server_set_cpu(&cpu);
  gr_set_backend(0);
  gpu_init();
  const char* requests[] = {
      R"({"cmd":"set_input","buttons":"FFFF"})",
      R"({"cmd":"set_input"})",
      R"({"cmd":"press","buttons":1})",
      R"({"cmd":"press"})",
      R"({"cmd":"pad_status"})",
      R"({"cmd":"clear_input"})",
      R"({"cmd":"input_route_clear"})",
      R"({"cmd":"input_route_append","frames":1,"buttons":1})",
      R"({"cmd":"input_route_append"})",
      R"({"cmd":"input_route_start"})",
      R"({"cmd":"input_route_stop"})",
      R"({"cmd":"input_route_status"})",
      R"({"cmd":"savestate","slot":0,"op":"load"})",
      R"({"cmd":"savestate"})",
      R"({"cmd":"savestate_status"})",
      R"({"cmd":"turbo","enabled":0})",
      R"({"cmd":"turbo"})",
      R"({"cmd":"turbo_state"})",
      R"({"cmd":"pause"})",
      R"({"cmd":"continue"})",
      R"({"cmd":"step"})",
      R"({"cmd":"run_to_frame"})",
      R"({"cmd":"dirty_break_range","lo":"1","hi":"2"})",
      R"({"cmd":"dirty_break_range"})",
      R"({"cmd":"dirty_break_clear"})",
      R"({"cmd":"dirty_break_state"})",
      R"({"cmd":"history"})",
      R"({"cmd":"get_frame","frame":0})",
      R"({"cmd":"get_frame"})",
      R"({"cmd":"frame_range","start":0,"end":5})",
      R"({"cmd":"frame_range"})",
      R"({"cmd":"frame_timeseries","start":0,"end":5})",
      R"({"cmd":"frame_timeseries","start":0,"end":500})",
      R"({"cmd":"first_failure"})",
      R"({"cmd":"read_frame_ram","frame":0,"addr":"0"})",
      R"({"cmd":"read_frame_ram"})",
      R"({"cmd":"set_snapshot","slot":2,"addr":"0"})",
      R"({"cmd":"set_snapshot"})",
      R"({"cmd":"get_snapshots"})",
      R"({"cmd":"screenshot","path":"a.png"})",
      R"({"cmd":"screenshot_file","path":"b.png"})",
      R"({"cmd":"screenshot_file","path":"/b.png"})",
      R"({"cmd":"screenshot_hires","path":"c.png"})",
      R"({"cmd":"present_shot","path":"d.png"})",
      R"({"cmd":"present_shot_seq"})",
      R"({"cmd":"display_ring_get","frame":1,"path":"e.png"})",
      R"({"cmd":"display_ring_get"})",
      R"({"cmd":"display_ring_aux","frame":1,"path":"f.raw"})",
      R"({"cmd":"display_ring_stats"})",
      R"({"cmd":"dump_buffer","path":"g.png"})",
      R"({"cmd":"wide_full","path":"h.png"})",
      R"({"cmd":"wide_shot","path":"i.png"})",
      R"({"cmd":"ws_aspect_cone_site","address":"1"})",
      R"({"cmd":"ws_aspect_cone_site"})",
      R"({"cmd":"ws_margin","value":-1})",
      R"({"cmd":"ws_margin"})",
      R"({"cmd":"ws_hud_mode","tag_rects":0})",
      R"({"cmd":"ws_hud_mode"})",
      R"({"cmd":"ws_aspect","num":4,"den":3})",
      R"({"cmd":"ws_aspect"})",
      R"({"cmd":"ws_nw"})",
      R"({"cmd":"ws_backdrop_ring"})",
      R"({"cmd":"ws_ui_groups"})",
      R"({"cmd":"ws_backdrop_margin"})",
      R"({"cmd":"ws_backdrop_stretch"})",
      R"({"cmd":"ws_dbg_stretch"})",
      R"({"cmd":"ws_far_threshold"})",
      R"({"cmd":"ws_dome","on":0})",
      R"({"cmd":"ws_dome_probe","on":0})",
      R"({"cmd":"ws_census","action":"off"})",
      R"({"cmd":"ws_census","start":0,"end":10})",
      R"({"cmd":"ws_census"})",
      R"({"cmd":"qv7e_freshfix","validate":1})",
      R"({"cmd":"gpu_state"})",
      R"({"cmd":"geom_correction"})",
      R"({"cmd":"pgxp","cpu_mode":0})",
      R"({"cmd":"scanline"})",
      R"({"cmd":"kernel_bless"})",
      R"({"cmd":"mem_words","addr":"80010000"})",
      R"({"cmd":"mem_words"})",
      R"({"cmd":"vram_peek","w":200,"h":200})",
      R"({"cmd":"gte_state"})",
      R"({"cmd":"gte_ring_dump"})",
      R"({"cmd":"gte_intpl_dump"})",
      R"({"cmd":"gte_frame_stats"})",
      R"({"cmd":"gte_latch_dump"})",
  };
  int n = 0;
  for (const char* r : requests) {
    SCOPED_TRACE(r);
    // Puts a running id right after the opening brace. Since each request has a different one, a
    // reply left over from the request before would not match.
    const std::string req = std::string(r).insert(1, "\"id\":" + std::to_string(++n) + ",");
    const json j = reply(req);
    // reply() has already reported text that is not JSON. This stops the test before the fields of
    // something that is not an object are looked up.
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["id"], n);
    EXPECT_TRUE(j["ok"].is_boolean());
  }
  debug_server_execute(R"({"cmd":"synth_recurse","id":1})");
  // Starts at 1, so that the 0 checked below must have been written by the call. reply() cannot be
  // used here, because an empty answer would count as broken JSON.
  size_t len = 1;
  debug_server_response(&len);
  EXPECT_EQ(len, 0u);
  // The list leaves a route step behind, so input and route are cleared before other tests run.
  reply(R"({"cmd":"clear_input"})");
  reply(R"({"cmd":"input_route_clear"})");
  debug_server_set_cpu(nullptr);
}

}  // namespace
