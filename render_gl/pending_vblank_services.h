// Services the vblank step calls that other engineers are building right
// now (start-up, save states with the inert
// netplay interface). Their definitions here are temporary stand-ins in
// pending_vblank_services.cpp; once the real modules are on main this header
// gives way to theirs.
#pragma once
#include "core/cpu_state.h"
#include "input/sio.h"
#include "platform/types.h"

#include <SDL.h>

// Start-up and shutdown.
void shutdown_runtime();

// Netplay, rollback and rewind interface (inert: no session ever runs).
int psx_netplay_is_resimulating();
int psx_netplay_in_load_barrier();
int psx_netplay_catchup_budget();
void psx_netplay_catchup_consume_frame();
void psx_netplay_finish_frame();
void psx_netplay_shutdown();
int psx_netplay_rb_tip_holding();
void psx_netplay_rb_flush_resume();
int psx_rewind_is_open();
int psx_rewind_toggle();
void psx_rewind_note_frame();
void psx_rewind_present_tick(u64 now_ms);
void psx_rewind_nav_held(int left, int right, int confirm, int cancel, u64 now_ms);
