// GPU diagnostics: records of what the guest sent, filled on the command
// path and read by the debug server's getters.
#include "gpu/gpu_internal.h"

void gp0_ring_record(const u32*, int) {}
void gpu_diag_upload_open() {}
void gpu_diag_upload_word(u32) {}
void gpu_diag_upload_close() {}
void gpu_diag_readback_open() {}
void gpu_diag_readback_word(u32, bool) {}
void gpu_diag_shaded_quad(const int*, const int*, const u32*) {}
