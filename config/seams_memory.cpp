#include "config/seams_memory.h"

// Placeholder until the memory map lands; the real definition overrides it.
__attribute__((weak)) uint8_t psx_read_byte(uint32_t) { return 0; }
