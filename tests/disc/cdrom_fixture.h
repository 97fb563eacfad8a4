// Drives the CD-ROM drive the way the guest and the clock do: port writes
// and reads, and the drive's own deadlines to step the clock.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "disc/cdrom.h"
#include "disc_fixture.h"

namespace cdrom_fixture {

constexpr u32 kPort0 = 0x1F801800, kPort1 = 0x1F801801, kPort2 = 0x1F801802,
              kPort3 = 0x1F801803;

// A disc of n sectors whose user bytes tell their LBA: byte i of sector
// lba is (lba * 13 + i * 7 + (i >> 8)) & 0xFF. Raw form: Mode 2 Form 1.
inline std::vector<uint8_t> numbered_sectors(uint32_t n) {
  std::vector<uint8_t> img(size_t(n) * 2048);
  for (uint32_t lba = 0; lba < n; ++lba)
    for (uint32_t i = 0; i < 2048; ++i)
      img[size_t(lba) * 2048 + i] = uint8_t(lba * 13 + i * 7 + (i >> 8));
  return img;
}

inline uint8_t sector_byte(uint32_t lba, uint32_t i) { return uint8_t(lba * 13 + i * 7 + (i >> 8)); }

inline std::string image_path(const char* name, bool raw, uint32_t sectors = 40) {
  auto dir = disc_fixture::scratch(std::string("cdrom_") + name);
  auto cooked = numbered_sectors(sectors);
  auto p = dir / (raw ? "disc.bin" : "disc.iso");
  disc_fixture::write_file(p, raw ? disc_fixture::to_raw(cooked) : cooked);
  return p.string();
}

class CdromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_cycle_count = 1000;
    i_stat = 0;
    cdrom_set_game_speed(1);
    cdrom_set_instant_rate(32);
    cdrom_set_disc_scex("SCEA");
    cdrom_init("");  // no disc
  }
  void TearDown() override { cdrom_init(""); }

  void mount(const std::string& path) { cdrom_init(path.c_str()); }

  void index(u8 i) { cdrom_write(kPort0, i); }
  void command(u8 c, std::initializer_list<u8> params = {}) {
    index(0);
    for (u8 p : params) cdrom_write(kPort2, p);
    cdrom_write(kPort1, c);
  }
  u8 status() { return static_cast<u8>(cdrom_read(kPort0)); }
  std::vector<u8> responses() {
    std::vector<u8> r;
    while (status() & 0x20) r.push_back(static_cast<u8>(cdrom_read(kPort1)));
    return r;
  }
  u8 flag() {
    index(1);
    const u8 f = cdrom_read(kPort3) & 0x1F;
    index(0);
    return f;
  }
  void ack(u8 bits = 0x1F) {
    index(1);
    cdrom_write(kPort3, bits);
    index(0);
  }
  void enable(u8 mask) {
    index(1);
    cdrom_write(kPort2, mask);
    index(0);
  }
  void request(u8 v) {
    index(0);
    cdrom_write(kPort3, v);
  }
  bool line() const { return (i_stat & 4) != 0; }
  CdDebugSnapshot snap() {
    CdDebugSnapshot s;
    cdrom_debug_snapshot(&s);
    return s;
  }

  // Moves the clock by n cycles in steps no longer than the drive's next
  // deadline, as the device service does.
  void run(u64 n) {
    while (n > 0) {
      u32 d = cdrom_cycles_to_irq(0xFFFFFFFFu);
      u64 step = std::min<u64>({d == 0 ? 1 : d, n, 0x4000});
      psx_cycle_count += step;
      cdrom_advance(static_cast<u32>(step));
      n -= step;
    }
  }
  // Runs until the flag is set; returns the cycles that took (or ~0 after
  // `limit` cycles).
  u64 run_until_flag(u64 limit = 200000000) {
    const u64 start = psx_cycle_count;
    while (flag() == 0) {
      const u64 spent = psx_cycle_count - start;
      if (spent >= limit) return ~0ull;
      const u32 d = cdrom_cycles_to_irq(0xFFFFFFFFu);
      const u64 step = std::min<u64>({d == 0 ? 1 : d, 0x4000, limit - spent});
      psx_cycle_count += step;
      cdrom_advance(static_cast<u32>(step));
    }
    return psx_cycle_count - start;
  }
  // Runs until I_STAT bit 2 rises; returns the cycles that took.
  u64 run_until_line(u64 limit = 200000000) {
    const u64 start = psx_cycle_count;
    while (!line()) {
      if (psx_cycle_count - start >= limit) return ~0ull;
      run(1);
    }
    return psx_cycle_count - start;
  }
  // The first response of a command, acknowledged.
  std::vector<u8> answer(u8 c, std::initializer_list<u8> params = {}) {
    command(c, params);
    auto r = responses();
    ack();
    return r;
  }
};

}  // namespace cdrom_fixture
