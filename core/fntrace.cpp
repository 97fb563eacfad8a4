#include "core/fntrace.h"

static int s_game_started = 0;

int fntrace_is_game_started() { return s_game_started; }
