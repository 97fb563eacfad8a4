// Temporary stand-ins for services other modules are building now (the
// overlay autocapture, the OpenGL renderer's diagnostics). Each
// answers "nothing counted / nothing to do"; delete a stand-in when its real
// definition lands.
#include "mods/mod_runtime.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "render_gl/gpu_gl_renderer.h"

template <typename T>
static void zero(T* p) {
  if (p) *p = T{};
}

int overlay_capture_count() { return 0; }
void overlay_autocapture_get_status(int* enabled, u32* triggers, u64* last_dispatch_delta) {
  zero(enabled), zero(triggers), zero(last_dispatch_delta);
}

void gl_renderer_runtime_diag(GlRuntimeDiag* out) { zero(out); }
void gl_renderer_present_probe_reset() {}
void gl_renderer_present_probe_take(u64* skip, u64* swap, u64* dirty_marks, int* force) {
  zero(skip), zero(swap), zero(dirty_marks), zero(force);
}

