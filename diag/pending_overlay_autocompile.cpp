// Temporary stand-ins for overlay pipeline services that are being built
// on another branch (autocapture gates, the compile status and the
// image-warm counters): each answers "nothing there". Deleted when the
// pipeline lands.
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "platform/types.h"

int autocompile_status_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  return std::snprintf(buffer, size, "{}");
}
u64 overlay_autocapture_last_insns_delta() { return 0; }
void overlay_autocapture_get_futility(u32* backoff, u32* futile) {
  if (backoff) *backoff = 0;
  if (futile) *futile = 0;
}
const char* overlay_autocapture_gate_name() { return "none"; }
u64 overlay_autocapture_ms_since_sample() { return 0; }
void overlay_autocapture_get_gates(int* armed, int* writer_state, int* job_present, u32* job_retries,
                                   int* provider_pending, u32* provider_attempts) {
  for (int* p : {armed, writer_state, job_present, provider_pending})
    if (p) *p = 0;
  for (u32* p : {job_retries, provider_attempts})
    if (p) *p = 0;
}
int g_overlay_image_warm_loaded = 0, g_overlay_image_warm_pending = 0;
