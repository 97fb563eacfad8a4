// Rewind buffer. Absent in this build: the frontend passes its settings and
// polls it every frame, and the rewind view never opens.
#pragma once
#include "core/cpu_state.h"

int psx_rewind_enabled();
int psx_rewind_is_open();
int psx_rewind_needs_present();
int psx_rewind_toggle();
int psx_rewind_cancel();
int psx_rewind_accept();
// No image: each non-null output becomes null or 0; returns 0.
int psx_rewind_overlay_image(const u32** pixels, int* width, int* height);
float psx_rewind_slide();
void psx_rewind_set_depth(int frames);
void psx_rewind_set_interval(int frames);
void psx_rewind_set_enabled(int flag);
void psx_rewind_configure(u32 bios_checksum, u32 entry_pc);
void psx_rewind_shutdown();
void psx_rewind_note_frame();
void psx_rewind_poll(CPUState* cpu, u32 hint);
void psx_rewind_move(int direction);
void psx_rewind_nav_held(int left, int right, int confirm, int cancel, u64 now_ms);
void psx_rewind_present_tick(u64 now_ms);

// Tests: the view reports open for this many passes of the frontend's modal
// loop, then closed again, so that what follows its end can be seen.
void psx_rewind_hold_open_for_tests(int passes);
