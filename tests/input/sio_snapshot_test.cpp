// Serial-port save-state section: layout, restore in mid-byte, the section
// from before the rumble block, refusals that change nothing.
#include "tests/input/sio_fixture.h"

namespace {

using Bytes = std::vector<u8>;

Bytes snapshot() {
  Bytes b(sio_snapshot_bytes());
  EXPECT_NE(0, sio_snapshot_write(b.data()));
  return b;
}

u32 le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

TEST_F(SioTest, SectionIs557BytesInFiveParts) {
  EXPECT_EQ(557u, sio_snapshot_bytes());
  EXPECT_NE(0, sio_snapshot_write(nullptr)) << "a null buffer only counts";
  SioSnapshotSectionEnds e;
  sio_snapshot_section_ends(&e);
  EXPECT_EQ(10u, e.header);
  EXPECT_EQ(38u, e.pads);
  EXPECT_EQ(475u, e.card);
  EXPECT_EQ(533u, e.pacing);
  EXPECT_EQ(557u, e.section);
  const Bytes b = snapshot();
  EXPECT_EQ(0xFF, b[1]) << "RX";
  EXPECT_EQ(0x05, b[2]) << "JOY_STAT";
  EXPECT_EQ(0x08, b[184]) << "FLAG";
  EXPECT_EQ(0x08, b[185 + 142]) << "slot 0 FLAG";
  EXPECT_EQ(0xFF, b[541]) << "rumble map";
}

// A transfer saved in the middle of a byte finishes after its stored
// remaining cycles, and its acknowledge follows as before.
TEST_F(SioTest, RestoresATransferInMidByteWithTheSameTiming) {
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x01);
  advance(500);
  const Bytes saved = snapshot();
  EXPECT_EQ(588u, le32(saved, 484)) << "shift cycles remaining";

  sio_init();
  plug_pad(0);
  ASSERT_EQ(1, sio_snapshot_read(saved.data(), static_cast<u32>(saved.size())));
  EXPECT_EQ(saved, snapshot());
  EXPECT_EQ(588u, sio_cycles_to_irq(0x80));
  advance(587);
  EXPECT_FALSE(sio_peek_stat() & 0x2);
  advance(1);
  EXPECT_EQ(0xFFu, sio_read(kJoyData));
  advance(kAck - 1);
  EXPECT_FALSE(i_stat & 0x80);
  advance(1);
  EXPECT_TRUE(i_stat & 0x80);
  take_irq();
  EXPECT_EQ(0x41, xfer(0x42).rx) << "the pad answers on from the restored state";
}

TEST_F(SioTest, SectionWithoutRumbleBlockGetsTheDefaultMap) {
  plug_pad(0);
  const Bytes full = snapshot();
  const Bytes old(full.begin(), full.begin() + 541);
  ASSERT_EQ(1, sio_snapshot_read(old.data(), 541));
  const Bytes now = snapshot();
  EXPECT_EQ((Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}),
            Bytes(now.begin() + 541, now.begin() + 553));
  EXPECT_EQ(Bytes(4, 0), Bytes(now.begin() + 553, now.end()));
  exchange({0x01, 0x42, 0x00, 0x01, 0x90});
  u8 small = 0;
  EXPECT_EQ(0x90, sio_get_pad_rumble(0, &small, nullptr));
  EXPECT_EQ(0x01, small);
}

// Out-of-range fields refuse the whole section and change nothing.
TEST_F(SioTest, RefusedSectionsChangeNothing) {
  insert_fresh_card(0);
  plug_pad(0);
  select();
  sio_write(kJoyData, 0x81);
  advance(300);
  const Bytes live = snapshot();
  struct Case {
    const char* what;
    size_t offset;
    u32 value;
    u32 width;
  };
  const Case cases[] = {
      {"pad engine state 3", 13, 3, 4},
      {"selected slot 2", 17, 2, 4},
      {"card state 23", 38, 23, 4},
      {"card slot 2", 42, 2, 4},
      {"card data index 200", 179, 200, 4},
      {"data index 128 while reading data", 179, 128, 4},
      {"slot 1 card state 99", 328, 99, 4},
      {"slot 0 data index -1", 185 + 137, 0xFFFFFFFFu, 4},
      {"owner 3", 471, 3, 4},
      {"bus owner 4", 513, 4, 4},
      {"bus byte index past its range", 517, 0x80000000u, 4},
      {"shift countdown of 2^31-1 cycles", 484, 0x7FFFFFFFu, 4},
      {"acknowledge countdown of -2^31 cycles", 505, 0x80000000u, 4},
      {"interrupt countdown of 2^31-1 cycles", 525, 0x7FFFFFFFu, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = live;
    bad[184] ^= 0xFF;  // a change that would show if anything were applied
    for (u32 i = 0; i < c.width; ++i) bad[c.offset + i] = static_cast<u8>(c.value >> (8 * i));
    if (std::string(c.what).find("while reading") != std::string::npos) bad[38] = 10;
    EXPECT_EQ(0, sio_snapshot_read(bad.data(), static_cast<u32>(bad.size())));
    EXPECT_EQ(live, snapshot());
  }
  for (u32 size : {0u, 540u, 542u, 556u, 558u}) {
    Bytes b = live;
    b.resize(size ? size : 1);
    EXPECT_EQ(0, sio_snapshot_read(b.data(), size)) << size;
  }
  EXPECT_EQ(0, sio_snapshot_read(nullptr, 557));
  EXPECT_EQ(live, snapshot());
}

// A guest that never deselects keeps the byte count at its top instead of
// running it past its range (the sanitized build would stop on that).
TEST_F(SioTest, ByteCountStopsAtItsTop) {
  plug_pad(0);
  select();
  Bytes b = snapshot();
  for (int i = 0; i < 4; ++i) b[517 + i] = i == 3 ? 0x7F : 0xFF;
  ASSERT_EQ(1, sio_snapshot_read(b.data(), static_cast<u32>(b.size())));
  sio_write(kJoyData, 0x42);
  advance(2000);
  EXPECT_EQ(0x7FFFFFFFu, le32(snapshot(), 517));
}

}  // namespace
