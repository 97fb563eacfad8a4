// GLSL sources of the OpenGL renderer's seven programs.
#pragma once

namespace glr {

// One full-screen triangle from gl_VertexID (present, blend, pack, stencil).
inline constexpr const char* kFullscreenVs = R"(#version 330
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Presentation samples a rectangle of a texture into the viewport.
inline constexpr const char* kPresentVs = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  v_uv = u_uv_rect.xy + (p * 0.5 + 0.5) * u_uv_rect.zw;
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// The display colour model (a 32x32x32 table of the 15-bit colours) and
// scanlines, which darken between source lines and fade in as the picture
// grows from 1x to 2x.
#define KORVALITH_GL_SCANLINE                                                          \
  "uniform int u_scanline;\n"                                                          \
  "uniform float u_scanline_strength;\n"                                               \
  "uniform float u_scanline_lines;\n"                                                  \
  "uniform float u_scanline_scale;\n"                                                  \
  "uniform int u_lut;\n"                                                               \
  "uniform sampler3D u_lut_tex;\n"                                                     \
  "vec3 psx_lut(vec3 c) {\n"                                                           \
  "  if (u_lut == 0) return c;\n"                                                     \
  "  return texture(u_lut_tex, (c * (255.0 / 8.0) + 0.5) / 32.0).rgb;\n"               \
  "}\n"                                                                                \
  "vec3 psx_scanline(vec3 c, float v) {\n"                                             \
  "  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                          \
  "  if (u_scanline == 0 || gate <= 0.0) return c;\n"                                  \
  "  float p = fract(v * u_scanline_lines);\n"                                         \
  "  return c * (1.0 - u_scanline_strength * gate * (1.0 - sin(3.14159265 * p)));\n"   \
  "}\n"

// Presentation: direct, sharp-bilinear (pixels stay sharp, only their
// borders blend) or Catmull-Rom bicubic in nine linear taps.
inline constexpr const char* kPresentFs =
    "#version 330\n"
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform int u_sharp;\n"
    "uniform vec2 u_sharp_scale;\n"
    "uniform vec2 u_tex_size;\n"
    "uniform int u_keep_alpha;\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n" KORVALITH_GL_SCANLINE
    "vec3 sharp_bilinear(vec2 uv) {\n"
    "  vec2 scale = max(u_sharp_scale, vec2(1.0));\n"
    "  vec2 t = uv * u_tex_size;\n"
    "  vec2 tf = floor(t);\n"
    "  vec2 d = t - tf - 0.5;\n"
    "  vec2 band = 0.5 - 0.5 / scale;\n"
    "  vec2 c = (tf + (d - clamp(d, -band, band)) * scale + 0.5) / u_tex_size;\n"
    "  vec2 a = u_uv_rect.xy, b = u_uv_rect.xy + u_uv_rect.zw;\n"
    "  return texture(u_tex, clamp(c, min(a, b), max(a, b))).rgb;\n"
    "}\n"
    "vec3 bicubic(vec2 uv) {\n"
    "  vec2 t = uv * u_tex_size;\n"
    "  vec2 tc = floor(t - 0.5) + 0.5;\n"
    "  vec2 f = t - tc;\n"
    "  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));\n"
    "  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);\n"
    "  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));\n"
    "  vec2 w3 = f * f * (-0.5 + 0.5 * f);\n"
    "  vec2 w12 = w1 + w2;\n"
    "  vec2 p0 = (tc - 1.0) / u_tex_size;\n"
    "  vec2 p12 = (tc + w2 / w12) / u_tex_size;\n"
    "  vec2 p3 = (tc + 2.0) / u_tex_size;\n"
    "  vec3 c = texture(u_tex, vec2(p0.x, p0.y)).rgb * w0.x * w0.y\n"
    "         + texture(u_tex, vec2(p12.x, p0.y)).rgb * w12.x * w0.y\n"
    "         + texture(u_tex, vec2(p3.x, p0.y)).rgb * w3.x * w0.y\n"
    "         + texture(u_tex, vec2(p0.x, p12.y)).rgb * w0.x * w12.y\n"
    "         + texture(u_tex, vec2(p12.x, p12.y)).rgb * w12.x * w12.y\n"
    "         + texture(u_tex, vec2(p3.x, p12.y)).rgb * w3.x * w12.y\n"
    "         + texture(u_tex, vec2(p0.x, p3.y)).rgb * w0.x * w3.y\n"
    "         + texture(u_tex, vec2(p12.x, p3.y)).rgb * w12.x * w3.y\n"
    "         + texture(u_tex, vec2(p3.x, p3.y)).rgb * w3.x * w3.y;\n"
    "  return c;\n"
    "}\n"
    "void main() {\n"
    "  vec3 c = u_sharp == 1 ? sharp_bilinear(v_uv) : u_sharp == 2 ? bicubic(v_uv) : texture(u_tex, v_uv).rgb;\n"
    "  float a = u_keep_alpha == 1 ? texture(u_tex, v_uv).a : 1.0;\n"
    "  frag = vec4(psx_scanline(psx_lut(c), v_uv.y), a);\n"
    "}\n";

// Temporal blending: a cross-fade, or (change-adaptive) a fade only where
// the two frames differ a little and a snap to the nearer one elsewhere.
inline constexpr const char* kInterpFs =
    "#version 330\n"
    "uniform sampler2D u_prev;\n"
    "uniform sampler2D u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n" KORVALITH_GL_SCANLINE
    "void main() {\n"
    "  vec3 p = texture(u_prev, v_uv).rgb;\n"
    "  vec3 c = texture(u_curr, v_uv).rgb;\n"
    "  float a = u_alpha;\n"
    "  if (u_blend_mode == 1) {\n"
    "    vec3 d = abs(c - p);\n"
    "    float change = max(d.r, max(d.g, d.b));\n"
    "    a = mix(step(0.5, u_alpha), u_alpha, 1.0 - smoothstep(0.08, 0.20, change));\n"
    "  }\n"
    "  frag = vec4(psx_scanline(psx_lut(mix(p, c, a)), v_uv.y), 1.0);\n"
    "}\n";

// VRAM position to clip space, after the widening transform (identity with
// the default uniforms; a negative scale stretches only beyond a centre band).
#define KORVALITH_GL_POSITION                                                   \
  "uniform float u_xscale;\n"                                                   \
  "uniform float u_xcenter;\n"                                                  \
  "uniform float u_xoff;\n"                                                     \
  "uniform float u_xhalf;\n"                                                    \
  "uniform float u_shift;\n"                                                    \
  "float widen(float x) {\n"                                                    \
  "  if (u_xscale >= 0.0) return (x - u_xcenter) * u_xscale + u_xcenter;\n"     \
  "  float s = -u_xscale, h = u_xhalf / s;\n"                                   \
  "  float l = u_xcenter - h, r = u_xcenter + h;\n"                             \
  "  if (x < l) return l + (x - l) * s;\n"                                      \
  "  if (x > r) return r + (x - r) * s;\n"                                      \
  "  return x;\n"                                                               \
  "}\n"                                                                         \
  "vec2 vram_ndc(vec2 p) {\n"                                                   \
  "  float x = widen(p.x);\n"                                                   \
  "  return vec2((x + u_shift + u_xoff) / u_xhalf - 1.0, (p.y + u_shift) / 256.0 - 1.0);\n" \
  "}\n"

inline constexpr const char* kGeoVs =
    "#version 330\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n" KORVALITH_GL_POSITION
    "out vec4 v_col;\n"
    "void main() {\n"
    "  gl_Position = vec4(vram_ndc(a_pos), 0.0, 1.0);\n"
    "  v_col = a_col;\n"
    "}\n";

inline constexpr const char* kGeoFs = R"(#version 330
in vec4 v_col;
out vec4 frag;
void main() { frag = v_col; }
)";

inline constexpr const char* kTexVs =
    "#version 330\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n" KORVALITH_GL_POSITION
    "noperspective out vec2 v_uv_affine;\n"
    "smooth out vec2 v_uv_persp;\n"
    "noperspective out vec4 v_col;\n"
    "flat out ivec2 v_tpage;\n"
    "flat out ivec2 v_clut;\n"
    "flat out int v_depth;\n"
    "flat out int v_raw;\n"
    "flat out ivec4 v_limits;\n"
    "flat out int v_semi;\n"
    "flat out int v_persp;\n"
    "void main() {\n"
    "  v_uv_affine = a_uv;\n"
    "  v_uv_persp = a_uv;\n"
    "  v_col = a_col;\n"
    "  v_tpage = ivec2(a_tpage + 0.5);\n"
    "  v_clut = ivec2(a_clut + 0.5);\n"
    "  v_depth = int(a_depth + 0.5);\n"
    "  v_raw = int(a_raw + 0.5);\n"
    "  v_limits = ivec4(floor(a_limits + 0.5));\n"
    "  v_semi = int(a_semi + 0.5);\n"
    "  v_persp = a_q > 0.0 ? 1 : 0;\n"
    "  float w = a_q > 0.0 ? 1.0 / a_q : 1.0;\n"
    "  gl_Position = vec4(vram_ndc(a_pos) * w, 0.0, w);\n"
    "}\n";

inline constexpr const char* kTexFs = R"(#version 330
uniform usampler2D u_vram;
uniform ivec4 u_twin;  // mask x, mask y, offset x, offset y
uniform int u_maskset;
uniform int u_filter;
uniform int u_semipass;
uniform int u_semimode;
uniform float u_shift;
noperspective in vec2 v_uv_affine;
smooth in vec2 v_uv_persp;
noperspective in vec4 v_col;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
flat in int v_persp;
out vec4 frag;
out vec4 blend_factor;

uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }

uint fetch_texel(int u, int v) {
  u &= 255;
  v &= 255;
  if (u_twin.x != 0 || u_twin.y != 0) {
    u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);
    v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);
  } else {
    u = clamp(u, v_limits.x, v_limits.z);
    v = clamp(v, v_limits.y, v_limits.w);
  }
  if (v_depth == 0) {
    uint hw = vram_at(v_tpage.x + u / 4, v_tpage.y + v);
    return vram_at(v_clut.x + int((hw >> uint((u & 3) * 4)) & 15u), v_clut.y);
  }
  if (v_depth == 1) {
    uint hw = vram_at(v_tpage.x + u / 2, v_tpage.y + v);
    return vram_at(v_clut.x + int((hw >> uint((u & 1) * 8)) & 255u), v_clut.y);
  }
  return vram_at(v_tpage.x + u, v_tpage.y + v);
}

// The same 5-to-8-bit step as uploads and flat colours, so a neutral
// modulation (128) packs back to the texel's own value.
vec3 texel_rgb(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)) * (8.0 / 255.0); }

void main() {
  vec2 uv = v_persp != 0 ? v_uv_persp : v_uv_affine;
  vec3 c;
  bool stp;
  if (u_filter == 0) {
    uint t = fetch_texel(int(floor(uv.x)), int(floor(uv.y)));
    if (t == 0u) discard;
    c = texel_rgb(t);
    stp = (t & 0x8000u) != 0u;
  } else {
    uv += vec2(u_shift);
    vec2 fi = floor(uv);
    int iu = int(fi.x), iv = int(fi.y);
    vec2 f = uv - fi - 0.5;
    int sx = f.x < 0.0 ? -1 : 1, sy = f.y < 0.0 ? -1 : 1;
    f = abs(f);
    uint t[4];
    t[0] = fetch_texel(iu, iv);
    if (t[0] == 0u) discard;
    t[1] = fetch_texel(iu + sx, iv);
    t[2] = fetch_texel(iu, iv + sy);
    t[3] = fetch_texel(iu + sx, iv + sy);
    float w[4];
    w[0] = (1.0 - f.x) * (1.0 - f.y);
    w[1] = f.x * (1.0 - f.y);
    w[2] = (1.0 - f.x) * f.y;
    w[3] = f.x * f.y;
    vec3 sum = vec3(0.0);
    float total = 0.0, masked = 0.0;
    for (int i = 0; i < 4; ++i) {
      if (t[i] == 0u) w[i] = 0.0;
      sum += texel_rgb(t[i]) * w[i];
      total += w[i];
      if ((t[i] & 0x8000u) != 0u) masked += w[i];
    }
    c = sum / total;
    stp = masked / total >= 0.5;
  }
  if (u_semipass == 1 && stp) discard;
  if (u_semipass == 2 && !stp) discard;
  if (v_raw == 0) {
    // The console's product in 5-bit steps: texel * colour / 16, colour in
    // eighths (128 leaves the texel as it is).
    vec3 t5 = floor(c * (255.0 / 8.0) + 0.001);
    vec3 m5 = floor(v_col.rgb * (255.0 / 8.0) + 0.001);
    c = min(floor(t5 * m5 / 16.0), vec3(31.0)) * (8.0 / 255.0);
  }
  float dst = 0.0;
  if (u_semimode == 4 && v_semi != 0 && stp) {
    if (v_semi == 1) {
      dst = 0.5;
      c *= 0.5;
    } else {
      dst = 1.0;
      if (v_semi == 4) c *= 0.25;
    }
  }
  frag = vec4(c, (stp || u_maskset != 0) ? 1.0 : 0.0);
  blend_factor = vec4(0.0, 0.0, 0.0, dst);
}
)";

inline constexpr const char* kBlitVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() { gl_Position = vec4((a_pos + u_shift) / vec2(512.0, 256.0) - 1.0, 0.0, 1.0); }
)";

inline constexpr const char* kBlitFs = R"(#version 330
uniform sampler2D u_src;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
uniform int u_stp_pass;  // 0 all, 1 bit 15 clear only, 2 bit 15 set only
out vec4 frag;
void main() {
  vec4 t = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_src_div + u_src_off, 0);
  bool stp = t.a >= 0.5;
  if (u_stp_pass == 1 && stp) discard;
  if (u_stp_pass == 2 && !stp) discard;
  frag = vec4(t.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";

inline constexpr const char* kPackFs = R"(#version 330
uniform sampler2D u_hr;
uniform int u_scale;
out uvec4 frag;
void main() {
  vec4 t = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
  uvec3 c = uvec3(round(t.rgb * 255.0)) >> 3u;
  frag = uvec4(c.r | (c.g << 5u) | (c.b << 10u) | (t.a >= 0.5 ? 0x8000u : 0u), 0u, 0u, 0u);
}
)";

inline constexpr const char* kStencilFs = R"(#version 330
uniform sampler2D u_src;
uniform int u_src_x;
out vec4 frag;
void main() {
  if (texelFetch(u_src, ivec2(gl_FragCoord.xy) - ivec2(u_src_x, 0), 0).a < 0.5) discard;
  frag = vec4(0.0);
}
)";

#undef KORVALITH_GL_POSITION

}  // namespace glr
