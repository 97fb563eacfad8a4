// The guest run and the end of the program: the exit trace written when the
// guest returns, and the orderly teardown.
#pragma once
#include "core/cpu_state.h"

struct StartupValues;

// Runs the guest until it returns, then writes the exit trace, logs the
// completion and shuts down. Returns SDL_main's exit code.
int run_guest(StartupValues& s);

// Netplay and rewind, memory cards, the overlay pipeline, audio,
// controllers, the debug server, in that order. Safe on a run that has none
// of them. Also used when the window is closed.
void shutdown_runtime();

// The one orderly end from inside the run (window closed, termination
// signal): records the origin, shuts the runtime down, begins the exit and
// calls exit(0) on the calling (main) thread.
[[noreturn]] void exit_run_now(const char* origin);

// The same end while start-up is still under way: also releases what the
// start-up built so far (presenter, window, SDL). Returns the exit code 0.
int end_start_up_on_signal();

// "psx_cps_exit_trace.json": final pc, ra and sp, the last (up to 128)
// function-trace records and 40 stack words around sp read through the
// CPU's bus callback. Best effort: when the file cannot be written, false,
// the old file (or whatever is at the name) left alone, and the reason on
// stderr.
bool write_exit_trace(const char* path, const CPUState& cpu);
