// Geometry coprocessor (COP2): register file, transfers and the 22 commands.
//
// The 64 register words live in CPUState (gte_data, gte_ctrl), always in
// read-back form: each word is exactly what a guest read of it returns, so
// translated code may take plain registers straight from the word.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct CPUState;

namespace Korvalith::GTE {

struct GTEVector {
  s16 x, y, z;
};

struct GTEScreenXY {
  s16 x, y;
};

// The unpacked register file one command works on. IRGB, ORGB and RES1 have
// no field: they are derived on read.
struct GTEState {
  GTEVector V[3];
  GTEScreenXY SXY[4];  // SXY0, SXY1, SXY2 (newest), SXYP (kept equal to SXY2)
  u16 SZ[4];           // SZ0..SZ3, SZ3 newest
  u8 RGBC[4];          // R, G, B, CODE
  u8 RGB[3][4];        // colour FIFO, RGB2 newest
  s16 RT[3][3];
  s32 TR[3];
  s16 L[3][3];
  s32 BK[3];
  s16 LCM[3][3];       // light colour matrix: rows R, G, B
  s32 FC[3];
  s32 OFX, OFY;
  u16 H;
  s16 DQA;
  s32 DQB;
  s16 ZSF3, ZSF4;
  s16 IR[4];
  s32 MAC[4];
  u16 OTZ;
  s32 LZCS;
  u32 LZCR;
  u32 FLAG;
};

// FLAG bits.
constexpr u32 kFlagMac1Pos = 1u << 30;
constexpr u32 kFlagMac2Pos = 1u << 29;
constexpr u32 kFlagMac3Pos = 1u << 28;
constexpr u32 kFlagMac1Neg = 1u << 27;
constexpr u32 kFlagMac2Neg = 1u << 26;
constexpr u32 kFlagMac3Neg = 1u << 25;
constexpr u32 kFlagIr1 = 1u << 24;
constexpr u32 kFlagIr2 = 1u << 23;
constexpr u32 kFlagIr3 = 1u << 22;
constexpr u32 kFlagColorR = 1u << 21;
constexpr u32 kFlagColorG = 1u << 20;
constexpr u32 kFlagColorB = 1u << 19;
constexpr u32 kFlagSz3Otz = 1u << 18;
constexpr u32 kFlagDivOverflow = 1u << 17;
constexpr u32 kFlagMac0Pos = 1u << 16;
constexpr u32 kFlagMac0Neg = 1u << 15;
constexpr u32 kFlagSx2 = 1u << 14;
constexpr u32 kFlagSy2 = 1u << 13;
constexpr u32 kFlagIr0 = 1u << 12;
constexpr u32 kFlagSummary = 1u << 31;
constexpr u32 kFlagSummaryMask = 0x7F87E000u;
constexpr u32 kFlagWritable = 0x7FFFF000u;

// Register transfers on a GTEState (no precise-geometry side effects).
void gte_mtc2(GTEState& state, u32 n, u32 value);
u32 gte_mfc2(const GTEState& state, u32 n);
void gte_ctc2(GTEState& state, u32 n, u32 value);
u32 gte_cfc2(const GTEState& state, u32 n);

// The 64 words <-> GTEState, as around every command.
void gte_unpack(const u32* data, const u32* ctrl, GTEState& state);
void gte_pack(const GTEState& state, u32* data, u32* ctrl);

// Read-back derivations.
u32 gte_irgb_pack(s32 ir1, s32 ir2, s32 ir3);
u32 gte_lzcr_count(u32 lzcs);

// Unsigned Newton-Raphson division H / z of the perspective divide; sets
// the overflow bit in `flag` when it saturates at 0x1FFFF.
u32 gte_unr_divide(u32 h, u32 z, u32& flag);
extern u8 s_gte_div_table[257];
extern bool s_gte_div_table_init;

// Perspective commands.
void gte_rtps_internal(GTEState& state, const GTEVector& vertex, bool last, u32 command);
void gte_rtps(GTEState& state, u32 command);
void gte_rtpt(GTEState& state, u32 command);
void gte_nclip(GTEState& state, u32 command);
void gte_avsz3(GTEState& state);
void gte_avsz4(GTEState& state);

// NCLIP bookkeeping, kept for the whole run.
extern s32 s_nclip_last_native;
extern u8 s_nclip_last_precise_valid;
extern u8 s_nclip_last_precise_sign;  // 0xFF negative, 0 zero, 1 positive
extern u64 s_nclip_precise_hits;
extern u64 s_nclip_fallbacks;
extern u64 s_nclip_disagreements;

// Lighting stages and commands.
void light_transform(GTEState& state, const GTEVector& vertex, u32 command);
void light_color(GTEState& state, u32 command);
void depth_cue_from_ir(GTEState& state, u32 command);
void color_output(GTEState& state, u32 command);
void gte_ncs_internal(GTEState& state, const GTEVector& vertex, u32 command);
void gte_nccs_internal(GTEState& state, const GTEVector& vertex, u32 command);
void gte_ncds_internal(GTEState& state, const GTEVector& vertex, u32 command);
void gte_ncs(GTEState& state, u32 command);
void gte_nct(GTEState& state, u32 command);
void gte_nccs(GTEState& state, u32 command);
void gte_ncct(GTEState& state, u32 command);
void gte_ncds(GTEState& state, u32 command);
void gte_ncdt(GTEState& state, u32 command);
void gte_cc(GTEState& state, u32 command);
void gte_cdp(GTEState& state, u32 command);
void gte_dpcs(GTEState& state, u32 command);
void gte_dpct(GTEState& state, u32 command);
void gte_dpcl(GTEState& state, u32 command);
void gte_intpl(GTEState& state, u32 command);

// Vector and matrix commands.
void gte_mvmva(GTEState& state, u32 command);
void gte_op(GTEState& state, u32 command);
void gte_sqr(GTEState& state, u32 command);
void gte_gpf(GTEState& state, u32 command);
void gte_gpl(GTEState& state, u32 command);

// Runs one command on a GTEState as gte_execute does (FLAG cleared first,
// summary bit set after), without timing or write-back. False for a command
// number outside the table (the state is then untouched).
bool gte_run_command(GTEState& state, u32 command);

}  // namespace Korvalith::GTE

// Flat transfers used by translated code, the interpreter and overlays.
// The register number is taken as a byte; numbers above 31 read 0 and
// writes to them change nothing.
u32 gte_read_data(CPUState* cpu, u32 reg);
void gte_write_data(CPUState* cpu, u32 reg, u32 value);
u32 gte_read_ctrl(CPUState* cpu, u32 reg);
void gte_write_ctrl(CPUState* cpu, u32 reg, u32 value);
// Brings all 64 words to read-back form and drops precise-geometry history;
// after a boot state was loaded into the CPU record.
void gte_canonicalize_cpu_state(CPUState* cpu);

// Runs one COP2 command (the instruction's low 25 bits) and charges its
// duration to the guest clock. An unknown command number halts the machine.
void gte_execute(CPUState* cpu, u32 command);

// For a guest branch on an NCLIP result: the precise winding's sign when
// `value` is the last NCLIP result and it had one, else the value's sign.
int gte_nclip_precise_bltz(s32 value);
void gte_nclip_precise_stats(u64* hits_out, u64* fallbacks_out, u64* disagreements_out);

// Diagnostic rings: the GTE keeps none, so these report nothing.
u64 gte_rtp_ring_total();
u64 gte_latch_total();
u64 gte_intpl_ring_total();
u64 gte_get_exec_count();
int gte_rtp_ring_dump_json(char* buffer, std::size_t capacity, int count, int newest_first);
int gte_intpl_ring_dump_json(char* buffer, std::size_t capacity, int count, int newest_first);
int gte_latch_dump_json(char* buffer, std::size_t capacity, int count);
int gte_fstat_dump_json(char* buffer, std::size_t capacity, int frames);
