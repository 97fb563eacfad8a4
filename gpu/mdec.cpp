// No decoder yet: reads give 0, writes are dropped.
#include "gpu/mdec.h"

u32 mdec_read(u32) { return 0; }
void mdec_write(u32, u32) {}
