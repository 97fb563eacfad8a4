// A serial port on its own: the port reset, pads plugged in as a test asks,
// cards as images in memory, and a guest that exchanges bytes the way a
// polling driver does (write, wait for the byte, wait for the acknowledge,
// take the interrupt).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_translated.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "platform/env.h"

constexpr u32 kJoyData = 0x1F801040, kJoyStat = 0x1F801044, kJoyCtrl = 0x1F80104A;
constexpr u16 kCtrlSelectAckIrq = 0x1003;  // transmit, select, ACK interrupt enable
constexpr u32 kByte = 1088, kAck = 170;

struct Xfer {
  u8 rx;
  bool ack;  // the acknowledge raised interrupt 7 within 170 cycles
};

class SioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    sio_set_legacy_cfg(0);
    sio_card_pacing_reset_for_tests();
    i_stat = 0;
    i_mask = 0;
    psx_cycle_count = 0;
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    memcard_init_slots(nullptr, nullptr);  // both slots empty and unbound
  }

  void select(int slot = 0) {
    ctrl_ = static_cast<u16>(kCtrlSelectAckIrq | (slot ? 0x2000 : 0));
    sio_write(kJoyCtrl, ctrl_);
  }
  void deselect() {
    ctrl_ = 0;
    sio_write(kJoyCtrl, 0);
  }
  // Clears interrupt 7 as a handler does: I_STAT, then JOY_CTRL bit 4.
  void take_irq() {
    i_stat &= ~0x80u;
    sio_write(kJoyCtrl, ctrl_ | 0x10);
  }
  // Steps the way the device schedule does: never past the port's next event.
  void advance(u32 n) {
    while (n > 0) {
      u32 d = sio_cycles_to_irq(0x80);
      if (d == 0 || d > n) d = n;
      psx_cycle_count += d;
      sio_advance(d);
      n -= d;
    }
  }
  Xfer xfer(u8 b) {
    sio_write(kJoyData, b);
    advance(kByte);
    const u8 rx = static_cast<u8>(sio_read(kJoyData));
    advance(kAck);
    const bool ack = (i_stat & 0x80) != 0;
    if (ack) take_irq();
    return {rx, ack};
  }
  // One selection: every byte's answer, and whether each was acknowledged.
  std::vector<u8> exchange(const std::vector<u8>& bytes, int slot = 0,
                           std::vector<bool>* acks = nullptr) {
    select(slot);
    std::vector<u8> out;
    for (u8 b : bytes) {
      const Xfer x = xfer(b);
      out.push_back(x.rx);
      if (acks) acks->push_back(x.ack);
    }
    deselect();
    return out;
  }
  void plug_pad(int slot, bool analog = false, bool dualshock = true) {
    sio_set_pad_connected(slot, 1);
    sio_set_pad_analog(slot, analog, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_config_capable(slot, dualshock);
  }
  void insert_fresh_card(int slot) {
    std::vector<u8> img(kMemcardBytes);
    memcard_format(img.data());
    ASSERT_EQ(0, memcard_set_image_for_tests(slot, img.data(), img.size()));
  }

  u16 ctrl_ = 0;
};

// Card commands as the guest sends them.
inline std::vector<u8> card_read_cmd(u16 sector) {
  std::vector<u8> v = {0x81, 'R', 0, 0, static_cast<u8>(sector >> 8), static_cast<u8>(sector),
                       0, 0, 0, 0};
  v.insert(v.end(), 128 + 2, 0);
  return v;
}
inline u8 sector_checksum(u16 sector, const u8* data) {
  u8 x = static_cast<u8>((sector >> 8) ^ (sector & 0xFF));
  for (int i = 0; i < 128; ++i) x ^= data[i];
  return x;
}
inline std::vector<u8> card_write_cmd(u16 sector, const u8* data, u8 checksum) {
  std::vector<u8> v = {0x81, 'W', 0, 0, static_cast<u8>(sector >> 8), static_cast<u8>(sector)};
  v.insert(v.end(), data, data + 128);
  v.push_back(checksum);
  v.insert(v.end(), 3, 0);
  return v;
}

// Sets an environment switch for one test and forgets cached values.
class ScopedSioEnv {
 public:
  ScopedSioEnv(const char* name, const char* value) : name_(name) {
    setenv(name, value, 1);
    platform::env_reset_cache_for_tests();
  }
  ~ScopedSioEnv() {
    unsetenv(name_);
    platform::env_reset_cache_for_tests();
  }

 private:
  const char* name_;
};
