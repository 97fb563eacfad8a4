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

// The software rasteriser's triangle walk, shared by the flat and textured
// programs. The vertex stage widens the triangle by a pixel on every side
// (corners in target pixels, u_walk = the scale, 0 = off), so that GL
// reaches every pixel the walk covers; the fragment stage then keeps exactly
// the walk's pixels and steps attributes as it does: along the edges per row
// from the exact edge, then across the span from its first pixel.
#define KORVALITH_GL_WALK_VS                                                        \
  "uniform int u_walk;\n"                                                           \
  "vec4 walk_position(vec2 p0, vec2 p1, vec2 p2, int i) {\n"                        \
  "  vec2 P[3] = vec2[3](p0, p1, p2);\n"                                            \
  "  vec2 a = P[i], b = P[(i + 1) % 3], c = P[(i + 2) % 3];\n"                      \
  "  float area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);\n"         \
  "  vec2 q = a;\n"                                                                 \
  "  if (area != 0.0) {\n"                                                          \
  "    float sg = area > 0.0 ? 1.0 : -1.0;\n"                                       \
  "    vec2 e1 = normalize(b - a), e2 = normalize(c - a);\n"                        \
  "    vec2 o1 = -sg * vec2(-e1.y, e1.x), o2 = sg * vec2(-e2.y, e2.x);\n"           \
  "    float k = 1.0 / max(1.0 + dot(o1, o2), 1e-4);\n"                             \
  "    q = a + (o1 + o2) * min(k, 4096.0);\n"                                       \
  "  }\n"                                                                           \
  "  return vec4((q + 0.5) / (vec2(512.0, 256.0) * float(u_walk)) - 1.0, 0.0, 1.0);\n" \
  "}\n"

// Edges are the walk's: the first pixel at or right of the exact edge at
// the row's top (its fixed-point step gives exactly that for rows less than
// 2048 below the edge's start). `precise` where the driver has it: a fused
// multiply-add rounds differently from the CPU's separate steps.
#define KORVALITH_GL_WALK_FS                                                        \
  "#ifdef GL_ARB_gpu_shader5\n"                                                      \
  "#define WPRECISE precise\n"                                                      \
  "#else\n"                                                                         \
  "#define WPRECISE\n"                                                              \
  "#endif\n"                                                                        \
  "uniform int u_walk;\n"                                                           \
  "int w_top, w_bot, w_sa, w_sb;\n"                                                 \
  "bool w_long_left;\n"                                                             \
  "float w_tl, w_ts, w_s;\n"                                                        \
  "// n / d (d > 0, |n / d| < 2^24) rounded to nearest even as the CPU\n"           \
  "// divides, by long division: GL's own division may be an ulp off, and a\n"      \
  "// later truncation turns that into a whole texel or level.\n"                  \
  "float wdiv(int n, int d) {\n"                                                    \
  "  if (n == 0) return 0.0;\n"                                                     \
  "  bool neg = n < 0;\n"                                                           \
  "  n = abs(n);\n"                                                                 \
  "  uint q = uint(n / d);\n"                                                       \
  "  int r = n - (n / d) * d, shift = 0;\n"                                         \
  "  while (q < 0x1000000u) {\n"                                                    \
  "    r *= 2;\n"                                                                   \
  "    q = q * 2u + (r >= d ? 1u : 0u);\n"                                          \
  "    if (r >= d) r -= d;\n"                                                       \
  "    ++shift;\n"                                                                  \
  "  }\n"                                                                           \
  "  uint m = q >> 1;\n"                                                            \
  "  if ((q & 1u) != 0u && (r != 0 || (m & 1u) != 0u)) ++m;\n"                      \
  "  float f = float(m) * intBitsToFloat((128 - shift) << 23);\n"                   \
  "  return neg ? -f : f;\n"                                                        \
  "}\n"                                                                             \
  "int edge_x(ivec2 a, ivec2 b, int y) {\n"                                         \
  "  int dx = b.x - a.x, dy = b.y - a.y, n = dx * (y - a.y);\n"                     \
  "  return a.x + (n >= 0 ? (n + dy - 1) / dy : -((-n) / dy));\n"                   \
  "}\n"                                                                             \
  "bool walk_pixel(ivec2 p, ivec2 p0, ivec2 p1, ivec2 p2) {\n"                      \
  "  ivec2 P[3] = ivec2[3](p0, p1, p2);\n"                                          \
  "  int i0 = 0, i1 = 1, i2 = 2, t;\n"                                              \
  "  if (P[i1].y < P[i0].y) { t = i0; i0 = i1; i1 = t; }\n"                         \
  "  if (P[i2].y < P[i1].y) { t = i1; i1 = i2; i2 = t; }\n"                         \
  "  if (P[i1].y < P[i0].y) { t = i0; i0 = i1; i1 = t; }\n"                         \
  "  if (p.y < P[i0].y || p.y >= P[i2].y) return false;\n"                          \
  "  bool upper = p.y < P[i1].y;\n"                                                 \
  "  int ia = upper ? i0 : i1, ib = upper ? i1 : i2;\n"                             \
  "  int xl = edge_x(P[i0], P[i2], p.y), xs = edge_x(P[ia], P[ib], p.y);\n"         \
  "  bool ll = xl <= xs;\n"                                                         \
  "  int left = ll ? xl : xs, right = ll ? xs : xl;\n"                              \
  "  if (p.x < left || p.x >= right) return false;\n"                               \
  "  w_top = i0; w_bot = i2; w_sa = ia; w_sb = ib; w_long_left = ll;\n"             \
  "  w_tl = wdiv(p.y - P[i0].y, P[i2].y - P[i0].y);\n"                               \
  "  w_ts = wdiv(p.y - P[ia].y, P[ib].y - P[ia].y);\n"                               \
  "  w_s = wdiv(p.x - left, max(right - left, 1));\n"                                \
  "  return true;\n"                                                                \
  "}\n"                                                                             \
  "float walk_attr(vec3 a) {\n"                                                     \
  "  WPRECISE float al = a[w_top] + (a[w_bot] - a[w_top]) * w_tl;\n"                \
  "  WPRECISE float as = a[w_sa] + (a[w_sb] - a[w_sa]) * w_ts;\n"                   \
  "  float l = w_long_left ? al : as, r = w_long_left ? as : al;\n"                 \
  "  WPRECISE float v = l + (r - l) * w_s;\n"                                       \
  "  return v;\n"                                                                   \
  "}\n"                                                                             \
  "int walk_attr_whole(vec3 a) {\n"                                                 \
  "  WPRECISE float al = a[w_top] + trunc((a[w_bot] - a[w_top]) * w_tl);\n"         \
  "  WPRECISE float as = a[w_sa] + trunc((a[w_sb] - a[w_sa]) * w_ts);\n"            \
  "  float l = w_long_left ? al : as, r = w_long_left ? as : al;\n"                 \
  "  WPRECISE float d = (r - l) * w_s;\n"                                           \
  "  return int(l) + int(d);\n"                                                     \
  "}\n"                                                                             \
  "vec3 channel(vec3 c, int sh) { return floor(mod(floor(c / float(1 << sh)), 32.0)); }\n"

// Each vertex carries all three corners of its triangle, in target pixels: two in a_w01 and the
// third in a_w2.xy. a_w2.z is 0 for the ordinary path, otherwise 1 plus the index of this vertex's
// corner; here it must stay within 1 to 3, because walk - 1 indexes a three-element array. The
// flat outputs come from a single vertex, so the three must agree on corners and colours. Rounding
// uses floor(x + 0.5) because int() truncates toward zero: a corner at -3 would become int(-2.5) =
// -2, where floor gives -3. The walk path bypasses vram_ndc, so the widening uniforms do not
// affect it.
inline constexpr const char* kGeoVs =
    "#version 330\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "layout(location = 2) in vec4 a_w01;\n"
    "layout(location = 3) in vec3 a_w2;\n"
    "layout(location = 4) in vec3 a_wcol;\n" KORVALITH_GL_POSITION KORVALITH_GL_WALK_VS
    "out vec4 v_col;\n"
    "flat out ivec4 v_w01;\n"
    "flat out ivec3 v_w2;\n"
    "flat out vec3 v_wcol;\n"
    "void main() {\n"
    "  int walk = int(a_w2.z + 0.5);\n"
    "  if (u_walk != 0 && walk != 0)\n"
    "    gl_Position = walk_position(a_w01.xy, a_w01.zw, a_w2.xy, walk - 1);\n"
    "  else\n"
    "    gl_Position = vec4(vram_ndc(a_pos), 0.0, 1.0);\n"
    "  v_col = a_col;\n"
    "  v_w01 = ivec4(floor(a_w01 + 0.5));\n"
    "  v_w2 = ivec3(floor(a_w2 + 0.5));\n"
    "  v_wcol = a_wcol;\n"
    "}\n";

// walk_pixel must run first: besides rejecting pixels it sets the w_ globals that walk_attr_whole
// reads. Colours come from the flat v_wcol, one packed 15-bit colour per corner, because v_col is
// interpolated over the enlarged triangle and no longer matches the corners. Truncation is toward
// zero, so direction matters: halfway down an edge, 0 to 31 gives trunc(15.5) = 15, while 31 to 0
// gives 31 - 15 = 16. Level 15 is written as 120/255, which kPackFs turns back into 15. The
// extension is only enabled, not required, so a driver without it still compiles the shader with
// WPRECISE empty.
inline constexpr const char* kGeoFs =
    "#version 330\n"
    "#extension GL_ARB_gpu_shader5 : enable\n"
    "in vec4 v_col;\n"
    "flat in ivec4 v_w01;\n"
    "flat in ivec3 v_w2;\n"
    "flat in vec3 v_wcol;\n"
    "out vec4 frag;\n" KORVALITH_GL_WALK_FS
    "void main() {\n"
    "  if (u_walk == 0 || v_w2.z == 0) {\n"
    "    frag = v_col;\n"
    "    return;\n"
    "  }\n"
    "  if (!walk_pixel(ivec2(gl_FragCoord.xy), v_w01.xy, v_w01.zw, v_w2.xy)) discard;\n"
    "  // Whole 5-bit steps along the edges, truncated again across the span.\n"
    "  ivec3 c = ivec3(walk_attr_whole(channel(v_wcol, 0)), walk_attr_whole(channel(v_wcol, 5)),\n"
    "                  walk_attr_whole(channel(v_wcol, 10)));\n"
    "  frag = vec4(vec3(clamp(c, 0, 31)) * (8.0 / 255.0), v_col.a);\n"
    "}\n";

// A positive a_q makes w = 1 / a_q, and the position is multiplied by that w so the divide lands
// on the same screen point: q = 0.5 gives w = 2 and (2x, 2y, 0, 2), which is (x, y) again. Only
// the smooth v_uv_persp feels the difference; the noperspective outputs stay linear on screen.
// Corner values 1 to 3 in a_w2.z replace the position with one whose w is 1, so the fragment stage
// has to redo perspective from v_wq. Values from 4 mark sprites, which keep the ordinary position.
// Locations 0 to 15 use up the sixteen attributes GL guarantees, so further data must be packed.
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
    "layout(location = 9) in float a_q;\n"
    "layout(location = 10) in vec4 a_w01;\n"
    "layout(location = 11) in vec3 a_w2;\n"
    "layout(location = 12) in vec3 a_wu;\n"
    "layout(location = 13) in vec3 a_wv;\n"
    "layout(location = 14) in vec3 a_wq;\n"
    "layout(location = 15) in vec3 a_wc;\n" KORVALITH_GL_POSITION KORVALITH_GL_WALK_VS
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
    "flat out ivec4 v_w01;\n"
    "flat out ivec3 v_w2;\n"
    "flat out vec3 v_wu, v_wv, v_wq, v_wc;\n"
    "void main() {\n"
    "  v_w01 = ivec4(floor(a_w01 + 0.5));\n"
    "  v_w2 = ivec3(floor(a_w2 + 0.5));\n"
    "  v_wu = a_wu;\n"
    "  v_wv = a_wv;\n"
    "  v_wq = a_wq;\n"
    "  v_wc = a_wc;\n"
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
    "  if (u_walk != 0 && v_w2.z >= 1 && v_w2.z <= 3)\n"
    "    gl_Position = walk_position(a_w01.xy, a_w01.zw, a_w2.xy, v_w2.z - 1);\n"
    "}\n";

// A texel of 0 is transparent and discarded; bit 15 becomes stp, which selects the pass, the
// blending and the output alpha. A 4-bit texel at u = 6 lies in halfword 1 of its row, shifted
// right by 8, and indexes the CLUT row. When filtering, the nearest texel must be nonzero and
// weighs at least 0.25, so the division by total cannot hit zero. Modulation works on 5-bit steps:
// texel 20 with colour 128 is 20 * 16 / 16 = 20, and with 255 it is 38, capped at 31.
// Semi-transparent scaling comes after modulation, and blend_factor.a carries the destination's
// weight.
inline constexpr const char* kTexFs =
    "#version 330\n"
    "#extension GL_ARB_gpu_shader5 : enable\n"
    "uniform usampler2D u_vram;\n"
    "uniform ivec4 u_twin;  // mask x, mask y, offset x, offset y\n"
    "uniform int u_maskset;\n"
    "uniform int u_filter;\n"
    "uniform int u_semipass;\n"
    "uniform int u_semimode;\n"
    "uniform float u_shift;\n"
    "noperspective in vec2 v_uv_affine;\n"
    "smooth in vec2 v_uv_persp;\n"
    "noperspective in vec4 v_col;\n"
    "flat in ivec2 v_tpage;\n"
    "flat in ivec2 v_clut;\n"
    "flat in int v_depth;\n"
    "flat in int v_raw;\n"
    "flat in ivec4 v_limits;\n"
    "flat in int v_semi;\n"
    "flat in int v_persp;\n"
    "flat in ivec4 v_w01;\n"
    "flat in ivec3 v_w2;\n"
    "flat in vec3 v_wu, v_wv, v_wq, v_wc;\n"
    "out vec4 frag;\n"
    "out vec4 blend_factor;\n"
    "bool g_clamp = true;\n"
    KORVALITH_GL_WALK_FS
    "uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }\n"
    "uint fetch_texel(int u, int v) {\n"
    "  u &= 255;\n"
    "  v &= 255;\n"
    "  if (u_twin.x != 0 || u_twin.y != 0) {\n"
    "    u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);\n"
    "    v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);\n"
    "  } else if (g_clamp) {\n"
    "    u = clamp(u, v_limits.x, v_limits.z);\n"
    "    v = clamp(v, v_limits.y, v_limits.w);\n"
    "  }\n"
    "  if (v_depth == 0) {\n"
    "    uint hw = vram_at(v_tpage.x + u / 4, v_tpage.y + v);\n"
    "    return vram_at(v_clut.x + int((hw >> uint((u & 3) * 4)) & 15u), v_clut.y);\n"
    "  }\n"
    "  if (v_depth == 1) {\n"
    "    uint hw = vram_at(v_tpage.x + u / 2, v_tpage.y + v);\n"
    "    return vram_at(v_clut.x + int((hw >> uint((u & 1) * 8)) & 255u), v_clut.y);\n"
    "  }\n"
    "  return vram_at(v_tpage.x + u, v_tpage.y + v);\n"
    "}\n"
    "// The same 5-to-8-bit step as uploads and flat colours, so a neutral\n"
    "// modulation (128) packs back to the texel's own value.\n"
    "vec3 texel_rgb(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)) * (8.0 / 255.0); }\n"
    "void main() {\n"
    "  vec2 uv = v_persp != 0 ? v_uv_persp : v_uv_affine;\n"
    "  bool walk = u_walk != 0 && v_w2.z >= 1 && v_w2.z <= 3;\n"
    "  bool sprite = u_walk != 0 && v_w2.z >= 4;\n"
    "  vec3 m5 = floor(v_col.rgb * (255.0 / 8.0) + 0.001);\n"
    "  // Sprites: texel = start + pixel offset * texture span / sprite size, in\n"
    "  // whole texels (one texel per pixel when not scaled).\n"
    "  ivec2 sk = ivec2(gl_FragCoord.xy) - v_w01.xy;\n"
    "  ivec2 sn = ivec2(int(v_wu.y) - int(v_wu.x), int(v_wv.y) - int(v_wv.x)) * sk;\n"
    "  if (sprite) g_clamp = false;\n"
    "  if (walk) {\n"
    "    if (!walk_pixel(ivec2(gl_FragCoord.xy), v_w01.xy, v_w01.zw, v_w2.xy)) discard;\n"
    "    uv = vec2(walk_attr(v_wu), walk_attr(v_wv));\n"
    "    if (v_persp != 0) {\n"
    "      float q = walk_attr(v_wq);\n"
    "      if (q > 1e-12) uv = vec2(walk_attr(v_wu * v_wq), walk_attr(v_wv * v_wq)) / q;\n"
    "    }\n"
    "    m5 = clamp(vec3(ivec3(walk_attr(channel(v_wc, 0)), walk_attr(channel(v_wc, 5)), walk_attr(channel(v_wc, 10)))),\n"
    "               0.0, 31.0);\n"
    "    // The software walk reads unfiltered texels without the limits.\n"
    "    g_clamp = false;\n"
    "  }\n"
    "  vec3 c;\n"
    "  bool stp;\n"
    "  if (u_filter == 0) {\n"
    "    ivec2 tuv = ivec2(uv);\n"
    "    if (sprite) {\n"
    "      tuv = v_w2.z == 4 ? ivec2(v_wu.x, v_wv.x) + sk / v_w2.x\n"
    "                        : ivec2(v_wu.x, v_wv.x) + ivec2(sn.x >= 0 ? sn.x / v_w01.z : -((-sn.x) / v_w01.z),\n"
    "                                                        sn.y >= 0 ? sn.y / v_w01.w : -((-sn.y) / v_w01.w));\n"
    "    }\n"
    "    uint t = fetch_texel(tuv.x, tuv.y);\n"
    "    if (t == 0u) discard;\n"
    "    c = texel_rgb(t);\n"
    "    stp = (t & 0x8000u) != 0u;\n"
    "  } else {\n"
    "    g_clamp = true;\n"
    "    if (sprite)\n"
    "      uv = v_w2.z == 4 ? vec2(sk / v_w2.x + ivec2(v_wu.x, v_wv.x))\n"
    "                       : vec2(wdiv(sn.x, v_w01.z), wdiv(sn.y, v_w01.w)) + vec2(v_wu.x, v_wv.x);\n"
    "    uv += vec2(u_shift);\n"
    "    vec2 fi = floor(uv);\n"
    "    int iu = int(fi.x), iv = int(fi.y);\n"
    "    vec2 f = uv - fi - 0.5;\n"
    "    int sx = f.x < 0.0 ? -1 : 1, sy = f.y < 0.0 ? -1 : 1;\n"
    "    f = abs(f);\n"
    "    uint t[4];\n"
    "    t[0] = fetch_texel(iu, iv);\n"
    "    if (t[0] == 0u) discard;\n"
    "    t[1] = fetch_texel(iu + sx, iv);\n"
    "    t[2] = fetch_texel(iu, iv + sy);\n"
    "    t[3] = fetch_texel(iu + sx, iv + sy);\n"
    "    float w[4];\n"
    "    w[0] = (1.0 - f.x) * (1.0 - f.y);\n"
    "    w[1] = f.x * (1.0 - f.y);\n"
    "    w[2] = (1.0 - f.x) * f.y;\n"
    "    w[3] = f.x * f.y;\n"
    "    vec3 sum = vec3(0.0);\n"
    "    float total = 0.0, masked = 0.0;\n"
    "    for (int i = 0; i < 4; ++i) {\n"
    "      if (t[i] == 0u) w[i] = 0.0;\n"
    "      sum += vec3(float(t[i] & 31u), float((t[i] >> 5) & 31u), float((t[i] >> 10) & 31u)) * w[i];\n"
    "      total += w[i];\n"
    "      if ((t[i] & 0x8000u) != 0u) masked += w[i];\n"
    "    }\n"
    "    // Whole 5-bit steps, as the texels themselves hold.\n"
    "    c = floor(sum / total) * (8.0 / 255.0);\n"
    "    stp = masked / total >= 0.5;\n"
    "  }\n"
    "  if (u_semipass == 1 && stp) discard;\n"
    "  if (u_semipass == 2 && !stp) discard;\n"
    "  if (v_raw == 0) {\n"
    "    // The console's product in 5-bit steps: texel * colour / 16, colour in\n"
    "    // eighths (128 leaves the texel as it is).\n"
    "    vec3 t5 = floor(c * (255.0 / 8.0) + 0.001);\n"
    "    c = min(floor(t5 * m5 / 16.0), vec3(31.0)) * (8.0 / 255.0);\n"
    "  }\n"
    "  float dst = 0.0;\n"
    "  if (u_semimode == 4 && v_semi != 0 && stp) {\n"
    "    if (v_semi == 1) {\n"
    "      dst = 0.5;\n"
    "      c *= 0.5;\n"
    "    } else {\n"
    "      dst = 1.0;\n"
    "      if (v_semi == 4) c *= 0.25;\n"
    "    }\n"
    "  }\n"
    "  frag = vec4(c, (stp || u_maskset != 0) ? 1.0 : 0.0);\n"
    "  blend_factor = vec4(0.0, 0.0, 0.0, dst);\n"
    "}\n";

// Positions are VRAM pixels whatever the target's scale: x from 0 to 1024 and y from 0 to 512 span
// clip space, so (256, 0) becomes (-0.5, -1) and (1024, 512) becomes (1, 1). Row 0 sits at the
// bottom of clip space, where gl_FragCoord.y also starts, so VRAM rows keep their order without a
// flip. This is the mapping vram_ndc gives with an identity widening and a half width of 512,
// which keeps copies aligned with drawn geometry as long as u_shift matches too. No texture
// coordinate is passed on, since kBlitFs finds its texel from gl_FragCoord.
inline constexpr const char* kBlitVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() { gl_Position = vec4((a_pos + u_shift) / vec2(512.0, 256.0) - 1.0, 0.0, 1.0); }
)";

// The source texel is the target pixel divided by u_src_div in whole numbers, plus u_src_off in
// source texels. With a divisor of 4, target columns 8 to 11 all read column 2 plus the offset,
// which repeats each source pixel as a block; a divisor of 1 copies pixel for pixel, and 0 is not
// allowed. The pass test looks at the source's own bit 15, before u_maskset forces the output bit,
// so passes 1 and 2 split the pixels between them without overlap and can be drawn with different
// blend states. Output alpha is exactly 0 or 1, whatever the source held.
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

// Reduces the upscaled picture to one 15-bit halfword per VRAM pixel by taking the
// lowest-coordinate sample of each block, without averaging: at scale 4, output pixel (10, 5)
// reads (40, 20). Rounding before the shift matters, because level 31 is stored as 248/255 and a
// result of 247.99 cut down to 247 would shift to 30. Values between levels lose their low three
// bits, so 127 packs to 15. Red takes the low five bits, then green, then blue, and alpha of at
// least one half sets bit 15: full red with the bit set is 0x801F. The integer output needs an
// unsigned integer target.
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

// Fragments whose source alpha is below one half are discarded, so a stencil operation on the draw
// touches just the pixels that have bit 15 set. u_src_x is the target column where source column 0
// belongs: with 256, target column 300 reads source column 44, while rows match one to one and no
// scale is applied. A column left of u_src_x would give a negative coordinate, and texelFetch
// outside the texture is undefined, so the draw has to be confined to the area the source covers.
// Surviving fragments output zero, which would overwrite the picture wherever colour writes are
// enabled.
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
#undef KORVALITH_GL_WALK_VS
#undef KORVALITH_GL_WALK_FS

}  // namespace glr
