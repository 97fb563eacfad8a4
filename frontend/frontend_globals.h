// Start-up values of the frontend that the BIOS, disc and picker steps read.
#pragma once
#include <map>
#include <string>

// No dialogs and no message boxes (--headless or PSX_HEADLESS).
extern int g_headless;
// The redistributable BIOS image may be used (game.toml [runtime] openbios).
extern bool s_openbios_allowed;
// Where the redistributable image lives, relative to the executable's folder.
extern std::string s_bundled_bios_rel;
// The game's display name in first-run dialog texts.
extern std::string s_picker_game_name;
// Upper-case disc file stem -> boot serial that disc must carry.
extern std::map<std::string, std::string> g_disc_serials;
