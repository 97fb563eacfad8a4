#include "frontend/frontend_globals.h"

int g_headless = 0;
bool s_openbios_allowed = true;
std::string s_bundled_bios_rel = "bios/openbios.bin";
std::string s_picker_game_name = "Korvalith";
std::map<std::string, std::string> g_disc_serials;
