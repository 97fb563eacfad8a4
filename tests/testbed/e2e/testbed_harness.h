// Runs one guest test program on the test BIOS through psx_scheduler_run,
// in a child process (every run starts from a fresh runtime), and reports
// the verdict the program left in its mailbox.
#pragma once
#include <string>
#include <vector>

#include "audio/spu_shadow.h"
#include "platform/types.h"

struct TestbedRun {
  std::string missing;   // runtime pieces this run needs that are not built
  std::string failure;   // the run itself went wrong (exit code, time-out)
  int scheduler_kind = -1;
  u64 cycles = 0;
  u64 interp_insns = 0;     // instructions the interpreter ran
  u64 bios_table_hits = 0;  // dispatches served by the BIOS table
  u32 magic = 0, verdict = 0, program = 0, failed_check = 0, expected = 0, actual = 0,
      checks = 0;
  u32 gpr[32] = {};
  u32 hi = 0, lo = 0, pc = 0;
  std::string console;
  std::vector<u8> ram;   // final RAM when asked for
  std::vector<u16> vram;  // final VRAM (1024 x 512) when asked for
  std::vector<s16> audio;  // SPU output when asked for: interleaved stereo at 44100 Hz
  std::vector<u8> card1; // memory card 1's file after the run
  // Transfers of DMA channel 3 (the CD-ROM): how many, and the first ones.
  struct CdDma {
    s32 setloc_lba;
    u32 dest, bytes;
  };
  u32 cd_dma_count = 0;
  std::vector<CdDma> cd_dma;
  u32 saved_pc = 0;   // resume pc of the save the run took (0: none)
  bool loaded = false;  // the run went on from a loaded state

  // The float shadow's status at the end (spu_shadow runs).
  SpuShadowInfo shadow{};
  // The host audio output of an audio_ring run, read at the end with the
  // device locked.
  struct AudioRing {
    s32 opened;      // SDL's dummy device and the ring were ready
    s32 started;     // the ring reached its target fill
    s32 paced;       // the consumer never stalled for the pacing's time-out
    s32 host_rate;
    u64 pushed, pulled, underruns, dropped;
    u64 host_audible;  // frames tap 2 saw above 256
  } ring{};

  bool passed() const;
  // One readable paragraph: verdict, failed check, console output.
  std::string describe() const;
};

struct TestbedRequest {
  u32 program = 0;  // 0: boot only (the BIOS runs up to the program's entry)
  u64 cycle_limit = 200'000'000;
  bool force_interpreter = false;
  bool keep_ram = false;
  bool keep_vram = false;
  bool capture_audio = false;  // the SPU's output from the boot on (up to 8 s)
  bool spu_shadow = false;     // the float shadow mix switched on
  // The real pump into the output ring on SDL's dummy device, the guest
  // paced to the device's consumer.
  bool audio_ring = false;
  const char* needs = "";  // extra runtime pieces, comma-separated (see the .cpp)
  const char* disc = nullptr;  // null: the boot disc; "": no disc in the drive
  // Host-side set-up in the child, after the machine and before the run
  // (devices a program needs on the host side, vblank callbacks).
  void (*host_setup)() = nullptr;
  // Save states in this folder (absolute): save_at_cycle asks for a save of
  // slot 0 at the first vblank from that cycle on; load_state has a fresh
  // machine load slot 0 at its first safe point and go on from there.
  const char* state_dir = nullptr;
  u64 save_at_cycle = 0;
  bool load_state = false;
};

TestbedRun testbed_run(const TestbedRequest& rq);

// First difference between two runs' registers and RAM (k0/k1 and the
// BIOS's volatile page excluded); empty when they agree.
std::string testbed_first_difference(const TestbedRun& a, const TestbedRun& b);
