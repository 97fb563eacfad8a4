// State digests: CRC-32 fingerprints of parts of the running machine, taken
// without a save state. Two runs that compare equal frame by frame stayed
// identical; the first differing part says where they parted. Main thread
// only, at a point where the machine is consistent (a frame end).
#pragma once
#include "core/cpu_state.h"

struct CoreDigestParts {
  u32 cpu, clk, tim, ram, dirty, core;
};

// The serial-port section cut at the ends the port reports.
struct SioDigestParts {
  u32 sioR, sioP, sioM, sioT, tail;
};

// Clears a non-null out; with a non-null cpu fills it.
void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out);
u32 netplay_core_digest(const CPUState* cpu);
u32 netplay_master_digest(const CPUState* cpu);
u32 netplay_cdrom_digest();
u32 netplay_av_digest();
u32 netplay_spu_regs_digest();
// SPU section plus SPU RAM (registers only with PSX_RB_SPU_DIG_REGS_ONLY=1).
u32 netplay_spu_digest();
u32 netplay_mdec_digest();
u32 netplay_aux_digest();
u32 netplay_spad_digest();
u32 netplay_dma_digest();
u32 netplay_sio_digest();
// Null out: the SIO section size. Else fills out and returns its tail.
u32 netplay_sio_digest_parts(SioDigestParts* out);
u32 netplay_baseline_ext_digest();

// Reads PSX_RB_SPU_DIG_REGS_ONLY again on the next SPU digest (tests).
void netplay_digest_reset_for_tests();
