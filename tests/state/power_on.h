// Every device at power-on, drawing through the software renderer: the
// machine save-state tests, the fuzz target and the benchmark save and load.
#pragma once
#include "audio/spu.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "input/sio.h"

inline void state_test_power_on() {
  gr_set_backend(0);
  gpu_init();
  dma_init();
  timers_init();
  interrupts_init();
  spu_init();
  sio_init();
  cdrom_init("");  // no disc
}
