// The host side of the pad-input test program (TBP_PAD_INPUT).
#pragma once

// In the run's child: a virtual SDL game controller owned by player 1, moved
// to the phase the program asks for, and sampled into the pads at every
// vblank as the frontend's vblank step does.
void testbed_pad_input_host();
