/*
 * Satisfies the Vulkan interface without a device: callers get a null backend and zero results,
 * and the performance query yields an empty JSON array.
 */
#include "gpu/gpu_vk_renderer.h"

#include <cstring>

const RendererBackend* vk_backend_get() { return nullptr; }
int vk_renderer_init_context(void*) { return 0; }
int vk_renderer_present_vram(...) { return 0; }
int vk_renderer_present_wide(...) { return 0; }
void vk_renderer_shutdown() {}
void vk_renderer_present_cpu(const void*, ...) {}
void vk_renderer_present_blank() {}
void vk_renderer_sync_cpu() {}
void vk_renderer_restage_vram_after_savestate() {}
void vk_renderer_set_present_mode(int) {}

int vk_perf_json(char* buf, int capacity, int /*count*/) {
  // Two characters and the terminator need three bytes.
  if (!buf || capacity <= 2) return 0;
  std::memcpy(buf, "[]", 3);
  return 2;
}
