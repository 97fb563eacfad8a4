#include "config/seams_fntrace.h"

// Placeholder until the dispatch trace lands; the real definition overrides it.
__attribute__((weak)) int fntrace_is_game_started() { return 0; }
