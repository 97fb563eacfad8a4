// Overlay loader services the self-check calls: the overlay pipeline defines
// them; state/seams_overlay.cpp holds weak placeholders until it lands.
#pragma once

// While frozen no overlay library is loaded (a window must replay the same
// code it recorded).
void overlay_loader_set_load_freeze(int on);
int overlay_loader_load_frozen();
void overlay_loader_clear_lazy_miss();
int overlay_loader_registered_count();
