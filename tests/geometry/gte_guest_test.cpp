// The guest program guest/gte/gte_cop2.s, assembled at build time, run by
// decoding its instructions into the calls translated code makes for them
// (gte_write_ctrl for CTC2, gte_execute for a COP2 command, ...), and
// compared with the same work done by direct calls on a GTEState.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/dirty_ram_interp.h"
#include "core/interp.h"
#include "geometry/gte.h"
#include "geometry/gte_precision.h"
#include "tests/core/core_fixture.h"

using namespace Korvalith::GTE;

namespace {

constexpr u32 kCodeBase = 0x80010000;
constexpr u32 kResultBase = 0x80100000;
constexpr u32 kResultWords = 26;
constexpr u32 kParamsCtrl = 0;     // params[0..31]: control registers
constexpr u32 kParamsV0 = 32;      // params[32..33]: VXY0, VZ0
constexpr u32 kParamsVerts = 34;   // params[34..39]: VXY0..VZ2 for RTPT

std::vector<u32> load_image() {
  const char* path = KORVALITH_BINARY_DIR "/tests/geometry/fixtures/gte_cop2.bin";
  std::vector<u32> words;
  if (FILE* f = std::fopen(path, "rb")) {
    u32 w;
    while (std::fread(&w, 4, 1, f) == 1) words.push_back(w);
    std::fclose(f);
  }
  return words;
}

// Just the instructions the fixture uses, each turned into the runtime
// calls of the translated-code contract.
class Cop2Decoder {
 public:
  explicit Cop2Decoder(std::vector<u32> image) : image_(std::move(image)) {}

  CPUState cpu{};
  u32 results[kResultWords] = {};
  u32 params_address = 0;

  ::testing::AssertionResult run() {
    u32 pc = kCodeBase;
    for (int steps = 0; steps < 4096; ++steps) {
      u32 insn;
      if (!fetch(pc, insn)) return ::testing::AssertionFailure() << "pc out of image " << std::hex << pc;
      pc += 4;
      const u32 op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31,
                rd = (insn >> 11) & 31;
      const u32 imm = insn & 0xFFFF;
      const u32 simm = static_cast<u32>(static_cast<s32>(static_cast<s16>(imm)));
      u32* r = cpu.gpr;
      const u32 address = r[rs] + simm;
      switch (op) {
        case 0x00:
          if (insn == 0) break;                          // nop
          if ((insn & 0x3F) == 0x08) return ::testing::AssertionSuccess();  // jr $ra
          return ::testing::AssertionFailure() << "special " << std::hex << insn;
        case 0x0F: r[rt] = imm << 16; break;            // lui
        case 0x0D: r[rt] = r[rs] | imm; break;          // ori
        case 0x09: r[rt] = r[rs] + simm; break;         // addiu
        case 0x23: {                                    // lw
          u32 v;
          if (!read(address, v)) return ::testing::AssertionFailure() << "lw " << std::hex << address;
          if (params_address == 0 && rs == 17) params_address = r[rs];
          r[rt] = v;
          break;
        }
        case 0x2B:                                      // sw
          if (!write(address, r[rt])) return ::testing::AssertionFailure() << "sw " << std::hex << address;
          break;
        case 0x32: {                                    // lwc2
          u32 v;
          if (!read(address, v)) return ::testing::AssertionFailure() << "lwc2 " << std::hex << address;
          gte_write_data(&cpu, rt, v);
          break;
        }
        case 0x3A:                                      // swc2
          if (!write(address, gte_read_data(&cpu, rt)))
            return ::testing::AssertionFailure() << "swc2 " << std::hex << address;
          gte_precision_store_word(address, rt);
          break;
        case 0x12:                                      // cop2
          if (insn & (1u << 25)) {
            gte_execute(&cpu, insn & 0x1FFFFFF);
            break;
          }
          switch (rs) {
            case 0: r[rt] = gte_read_data(&cpu, rd); break;   // mfc2
            case 2: r[rt] = gte_read_ctrl(&cpu, rd); break;   // cfc2
            case 4: gte_write_data(&cpu, rd, r[rt]); break;   // mtc2
            case 6: gte_write_ctrl(&cpu, rd, r[rt]); break;   // ctc2
            default: return ::testing::AssertionFailure() << "cop2 " << std::hex << insn;
          }
          break;
        default:
          return ::testing::AssertionFailure() << "opcode " << std::hex << insn;
      }
      r[0] = 0;
    }
    return ::testing::AssertionFailure() << "no return";
  }

 private:
  bool fetch(u32 address, u32& out) const { return read(address, out); }
  bool read(u32 address, u32& out) const {
    if (address >= kCodeBase && address - kCodeBase < image_.size() * 4 && !(address & 3)) {
      out = image_[(address - kCodeBase) / 4];
      return true;
    }
    return false;
  }
  bool write(u32 address, u32 value) {
    if (address < kResultBase || address - kResultBase >= kResultWords * 4 || (address & 3)) return false;
    results[(address - kResultBase) / 4] = value;
    return true;
  }
  std::vector<u32> image_;
};

// The program's steps as direct calls on a GTEState.
void reference(const u32* params, u32* out) {
  GTEState s{};
  for (u32 n = 0; n < 32; ++n) gte_ctc2(s, n, params[kParamsCtrl + n]);
  gte_mtc2(s, 0, params[kParamsV0]);
  gte_mtc2(s, 1, params[kParamsV0 + 1]);
  gte_rtps(s, 0x0180001);
  const u32 rtps_regs[] = {14, 19, 9, 10, 11, 24, 8};
  u32 k = 0;
  for (u32 n : rtps_regs) out[k++] = gte_mfc2(s, n);
  out[k++] = gte_cfc2(s, 31);
  for (u32 n = 0; n < 6; ++n) gte_mtc2(s, n, params[kParamsVerts + n]);
  gte_rtpt(s, 0x0280030);
  const u32 rtpt_regs[] = {12, 13, 15, 17, 18, 19, 8};
  for (u32 n : rtpt_regs) out[k++] = gte_mfc2(s, n);
  out[k++] = gte_cfc2(s, 31);
  gte_nclip(s, 0x1400006);
  out[k++] = gte_mfc2(s, 24);
  out[k++] = gte_cfc2(s, 31);
  gte_avsz3(s);
  out[k++] = gte_mfc2(s, 7);
  out[k++] = gte_mfc2(s, 24);
  gte_mtc2(s, 1, 0xFFFF8000);
  gte_mtc2(s, 9, 0xFFFF8000);
  out[k++] = gte_mfc2(s, 1);
  out[k++] = gte_mfc2(s, 9);
  gte_mtc2(s, 28, 0x7FFF);
  out[k++] = gte_mfc2(s, 11);
  out[k++] = gte_mfc2(s, 29);
  gte_mtc2(s, 30, 0x00010000);
  out[k++] = gte_mfc2(s, 31);
  out[k++] = gte_cfc2(s, 26);
  ASSERT_EQ(k, kResultWords);
}

TEST(GteGuestProgram, DecodedCop2MatchesDirectCalls) {
  std::vector<u32> image = load_image();
  ASSERT_GT(image.size(), 64u) << "fixture gte_cop2.bin missing";
  Cop2Decoder guest(image);
  ASSERT_TRUE(guest.run());
  ASSERT_NE(guest.params_address, 0u);
  const u32* params = &image[(guest.params_address - kCodeBase) / 4];

  u32 expected[kResultWords];
  reference(params, expected);
  const char* names[kResultWords] = {
      "RTPS SXY2", "RTPS SZ3",  "RTPS IR1",  "RTPS IR2",  "RTPS IR3",   "RTPS MAC0", "RTPS IR0",
      "RTPS FLAG", "RTPT SXY0", "RTPT SXY1", "RTPT SXYP", "RTPT SZ1",   "RTPT SZ2",  "RTPT SZ3",
      "RTPT IR0",  "RTPT FLAG", "NCLIP MAC0", "NCLIP FLAG", "AVSZ3 OTZ", "AVSZ3 MAC0",
      "VZ0",       "IR1",       "IRGB IR3",  "ORGB",      "LZCR",       "H"};
  for (u32 i = 0; i < kResultWords; ++i)
    EXPECT_EQ(guest.results[i], expected[i]) << names[i];

  // A few values worked out by hand from the fixture's parameters.
  // SX = (0x108 x R + 160.0) >> 16, SY = (0x30 x R + 120.0) >> 16, R = 0x180 / 0xBB0.
  EXPECT_EQ(guest.results[0], 0x007E00C1u);
  EXPECT_EQ(guest.results[1], 0xBB0u);          // SZ3 of V0: (0x800000 - 0x10000 + 0x3C0000) >> 12
  EXPECT_EQ(guest.results[2], 0x108u);          // IR1 of V0
  EXPECT_EQ(guest.results[3], 0x30u);           // IR2 of V0
  EXPECT_EQ(guest.results[20], 0x8000u);        // VZ0 read back zero-extended
  EXPECT_EQ(guest.results[21], 0xFFFF8000u);    // IR1 read back sign-extended
  EXPECT_EQ(guest.results[22], 0xF80u);
  EXPECT_EQ(guest.results[23], 0x7FFFu);
  EXPECT_EQ(guest.results[24], 15u);
  EXPECT_EQ(guest.results[25], 0x180u);
  EXPECT_NE(guest.results[16], 0u);             // the three projected points are not collinear
}

// The same program run by the MIPS interpreter from guest RAM: every value
// the direct calls give.
using GteGuestInterpreted = CoreTest;

TEST_F(GteGuestInterpreted, Cop2MatchesDirectCalls) {
  std::vector<u32> image = load_image();
  ASSERT_GT(image.size(), 64u) << "fixture gte_cop2.bin missing";
  u8* ram = memory_get_ram_ptr();
  dirty_ram_reset_for_boot();
  const u32 code = kCodeBase & 0x1FFFFF;
  std::memcpy(ram + code, image.data(), image.size() * 4);
  dirty_ram_mark_executable_range(code, static_cast<u32>(image.size() * 4));

  CPUState& cpu = ctx;
  constexpr u32 kStop = 0x801FFF00;
  cpu.gpr[31] = kStop;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, kCodeBase, kStop), 1);
  EXPECT_EQ(cpu.pc, kStop) << "ended early at " << std::hex << g_dirty_ram_last_unsupported_pc;

  // The parameter block: the address the program loads into s1.
  const u32 params_address = cpu.gpr[17];
  ASSERT_GE(params_address, kCodeBase);
  ASSERT_LE((params_address - kCodeBase) / 4 + 40, image.size());
  u32 expected[kResultWords];
  reference(&image[(params_address - kCodeBase) / 4], expected);
  for (u32 i = 0; i < kResultWords; ++i) {
    u32 got;
    std::memcpy(&got, ram + (kResultBase & 0x1FFFFF) + i * 4, 4);
    EXPECT_EQ(got, expected[i]) << "result word " << i;
  }
}

}  // namespace
