// Memory-card protocol through the port: read, write, identify, FLAG,
// checksums and end codes.
#include "tests/input/sio_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// A read answer is 140 bytes: 10 of header, 128 of sector data, the checksum at 138 and the end
// code at 139.
Bytes data_of(const Bytes& read_answer) { return Bytes(read_answer.begin() + 10, read_answer.begin() + 138); }

TEST_F(SioTest, ReadOfSectorZeroOfAFreshCard) {
  insert_fresh_card(0);
  std::vector<bool> acks;
  const Bytes out = exchange(card_read_cmd(0), 0, &acks);
  ASSERT_EQ(140u, out.size());
  EXPECT_EQ((Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}),
            Bytes(out.begin(), out.begin() + 10));
  Bytes sector0(128, 0);
  sector0[0] = 'M';
  sector0[1] = 'C';
  // The last byte is the XOR of the 127 before it: 0x4D ^ 0x43 = 0x0E.
  sector0[127] = 0x0E;
  EXPECT_EQ(sector0, data_of(out));
  // The checksum XORs both sector number bytes with the data. Sector 0 adds nothing, and the data
  // cancels itself because it ends with its own XOR.
  EXPECT_EQ(0x00, out[138]) << "checksum";
  EXPECT_EQ('G', out[139]);
  EXPECT_EQ(std::vector<bool>(139, true), std::vector<bool>(acks.begin(), acks.end() - 1));
  // The last byte is not acknowledged, since no further byte is expected.
  EXPECT_FALSE(acks.back());
  EXPECT_EQ(1u, sio_get_mc_read_done());
  EXPECT_EQ(0, sio_card_protocol_active());
}

// FLAG is 0x08 until a write completes on that slot; then 0x00 from one
// exchange to the next, while the other slot keeps its own.
TEST_F(SioTest, FlagClearsAfterTheFirstWriteOnItsSlotOnly) {
  insert_fresh_card(0);
  insert_fresh_card(1);
  u8 data[128];
  // The values wrap at 256 (37 * 7 = 259 is stored as 3), but all 128 differ, so a shifted or
  // swapped byte would be noticed.
  for (int i = 0; i < 128; ++i) data[i] = static_cast<u8>(i * 7);
  const Bytes w = exchange(card_write_cmd(0x0123, data, sector_checksum(0x0123, data)));
  ASSERT_EQ(138u, w.size());
  // The sector number 0x0123 appears in the answer high byte first, at positions 5 and 6.
  EXPECT_EQ((Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x01, 0x23}), Bytes(w.begin(), w.begin() + 7));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x5C, 0x5D, 'G'}), Bytes(w.end() - 5, w.end()));
  const Bytes r = exchange(card_read_cmd(0x0123));
  EXPECT_EQ(0x00, r[1]);
  EXPECT_EQ(Bytes(data, data + 128), data_of(r));
  EXPECT_EQ(sector_checksum(0x0123, data), r[138]);
  EXPECT_EQ(0x00, exchange(card_read_cmd(0))[1]);
  EXPECT_EQ(0x08, exchange(card_read_cmd(0), 1)[1]);
}

TEST_F(SioTest, BadChecksumEndsWithNStoresNothingAndStillClearsFlag) {
  insert_fresh_card(0);
  u8 data[128];
  std::memset(data, 0xA5, sizeof data);
  // Flipping one bit of the correct checksum guarantees a mismatch whatever the data is.
  const Bytes w = exchange(card_write_cmd(40, data, static_cast<u8>(sector_checksum(40, data) ^ 1)));
  EXPECT_EQ('N', w.back());
  u8 now[128];
  // Reads the card directly, past the protocol, so the check does not depend on the read command.
  ASSERT_EQ(0, memcard_read_sector(0, 40, now));
  EXPECT_EQ(0, now[0]);
  EXPECT_EQ(0x00, exchange(card_read_cmd(0))[1]);
}

TEST_F(SioTest, SectorsAbove1023ReadFFAndEndWithFF) {
  insert_fresh_card(0);
  // 0x0400 is 1024, the first number past the last sector.
  const Bytes r = exchange(card_read_cmd(0x0400));
  EXPECT_EQ(Bytes(128, 0xFF), data_of(r));
  EXPECT_EQ(0xFF, r[139]);
  u8 data[128] = {};
  // The checksum is correct here, so the end code is due to the sector number alone: 0xFF, not the
  // N of a bad checksum.
  EXPECT_EQ(0xFF, exchange(card_write_cmd(0x0400, data, sector_checksum(0x0400, data))).back());
}

TEST_F(SioTest, IdentifyAnswers) {
  insert_fresh_card(0);
  std::vector<bool> acks;
  EXPECT_EQ((Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}),
            exchange({0x81, 'S', 0, 0, 0, 0, 0, 0}, 0, &acks));
  EXPECT_FALSE(acks.back());
}

TEST_F(SioTest, EmptySlotAndUnknownCommandGetNoAcknowledge) {
  std::vector<bool> acks;
  EXPECT_EQ((Bytes{0xFF, 0xFF}), exchange({0x81, 'R'}, 0, &acks));
  EXPECT_FALSE(acks[0]) << "no card: the guest sees an empty slot";
  insert_fresh_card(0);
  acks.clear();
  EXPECT_EQ((Bytes{0xFF, 0xFF}), exchange({0x81, 'X'}, 0, &acks));
  // The card acknowledges being addressed and drops out at the command byte, whereas an empty slot
  // is already silent at the first.
  EXPECT_EQ((std::vector<bool>{true, false}), acks);
}

// A card that is gone when its sector is loaded reads as 0xFF bytes (with
// their checksum), not as the previous exchange's buffer.
TEST_F(SioTest, ReadFromACardThatDisappearedGivesFF) {
  insert_fresh_card(0);
  select();
  // Stops before the low byte of the sector number, so the card vanishes after it has answered but
  // before its data is fetched.
  const Bytes head = {0x81, 'R', 0, 0, 0};
  for (u8 b : head) xfer(b);
  memcard_init_slots(nullptr, nullptr);  // the card goes away
  Bytes rest;
  const Bytes cmd = card_read_cmd(0);
  for (size_t i = head.size(); i < cmd.size(); ++i) rest.push_back(xfer(cmd[i]).rx);
  deselect();
  // rest starts at position 5 of the exchange, so data bytes 10 to 137 are found at 5 to 132, and
  // the checksum at 133.
  EXPECT_EQ(Bytes(128, 0xFF), Bytes(rest.begin() + 5, rest.begin() + 133));
  // An even count of 0xFF bytes XORs to 0.
  EXPECT_EQ(0x00, rest[133]) << "checksum of 0xFF bytes and sector 0";
}

TEST_F(SioTest, PadSelectionBetweenCardExchangesKeepsBothWorking) {
  insert_fresh_card(0);
  plug_pad(0);
  // The first byte picks the device on the shared port, 0x01 for the pad and 0x81 for the card.
  // 0x41 is the digital pad's identifier.
  EXPECT_EQ(0x41, exchange({0x01, 0x42, 0, 0, 0})[1]);
  EXPECT_EQ('G', exchange(card_read_cmd(2)).back());
  EXPECT_EQ(0x41, exchange({0x01, 0x42, 0, 0, 0})[1]);
  // The two pad polls are not counted as card commands.
  EXPECT_EQ(1u, sio_get_mc_cmd_count());
}

}  // namespace
