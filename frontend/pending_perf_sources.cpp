// Temporary stand-ins for services other modules are building now (the
// overlay loader and autocapture, the OpenGL renderer's diagnostics). Each
// answers "nothing counted / nothing to do"; delete a stand-in when its real
// definition lands.
#include "mods/mod_runtime.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "render_gl/gpu_gl_renderer.h"

// Every out-parameter goes through one small helper that skips a null pointer and otherwise stores
// the type's zero value, so callers can pass null for results they don't want and never read
// uninitialised memory. The functions keep no state of their own and can be called in any order.
// The one live answer is the call-unit depth, which is read from a global.
template <typename T>
static void zero(T* p) {
  if (p) *p = T{};
}

void overlay_loader_get_counters(int* loads, int* invalidations, int* no_manifest, u64* disp_native,
                                 u64* disp_interp, u64* stale_blocked, u32* last_write_pc, u32* last_write_addr,
                                 u32* last_write_size, int* loaded_libraries, int* revalidations) {
  zero(loads), zero(invalidations), zero(no_manifest), zero(disp_native), zero(disp_interp), zero(stale_blocked);
  zero(last_write_pc), zero(last_write_addr), zero(last_write_size), zero(loaded_libraries), zero(revalidations);
}
void overlay_loader_get_load_timing(u64* total_us, u64* max_us, u64* last_us) {
  zero(total_us), zero(max_us), zero(last_us);
}
void overlay_loader_take_hot_native(u32* pc, u64* count) { zero(pc), zero(count); }
void overlay_loader_get_shadow_summary(u64* calls, u64* divergences, u32* first_divergence) {
  zero(calls), zero(divergences), zero(first_divergence);
}
void overlay_loader_get_ci_skip_diag(u64* unit, u64* supp, u64* none, u64* sr, u64* deliv, u64* enter) {
  zero(unit), zero(supp), zero(none), zero(sr), zero(deliv), zero(enter);
}
// Unlike its neighbours this reports real state, so the post-load probe's "unit" column stays
// meaningful even while the counters around it read zero.
int overlay_loader_call_unit_depth() { return g_call_unit_depth; }
int overlay_capture_count() { return 0; }
void overlay_autocapture_get_status(int* enabled, u32* triggers, u64* last_dispatch_delta) {
  zero(enabled), zero(triggers), zero(last_dispatch_delta);
}

// T{} clears the whole struct here, so each field of the diagnostics reads zero.
void gl_renderer_runtime_diag(GlRuntimeDiag* out) { zero(out); }
void gl_renderer_present_probe_reset() {}
void gl_renderer_present_probe_take(u64* skip, u64* swap, u64* dirty_marks, int* force) {
  zero(skip), zero(swap), zero(dirty_marks), zero(force);
}

