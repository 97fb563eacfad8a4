// Shared set-up for SPU tests: a freshly initialised SPU, register helpers,
// SPU RAM access and a renderer that collects stereo frames.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/spu.h"
#include "core/interrupts.h"

namespace spu_test {

constexpr u32 kSpuCnt = 0x1F801DAA, kSpuStat = 0x1F801DAE;
constexpr u32 kMainVolL = 0x1F801D80, kMainVolR = 0x1F801D82;
constexpr u32 kKonLow = 0x1F801D88, kKoffLow = 0x1F801D8C;
constexpr u32 kNonLow = 0x1F801D94, kEonLow = 0x1F801D98;
constexpr u32 kEndxLow = 0x1F801D9C;
constexpr u32 kRevStart = 0x1F801DA2, kIrqAddr = 0x1F801DA4;
constexpr u32 kTransferAddr = 0x1F801DA6, kTransferData = 0x1F801DA8;
constexpr u32 kCdVolL = 0x1F801DB0, kCdVolR = 0x1F801DB2;
constexpr u32 kCurMainVolL = 0x1F801DB8;
constexpr u16 kEnable = 0x8000, kReverbWrite = 0x80, kIrqEnable = 0x40, kCdReverb = 0x4,
              kCdEnable = 0x1;
// Voice register offsets.
constexpr u32 kVolL = 0x0, kVolR = 0x2, kPitch = 0x4, kStart = 0x6, kAdsrLow = 0x8,
              kAdsrHigh = 0xA, kEnvelope = 0xC, kRepeat = 0xE;

inline u32 voice_reg(int v, u32 field) { return 0x1F801C00u + 16u * static_cast<u32>(v) + field; }

class SpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spu_init();
    spu_debug_events_arm();  // as when the debug server starts
    i_stat = 0;
  }
  static void w(u32 address, u32 value) { spu_write(address, value); }
  static u16 r(u32 address) { return static_cast<u16>(spu_read(address)); }
  static void vw(int v, u32 field, u32 value) { spu_write(voice_reg(v, field), value); }
  static u16 vr(int v, u32 field) { return r(voice_reg(v, field)); }
  static u8* ram() { return spu_get_ram(); }
  static s16 ram16(u32 address) {
    s16 v;
    std::memcpy(&v, ram() + address, 2);
    return v;
  }
  static void put(u32 address, const std::vector<u8>& bytes) {
    std::memcpy(ram() + address, bytes.data(), bytes.size());
  }
  static bool irq9() { return ((i_stat >> 9) & 1u) != 0; }
  // Renders n frames in one call; interleaved left, right.
  static std::vector<s16> render(int n) {
    std::vector<s16> out(2 * static_cast<size_t>(n));
    spu_render(out.data(), n);
    return out;
  }
  static SpuVoiceState voice(int v) {
    SpuVoiceState s;
    spu_get_voice_state(static_cast<u32>(v), &s);
    return s;
  }
  static SpuDebugInfo info() {
    SpuDebugInfo d;
    spu_debug_info(&d);
    return d;
  }
  static std::vector<SpuEvent> events() {
    std::vector<SpuEvent> e(static_cast<size_t>(spu_event_total() < 4096 ? spu_event_total() : 4096));
    e.resize(spu_event_get(e.data(), static_cast<u32>(e.size())));
    return e;
  }
  // A voice that plays at `start` with an identity output path: volume
  // 0x4000 (-0x8000) on the voice and the main volume, so that each output
  // sample equals the voice's envelope-scaled sample.
  static void setup_identity_voice(int v, u32 start, u16 pitch, u16 adsr_low, u16 adsr_high) {
    w(kSpuCnt, kEnable);
    w(kMainVolL, 0x4000);
    w(kMainVolR, 0x4000);
    vw(v, kVolL, 0x4000);
    vw(v, kVolR, 0x4000);
    vw(v, kPitch, pitch);
    vw(v, kStart, start / 8);
    vw(v, kAdsrLow, adsr_low);
    vw(v, kAdsrHigh, adsr_high);
  }
  static void key_on(int v) {
    if (v < 16)
      w(kKonLow, 1u << v);
    else
      w(kKonLow + 2, 1u << (v - 16));
  }
  static void key_off(int v) {
    if (v < 16)
      w(kKoffLow, 1u << v);
    else
      w(kKoffLow + 2, 1u << (v - 16));
  }
};

}  // namespace spu_test
