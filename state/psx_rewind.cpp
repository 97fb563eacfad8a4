/*
 * Keeps the rewind view closed by answering queries with constants and ignoring settings, frames
 * and input. The only state is a test counter: a test sets it, psx_rewind_is_open reports it, and
 * each navigation report uses up one pass.
 */
#include "state/psx_rewind.h"

namespace {
int s_open_passes_for_tests = 0;
}  // namespace

int psx_rewind_enabled() { return 0; }
// After a hold of 2 this stays 1 through one navigation report and turns 0 after the second.
int psx_rewind_is_open() { return s_open_passes_for_tests > 0 ? 1 : 0; }
int psx_rewind_needs_present() { return 0; }
int psx_rewind_toggle() { return 0; }
int psx_rewind_cancel() { return 0; }
int psx_rewind_accept() { return 0; }

int psx_rewind_overlay_image(const u32** pixels, int* width, int* height) {
  if (pixels != nullptr) *pixels = nullptr;
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  return 0;
}

float psx_rewind_slide() { return 0.0f; }
void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_set_enabled(int) {}
void psx_rewind_configure(u32, u32) {}
void psx_rewind_shutdown() {}
void psx_rewind_note_frame() {}
void psx_rewind_poll(CPUState*, u32) {}
void psx_rewind_move(int) {}
// Each pass of the frontend's modal loop reports its navigation once.
void psx_rewind_nav_held(int, int, int, int, u64) {
  // The guard stops the count at 0, so reports outside a test change nothing.
  if (s_open_passes_for_tests > 0) --s_open_passes_for_tests;
}
void psx_rewind_present_tick(u64) {}

// Replaces any passes left over; zero or a negative count closes the view at once.
void psx_rewind_hold_open_for_tests(int passes) { s_open_passes_for_tests = passes > 0 ? passes : 0; }
