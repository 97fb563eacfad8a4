// The per-vblank frontend step: all host work of a frame, run from the
// GPU's vblank tick while the guest is stopped between two instructions.
#pragma once

// The vblank callback the start-up registers with gpu_set_vblank_callback.
void sdl_vblank_present();

// What one step hands to the wrapper.
struct VblankStepResult {
  int netplay;          // netplay was active in the step
  int tail_skip;        // not presented: headless, fast forward, load acceleration, skipped movie
  int admission_frame;  // frame for netplay admission, always -1
  int presented;        // a picture or a black frame was presented
};
// The step itself; its result stays readable until the next step.
void sdl_vblank_present_body();
const VblankStepResult& vblank_step_result();
