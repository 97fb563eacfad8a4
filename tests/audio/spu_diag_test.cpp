// SPU diagnostics at their edges: the event ring past its size and the RAM
// peek at the end of sound RAM.
#include <vector>

#include "tests/audio/spu_fixture.h"

namespace spu_test {
namespace {

using SpuDiag = SpuTest;

TEST_F(SpuDiag, EventRingKeepsTheNewestMillion) {
  constexpr u32 kRing = 1u << 20;
  for (u32 i = 0; i <= kRing; ++i) key_on(0);  // one key-on event each
  ASSERT_EQ(spu_event_total(), kRing + 1u);
  std::vector<SpuEvent> e(kRing);
  ASSERT_EQ(spu_event_get(e.data(), 2000000), kRing) << "the buffer holds what can be returned";
  EXPECT_EQ(e.front().seq, 1u) << "the oldest was overwritten";
  EXPECT_EQ(e.back().seq, kRing);
  EXPECT_EQ(e.back().type, kSpuEvKeyOn);
  spu_event_reset();
  EXPECT_EQ(spu_event_total(), 0u);
  EXPECT_EQ(spu_event_get(e.data(), 10), 0u);
}

// Only the debug server reads the ring: without it nothing is kept.
TEST_F(SpuDiag, EventsAreRecordedOnlyOnceArmed) {
  spu_debug_events_release_for_tests();
  spu_init();
  std::vector<SpuEvent> e(4);
  for (int i = 0; i < 3; ++i) key_on(0);
  EXPECT_EQ(spu_event_total(), 0u);
  EXPECT_EQ(spu_event_get(e.data(), 4), 0u);
  spu_debug_events_arm();
  key_on(0);
  EXPECT_EQ(spu_event_total(), 1u);
  ASSERT_EQ(spu_event_get(e.data(), 4), 1u);
  EXPECT_EQ(e[0].type, kSpuEvKeyOn);
}

TEST_F(SpuDiag, RamPeekStopsAtTheEnd) {
  for (u32 i = 0; i < 16; ++i) ram()[0x7FFF0 + i] = static_cast<u8>(i + 1);
  std::vector<u8> dst(64, 0xEE);
  EXPECT_EQ(spu_ram_peek(0x7FFF0, dst.data(), 64), 16u);
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[15], 16);
  EXPECT_EQ(dst[16], 0xEE) << "nothing past the copied bytes";
  EXPECT_EQ(spu_ram_peek(0x80000, dst.data(), 4), 0u);
  EXPECT_EQ(spu_ram_peek(0, nullptr, 4), 0u);
}

}  // namespace
}  // namespace spu_test
