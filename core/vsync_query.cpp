#include "core/vsync_query.h"

// No query site is configured yet: every call runs its translated code.
int psx_vsync_query_hle_try(CPUState*, u32) { return 0; }
