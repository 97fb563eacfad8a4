// The host frontend's netplay side: the lockstep admission loop, held
// re-presents while a rollback tip is held, present-gap timing, the local
// player's split-screen viewport, the Start query of the input diagnostics
// and the switch to a CPU-authoritative GPU. It all runs only while a
// netplay session is active, which never happens in this build. Main thread.
#pragma once
#include "platform/types.h"

// Holds the guest at a vblank until the session admits the next frame.
void netplay_barrier_admit(int pad);
void netplay_hold_last_present_tick();
// Returns the present time (ms, never 0) while timing is on, else 0.
u64 netplay_note_present();
void apply_netplay_local_viewport_aspect(bool on);
[[noreturn]] void netplay_soft_exit();
int netplay_sdl_start_held(int player);
void psx_frontend_netplay_force_sw_gpu();

// The held re-present interval: the frame period rounded, within 8..33 ms.
int netplay_hold_interval_ms(double frame_period_ms);
// Present gaps recorded so far (at most 128).
int netplay_present_gaps(const u32** gaps);
