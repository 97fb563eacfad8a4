// The machine of a test bed run: fresh runtime state, the test BIOS
// activated from the registry, the boot disc in the drive, the program
// chosen in the mailbox. Shared by
// the test harness and the speed benchmark.
#pragma once
#include <string>

#include "core/cpu_state.h"

// Runtime pieces a run needs that are not built yet, comma-separated
// (empty when everything is there). needs_timers/needs_dma for programs
// that touch those devices, needs_interpreter for a forced-interpreter run;
// program 0 boots the BIOS only.
std::string testbed_missing_pieces(u32 program, bool needs_timers, bool needs_dma,
                                   bool needs_interpreter);

// Boot state for one run, up to the call of psx_scheduler_run. Without the
// text image no translated game function can prove its code intact, so all
// game code is interpreted. Runs end at cycle_limit (scheduler result 4).
// The drive gets `disc` (null: the test bed's boot disc; "": no disc).
void testbed_boot(CPUState* ctx, u32 program, bool register_text_image, u64 cycle_limit,
                  const char* disc = nullptr);

// From the first vblank at or past `cycle`, ask once for a save of slot 0.
void testbed_save_at(u64 cycle);

// Audio capture: the run's pump renders the SPU frames the guest clock owes
// (768 cycles each, counted from the boot) into `frames`, interleaved
// stereo, up to `capacity` frames; null captures nothing (the SPU is then
// left alone, as in a run without sound).
void testbed_capture_audio(s16* frames, u32 capacity);
u32 testbed_captured_frames();

// Called after every run of the real pump (not while capturing); null for
// none. A test pacing the guest to the host audio device hooks in here.
void testbed_after_pump(void (*fn)());

// The counters a run reports besides the guest's own verdict.
u64 testbed_interpreted_instructions();
u64 testbed_bios_table_hits();
