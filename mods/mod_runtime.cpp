#include "mods/mod_runtime.h"

// No mod plan is ever installed yet.
void mod_runtime_on_dispatch(u32) {}
