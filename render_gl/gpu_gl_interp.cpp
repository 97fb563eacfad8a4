// Temporal frame blending: each guest frame's display area is captured, and
// during the next guest frame interval the renderer presents cross-fades of
// the previous and the current capture at the target rate.
#include <SDL.h>

#include <cmath>
#include <cstdio>

#include "diag/latency_ring.h"
#include "platform/env.h"
#include "platform/clock.h"
#include <cstdlib>
#include "render_gl/frame_interp_schedule.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"
#include "render_gl/host_time.h"

using namespace glr;

namespace {

// Blending runs only while enabled is set and suspended is clear. Suspending leaves the configured
// rates in place, so resuming needs no new setup.
int s_interp_enabled = 0, s_interp_suspended = 0;
double s_interp_host_hz = 0.0, s_interp_target_hz = 0.0, s_interp_source_hz = 0.0;
int s_interp_blend_mode = 0;
int s_interp_w = 0, s_interp_h = 0;
int s_interp_tw = 0, s_interp_th = 0;  // size the three textures were specified at
// valid counts the usable captures: 0 none, 1 one, 2 a pair to fade between. cur and prev are
// indices into s_interp_tex and mean nothing while valid is 0.
int s_interp_valid = 0, s_interp_cur = 0, s_interp_prev = 0;
int s_interp_linear = 0, s_interp_force_4_3 = 0, s_interp_source_path = -1;
FrameInterpolationSchedule s_interp_schedule{};
// Running totals that a drop does not reset; the cadence report works from their differences.
u64 s_interp_captures = 0, s_interp_swaps = 0;
int s_interp_diag = 0;
GLuint s_capture_fbo = 0;

// Cadence report state.
bool s_report_started = false;
u64 s_report_ns = 0, s_report_captures = 0, s_report_swaps = 0;

bool diag_switch() {
  return platform::env_rule_applies(std::getenv("PSX_GL_INTERP_DIAG"), platform::EnvRule::kSetNotZero);
}

// Allocates storage without pixels, so the contents are undefined until a capture is blitted in;
// the caller clears s_interp_valid first. The recorded size lets interp_capture notice when the
// storage no longer matches.
void specify_capture_textures(int w, int h) {
  for (GLuint t : s_interp_tex) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  s_interp_tw = w;
  s_interp_th = h;
}

// The clock's own sleep: whole milliseconds by the kernel, the rest spun.
void sleep_until(u64 tick) { platform::sleep_until_ns(tick); }

// The first call only sets the baseline. Later calls divide the counter differences by the time
// really elapsed: 300 captures and 720 swaps over 5 s print 60.00 and 144.00.
void cadence_report() {
  const u64 now = platform::mono_ns();
  if (!s_report_started) {
    s_report_started = true;
    s_report_ns = now;
    s_report_captures = s_interp_captures;
    s_report_swaps = s_interp_swaps;
    return;
  }
  // With diagnostics off the baseline stays put, so the first line after switching them on
  // averages over the whole time since it was last set.
  if (!s_interp_diag || now - s_report_ns < 5000000000ull) return;
  const double secs = static_cast<double>(now - s_report_ns) / 1e9;
  std::printf("korvalith: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
              static_cast<double>(s_interp_captures - s_report_captures) / secs,
              static_cast<double>(s_interp_swaps - s_report_swaps) / secs);
  std::fflush(stdout);
  s_report_ns = now;
  s_report_captures = s_interp_captures;
  s_report_swaps = s_interp_swaps;
}

}  // namespace

namespace glr {

// Needs at least one capture. With exactly one, prev equals cur, so the fade shows that picture
// unchanged at each alpha.
void interp_draw_blend(float alpha) {
  int W = 0, H = 0;
  drawable_size(&W, &H);
  const Viewport vp = present_letterbox(W, H, s_interp_force_4_3);
  if (vp.w < W || vp.h < H) {
    present_clear_black(W, H);
    present_draw_bezel(W, H);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(vp.x, vp.y, vp.w, vp.h);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glUseProgram(s_prog.interp);
  // The filter belongs to the texture object, so setting it per draw lets the latest capture's
  // choice apply to both pictures without new storage.
  const GLint f = s_interp_linear ? GL_LINEAR : GL_NEAREST;
  const GLuint texs[2] = {s_interp_tex[s_interp_prev], s_interp_tex[s_interp_cur]};
  for (int unit = 0; unit < 2; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texs[unit]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  }
  glUniform1f(glGetUniformLocation(s_prog.interp, "u_alpha"), alpha);
  glUniform1i(glGetUniformLocation(s_prog.interp, "u_blend_mode"), s_interp_blend_mode);
  // Captures hold rows in VRAM order: the first row goes to the top.
  glUniform4f(glGetUniformLocation(s_prog.interp, "u_uv_rect"), 0.0f, 1.0f, 1.0f, -1.0f);
  present_set_scanline(s_prog.interp, s_interp_h, s_interp_h, vp.h);
  present_set_lut(s_prog.interp, true);
  glBindVertexArray(s_empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  // Units are released from 2 down to 0 so that unit 0 is left active.
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_3D, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  pres_record(kPathBlend, 0, 0, s_interp_w, s_interp_h, vp);
}

int interp_active() { return s_interp_enabled && !s_interp_suspended; }

// Zeroing the size forces the next capture to start afresh at index 0, since its real size then
// differs. The textures themselves are kept.
void interp_drop() {
  s_interp_valid = 0;
  s_interp_w = s_interp_h = 0;
  s_interp_source_path = -1;
  frame_interpolation_schedule_reset(&s_interp_schedule);
}

// Stores the new picture over the older of the two and makes it current. Successive captures go to
// index 0, 1, 0, 1, and from the second on prev is the one just before.
void interp_capture(GLuint fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path) {
  // Pictures that differ in size, source path or aspect must not be blended, so such a change
  // discards both captures. A change of filter alone does not.
  if (w != s_interp_w || h != s_interp_h || source_path != s_interp_source_path ||
      force_4_3 != s_interp_force_4_3 || s_interp_tw != w || s_interp_th != h) {
    s_interp_valid = 0;
    s_interp_cur = s_interp_prev = 0;
    specify_capture_textures(w, h);
    s_interp_w = w;
    s_interp_h = h;
  }
  int idx = 0;
  if (s_interp_valid == 1)
    idx = s_interp_cur == 0 ? 1 : 0;
  else if (s_interp_valid == 2)
    idx = s_interp_prev;
  if (!s_capture_fbo) glGenFramebuffers(1, &s_capture_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_capture_fbo);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_interp_tex[idx], 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // The scissor test would also clip the blit. Source and destination sizes are equal, so texels
  // are copied one to one.
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(x, y, x + w, y + h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (s_interp_valid) {
    s_interp_prev = s_interp_cur;
    s_interp_valid = 2;
  } else {
    s_interp_valid = 1;
    s_interp_prev = idx;  // one capture blends with itself
  }
  ++s_interp_captures;
  s_interp_cur = idx;
  s_interp_linear = linear;
  s_interp_force_4_3 = force_4_3;
  s_interp_source_path = source_path;
}

// Blocks the calling thread for the source interval: it sleeps to each wake time, draws at the
// alpha given with it, swaps, and finally sleeps out the rest. Wake times reach a nanosecond sleep
// unconverted, so the schedule must deliver them in that unit.
void interp_present_source_interval() {
  if (!frame_interpolation_schedule_begin(&s_interp_schedule, psx_host_perf_counter(), psx_host_perf_frequency(),
                                          s_interp_source_hz,
                                          s_interp_target_hz))
    return;
  u64 wake = 0;
  float alpha = 0.0f;
  while (frame_interpolation_schedule_next(&s_interp_schedule, psx_host_perf_counter(), &wake, &alpha)) {
    sleep_until(wake);
    latency_ring_mark(2);
    // Checked again for each wake time; when nothing can be drawn, the sleeps still keep the pace.
    if (s_ctx && interp_active() && s_interp_valid) {
      interp_draw_blend(alpha);
      gl_swap_with_osd();
      ++s_probe_swap;
      ++s_interp_swaps;
    }
    latency_ring_mark(3);
  }
  sleep_until(frame_interpolation_schedule_end(&s_interp_schedule));
  cadence_report();
}

// For use once the context is gone: names are forgotten, not deleted. The zero size and
// framebuffer name make the next capture create both anew.
void interp_objects_drop() {
  s_capture_fbo = 0;
  s_interp_tw = s_interp_th = 0;
  interp_drop();
}

}  // namespace glr

void gl_renderer_set_interpolation(int enable, double host_hz, double target_hz, double guest_hz, int blend) {
  // A target of 0 or less means the host rate, and the result is never below the guest rate. With
  // a 144 Hz host and 60 guest frames, target 0 gives 144 and target 30 gives 60.
  double target = target_hz > 0.0 ? target_hz : host_hz;
  target = std::fmax(target, guest_hz);
  const int on = enable && guest_hz >= 1.0 && guest_hz <= 1000.0 && target <= 1000.0 ? 1 : 0;
  s_interp_diag = diag_switch();
  const double new_target = on ? target : 0.0, new_source = on ? guest_hz : 0.0;
  // Repeating the same settings keeps the captures and schedule; a new host rate or blend mode
  // alone does not drop them either.
  if (on != s_interp_enabled || new_target != s_interp_target_hz || new_source != s_interp_source_hz) interp_drop();
  s_interp_enabled = on;
  s_interp_host_hz = host_hz;
  s_interp_target_hz = new_target;
  s_interp_source_hz = new_source;
  if (on) {
    s_interp_blend_mode = blend == 1 ? 1 : 0;
    std::printf(
        "korvalith: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render "
        "thread (%s blend; no motion vectors)\n",
        target, guest_hz, s_interp_blend_mode ? "change-adaptive" : "linear");
  } else {
    std::printf("korvalith: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
  }
  std::fflush(stdout);
}

void gl_renderer_set_interpolation_suspended(int on) {
  const int v = on != 0;
  // Dropped on both edges, so a picture from before the pause never fades into one from after it.
  if (v != s_interp_suspended) interp_drop();
  s_interp_suspended = v;
}

int gl_renderer_interpolation_owns_cadence() { return s_ctx && interp_active() ? 1 : 0; }

void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    u64* swaps) {
  if (enabled) *enabled = s_interp_enabled;
  if (suspended) *suspended = s_interp_suspended;
  if (valid) *valid = s_interp_valid;
  if (host_hz) *host_hz = s_interp_host_hz;
  if (target_hz) *target_hz = s_interp_target_hz;
  if (swaps) *swaps = s_interp_swaps;
}

// Returns the number of usable captures; at 0 the indices may be left over from before a drop.
// Null outputs are skipped.
int gl_renderer_interpolation_capture_state(int* cur, int* prev, int* w, int* h) {
  if (cur) *cur = s_interp_cur;
  if (prev) *prev = s_interp_prev;
  if (w) *w = s_interp_w;
  if (h) *h = s_interp_h;
  return s_interp_valid;
}
