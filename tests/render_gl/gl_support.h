// One GL context for the whole test (or benchmark) process: a private Xvfb
// with GLX, a hidden SDL window asking for OpenGL 3.3 core, and the
// renderer's pipeline on it (Mesa's llvmpipe).
#pragma once
#include <SDL.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_renderer.h"
#include "tests/support/xvfb.h"

namespace gltest {

struct GlHost {
  std::unique_ptr<testsupport::XvfbDisplay> x;
  SDL_Window* window = nullptr;
  std::string error;
};

inline GlHost& host() {
  static GlHost h = [] {
    GlHost g;
    g.x = std::make_unique<testsupport::XvfbDisplay>(640, 480);
    if (!g.x->ok()) {
      g.error = g.x->error();
      return g;
    }
    // This process owns SDL here; the display is its own private one.
    setenv("DISPLAY", g.x->name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      g.error = SDL_GetError();
      return g;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    g.window = SDL_CreateWindow("gl-renderer-test", 0, 0, 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!g.window) g.error = SDL_GetError();
    return g;
  }();
  return h;
}

// Creates the pipeline at the requested scale (again after a shutdown).
inline bool start_pipeline(int scale = 1) {
  GlHost& h = host();
  if (!h.window) return false;
  if (gl_renderer_pipeline_ready() && glb_scale() == scale) {
    // Other tests in this process may have made their own context current.
    return SDL_GL_MakeCurrent(h.window, static_cast<SDL_GLContext>(glr::s_ctx)) == 0;
  }
  gl_renderer_shutdown();
  glb_set_scale(scale);
  gl_renderer_set_cpu_auth_dual(0);
  return gl_renderer_init_context(h.window) != 0;
}

// Leaves no VRAM pointer behind that a later read-back could write through.
inline void unbind_vram() {
  gl_renderer_sync_cpu();
  gl_backend_get()->init(nullptr);
}

// Drawing state every scene starts from, set through a backend's slots.
inline void reset_state(const RendererBackend* b) {
  b->set_mask_bits(0, 0);
  b->set_semi_transparency(0, 0);
  b->set_texture_window(0);
  b->set_color_modulation(128, 128, 128, 0);
  b->set_texture_filter(0);
  b->set_draw_area(0, 0, 1023, 511);
  b->set_precise_triangle(0, 0, 0, 0, 0, 0, 0);  // lines leave it set
  b->set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
}

}  // namespace gltest
