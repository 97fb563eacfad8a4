// The window's icon: "korvalith.png", shipped next to the executable (in
// "assets", beside it, or in "assets" one folder up). Optional: every
// failure leaves the window with the default icon, silently.
#pragma once
#include <SDL.h>

#include <filesystem>

// The icon path found by the first call, "" when there is none; later
// calls return the same text whatever they are given.
const char* psx_window_icon_path(const char* argv0);
// Loads the icon and sets it on the window (nothing for a null window).
void psx_apply_window_icon(SDL_Window* window, const char* argv0);

// The first icon candidate under base that is a regular file (links
// followed); empty when none is.
std::filesystem::path window_icon_search(const std::filesystem::path& base);
