// Game-start detection of the dispatch trace: the game options save only
// once the boot has reached the game.
#pragma once

int fntrace_is_game_started();
