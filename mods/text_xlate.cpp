#include "mods/text_xlate.h"

// No translation tables are ever loaded yet.
void text_xlate_on_dispatch(CPUState*, u32) {}
