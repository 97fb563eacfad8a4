/*
 * Holds the message, status text and volume in static state and turns them into ARGB pictures only
 * when a presenter asks. Producers record text and a deadline and mark the layer dirty; the two
 * image functions compare deadlines with the clock and redraw their cached pixels if something
 * changed. host_osd_draw_sdl polls them after the rewind and menu overlays, so messages and volume
 * land on top, and uploads each picture to its own texture. Expiry is noticed only when an image
 * is requested, which is why host_osd_needs_present keeps asking for presents.
 */
#include "render_gl/host_osd.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "state/psx_rewind.h"
#include "state/savestate_menu.h"

namespace {

constexpr int W = kOsdWidth, H = kOsdHeight;
constexpr int kVolumeW = 192, kVolumeH = 40;
constexpr int kVolumeShowMs = 1200;
constexpr size_t kTextMax = 96;

int s_volume = 100;

u64 sdl_now_ms() { return SDL_GetTicks64(); }
// Expiry times are both set and tested through this pointer, so a replaced clock moves them
// together.
u64 (*s_now_ms)() = sdl_now_ms;

struct Layer {
  char message[kTextMax] = "";
  u64 message_until = 0;
  char status[kTextMax] = "";
  u64 volume_until = 0;
  // -1 lies outside the 0..100 volume range, so the first show after a reset draws the picture.
  int drawn_volume = -1;
  bool dirty = true;
  bool shown = false;  // the last image had something in it
};
Layer s_layer;
u32 s_image[W * H];
u32 s_volume_image[kVolumeW * kVolumeH];

// SDL road: one streaming texture per image.
struct SdlImage {
  SDL_Texture* tex = nullptr;
  int tw = 0, th = 0;
};
SDL_Renderer* s_sdl_ren = nullptr;
SdlImage s_sdl_rw, s_sdl_ssm, s_sdl_msg, s_sdl_vol;

void copy_text(char (&dst)[kTextMax], const char* src) {
  std::snprintf(dst, sizeof dst, "%s", src != nullptr ? src : "");
}

bool message_live(u64 now) { return s_layer.message[0] != 0 && now < s_layer.message_until; }

constexpr int kGlyphW = 16;                         // double-size font
// The 20 pixels are the box's 10-pixel margin on either side: (640 - 20) / 16 gives 38 characters.
constexpr int kLineChars = (W - 20) / kGlyphW;       // what fits inside the box
constexpr int kLineStep = 20;

// Cuts text into lines: a line feed starts a new one, and a line wider than
// the screen is cut at a space where it can (it would lose both its ends).
// Returns the count.
int wrap_lines(const char* text, char (*lines)[kLineChars + 1], int max_lines) {
  int n = 0;
  const char* p = text;
  while (*p != 0 && n < max_lines) {
    while (*p == ' ') ++p;
    size_t len = std::strcspn(p, "\n");
    const bool fed = p[len] == '\n';
    if (len > static_cast<size_t>(kLineChars)) {
      len = kLineChars;
      // The search starts one past the last character that fits, so a space right after 38
      // characters keeps the line whole. With no space at all the word is cut at 38. The space
      // itself stays in the text and is skipped at the top of the next round.
      for (size_t i = kLineChars; i > 0; --i)
        if (p[i] == ' ') {
          len = i;
          break;
        }
    }
    std::memcpy(lines[n], p, len);
    lines[n][len] = 0;
    ++n;
    p += len;
    if (fed && *p == '\n') ++p;
  }
  return n;
}

// Text on a dark box whose last line sits at the given row, each line centred.
void boxed_text(int y, const char* text, u32 colour) {
  // 96 / 38 + 6 makes room for 8 lines; text beyond them is dropped.
  char lines[kTextMax / kLineChars + 6][kLineChars + 1];
  const int n = wrap_lines(text, lines, static_cast<int>(sizeof lines / sizeof lines[0]));
  if (n == 0) return;
  int widest = 0;
  for (int i = 0; i < n; ++i) {
    const int w = static_cast<int>(std::strlen(lines[i])) * kGlyphW;
    widest = w > widest ? w : widest;
  }
  // Extra lines push the box upwards while its lower edge stays put. With y = 416, one line fills
  // rows 408 to 440; two lines start at 396 and fill 388 to 440.
  const int top = y - (n - 1) * kLineStep;
  osd_fill_rect(s_image, W, H, (W - widest) / 2 - 10, top - 8, widest + 20, 32 + (n - 1) * kLineStep,
                0xC0000000);
  for (int i = 0; i < n; ++i) {
    const int tw = static_cast<int>(std::strlen(lines[i])) * kGlyphW;
    osd_draw_text(s_image, W, H, (W - tw) / 2, top + i * kLineStep, lines[i], colour, 2);
  }
}

void render_layer(u64 now) {
  std::memset(s_image, 0, sizeof s_image);
  if (s_layer.status[0]) osd_draw_text(s_image, W, H, 8, 8, s_layer.status, 0xFFFFFFFF, 1);
  if (message_live(now)) boxed_text(H - 64, s_layer.message, 0xFFFFFFFF);
}

void clear_outputs(const u32** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
}

int give(const u32* image, int w, int h, const u32** pixels, int* width, int* height) {
  if (pixels) *pixels = image;
  if (width) *width = w;
  if (height) *height = h;
  return 1;
}

// SDL reports a logical size of 0 x 0 when none is set, so the output size is tried next and
// 640x480 is the last resort.
void canvas_size(SDL_Renderer* r, int* w, int* h) {
  SDL_RenderGetLogicalSize(r, w, h);
  if (*w > 0 && *h > 0) return;
  if (SDL_GetRendererOutputSize(r, w, h) == 0 && *w > 0 && *h > 0) return;
  *w = 640;
  *h = 480;
}

// The texture is reused while the image size stays the same. A failed creation leaves the slot
// empty, so the next call tries again.
void blit(SdlImage& slot, const u32* pixels, int w, int h, SDL_Rect dst) {
  if (slot.tex == nullptr || slot.tw != w || slot.th != h) {
    if (slot.tex) SDL_DestroyTexture(slot.tex);
    slot.tex = SDL_CreateTexture(s_sdl_ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                 w, h);
    slot.tw = slot.th = 0;
    if (slot.tex == nullptr) return;
    SDL_SetTextureBlendMode(slot.tex, SDL_BLENDMODE_BLEND);
    slot.tw = w;
    slot.th = h;
  }
  void* dstp = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(slot.tex, nullptr, &dstp, &pitch) != 0) return;
  // Rows are copied one at a time because the locked texture's pitch may be wider than w * 4
  // bytes.
  for (int y = 0; y < h; ++y)
    std::memcpy(static_cast<u8*>(dstp) + static_cast<size_t>(y) * pitch, pixels + static_cast<size_t>(y) * w,
                static_cast<size_t>(w) * 4);
  SDL_UnlockTexture(slot.tex);
  if (dst.w <= 0 || dst.h <= 0) dst.w = w, dst.h = h;
  SDL_RenderCopy(s_sdl_ren, slot.tex, nullptr, &dst);
}

}  // namespace

void host_osd_push(const char* text, int duration_ms) {
  if (text == nullptr || duration_ms <= 0) return;
  copy_text(s_layer.message, text);
  s_layer.message_until = s_now_ms() + static_cast<u64>(duration_ms);
  s_layer.dirty = true;
}

void host_osd_set_status(const char* text) {
  // Repeating the stored text leaves the layer clean and costs no redraw.
  if (std::strcmp(s_layer.status, text != nullptr ? text : "") == 0) return;
  copy_text(s_layer.status, text);
  s_layer.dirty = true;
}

void host_osd_show_volume() { s_layer.volume_until = s_now_ms() + kVolumeShowMs; }

int host_osd_image(const u32** pixels, int* width, int* height) {
  const u64 now = s_now_ms();
  const bool live = message_live(now) || s_layer.status[0] != 0;
  if (!live) {
    // Going empty marks the cached picture stale, so old text cannot return with the next message.
    // Clearing shown also ends the extra present that host_osd_needs_present asks for.
    if (s_layer.shown) s_layer.dirty = true;
    s_layer.shown = false;
    clear_outputs(pixels, width, height);
    return 0;
  }
  // A message that ran out while the status line stays needs a redraw.
  const bool expired_under = s_layer.message[0] != 0 && !message_live(now);
  if (s_layer.dirty || expired_under) {
    render_layer(now);
    // Emptying the message makes expired_under false next time, so the redraw happens once and not
    // on every call.
    if (expired_under) s_layer.message[0] = 0;
    s_layer.dirty = false;
  }
  s_layer.shown = true;
  return give(s_image, W, H, pixels, width, height);
}

int host_osd_volume_image(const u32** pixels, int* width, int* height) {
  if (s_now_ms() >= s_layer.volume_until) {
    clear_outputs(pixels, width, height);
    return 0;
  }
  if (s_layer.drawn_volume != s_volume) {
    u32* px = s_volume_image;
    osd_fill_rect(px, kVolumeW, kVolumeH, 0, 0, kVolumeW, kVolumeH, 0xC0000000);
    char text[24];
    std::snprintf(text, sizeof text, "VOLUME %d%%", s_volume);
    osd_draw_text(px, kVolumeW, kVolumeH, 8, 6, text, 0xFFFFFFFF, 1);
    osd_stroke_rect(px, kVolumeW, kVolumeH, 8, 20, 176, 12, 0xFFFFFFFF);
    // The bar sits 2 pixels inside its outline: volume 50 gives 172 * 50 / 100 = 86 pixels, volume
    // 100 fills all 172.
    osd_fill_rect(px, kVolumeW, kVolumeH, 10, 22, 172 * s_volume / 100, 8, 0xFFFFD24D);
    s_layer.drawn_volume = s_volume;
  }
  return give(s_volume_image, kVolumeW, kVolumeH, pixels, width, height);
}

void host_osd_present_done() {}

int host_osd_needs_present() {
  if (psx_rewind_needs_present() || psx_savestate_menu_needs_present()) return 1;
  // One more present after the last message ran out takes it off screen.
  const u64 now = s_now_ms();
  return message_live(now) || s_layer.shown || now < s_layer.volume_until ? 1 : 0;
}

int host_volume_get() { return s_volume; }

int host_volume_set(int volume) {
  s_volume = volume < 0 ? 0 : volume > 100 ? 100 : volume;
  return 0;
}

void host_volume_adjust(int delta) { host_volume_set(s_volume + delta); }

void host_osd_draw_sdl(SDL_Renderer* renderer) {
  if (renderer == nullptr) return;
  if (renderer != s_sdl_ren) {
    // Textures belong to the renderer that made them.
    s_sdl_rw = s_sdl_ssm = s_sdl_msg = s_sdl_vol = SdlImage{};
    s_sdl_ren = renderer;
  }
  int cw = 0, ch = 0;
  const u32* px = nullptr;
  int w = 0, h = 0;
  if (psx_rewind_overlay_image(&px, &w, &h) && px != nullptr) {
    canvas_size(renderer, &cw, &ch);
    // Heights are scaled from a 480-row canvas: h = 100 on a 960-row canvas becomes 200. Below
    // 3840 the scaled strip would be under 8 pixels high, so it keeps its own height.
    const int hh = h * ch < 3840 ? h : h * ch / 480;
    // A slide of 0 puts the strip just below the canvas and 1 shows it whole; 0.5 rounds to the
    // nearest pixel.
    const int y = ch - static_cast<int>(hh * psx_rewind_slide() + 0.5f);
    blit(s_sdl_rw, px, w, h, SDL_Rect{0, y, cw, hh});
  }
  if (psx_savestate_menu_overlay_image(&px, &w, &h) && px != nullptr) {
    canvas_size(renderer, &cw, &ch);
    blit(s_sdl_ssm, px, w, h, SDL_Rect{0, 0, cw, ch});
  }
  if (host_osd_image(&px, &w, &h)) {
    canvas_size(renderer, &cw, &ch);
    blit(s_sdl_msg, px, w, h, SDL_Rect{0, 0, cw, ch});
  }
  if (host_osd_volume_image(&px, &w, &h)) {
    canvas_size(renderer, &cw, &ch);
    // On a 1280x960 canvas the 192x40 picture becomes 384x80 at x = 888, 8 pixels from the right
    // edge.
    blit(s_sdl_vol, px, w, h, SDL_Rect{cw - w * cw / W - 8, 8, w * cw / W, h * ch / H});
  }
}

void host_osd_set_clock_for_tests(u64 (*now_ms)()) { s_now_ms = now_ms ? now_ms : sdl_now_ms; }

const char* host_osd_message_for_tests() { return message_live(s_now_ms()) ? s_layer.message : ""; }

// A replaced clock and the SDL textures survive this; the fresh Layer forces both pictures to be
// redrawn.
void host_osd_reset_for_tests() {
  s_layer = Layer{};
  s_volume = 100;
}
