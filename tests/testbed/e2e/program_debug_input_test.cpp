// A debugging user's session with the real program on the still test card:
// injected pad input reaches the guest (its pad buffer and its tone), a
// route plays, and the frame and display rings hold what the guest had at
// each frame.
#include <elf.h>
#include <stb_image.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/testbed/e2e/program_fixture.h"

namespace {

using nlohmann::json;
using program_fixture::ProgramTest;
using program_fixture::read_text;

// The address of the test card's pad answer buffer: the local symbol
// "answers" of t_testcard.c in the programs' ELF (other files have one too).
uint32_t testcard_pad_buffer() {
  const std::string elf = read_text(KORVALITH_TESTBED_PROG_ELF);
  if (elf.size() < sizeof(Elf32_Ehdr)) return 0;
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(elf.data());
  if (uint64_t{eh->e_shoff} + uint64_t{eh->e_shnum} * sizeof(Elf32_Shdr) > elf.size()) return 0;
  const auto* sh = reinterpret_cast<const Elf32_Shdr*>(elf.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf32_Shdr& strtab = sh[sh[i].sh_link];
    if (uint64_t{sh[i].sh_offset} + sh[i].sh_size > elf.size() ||
        uint64_t{strtab.sh_offset} + strtab.sh_size > elf.size())
      return 0;
    const auto* sym = reinterpret_cast<const Elf32_Sym*>(elf.data() + sh[i].sh_offset);
    const size_t count = sh[i].sh_size / sizeof(Elf32_Sym);
    std::string file;
    for (size_t k = 0; k < count; ++k) {
      if (sym[k].st_name >= strtab.sh_size) continue;
      const std::string name(elf.c_str() + strtab.sh_offset + sym[k].st_name);
      if (ELF32_ST_TYPE(sym[k].st_info) == STT_FILE) file = name;
      else if (name == "answers" && file.find("t_testcard") != std::string::npos) return sym[k].st_value;
    }
  }
  return 0;
}

struct Rgb {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

Rgb load_png(const std::string& path) {
  Rgb out;
  int ch = 0;
  unsigned char* data = stbi_load(path.c_str(), &out.w, &out.h, &ch, 3);
  if (!data) return out;
  out.px.assign(data, data + size_t(out.w) * size_t(out.h) * 3);
  stbi_image_free(data);
  return out;
}

std::string hex8(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%08X", v);
  return t;
}

class DebugInputProgram : public ProgramTest {
 protected:
  json ask(const std::string& request) {
    const std::string text = testsupport::ask_loopback(port_, request + "\n");
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << request << " -> " << text.substr(0, 300);
    return j;
  }
  uint64_t newest() { return ask(R"({"cmd":"history","id":1})").value("newest", uint64_t{0}); }
  // Waits until the ring's newest frame reaches `frame`.
  bool wait_frame(uint64_t frame) {
    for (int i = 0; i < 3000; ++i) {
      if (newest() >= frame) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The pad word the guest's buffer held at a recorded frame ("" when the
  // frame is not available).
  std::string pad_at(uint64_t frame, uint32_t buf) {
    const json r = ask(R"({"cmd":"read_frame_ram","id":5,"frame":)" + std::to_string(frame) + R"(,"addr":")" +
                       hex8(buf + 3) + R"(","len":2})");
    return r.value("hex", "");
  }
  int port_ = 0;
};

TEST_F(DebugInputProgram, InjectedInputReachesTheGuestAndTheRingsHoldItsFrames) {
  const uint32_t buf = testcard_pad_buffer();
  ASSERT_NE(buf, 0u) << "no pad buffer symbol in " << KORVALITH_TESTBED_PROG_ELF;
  port_ = testsupport::free_loopback_port();
  const pid_t pid = start({"--headless", "--disc", KORVALITH_TESTBED_CARD_STILL_DISC, "--memcard-dir", cards(),
                           "--debug-port", std::to_string(port_)},
                          {{"SDL_AUDIODRIVER", "dummy"}});
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    up = !testsupport::ask_loopback(port_, "{\"cmd\":\"ping\",\"id\":0}\n").empty();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << read_text(dir / "stdout.txt");
  ASSERT_EQ(ask(R"({"cmd":"set_snapshot","id":2,"slot":0,"addr":")" + hex8(buf) + R"("})")["ok"], true);
  // Past the still card's last drawn frame: the picture no longer changes.
  // (The guest counts its frames from its own start, after the boot.)
  ASSERT_TRUE(wait_frame(TB_TESTCARD_STILL_FRAMES + 300));

  // The frame ring: a recorded frame's registers, and its window of the pad
  // buffer equals the live RAM while nothing changes it.
  const uint64_t f = newest();
  const json fr = ask(R"({"cmd":"get_frame","id":3,"frame":)" + std::to_string(f) + "}");
  ASSERT_EQ(fr["ok"], true) << fr.dump();
  ASSERT_EQ(fr["gpr"].size(), 32u);
  EXPECT_EQ(fr["gpr"][0], "0x00000000");
  EXPECT_NE(fr["gpr"][29], "0x00000000") << "a guest stack pointer";
  EXPECT_EQ(fr["display"]["w"], 320);
  EXPECT_EQ(fr["display"]["h"], 240);
  EXPECT_EQ(fr["pad_buttons"], "0xFFFF");
  const json window = ask(R"({"cmd":"read_frame_ram","id":4,"frame":)" + std::to_string(f) + R"(,"addr":")" +
                          hex8(buf) + R"(","len":128})");
  const json live = ask(R"({"cmd":"read_ram","id":4,"addr":")" + hex8(buf) + R"(","len":128})");
  ASSERT_EQ(window["hex"].get<std::string>().size(), 256u);
  std::string live_hex = live.value("hex", "");
  for (char& c : live_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(window["hex"], live_hex);
  EXPECT_EQ(pad_at(f, buf), "ffff");

  // The display ring's picture of that frame is the screenshot of now.
  const json ring = ask(R"({"cmd":"display_ring_get","id":6,"frame":)" + std::to_string(f) + R"(,"path":"ring.png"})");
  ASSERT_EQ(ring["ok"], true) << ring.dump();
  ASSERT_EQ(ask(R"({"cmd":"screenshot_file","id":7,"path":"shot.png"})")["ok"], true);
  const Rgb a = load_png((dir / "ring.png").string()), b = load_png((dir / "shot.png").string());
  ASSERT_EQ(a.w, 320);
  ASSERT_EQ(a.h, 240);
  ASSERT_EQ(b.w, a.w);
  ASSERT_EQ(b.h, a.h);
  size_t differ = 0;
  for (size_t i = 0; i < a.px.size(); ++i) differ += (a.px[i] >> 3) != (b.px[i] >> 3);
  EXPECT_EQ(differ, 0u);

  // A 2-frame press of Cross: the guest's buffer shows it on the next
  // frames, then the pad is released again.
  const uint64_t before = newest();
  ASSERT_EQ(ask(R"({"cmd":"press","id":8,"buttons":"0xBFFF","frames":2})")["ok"], true);
  ASSERT_TRUE(wait_frame(before + 12));
  int pressed = 0;
  uint64_t last_pressed = 0;
  for (uint64_t k = before; k <= before + 12; ++k)
    if (pad_at(k, buf) == "ffbf") {
      ++pressed;
      last_pressed = k;
    }
  EXPECT_GE(pressed, 1);
  EXPECT_LE(pressed, 2) << "a 2-frame press lasts two guest polls";
  EXPECT_EQ(pad_at(before + 12, buf), "ffff");
  EXPECT_GT(last_pressed, before);
  EXPECT_EQ(ask(R"({"cmd":"pad_status","id":9})")["override"], -1);

  // Held Cross: the tone's voice is keyed on; released, it is keyed off.
  ask(R"({"cmd":"set_input","id":10,"buttons":"BFFF"})");
  bool on = false;
  for (int i = 0; i < 500 && !on; ++i) {
    const json v = ask(R"({"cmd":"spu_voices","id":11})");
    on = v["voices"][0]["active"] == 1 && v["voices"][0]["env"] != "0x0000";
    if (!on) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(on) << "the tone's voice never sounded";
  ask(R"({"cmd":"clear_input","id":12})");

  // A stick held through the server, then cleared: headless, nothing else
  // writes the pad, and it is at rest again.
  ask(R"({"cmd":"set_input","id":30,"buttons":"FFFF","lx":0,"ry":255})");
  ASSERT_TRUE(wait_frame(newest() + 3));
  EXPECT_EQ(ask(R"({"cmd":"pad_status","id":31})")["slot0"]["sticks"], json::parse("[0,128,128,255]"));
  ask(R"({"cmd":"clear_input","id":32})");
  ASSERT_TRUE(wait_frame(newest() + 3));
  EXPECT_EQ(ask(R"({"cmd":"pad_status","id":33})")["slot0"]["sticks"], json::parse("[128,128,128,128]"));
  // A bad value is refused and holds nothing.
  const json bad = ask(R"({"cmd":"set_input","id":34,"buttons":true})");
  EXPECT_EQ(bad["error"], "buttons must be a 16-bit pad word");
  EXPECT_EQ(ask(R"({"cmd":"pad_status","id":35})")["override"], -1);

  // A route of two steps plays out one step per frame and stops.
  ask(R"({"cmd":"input_route_clear","id":13})");
  ask(R"({"cmd":"input_route_append","id":14,"frames":3,"buttons":"0xFFEF"})");
  ask(R"({"cmd":"input_route_append","id":15,"frames":3,"buttons":"0xFFDF"})");
  const json started = ask(R"({"cmd":"input_route_start","id":16})");
  ASSERT_EQ(started["ok"], true);
  const uint64_t s = started["start_frame"].get<uint64_t>();
  ASSERT_TRUE(wait_frame(s + 14));
  const json st = ask(R"({"cmd":"input_route_status","id":17})");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["index"], 2);
  // Frame s polled what the pad held before the start; each step then
  // holds for its three frames.
  std::string seen;
  for (uint64_t k = s + 1; k <= s + 8; ++k) seen += pad_at(k, buf) + " ";
  EXPECT_EQ(seen, "efff efff efff dfff dfff dfff ffff ffff ");

  // Calls through the dispatcher are function entries: the freeze check
  // names the hot functions.
  const json fc = ask(R"({"cmd":"freeze_check","id":18,"window":4096})");
  EXPECT_GT(fc["fn_entry_total"].get<uint64_t>(), 0u) << fc.dump();
  EXPECT_FALSE(fc["hist"].empty());
  EXPECT_EQ(fc["recent_total"], 4096);

  // The dirty-RAM break: the first dispatch into the range takes it once.
  ASSERT_EQ(ask(R"({"cmd":"dirty_break_range","id":19,"lo":"0x80000000","hi":"0x80200000"})")["ok"], true);
  json br;
  for (int i = 0; i < 500; ++i) {
    br = ask(R"({"cmd":"dirty_break_state","id":20})");
    if (br["active"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(br["active"], false) << br.dump();
  EXPECT_GE(br["hits"].get<uint64_t>(), 1u);
  const uint32_t target = std::stoul(br["target"].get<std::string>(), nullptr, 16);
  EXPECT_GE(target, 0x80000000u);
  EXPECT_LT(target, 0x80200000u);
  EXPECT_GT(br["frame"].get<uint64_t>(), s);

  EXPECT_EQ(ask(R"({"cmd":"quit","id":21})")["ok"], true);
  EXPECT_EQ(finish(pid, 120), 0) << err;
}

}  // namespace
