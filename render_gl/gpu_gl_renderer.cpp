// OpenGL renderer: the backend table, context creation with every GL
// object, the slots that only record state, and shutdown.
#include "render_gl/gpu_gl_renderer.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_sw_renderer.h"
#include "render_gl/gpu_gl_internal.h"
#include "render_gl/gpu_gl_shaders.h"

using namespace glr;

namespace glr {

// Allocates storage with undefined contents. The filter has to be set because GL's default expects
// mipmaps and would leave the texture incomplete, and integer formats permit nothing but nearest.
// No texture is bound on return.
GLuint make_texture(GLint internal, int w, int h, GLenum format, GLenum type) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return tex;
}

// A depth_stencil_rb of 0 means colour only. Completeness is not checked here; build_targets does
// that with fbo_complete.
GLuint make_fbo(GLuint tex, GLuint depth_stencil_rb) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  if (depth_stencil_rb)
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return fbo;
}

// glClear obeys the scissor test and the write masks, so these are opened first; they stay open
// afterwards, as do the clear values. Depth is not cleared even where the attachment has it.
void clear_colour_stencil(GLuint fbo) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glStencilMask(0xFF);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace glr

namespace {

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Entry points. The loader resolves them lazily; what we check is that the
// context offers each one: core since a GL version, or through an extension.

struct EntryPoint {
  const char* name;
  int core_version;  // epoxy_gl_version() form: 33 = 3.3
  // Null when the core version is the only way to have the entry point.
  const char* extension;
  bool required;
};

// Either condition is enough: a 3.2 context still passes for glBindFragDataLocationIndexed if it
// offers GL_ARB_blend_func_extended. The entries marked false are the timing queries, which the
// renderer can do without.
constexpr EntryPoint kEntryPoints[] = {
    {"glCreateShader", 20, nullptr, true},
    {"glShaderSource", 20, nullptr, true},
    {"glCompileShader", 20, nullptr, true},
    {"glGetShaderiv", 20, nullptr, true},
    {"glGetShaderInfoLog", 20, nullptr, true},
    {"glDeleteShader", 20, nullptr, true},
    {"glCreateProgram", 20, nullptr, true},
    {"glAttachShader", 20, nullptr, true},
    {"glLinkProgram", 20, nullptr, true},
    {"glGetProgramiv", 20, nullptr, true},
    {"glGetProgramInfoLog", 20, nullptr, true},
    {"glUseProgram", 20, nullptr, true},
    {"glGetUniformLocation", 20, nullptr, true},
    {"glUniform1i", 20, nullptr, true},
    {"glUniform1f", 20, nullptr, true},
    {"glUniform2i", 20, nullptr, true},
    {"glUniform4i", 20, nullptr, true},
    {"glUniform2f", 20, nullptr, true},
    {"glUniform4f", 20, nullptr, true},
    {"glBlendColor", 14, "GL_ARB_imaging", true},
    {"glBlendFuncSeparate", 14, nullptr, true},
    {"glBlendEquationSeparate", 20, nullptr, true},
    {"glGenVertexArrays", 30, "GL_ARB_vertex_array_object", true},
    {"glBindVertexArray", 30, "GL_ARB_vertex_array_object", true},
    {"glActiveTexture", 13, nullptr, true},
    {"glGenBuffers", 15, nullptr, true},
    {"glBindBuffer", 15, nullptr, true},
    {"glBufferData", 15, nullptr, true},
    {"glVertexAttribPointer", 20, nullptr, true},
    {"glEnableVertexAttribArray", 20, nullptr, true},
    {"glBindFragDataLocationIndexed", 33, "GL_ARB_blend_func_extended", true},
    {"glGenFramebuffers", 30, "GL_ARB_framebuffer_object", true},
    {"glBindFramebuffer", 30, "GL_ARB_framebuffer_object", true},
    {"glDeleteFramebuffers", 30, "GL_ARB_framebuffer_object", true},
    {"glFramebufferTexture2D", 30, "GL_ARB_framebuffer_object", true},
    {"glCheckFramebufferStatus", 30, "GL_ARB_framebuffer_object", true},
    {"glBlitFramebuffer", 30, "GL_ARB_framebuffer_object", true},
    {"glGenRenderbuffers", 30, "GL_ARB_framebuffer_object", true},
    {"glDeleteRenderbuffers", 30, "GL_ARB_framebuffer_object", true},
    {"glBindRenderbuffer", 30, "GL_ARB_framebuffer_object", true},
    {"glRenderbufferStorage", 30, "GL_ARB_framebuffer_object", true},
    {"glFramebufferRenderbuffer", 30, "GL_ARB_framebuffer_object", true},
    {"glGenQueries", 15, nullptr, false},
    {"glDeleteQueries", 15, nullptr, false},
    {"glBeginQuery", 15, nullptr, false},
    {"glEndQuery", 15, nullptr, false},
    {"glGetQueryObjectui64v", 33, "GL_ARB_timer_query", false},
    {"glGetQueryObjectiv", 15, nullptr, false},
    {"glQueryCounter", 33, "GL_ARB_timer_query", false},
};

// Name of an entry point to treat as missing, whatever the context offers. The pointer is kept as
// given.
const char* s_hidden_entry = nullptr;
int s_have_queries = 0;

// The hidden name is tested first, because a sufficient core version would otherwise return true
// at once.
bool entry_available(const EntryPoint& e, int version) {
  if (s_hidden_entry && std::strcmp(s_hidden_entry, e.name) == 0) return false;
  if (version >= e.core_version) return true;
  return e.extension && epoxy_has_gl_extension(e.extension);
}

// False when a required entry point is missing; optional ones only
// decide whether GPU timing queries are usable.
bool check_entry_points() {
  const int version = epoxy_gl_version();
  s_have_queries = 1;
  for (const EntryPoint& e : kEntryPoints) {
    if (entry_available(e, version)) continue;
    if (e.required) return false;
    s_have_queries = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Shaders

// Up to 1024 bytes of a shader's or program's info log after a message.
template <class GetLog>
void print_log(const char* message, GLuint object, GetLog get_log) {
  // The log call writes at most 1024 bytes including the terminator, so the text always ends
  // inside the buffer. message is a printf format and must contain exactly one %s.
  char log[1025] = {};
  get_log(object, 1024, nullptr, log);
  std::printf(message, log);
  std::fflush(stdout);
}

// Returns 0 after a failed compile, with the shader object already deleted, so callers clean up
// just the stages they did receive.
GLuint compile_stage(GLenum type, const char* source) {
  const GLuint sh = glCreateShader(type);
  glShaderSource(sh, 1, &source, nullptr);
  glCompileShader(sh);
  GLint ok = 0;
  glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    print_log("korvalith: GL shader compile failed: %s\n", sh, glGetShaderInfoLog);
    glDeleteShader(sh);
    return 0;
  }
  return sh;
}

// dual_source binds the textured program's two outputs to colour 0.
GLuint build_program(const char* vs_src, const char* fs_src, bool dual_source = false) {
  const GLuint vs = compile_stage(GL_VERTEX_SHADER, vs_src);
  if (!vs) return 0;
  const GLuint fs = compile_stage(GL_FRAGMENT_SHADER, fs_src);
  if (!fs) {
    glDeleteShader(vs);
    return 0;
  }
  const GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  if (dual_source) {
    // Output bindings take effect at link time and must come before it. Both outputs go to colour
    // 0: index 0 is the colour, index 1 the second source that the blend factors can read.
    glBindFragDataLocationIndexed(prog, 0, 0, "frag");
    glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
  }
  glLinkProgram(prog);
  // The linked program no longer needs the stage objects. Attached shaders are merely marked here
  // and go away with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    print_log("korvalith: GL program link failed: %s\n", prog, glGetProgramInfoLog);
    glDeleteProgram(prog);
    return 0;
  }
  return prog;
}

// ---------------------------------------------------------------------------
// Objects

bool fbo_complete(GLuint fbo) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status == GL_FRAMEBUFFER_COMPLETE) return true;
  std::printf("korvalith: GL FBO incomplete (0x%X)\n", static_cast<unsigned>(status));
  std::fflush(stdout);
  return false;
}

// One float attribute: size counts components, offset counts bytes from the start of the vertex.
struct Attrib {
  GLuint location;
  GLint size;
  int offset;
};

void make_vertex_array(GLuint* vao, GLuint* vbo, int stride, const Attrib* attrs, int count) {
  glGenVertexArrays(1, vao);
  glGenBuffers(1, vbo);
  glBindVertexArray(*vao);
  // glVertexAttribPointer records the buffer bound at that moment, so the buffer must be bound
  // before the loop. It has no storage yet; the drawing code supplies the data.
  glBindBuffer(GL_ARRAY_BUFFER, *vbo);
  for (int i = 0; i < count; ++i) {
    glVertexAttribPointer(attrs[i].location, attrs[i].size, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(attrs[i].offset)));
    glEnableVertexAttribArray(attrs[i].location);
  }
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void set_position_defaults(GLuint prog, bool widening) {
  glUseProgram(prog);
  if (widening) {
    glUniform1f(glGetUniformLocation(prog, "u_xscale"), 1.0f);
    glUniform1f(glGetUniformLocation(prog, "u_xcenter"), 0.0f);
    glUniform1f(glGetUniformLocation(prog, "u_xoff"), 0.0f);
    glUniform1f(glGetUniformLocation(prog, "u_xhalf"), 512.0f);
  }
  // Half a hi-res pixel less 1/64: GL's pixel centres then sample the PS1's
  // integer grid, so interpolated texture coordinates step as the console's.
  glUniform1f(glGetUniformLocation(prog, "u_shift"), 0.5f / static_cast<float>(s_scale) - 1.0f / 64.0f);
  if (widening) glUniform1i(glGetUniformLocation(prog, "u_walk"), s_scale);
  glUseProgram(0);
}

// Independent of the internal scale, so it can run before s_scale is taken over. The 1 x 1
// textures are placeholders; s_present_tex gets its real size with the first uploaded frame.
bool build_present_programs() {
  s_present_tex = make_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  s_prog.present = build_program(kPresentVs, kPresentFs);
  s_prog.interp = build_program(kPresentVs, kInterpFs);
  if (!s_prog.present || !s_prog.interp) return false;
  glGenVertexArrays(1, &s_empty_vao);
  for (GLuint& t : s_interp_tex) t = make_texture(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  return true;
}

// Every program is built before the results are tested, so one failed start prints the logs of all
// the programs that do not build.
bool build_draw_programs() {
  s_prog.geo = build_program(kGeoVs, kGeoFs);
  s_prog.tex = build_program(kTexVs, kTexFs, true);
  s_prog.blit = build_program(kBlitVs, kBlitFs);
  s_prog.pack = build_program(kFullscreenVs, kPackFs);
  s_prog.stencil = build_program(kFullscreenVs, kStencilFs);
  return s_prog.geo && s_prog.tex && s_prog.blit && s_prog.pack && s_prog.stencil;
}

bool build_targets() {
  const int S = s_scale;
  // Four bytes per VRAM pixel at scale 1. A block left from an earlier failed start is used again,
  // and gl_renderer_shutdown frees it.
  if (!s_conv) s_conv = static_cast<u8*>(std::malloc(static_cast<size_t>(kVramW) * kVramH * 4));
  if (!s_conv) return false;
  // Target and scratch copy have the scaled size; the two staging textures below stay at VRAM
  // size. The raw one holds 16-bit integers, which shaders read without normalisation.
  s_hr_tex = make_texture(GL_RGBA8, kVramW * S, kVramH * S, GL_RGBA, GL_UNSIGNED_BYTE);
  s_scratch_tex = make_texture(GL_RGBA8, kVramW * S, kVramH * S, GL_RGBA, GL_UNSIGNED_BYTE);
  s_up_tex = make_texture(GL_RGBA8, kVramW, kVramH, GL_RGBA, GL_UNSIGNED_BYTE);
  s_raw_tex = make_texture(GL_R16UI, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  // Touch both staging textures once so the driver has them resident
  // before the first real upload.
  const u32 zero = 0;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, s_up_tex);
  // The four zero bytes cover both one-pixel uploads: RGBA8 takes four of them and the 16-bit
  // format two.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero);
  glBindTexture(GL_TEXTURE_2D, s_raw_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero);
  glBindTexture(GL_TEXTURE_2D, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glFinish();
  glGenRenderbuffers(1, &s_hr_rb);
  glBindRenderbuffer(GL_RENDERBUFFER, s_hr_rb);
  // Only the hi-res framebuffer gets this buffer, with the same dimensions as its colour texture.
  // The raw and scratch framebuffers have colour alone.
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kVramW * S, kVramH * S);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);

  s_hr_fbo = make_fbo(s_hr_tex, s_hr_rb);
  s_raw_fbo = make_fbo(s_raw_tex, 0);
  s_scratch_fbo = make_fbo(s_scratch_tex, 0);
  return fbo_complete(s_hr_fbo) && fbo_complete(s_raw_fbo) && fbo_complete(s_scratch_fbo);
}

// Runs after the programs are linked and before any drawing. The values in the braces follow the
// member order of the uniform structs, so a new member needs its lookup in the same position.
void lookup_uniforms_and_arrays() {
  const GLuint t = s_prog.tex;
  s_tex_u = {glGetUniformLocation(t, "u_vram"),     glGetUniformLocation(t, "u_twin"),
             glGetUniformLocation(t, "u_maskset"),  glGetUniformLocation(t, "u_filter"),
             glGetUniformLocation(t, "u_semipass"), glGetUniformLocation(t, "u_semimode")};
  const GLuint b = s_prog.blit;
  s_blit_u = {glGetUniformLocation(b, "u_src"), glGetUniformLocation(b, "u_maskset"),
              glGetUniformLocation(b, "u_src_div"), glGetUniformLocation(b, "u_src_off"),
              glGetUniformLocation(b, "u_stp_pass")};
  s_pack_u_hr = glGetUniformLocation(s_prog.pack, "u_hr");
  s_pack_u_scale = glGetUniformLocation(s_prog.pack, "u_scale");
  s_stencil_u_src = glGetUniformLocation(s_prog.stencil, "u_src");
  s_stencil_u_src_x = glGetUniformLocation(s_prog.stencil, "u_src_x");
  set_position_defaults(s_prog.geo, true);
  set_position_defaults(s_prog.tex, true);
  set_position_defaults(s_prog.blit, false);

  // Past the listed attributes: the whole triangle, for the span walk.
  const Attrib flat[] = {{0, 2, 0}, {1, 4, 8}, {2, 4, 24}, {3, 3, 40}, {4, 3, 52}};
  // The stride must match the vertex layout filled by the drawing code: the last attribute starts
  // at byte 52 and has three floats, which ends at 64.
  make_vertex_array(&s_flat_vao, &s_flat_vbo, 64, flat, 5);
  const Attrib tex[] = {{0, 2, 0},   {1, 2, 8},   {2, 4, 16},  {3, 2, 32},  {4, 2, 40},  {5, 1, 48},
                        {6, 1, 52},  {7, 4, 56},  {8, 1, 72},  {9, 1, 76},  {10, 4, 80}, {11, 3, 96},
                        {12, 3, 108}, {13, 3, 120}, {14, 3, 132}, {15, 3, 144}};
  // The last of the 16 attributes starts at byte 144 and takes 12 bytes, giving the stride of 156.
  // Adding one means changing the offsets, the stride and the count together.
  make_vertex_array(&s_tex_vao, &s_tex_vbo, 156, tex, 16);
  const Attrib blit[] = {{0, 2, 0}};
  make_vertex_array(&s_blit_vao, &s_blit_vbo, 8, blit, 1);
}

// Starts the hi-res target at zero in colour and stencil, so that init_context can declare the
// stencil valid without rebuilding it.
void clear_target() {
  glViewport(0, 0, kVramW * s_scale, kVramH * s_scale);
  clear_colour_stencil(s_hr_fbo);
}

// Returns 1 only if the wanted interval was accepted. Negative values ask for adaptive sync, which
// some drivers refuse; then 1 is tried and remembered, so later calls ask for ordinary sync.
int apply_swap_interval() {
  if (SDL_GL_SetSwapInterval(s_swap_interval) == 0) return 1;
  if (s_swap_interval < 0) {
    s_swap_interval = 1;
    SDL_GL_SetSwapInterval(1);
  }
  return 0;
}

// Returns 0 so that gl_renderer_init_context can pass it straight on. Deleting the context
// releases whatever had been built so far, and the null s_ctx makes the presentation calls return
// early.
int pipeline_failed() {
  say("korvalith: GL pipeline init failed \u2014 falling back to software renderer\n");
  SDL_GL_DeleteContext(static_cast<SDL_GLContext>(s_ctx));
  s_ctx = nullptr;
  s_raster_ok = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// State slots: each records its state and hands the same call to the
// software rasteriser, which draws in dual-raster mode and after a failure.

void glb_set_texture_filter(int on) {
  s_tex_filter = on != 0;
  sw_set_texture_filter(on);
}
int glb_texture_filter() { return s_tex_filter; }

// Two bits choose among the PS1's four blend modes. The software side receives the mode unmasked.
void glb_set_semi_transparency(int enabled, int mode) {
  s_semi_en = enabled;
  s_semi_mode = mode & 3;
  sw_set_semi_transparency(enabled, mode);
}

// Mask checking tests the stencil buffer, which has to mirror the mask bits in the target. When
// checking is switched on, pending work is drawn first and a stale stencil is then rebuilt from
// the finished picture; in the other order the new pixels would be missing from it.
void glb_set_mask_bits(int set, int check) {
  if (check && !s_mask_check) {
    flush_tex_batch();
    if (s_raster_ok) {
      flush_flat_batch();
      flush_pending_uploads();
      if (!s_stencil_valid) {
        rebuild_target_stencil(s_hr_fbo, kVramW * s_scale, kVramH * s_scale);
        // The widened passes wrote the same mask bits into the widened
        // targets, margins included.
        for (const WideSlot& t : s_wide)
          if (t.fbo) rebuild_target_stencil(t.fbo, glr::g_wide_w * s_scale, kVramH * s_scale);
        s_stencil_valid = 1;
      }
    }
  } else if ((set != 0) != (s_mask_set != 0) || (check != 0) != (s_mask_check != 0)) {
    // Earlier primitives must land under the bits they were issued with.
    flush_batches();
  }
  // Stored after the flushes, because queued primitives still have to be drawn under the old bits.
  s_mask_check = check != 0;
  s_mask_set = set != 0;
  sw_set_mask_bits(set, check);
}

// Four 5-bit fields, kept as raw register values. 2083 gives mask x = 3, mask y = 1, offset x = 2
// and offset y = 0.
void glb_set_texture_window(u32 w) {
  s_tw_mask_x = static_cast<int>(w & 31);
  s_tw_mask_y = static_cast<int>((w >> 5) & 31);
  s_tw_off_x = static_cast<int>((w >> 10) & 31);
  s_tw_off_y = static_cast<int>((w >> 15) & 31);
  sw_set_texture_window(w);
}

void glb_set_color_modulation(int r, int g, int b, int raw) {
  s_mod_r = r;
  s_mod_g = g;
  s_mod_b = b;
  s_mod_raw = raw;
  sw_set_color_modulation(r, g, b, raw);
}

// Coordinates arrive as 16.16 fixed point: 98304 becomes 1.5. When valid is 0 the old values
// remain stored, so readers must look at s_pc_valid first.
void glb_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  s_pc_valid = valid != 0;
  if (s_pc_valid) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
      s_pc_x[i] = static_cast<float>(xs[i]) / 65536.0f;
      s_pc_y[i] = static_cast<float>(ys[i]) / 65536.0f;
    }
  }
  sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  // Perspective is used only if all three values are positive; one zero or negative value drops
  // the whole triangle back to the ordinary mapping on the GL side. The software side makes its
  // own decision from the unchanged arguments.
  s_pq_valid = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
  s_pq[0] = q0;
  s_pq[1] = q1;
  s_pq[2] = q2;
  sw_set_perspective_triangle(valid, q0, q1, q2);
}

// Flushes first, because queued primitives belong to the old area. The bounds are also given to
// the software rasteriser, and glb_get_draw_area reads them back from there.
void glb_set_draw_area(int l, int t, int r, int b) {
  flush_batches();
  s_area_x1 = l;
  s_area_y1 = t;
  s_area_x2 = r;
  s_area_y2 = b;
  sw_set_draw_area(l, t, r, b);
}

void glb_get_draw_area(int* l, int* t, int* r, int* b) { sw_get_draw_area(l, t, r, b); }

// The offset itself is not stored here; the call just ends the current batches.
void glb_set_draw_offset(int, int) { flush_batches(); }

}  // namespace

// Drawing and VRAM slots live in gpu_gl_draw.cpp and gpu_gl_vram.cpp.
void glb_fill_rect(int x, int y, int w, int h, u16 colour);
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, u16 colour);
void glb_draw_gouraud_triangle(int x0, int y0, u16 c0, int x1, int y1, u16 c1, int x2, int y2, u16 c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, u16 clut_x, u16 clut_y, u16 texpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, u32 c0, int x1, int y1, int u1, int v1,
                                       u32 c1, int x2, int y2, int u2, int v2, u32 c2, u16 clut_x, u16 clut_y,
                                       u16 texpage, int raw);
void glb_draw_flat_rect(int x, int y, int w, int h, u16 colour);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, u16 clut_x, u16 clut_y, u16 texpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int us, int vs, int ue, int ve, u16 clut_x,
                                   u16 clut_y, u16 texpage);
void glb_draw_line(int x0, int y0, int x1, int y1, u16 colour);
void glb_draw_shaded_line(int x0, int y0, u16 c0, int x1, int y1, u16 c1);
int glb_render_display(u32* dst, int pitch_bytes, int x, int y, int w, int h);
int glb_render_display_hires(u32* dst, int pitch_bytes, int x, int y, int w, int h);
void glb_vram_write(int x, int y, u16 value);

// Both renderers work on the same VRAM block, which belongs to the caller and has to outlive them.
// No GL call is made, so this may come before the context exists.
void glb_init(u16* vram) {
  s_vram = vram;
  sw_renderer_init(vram);
}

// Records a wish from 1 to 4 that takes effect at the next gl_renderer_init_context, since
// programs and targets are built for one scale. glb_scale keeps returning the scale in use until
// then. The software rasteriser stays at 1.
void glb_set_scale(int factor) {
  s_req_scale = std::clamp(factor, 1, 4);
  sw_renderer_set_scale(1);
}

int glb_scale() { return s_scale; }

namespace {
// Filled by position, so the order must follow RendererBackend. Several slots have the same
// signature, such as fill_rect, draw_flat_rect and draw_line, and exchanging those would compile
// without complaint.
const RendererBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};
}  // namespace

const RendererBackend* gl_backend_get() { return &GL_BACKEND; }

// Has an effect only if called before gl_renderer_init_context, where the entry points are
// checked. Null hides nothing.
void gl_renderer_test_hide_entry_point(const char* name) { s_hidden_entry = name; }

int gl_renderer_pipeline_ready() { return s_raster_ok; }

// Returns 1 with a working pipeline and 0 otherwise, after which the software rasteriser has to
// draw. The order matters: context, entry points, present programs, scale, drawing programs and
// targets, and finally the uniforms and state that depend on them.
int gl_renderer_init_context(SDL_Window* window) {
  // A size of 0 forces the first CPU frame to specify storage for the new context's texture.
  s_present_w = s_present_h = 0;
  s_win = window;
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  SDL_GLContext ctx = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!ctx) {
    std::printf("korvalith: GL context creation failed (%s)\n", window ? SDL_GetError() : "no window");
    std::fflush(stdout);
    return 0;
  }
  if (SDL_GL_MakeCurrent(window, ctx) != 0) {
    std::printf("korvalith: MakeCurrent failed (%s)\n", SDL_GetError());
    std::fflush(stdout);
    SDL_GL_DeleteContext(ctx);
    return 0;
  }
  s_ctx = ctx;
  apply_swap_interval();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  const GLubyte* version = glGetString(GL_VERSION);
  std::printf("korvalith: OpenGL context created (%s)\n", version ? reinterpret_cast<const char*>(version) : "?");
  std::fflush(stdout);

  // The check comes before the first shader or framebuffer call, so a context lacking a required
  // function is given up without calling it.
  if (!check_entry_points() || !build_present_programs()) return pipeline_failed();
  // The scale is fixed here for the life of the context. Target sizes, u_shift and u_walk are all
  // derived from it below.
  s_scale = s_req_scale;
  if (!build_draw_programs() || !build_targets()) return pipeline_failed();
  lookup_uniforms_and_arrays();
  present_objects_init();
  clear_target();

  reset_batches();
  coherence_reset_at_creation();
  // True without a rebuild because clear_target has just zeroed both the colour and the stencil.
  s_stencil_valid = 1;
  // Opens the gate that VRAM and widened presentation and the bezel check, so it is set after
  // every object exists.
  s_raster_ok = 1;
  gl_renderer_invalidate_present();
  // The bounds are inclusive and cover the whole of VRAM, because the target was only cleared and
  // does not yet hold what VRAM contains.
  up_add(0, 0, kVramW - 1, kVramH - 1);
  if (s_cpu_auth_dual)
    std::printf("korvalith: GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO "
                "readback)\n",
                s_scale);
  else
    std::printf("korvalith: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU "
                "copy/upload)\n",
                s_scale);
  std::fflush(stdout);
  return 1;
}

// Before a context exists the value is just recorded, and gl_renderer_init_context applies it.
// Afterwards it takes effect at once.
void gl_renderer_set_swap_interval(int interval) {
  s_swap_interval = interval;
  if (s_ctx) apply_swap_interval();
}

// May be called without a context or after a failed start: each GL step is guarded, and the rest
// only resets state. A later gl_renderer_init_context then starts afresh.
void gl_renderer_shutdown() {
  // The read-back below needs our context, whoever made theirs current.
  if (s_ctx && s_win) SDL_GL_MakeCurrent(s_win, static_cast<SDL_GLContext>(s_ctx));
  // Pixels that exist only in the GPU's target have to be brought back while the context lives, or
  // the software renderer would continue from an outdated VRAM.
  if (s_raster_ok && s_gpu_dirty) read_rule();
  // Deletes GL objects, so it too must come before the context goes. The widened size is then
  // zeroed, which makes gl_renderer_present_wide_fbo refuse.
  if (s_ctx) wide_free_all();
  glr::g_wide_w = glr::g_wide_off = 0;
  if (s_ctx) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(s_ctx));
  s_ctx = nullptr;
  // The context took every texture and framebuffer with it.
  present_objects_drop();
  interp_objects_drop();
  std::free(s_conv);
  s_conv = nullptr;
  s_raster_ok = 0;
  s_present_w = s_present_h = 0;
  coherence_shutdown();
  reset_batches();
  // Zeroed names matter beyond tidiness: the overlay and CPU presentation code tests
  // s_prog.present to see whether it can draw.
  s_prog = {};
}
