// Random GP0/GP1 word streams into the GPU core, drawn by the software
// renderer behind a recording table. Words that would halt the machine
// (unknown commands) are remapped so the run continues.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"

namespace {

RendererBackend g_rec;
uint64_t g_draws = 0;

void rec_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, u16 c) {
  ++g_draws;
  SW_BACKEND.draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
}
void rec_flat_rect(int x, int y, int w, int h, u16 c) {
  ++g_draws;
  SW_BACKEND.draw_flat_rect(x, y, w, h, c);
}
void rec_line(int x0, int y0, int x1, int y1, u16 c) {
  ++g_draws;
  SW_BACKEND.draw_line(x0, y0, x1, y1, c);
}

bool gp0_word_halts(u32 word) {
  if (g_gpu.gp0_state != 0) return false;
  const u32 op = word >> 24;
  return gp0_command_word_count(op) == 0 || op == 0x1F;
}

bool gp1_word_halts(u32 word) {
  const u32 cmd = (word >> 24) & 0x3F;
  return (cmd >= 0x09 && cmd <= 0x0F) || cmd >= 0x20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    g_rec = SW_BACKEND;
    g_rec.name = "recording";
    g_rec.draw_flat_triangle = rec_flat_tri;
    g_rec.draw_flat_rect = rec_flat_rect;
    g_rec.draw_line = rec_line;
    g_b = &g_rec;
    return true;
  }();
  (void)once;
  gpu_init();
  gr_set_scale(1);
  // A small scale factor sometimes, so the shadow paths run too.
  if (size > 0 && (data[0] & 0x80)) gr_set_scale(2);
  for (size_t i = 1; i + 5 <= size; i += 5) {
    const uint8_t sel = data[i];
    u32 word;
    std::memcpy(&word, data + i + 1, 4);
    switch (sel & 15) {
      case 0:
        if (gp1_word_halts(word)) word &= 0x07FFFFFF;
        gpu_write_gp1(word);
        break;
      case 1: (void)gpu_read_gpuread(); break;
      case 2: (void)gpu_read_gpustat(); break;
      default:
        gpu_set_gp0_source(sel & 0x10 ? 0xFFFFFFFFu : static_cast<u32>(i * 4));
        if (gp0_word_halts(word)) word &= 0x00FFFFFF;
        gpu_write_gp0(word);
        break;
    }
  }
  gr_set_scale(1);
  return 0;
}
