// The Vulkan renderer is a stub in this system: it is never available and
// its presenter interface answers "nothing done".
#pragma once
#include "platform/types.h"

struct RendererBackend;

const RendererBackend* vk_backend_get();
int vk_renderer_init_context(void* window);
int vk_renderer_present_vram(...);
int vk_renderer_present_wide(...);
void vk_renderer_shutdown();
void vk_renderer_present_cpu(const void* pixels, ...);
void vk_renderer_present_blank();
void vk_renderer_sync_cpu();
void vk_renderer_restage_vram_after_savestate();
void vk_renderer_set_present_mode(int mode);
int vk_perf_json(char* buf, int capacity, int count);
