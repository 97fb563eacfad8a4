// SDL's virtual joystick described as a game controller with the standard
// layout (buttons 0..20, axes 0..5 in game-controller numbering), which SDL
// maps on its own.
#pragma once
#include <SDL.h>

namespace testsupport {

inline SDL_VirtualJoystickDesc virtual_controller_desc(const char* name) {
  SDL_VirtualJoystickDesc d;
  SDL_zero(d);
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.name = name;
  return d;
}

}  // namespace testsupport
