// Program entry: everything happens in SDL_main (frontend/sdl_main.cpp).
#include "frontend/startup.h"

int main(int argc, char** argv) { return SDL_main(argc, argv); }
