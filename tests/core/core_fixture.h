// Shared set-up for core tests: every device and the interrupt controller at
// power-on, a quiet schedule (no device events, so the deadline sits 16384
// cycles ahead), a fresh CPU record and RAM. Fixtures that switch to the
// machine's own devices then find no timer, drive or DMA event left armed by
// an earlier test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/dirty_ram.h"
#include "core/psx_translated.h"
#include "platform/env.h"
#include "tests/core/fresh_cpu.h"
#include "tests/state/power_on.h"


class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const PsxDeviceRow kNone[1] = {};
    psx_cycles_set_devices_for_tests(kNone, 0);
    psx_cycles_reset_for_boot();
    state_test_power_on();
    vblank_cycles = 564480;  // a PAL disc of an earlier test sets 677376
    psx_set_midframe_audio_pump(nullptr);
    psx_devices_service_to_now();  // deadline 16384 ahead
    g_event_step_conservative = 0;
    g_ls_replay_active = 0;
    g_ls_mode = 0;
    g_ds_recording = 0;
    g_psx_load_delay = 1;
    g_psx_icache_active = 0;
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    // Page marks, the text image and the text window of an earlier test
    // must not leak in.
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    dirty_ram_reset_for_boot();
    core_fresh_cpu(&ctx);
    last_ = 0;
  }
  void TearDown() override {
    psx_cycles_set_devices_for_tests(nullptr, 0);
    g_psx_load_delay = -1;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_bb_defer = 0;
  }
  // Cycles charged since the last call.
  u64 spent() {
    const u64 now = psx_get_cycle_count();
    const u64 d = now - last_;
    last_ = now;
    return d;
  }
  void put_ram_word(u32 offset, u32 v) { std::memcpy(memory_get_ram_ptr() + offset, &v, 4); }
  u32 ram_word(u32 offset) {
    u32 v;
    std::memcpy(&v, memory_get_ram_ptr() + offset, 4);
    return v;
  }

  CPUState ctx;
  u64 last_ = 0;
};

// Sets an environment switch for one test and forgets cached values.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
    platform::env_reset_cache_for_tests();
  }
  ~ScopedEnv() {
    unsetenv(name_);
    platform::env_reset_cache_for_tests();
  }

 private:
  const char* name_;
};
