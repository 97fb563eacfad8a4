// The guest part of the reports: CPU registers and memory peeks.
#include "diag/last_run_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "diag/crash_support_rings.h"
#include "diag/debug_server.h"
#include "diag/freeze_heartbeat.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace {

// The buffer is sized for the short peeks of the address table: 64 bytes take 128 hex digits and
// about 40 characters of framing, well inside 512.
std::string peek(uint32_t addr, uint32_t len) {
  char buf[512];
  platform::TextBuf t(buf, sizeof buf);
  diag_append_guest_peek(t, addr, len);
  return t.data();
}

// Two lower-case digits a byte with no separators, the form the reports use, so 0x0A gives "0a"
// and n bytes give 2n characters.
std::string hex_of(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Writes the report into a scratch folder and returns it.
std::string dump_report(const char* name) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / name;
  fs::create_directories(dir);
  // The report is written under a fixed name into the current directory, which belongs to the
  // whole process. It is switched only around the dump and put back before the file is read
  // through its full path.
  fs::path old = fs::current_path();
  fs::current_path(dir);
  psx_crash_trace_dump("unit", nullptr);
  fs::current_path(old);
  std::string text;
  platform::read_text_file_capped(dir / "psx_last_run_report.json", 64u << 20, text);
  return text;
}

// Stores the low byte first, as the guest does: 0x0C008000 becomes 00 80 00 0C. The offset counts
// from the start of the buffer and is no guest address; nothing here checks it against the
// buffer's size.
void put_word(uint8_t* ram, uint32_t off, uint32_t w) {
  for (int i = 0; i < 4; ++i) ram[off + i] = static_cast<uint8_t>(w >> (8 * i));
}

}  // namespace

TEST(GuestPeek, AddressRulesAndCuts) {
  struct Row { uint32_t addr, len; int want_len; };
  // want_len is what remains of the region: 0x801FFFF0 is RAM offset 0x1FFFF0, 16 bytes short of
  // 0x200000, and 0x1F8003F0 is 16 short of the scratchpad's 0x400. A refused address still gives
  // a well-formed object, with length 0 and empty hex.
  const Row rows[] = {
      {0x00000000, 48, 48},  {0x80010000, 64, 64},  // RAM, KUSEG and KSEG0
      {0x801FFFF0, 64, 16},                           // cut at the end of the 2 MiB
      {0x1F8003F0, 64, 16},  {0x9F800000, 8, 8},    // scratchpad, cut at its 1 KiB
      {0xBFC00000, 64, 0},   {0x1F801070, 4, 0},    // BIOS and I/O ports: not shown
  };
  for (const Row& r : rows) {
    char want[64];
    std::snprintf(want, sizeof want, "{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", r.addr, r.want_len);
    std::string got = peek(r.addr, r.len);
    // A starts-with test: the address is echoed as it was asked for, not reduced to a physical
    // one.
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    // Only the amount of hex is checked, because this test does not set the memory. For 0x801FFFF0
    // the prefix has 37 characters, 16 bytes add 32, and the closing quote and brace add 2, which
    // makes 71.
    EXPECT_EQ(got.size(), std::strlen(want) + 2 * r.want_len + 2) << got;
  }
}

// The word reader of the parity trace: RAM (masked to 2 MiB) and the
// scratchpad straight from their buffers, nothing else.
TEST(GuestPeek, WordsComeFromRamAndScratchpadOnly) {
  uint8_t* ram = memory_get_ram_ptr();
  uint8_t* scratch = memory_get_scratchpad_ptr();
  ASSERT_TRUE(ram && scratch);
  put_word(ram, 0x1F0, 0x11223344);
  put_word(scratch, 0x10, 0xA5A5F00D);
  // The same RAM word through KUSEG, KSEG0 and KSEG1: the segment bits must not change the result.
  EXPECT_EQ(diag_guest_word(0x000001F0), 0x11223344u);
  EXPECT_EQ(diag_guest_word(0x800001F0), 0x11223344u);
  EXPECT_EQ(diag_guest_word(0xA00001F0), 0x11223344u);
  EXPECT_EQ(diag_guest_word(0x1F800010), 0xA5A5F00Du);
  EXPECT_EQ(diag_guest_word(0x801FFFFE), 0u);  // runs past the 2 MiB
  EXPECT_EQ(diag_guest_word(0x1F801070), 0u);  // an I/O port is never read
  EXPECT_EQ(diag_guest_word(0xBFC00000), 0u);
  // RAM and scratchpad are shared by the tests of this process, so the planted words are cleared
  // again.
  put_word(ram, 0x1F0, 0);
  put_word(scratch, 0x10, 0);
}

// The first half needs that no CPU is registered yet. The report text is searched as it stands, so
// spacing and key order count as well as the values.
TEST(LastRunReport, PeeksFollowTheRegisteredCpu) {
  uint8_t* ram = memory_get_ram_ptr();
  uint8_t* scratch = memory_get_scratchpad_ptr();
  ASSERT_NE(ram, nullptr);
  ASSERT_NE(scratch, nullptr);

  // Before a CPU is registered: no registers, peeks from address 0.
  std::string rep = dump_report("report_no_cpu");
  EXPECT_NE(rep.find("\"cpu\": null,\n"), std::string::npos);
  // Without a CPU the peeks start at 0 itself; the distance they otherwise reach back from the
  // register must not wrap below zero.
  EXPECT_NE(rep.find("\"ra\":{\"addr\":\"0x00000000\",\"len\":64,"), std::string::npos);
  EXPECT_NE(rep.find(",\"s0\":{\"addr\":\"0x00000000\",\"len\":48,"), std::string::npos);
  EXPECT_NE(rep.find(",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}"), std::string::npos);

  // ra is 8 bytes past a jal in KSEG0 RAM.
  CPUState cpu{};
  cpu.pc = 0x80010008;
  cpu.gpr[31] = 0x80010009;  // low bits are cleared for the peek
  cpu.gpr[16] = 0x1F800010;
  // Bit 0 is the current interrupt enable and bit 10 the mask bit IM2; the report shows them as
  // "iec" and "im2".
  cpu.cop0[kCop0Sr] = 0x401;
  // The report finds the call at ra - 8, here 0x80010000. Its 26-bit field 0x8000 shifted left by
  // 2 is 0x20000, and the top four address bits of the KSEG0 code make that 0x80020000.
  put_word(ram, 0x10000, 0x0C008000);  // jal 0x80020000
  for (int i = 0; i < 64; ++i) ram[0x20000 + i] = static_cast<uint8_t>(0xA0 + i);
  // Steps of 7 give 256 different values before the pattern repeats, so a dump that starts a few
  // bytes off does not match.
  for (int i = 0; i < 1024; ++i) scratch[i] = static_cast<uint8_t>(i * 7);
  debug_server_set_cpu(&cpu);
  rep = dump_report("report_cpu");
  // The CPU is a local of this test, so it must not stay registered after the dump.
  debug_server_set_cpu(nullptr);

  EXPECT_NE(rep.find("\"pc\": \"0x80010008\",\n"), std::string::npos);
  EXPECT_NE(rep.find("\"iec\": 1,\n    \"im2\": 1,\n"), std::string::npos);
  // 0x80010009 with its low bits cleared is 0x80010008, and the peek starts 0x20 before that. The
  // one for s0 starts 0x10 before the register, at 0x1F800000.
  EXPECT_NE(rep.find("\"ra\":{\"addr\":\"0x8000FFE8\",\"len\":64,"), std::string::npos);
  EXPECT_NE(rep.find(",\"s0\":{\"addr\":\"0x1F800000\",\"len\":48,\"hex\":\"" + hex_of(scratch, 48) + "\"}"),
            std::string::npos);
  EXPECT_NE(rep.find(",\"jal_target\":{\"addr\":\"0x80020000\",\"len\":64,\"hex\":\"" +
                     hex_of(ram + 0x20000, 64) + "\"}"),
            std::string::npos);
  EXPECT_NE(rep.find(",\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":1024,\"hex\":\"" +
                     hex_of(scratch, 1024) + "\"}},\n"),
            std::string::npos);

  char cpu_text[6144];
  debug_server_set_cpu(&cpu);
  std::string hb(cpu_text, hb_format_cpu_scratchpad(cpu_text, sizeof cpu_text));
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(hb.rfind("  \"cpu\":{\"pc\":\"0x80010008\",", 0), 0u) << hb;
  EXPECT_NE(hb.find("\"jal_target\":{\"addr\":\"0x80020000\",\"len\":64,"), std::string::npos);
  // The heartbeat gives the scratchpad as a bare hex string, not as an object with address and
  // length like the report.
  EXPECT_NE(hb.find("\"scratchpad\":\"" + hex_of(scratch, 1024) + "\""), std::string::npos);

  // Reaches to the end of the block at 0x20000, which also clears the jal at 0x10000.
  std::memset(ram, 0, 0x20000 + 64);
  std::memset(scratch, 0, 1024);
}

// The tails come from the logs the core keeps: the unknown-dispatch ring
// (its last 50 records, oldest first), the interpreter's block log and its
// unsupported-instruction record.
TEST(LastRunReport, TailsShowTheLoggedDispatchesAndBlocks) {
  crash_trace_unknown_reset_for_tests();
  // 70 records overfill the 50-entry tail, so it starts at sequence 20, whose address is
  // 0x80030000 + 4 * 20 = 0x80030050. The last, 69, has a1 = 138 = 0x8A.
  for (uint32_t i = 0; i < 70; ++i)
    psx_unknown_dispatch_record(0x80030000 + 4 * i, 0x30000 + 4 * i, 0x80010000 + i, i, 2 * i);
  g_dirty_ram_block_log = {3, 0x80040000, 0x80010010, 1, 2, 3, 4, 0x801FFF00, 5, 6, 7, 9};
  g_dirty_ram_block_log_seq = 4;
  // The quotes inside the reason check the escaping: parsing must give back the same text.
  g_dirty_ram_last_unsupported_reason = "COP3 \"op\"";
  g_dirty_ram_last_unsupported_pc = 0x80041234;
  g_dirty_ram_last_unsupported_insn = 0x4E000000;
  g_dirty_ram_last_unsupported_entry = 0x80041200;
  g_dirty_ram_last_unsupported_insns = 13;
  // Records 64 to 69 overwrite slots 0 to 5, so the oldest left is number 6 at 0x80050018 and the
  // newest number 69 at 0x80050114.
  for (uint32_t i = 0; i < 70; ++i) g_psx_recent_fn[i % 64] = 0x80050000 + 4 * i;
  g_psx_recent_fn_i = 70;
  const std::string text = dump_report("report_tails");
  // All the shared logs are reset before the first check, since a failed ASSERT or a parse error
  // leaves the test at once and would pass them on to later tests.
  std::memset(g_psx_recent_fn, 0, sizeof g_psx_recent_fn);
  g_psx_recent_fn_i = 0;
  crash_trace_unknown_reset_for_tests();
  g_dirty_ram_block_log = {};
  g_dirty_ram_block_log_seq = 0;
  g_dirty_ram_last_unsupported_reason = nullptr;
  g_dirty_ram_last_unsupported_pc = g_dirty_ram_last_unsupported_insn = 0;
  g_dirty_ram_last_unsupported_entry = g_dirty_ram_last_unsupported_insns = 0;

  const nlohmann::json rep = nlohmann::json::parse(text);
  const auto& unknown = rep["unknown_dispatch_tail"];
  EXPECT_EQ(unknown["total"], 70);
  ASSERT_EQ(unknown["count"], 50);
  ASSERT_EQ(unknown["entries"].size(), 50u);
  EXPECT_EQ(unknown["entries"][0]["seq"], 20);
  EXPECT_EQ(unknown["entries"][0]["addr"], "0x80030050");
  EXPECT_EQ(unknown["entries"][0]["phys"], "0x00030050");
  EXPECT_EQ(unknown["entries"][49]["seq"], 69);
  EXPECT_EQ(unknown["entries"][49]["a1"], "0x0000008A");
  const auto& blocks = rep["dirty_block_tail"];
  // The total is the running counter, not the number of entries listed.
  EXPECT_EQ(blocks["total"], 4);
  ASSERT_EQ(blocks["entries"].size(), 1u);
  EXPECT_EQ(blocks["entries"][0]["target"], "0x80040000");
  EXPECT_EQ(blocks["entries"][0]["frame"], 9);
  const auto& unsupported = rep["interp_unsupported"];
  EXPECT_EQ(unsupported["reason"], "COP3 \"op\"");
  EXPECT_EQ(unsupported["pc"], "0x80041234");
  EXPECT_EQ(unsupported["insns_into_block"], 13);
  EXPECT_EQ(rep["dispatch_tail"]["total"], 0);
  // The recent-function ring: its last 64 entries, oldest first.
  EXPECT_EQ(rep["recent_fn"]["total"], 70);
  ASSERT_EQ(rep["recent_fn"]["addrs"].size(), 64u);
  EXPECT_EQ(rep["recent_fn"]["addrs"][0], "0x80050018");
  EXPECT_EQ(rep["recent_fn"]["addrs"][63], "0x80050114");
  EXPECT_EQ(rep["ce_profile"]["cur_frame"], 4294967295u);
  EXPECT_EQ(rep["stack_profile"]["stride"], 128);
}

// The per-address table behind the ring: repeated addresses share a slot,
// address 0 never takes one, and a full table stops counting new ones.
TEST(CrashSupportRings, UnknownDispatchHitTable) {
  crash_trace_unknown_reset_for_tests();
  for (int i = 0; i < 3; ++i) psx_unknown_dispatch_record(0x80012340, 0x12340, 0, 0, 0);
  // Hits are looked up by the physical address, the second argument of the record call.
  EXPECT_EQ(crash_trace_unknown_hits(0x12340), 3u);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1u);
  psx_unknown_dispatch_record(0, 0, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1u);
  crash_trace_unknown_reset_for_tests();
  // Starts at 1 because address 0 takes no slot: 1025 different addresses then meet a table of
  // 1024.
  for (uint32_t i = 1; i <= 1025; ++i) psx_unknown_dispatch_record(i * 4, i * 4, 0, 0, 0);
  EXPECT_EQ(crash_trace_unknown_seq_get(), 1025u);
  EXPECT_EQ(crash_trace_unknown_unique_count(), 1024u);
  EXPECT_EQ(crash_trace_unknown_hits(1025 * 4), 0u);
  UnknownDispatchRecord r{};
  // Sequence numbers start at 0, so 1024 is the 1025th record. The ring still holds it although
  // the table had no slot for its address.
  crash_trace_unknown_get(&r, 1024);
  EXPECT_EQ(r.addr, 1025u * 4);
  crash_trace_unknown_reset_for_tests();
}
