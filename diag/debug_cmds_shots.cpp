// Debug commands that write pictures: the display area, its hi-res and
// native-wide renderings, the presented frame, a fixed VRAM window, and the
// 64-entry display ring that the frame recorder fills. Every file is a bare
// name in the diagnostics folder (the working folder).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "diag/debug_args.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server_steps.h"
#include "diag/png_writer.h"
#include "frontend/frontend_service.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "platform/file_util.h"
#include "render_gl/gpu_gl_renderer.h"

namespace {

// A frame lives in slot frame % 64, so frame 70 takes slot 6 and pushes out frame 6.
constexpr int kRingEntries = 64;
constexpr int kRingW = 640, kRingH = 256;
constexpr size_t kRingPx = size_t(kRingW) * kRingH;
constexpr size_t kVramWords = 1024 * 512;
constexpr int kWideCapacity = 4194304;

// px and vram point into the one block behind s_disp_ring_px and are not freed on their own. Rows
// in px are packed at w pixels, not at kRingW, so a reader must step by the entry's own width.
struct DisplayRingEntry {
  u32 frame;
  u16 w, h;
  // valid is 0 while a frame is being filled and stays 0 when the display was off; a reader needs
  // both valid and a matching frame number.
  u8 depth24, valid;
  u16* px;
  u16* vram;
};

DisplayRingEntry s_disp_ring[kRingEntries];
u16* s_disp_ring_px = nullptr;
int s_disp_ring_enabled = -1;  // PSX_DISPLAY_RING, read once

constexpr size_t kPathChars = 511;
using PathBuf = char[kPathChars + 2];

// A path field (default when absent) that names a file in the diagnostics
// folder, or an error sent and false.
bool read_path(int id, const char* request, const char* fallback, PathBuf& path) {
  return debug_read_file_name(id, request, "path", kPathChars, fallback, path) == 1;
}

template <typename T>
std::unique_ptr<T[]> try_alloc(size_t n) {
  // Gives null when memory runs out, so every caller tests the pointer. The elements start
  // uninitialised and have to be written before they are read.
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

void rgb_from_555(u16 p, u8* out) {
  // Red sits in the low five bits. Each channel is shifted up without filling its low three bits,
  // so full intensity 31 becomes 248, not 255: 0x7C1F gives 248, 0, 248.
  out[0] = u8((p & 31) << 3);
  out[1] = u8(((p >> 5) & 31) << 3);
  out[2] = u8(((p >> 10) & 31) << 3);
}

// 0x00RRGGBB pixels as packed RGB.
std::unique_ptr<u8[]> rgb_from_xrgb(const u32* px, size_t n) {
  auto rgb = try_alloc<u8>(n * 3);
  if (!rgb) return rgb;
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = u8(px[i] >> 16);
    rgb[3 * i + 1] = u8(px[i] >> 8);
    rgb[3 * i + 2] = u8(px[i]);
  }
  return rgb;
}

bool display_on(const GpuDisplayInfo& d) { return !d.disabled && d.width > 0 && d.height > 0; }

int scale() {
  const int s = gr_scale();
  return s <= 0 ? 1 : s;
}

// An error that names a file: the name may hold quotes or backslashes.
void send_file_error(int id, const std::string& message) {
  char esc[1024];
  json_escape_string(esc, message.c_str());
  debug_server_send_error(id, esc);
}

// A large picture keeps the encoder for a good part of a second, and the
// file is synced: a helper thread does both, and the reply (`ok`, made
// beforehand) goes out once the file is there.
DEBUG_STEPS png_steps(int id, std::string path, std::shared_ptr<u8[]> rgb, int w, int h, std::string ok) {
  // The helper thread writes the message, and this side reads it only after done() is true. The
  // lambda holds its own copies of the path and of both shared pointers, so the pixels stay alive
  // for as long as it does.
  auto err = std::make_shared<std::string>();
  const DebugHelper write([path, rgb, w, h, err] {
    *err = png_save_rgb(path.c_str(), rgb.get(), unsigned(w), unsigned(h));
    return err->empty() ? 0 : 1;
  });
  while (!write.done()) co_await debug_next_poll();
  if (write.result() != 0) co_return send_file_error(id, *err);
  debug_server_send_line(ok.c_str());
}

// Writes the PNG off the emulation thread, then the reply line `ok`.
void send_png_reply(int id, const char* path, std::unique_ptr<u8[]> rgb, int w, int h, const char* ok) {
  // png_steps takes its strings by value, so the caller's stack buffers for path and ok may go out
  // of scope while the file is still being written.
  debug_reply_in_steps(png_steps(id, path, std::shared_ptr<u8[]>(std::move(rgb)), w, h, ok));
}

// The usual reply; `extra_key` adds one integer member.
void send_png(int id, const char* path, std::unique_ptr<u8[]> rgb, int w, int h, const char* extra_key = nullptr,
              int extra = 0) {
  char esc[1024];
  json_escape_string(esc, path);
  char ok[1200];
  if (extra_key)
    std::snprintf(ok, sizeof ok, "{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d,\"%s\":%d}", id, esc, w,
                  h, extra_key, extra);
  else
    std::snprintf(ok, sizeof ok, "{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, esc, w, h);
  send_png_reply(id, path, std::move(rgb), w, h, ok);
}

// The display ring entry of a frame when it holds that frame.
const DisplayRingEntry* ring_entry(int id, const char* request, PathBuf& path, int* frame_out) {
  DebugArgs args(id, request);
  const int frame = args.integer("frame", -1);
  if (args.refused()) return nullptr;
  if (frame < 0) {
    debug_server_send_error(id, "missing frame");
    return nullptr;
  }
  // With no fallback name an absent path comes back as 0 and gets its message here; other failures
  // end the request without a second one.
  const int named = debug_read_file_name(id, request, "path", kPathChars, nullptr, path);
  if (named == 0) debug_server_send_error(id, "missing path");
  if (named != 1) return nullptr;
  if (!s_disp_ring_px) {
    debug_server_send_error(id, "display ring not started");
    return nullptr;
  }
  const DisplayRingEntry& e = s_disp_ring[frame % kRingEntries];
  // The slot alone proves nothing: frames 6 and 70 share one, so the stored number decides.
  if (!e.valid || e.frame != u32(frame)) {
    debug_server_send_error(id, "frame not in display ring");
    return nullptr;
  }
  *frame_out = frame;
  // The pointer leads into the live ring, and a later recording may overwrite the entry. Callers
  // take what they need from it before they return.
  return &e;
}

}  // namespace

void debug_display_ring_record(u32 frame) {
  if (s_disp_ring_enabled < 0) {
    const char* v = std::getenv("PSX_DISPLAY_RING");
    // Only a value that begins with 0 turns the ring off; unset, empty or anything else leaves it
    // on.
    s_disp_ring_enabled = v && v[0] == '0' ? 0 : 1;
  }
  if (!s_disp_ring_enabled) return;
  if (!s_disp_ring_px) {
    // One block for all slots: 64 times the sum of 163,840 picture words and 524,288 VRAM words,
    // 88,080,384 bytes in total. If it can't be had the pointer stays null, and the next recorded
    // frame tries again.
    s_disp_ring_px = new (std::nothrow) u16[kRingEntries * (kRingPx + kVramWords)];
    if (!s_disp_ring_px) return;
    for (int i = 0; i < kRingEntries; ++i) {
      s_disp_ring[i] = DisplayRingEntry{};
      s_disp_ring[i].px = s_disp_ring_px + size_t(i) * (kRingPx + kVramWords);
      s_disp_ring[i].vram = s_disp_ring[i].px + kRingPx;
    }
  }
  DisplayRingEntry& e = s_disp_ring[frame % kRingEntries];
  e.frame = frame;
  // Cleared before the display check, so that a frame with the display off leaves an empty slot
  // and not the picture of the frame that was there before.
  e.valid = 0;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (!display_on(d)) return;
  const int w = d.width < kRingW ? d.width : kRingW;
  const int h = d.height < kRingH ? d.height : kRingH;
  e.w = u16(w);
  e.h = u16(h);
  e.depth24 = d.depth24 ? 1 : 0;
  // The renderer is asked only for a rectangle wholly inside the 1024 by 512 VRAM. One at x 512
  // and 640 wide would end at 1152, so its pixels are fetched one by one below.
  const bool inside = d.vram_x >= 0 && d.vram_y >= 0 && d.vram_x + w <= 1024 && d.vram_y + h <= 512;
  if (!inside || !gl_renderer_fbo_peek(d.vram_x, d.vram_y, w, h, e.px)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) e.px[y * w + x] = gpu_vram_peek(unsigned(d.vram_x + x), unsigned(d.vram_y + y));
  }
  if (!gl_renderer_fbo_peek(0, 0, 1024, 512, e.vram)) {
    if (const u16* vram = gpu_get_vram()) std::memcpy(e.vram, vram, kVramWords * sizeof(u16));
  }
  e.valid = 1;
}

void debug_display_ring_reset_for_tests() {
  // The entries are cleared along with the block, since their pointers lead into it. The next
  // recorded frame allocates afresh; the on or off choice from the environment stays as read.
  delete[] s_disp_ring_px;
  s_disp_ring_px = nullptr;
  for (DisplayRingEntry& e : s_disp_ring) e = DisplayRingEntry{};
}

DEBUG_HANDLER(screenshot) {
  if (gr_wide_supported() && ws_nw_extra() > 0)
    handle_wide_shot(id, request);
  else
    handle_screenshot_file(id, request);
}

DEBUG_HANDLER(screenshot_file) {
  PathBuf path;
  if (!read_path(id, request, "psx_screenshot.png", path)) return;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (!display_on(d)) return debug_server_send_error(id, "display disabled");
  if (!d.depth24) gl_renderer_sync_cpu();
  const int w = d.width < 640 ? d.width : 640;
  const int h = d.height < 512 ? d.height : 512;
  auto rgb = try_alloc<u8>(size_t(w) * size_t(h) * 3);
  if (!rgb) return debug_server_send_error(id, "alloc failed");
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      u8* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      gpu_display_pixel_rgb(&d, unsigned(x), unsigned(y), p, p + 1, p + 2);
    }
  send_png(id, path, std::move(rgb), w, h);
}

DEBUG_HANDLER(screenshot_hires) {
  PathBuf path;
  if (!read_path(id, request, "psx_screenshot_hires.png", path)) return;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (!display_on(d)) return debug_server_send_error(id, "display disabled");
  if (d.depth24) return debug_server_send_error(id, "24bpp scanout (unsupported)");
  int s = scale();
  const int w = d.width < 640 ? d.width : 640;
  const int h = d.height < 512 ? d.height : 512;
  // Sized for the scaled picture: at scale 4 a 320 by 240 display needs 1280 by 960 pixels. As the
  // scale is at least 1, the same buffer also holds the unscaled fallback.
  auto px = try_alloc<u32>(size_t(s * w) * size_t(s * h));
  if (!px) return debug_server_send_error(id, "alloc failed");
  // A count below the full area means no complete hi-res picture. The scale then drops to 1 before
  // the second try, so that the sizes and the "scale" member of the reply match what was drawn.
  // The pitch is passed in bytes, hence the 4.
  if (gr_render_display_hires(px.get(), s * w * 4, d.vram_x, d.vram_y, w, h) < s * w * s * h) {
    s = 1;
    if (gr_render_display(px.get(), w * 4, d.vram_x, d.vram_y, w, h) < w * h)
      return debug_server_send_error(id, "no display surface");
  }
  auto rgb = rgb_from_xrgb(px.get(), size_t(s * w) * size_t(s * h));
  if (!rgb) return debug_server_send_error(id, "alloc failed");
  send_png(id, path, std::move(rgb), s * w, s * h, "scale", s);
}

DEBUG_HANDLER(present_shot) {
  PathBuf path;
  if (!read_path(id, request, "psx_present_shot.png", path)) return;
  // The picture is written later, at a present: what already stands in its
  // way is said now.
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return send_file_error(id, png_file_error(path, EISDIR));
  // Read before the request is placed, so a client can tell a later present by comparing with the
  // number that present_shot_seq returns.
  const u32 seq = present_shot_seq();
  if (!present_shot_request(path))
    return debug_server_send_error(
        id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
  char esc[1024];
  json_escape_string(esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%u}", id, esc, seq);
}

DEBUG_HANDLER(present_shot_seq) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%u,\"wrote\":%d}", id, present_shot_seq(),
                        present_shot_ok() ? 1 : 0);
}

DEBUG_HANDLER(display_ring_get) {
  PathBuf path;
  int frame = 0;
  const DisplayRingEntry* e = ring_entry(id, request, path, &frame);
  if (!e) return;
  // The entry holds 16-bit words, and splitting 24-bit scanout data into 5-bit channels would give
  // false colours.
  if (e->depth24) return debug_server_send_error(id, "frame is 24bpp scanout (unsupported)");
  const size_t n = size_t(e->w) * e->h;
  auto rgb = try_alloc<u8>(n * 3);
  if (!rgb) return debug_server_send_error(id, "alloc failed");
  for (size_t i = 0; i < n; ++i) rgb_from_555(e->px[i], &rgb[3 * i]);
  char esc[1024];
  json_escape_string(esc, path);
  char ok[1200];
  std::snprintf(ok, sizeof ok, "{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id,
                frame, esc, e->w, e->h);
  send_png_reply(id, path, std::move(rgb), e->w, e->h, ok);
}

DEBUG_HANDLER(display_ring_aux) {
  PathBuf path;
  int frame = 0;
  const DisplayRingEntry* e = ring_entry(id, request, path, &frame);
  if (!e) return;
  platform::ReplacementFile out;
  FILE* f = platform::replacement_fopen(&out, path);
  if (!f) return send_file_error(id, png_file_error(path, errno));
  u8 row[2048];
  bool ok = true;
  for (size_t y = 0; y < 512 && ok; ++y) {
    for (size_t x = 0; x < 1024; ++x) {
      const u16 v = e->vram[y * 1024 + x];
      // Low byte first whatever the host's byte order: 0x7C1F becomes 1F 7C.
      row[2 * x] = u8(v);
      row[2 * x + 1] = u8(v >> 8);
    }
    ok = std::fwrite(row, 1, sizeof row, f) == sizeof row;
  }
  // A short write ends the loop, and the close is told through ok whether every row went out.
  if (!platform::replacement_fclose(&out, f, ok)) return send_file_error(id, png_file_error(path, errno, true));
  char esc[1024];
  json_escape_string(esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":\"%s\",\"vram_words\":%d}", id, frame, esc,
                        int(kVramWords));
}

DEBUG_HANDLER(display_ring_stats) {
  (void)request;
  int valid = 0;
  u32 oldest = 0, newest = 0;
  for (const DisplayRingEntry& e : s_disp_ring) {
    if (!e.valid) continue;
    // The first valid entry sets both ends. With no valid entry both stay 0, which is also a
    // possible frame number, so a client should look at valid first.
    if (valid == 0 || e.frame < oldest) oldest = e.frame;
    if (valid == 0 || e.frame > newest) newest = e.frame;
    ++valid;
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}",
                        id, kRingEntries, valid, oldest, newest);
}

DEBUG_HANDLER(dump_buffer) {
  DebugArgs args(id, request);
  const int y = args.integer("y", 0);
  if (args.refused()) return;
  PathBuf path;
  if (!read_path(id, request, "psx_buffer.png", path)) return;
  gl_renderer_sync_cpu();
  // A made-up display description, not the one being shown. The fields left at zero include
  // depth24, so VRAM is read as 16-bit pixels.
  GpuDisplayInfo d{};
  d.vram_x = 0;
  d.vram_y = y;
  d.width = 512;
  d.height = 240;
  auto rgb = try_alloc<u8>(512 * 240 * 3);
  if (!rgb) return debug_server_send_error(id, "alloc failed");
  for (unsigned row = 0; row < 240; ++row)
    for (unsigned x = 0; x < 512; ++x) {
      u8* p = &rgb[(row * 512 + x) * 3];
      gpu_display_pixel_rgb(&d, x, row, p, p + 1, p + 2);
    }
  char esc[1024];
  json_escape_string(esc, path);
  char ok[1200];
  std::snprintf(ok, sizeof ok, "{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, esc, y);
  send_png_reply(id, path, std::move(rgb), 512, 240, ok);
}

DEBUG_HANDLER(wide_full) {
  DebugArgs args(id, request);
  const int base_x = args.integer("base_x", 0);
  if (args.refused()) return;
  PathBuf path;
  if (!read_path(id, request, "psx_wide_full.png", path)) return;
  gl_renderer_sync_cpu();
  auto px = try_alloc<u32>(kWideCapacity);
  if (!px) return debug_server_send_error(id, "alloc failed");
  int w = 0, h = 0;
  const int n = gr_wide_dump_full(px.get(), kWideCapacity, &w, &h, base_x);
  // The size comes from the renderer and is checked against the buffer before any pixel is read.
  // The product is taken in 64 bits, since two large ints could overflow.
  if (n <= 0 || w <= 0 || h <= 0 || s64(w) * h > kWideCapacity)
    return debug_server_send_error(id, "no wide surface (SW backend? native-wide engaged?)");
  auto rgb = rgb_from_xrgb(px.get(), size_t(w) * size_t(h));
  if (!rgb) return debug_server_send_error(id, "alloc failed");
  send_png(id, path, std::move(rgb), w, h);
}

DEBUG_HANDLER(wide_shot) {
  PathBuf path;
  if (!read_path(id, request, "psx_wide.png", path)) return;
  gl_renderer_sync_cpu();
  if (!gr_wide_supported()) return debug_server_send_error(id, "active backend has no wide compositor");
  const int extra = ws_nw_extra();
  if (extra <= 0) return debug_server_send_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (!display_on(d)) return debug_server_send_error(id, "display disabled");
  const int s = scale();
  // The extra columns are added before scaling: scale 2, extra 106 and a 320 by 240 display give
  // 852 by 480.
  const int w = s * (extra + d.width), h = s * d.height;
  const size_t n = size_t(w) * size_t(h);
  auto px = try_alloc<u32>(n);
  if (!px) return debug_server_send_error(id, "alloc failed");
  if (gr_render_wide_display(px.get(), w * 4, d.vram_x, d.vram_y, d.height, int(n)) <= 0)
    return debug_server_send_error(id, "no wide surface for displayed buffer");
  auto rgb = rgb_from_xrgb(px.get(), n);
  if (!rgb) return debug_server_send_error(id, "alloc failed");
  send_png(id, path, std::move(rgb), w, h);
}
