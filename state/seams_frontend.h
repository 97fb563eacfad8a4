// Frontend notifications the save-state poll sends: the frontend service
// interface defines them; state/seams_frontend.cpp holds weak placeholders
// until it lands.
#pragma once

// After a state was restored (presentation, pacing and audio restart).
void psx_frontend_on_savestate_loaded();
// The outcome of a save (is_load 0) or load (1) of a slot, for the screen.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
// After the self-check restored its snapshot (pacing and audio restart).
void psx_frontend_on_rb_snap_loaded();
