// Dispatch trace and game-start detection.
#pragma once

int fntrace_is_game_started();
