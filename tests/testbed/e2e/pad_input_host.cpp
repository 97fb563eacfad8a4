/*
 * Feeds a virtual SDL controller from a phase number the guest writes to its mailbox in RAM. Setup
 * attaches the pad and gives it to the first player, then each vblank polls the phase, moves the
 * pad when it changes and samples it.
 */
#include "tests/testbed/e2e/pad_input_host.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "guest/include/testbed.h"
#include "input/players.h"
#include "tests/support/virtual_pad.h"

namespace {

SDL_Joystick* s_pad = nullptr;
// Last phase applied; starting at 0, a mailbox still holding 0 moves nothing.
u32 s_phase = 0;

void set(int button_a, int button_b, int left_x, int right_y, int left_trigger) {
  SDL_JoystickSetVirtualButton(s_pad, SDL_CONTROLLER_BUTTON_A, button_a);
  SDL_JoystickSetVirtualButton(s_pad, SDL_CONTROLLER_BUTTON_B, button_b);
  SDL_JoystickSetVirtualAxis(s_pad, SDL_CONTROLLER_AXIS_LEFTX, static_cast<Sint16>(left_x));
  SDL_JoystickSetVirtualAxis(s_pad, SDL_CONTROLLER_AXIS_RIGHTY, static_cast<Sint16>(right_y));
  SDL_JoystickSetVirtualAxis(s_pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT,
                             static_cast<Sint16>(left_trigger));
}

// Phase 1: Cross, left stick full right, right stick full up. Phase 2:
// Circle and the left trigger (L2), sticks back in the centre.
void pad_vblank() {
  u32 phase;
  std::memcpy(&phase, memory_get_ram_ptr() + TB_MAILBOX_PHYS + TB_PAD_PHASE_OFF, 4);
  if (phase != s_phase) {
    s_phase = phase;
    // The trigger rests at -32768, not at 0 as the sticks do.
    if (phase == 1) set(1, 0, 32767, -32768, -32768);
    if (phase == 2) set(0, 1, 0, 0, 32767);
    // SDL's virtual setters only store values; this update applies them before the sample below.
    SDL_JoystickUpdate();
  }
  sample_pad_into_sio();
}

}  // namespace

void testbed_pad_input_host() {
  if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) std::abort();
  const SDL_VirtualJoystickDesc d = testsupport::virtual_controller_desc("Test Bed Pad");
  const int index = SDL_JoystickAttachVirtualEx(&d);
  s_pad = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  if (!s_pad) std::abort();
  g_players[0].kind = kDeviceController;
  g_players[0].mode = kPadAnalog;
  refresh_player_devices();
  if (!g_players[0].controller) std::abort();
  // Installed last, since the callback uses s_pad.
  gpu_set_vblank_callback(pad_vblank);
}
