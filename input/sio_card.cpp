// Memory-card side of the serial port: the byte protocol with its read
// ('R'), write ('W') and identify ('S') commands, sector checksums, end
// codes and the per-slot FLAG. The images live in memcard.cpp.
#include <algorithm>
#include <cstring>

#include "input/card_read_summary.h"
#include "input/memcard.h"
#include "input/sio_internal.h"

namespace sio {
CardEngine g_card;
s32 g_card_slot = 0;
// card_byte steps only g_card; here these copies are just initialised and tested for a non-zero
// state.
CardEngine g_card_slots[2];
}  // namespace sio

namespace {
using namespace sio;

constexpr u8 kCmdRead = 'R', kCmdIdentify = 'S', kCmdWrite = 'W';
constexpr u8 kEndGood = 'G', kEndBadChecksum = 'N', kEndBadSector = 0xFF;

// XOR of both address bytes and the data buffer, so address 0x01, 0x02 with zeroed data gives
// 0x03.
u8 sector_checksum(const CardEngine& e) {
  u8 x = static_cast<u8>(e.msb ^ e.lsb);
  for (u8 b : e.data) x ^= b;
  return x;
}

bool sector_valid(const CardEngine& e) { return e.sector < kCardSectors; }

// A sector out of range, or a card gone from its slot, reads as 0xFF bytes.
void load_sector(CardEngine& e) {
  // The range test comes first, so a bad sector number never reaches the image code.
  if (!sector_valid(e) || memcard_read_sector(g_card_slot, e.sector, e.data) != 0)
    std::memset(e.data, 0xFF, sizeof e.data);
  // Computed after the fill, so even a 0xFF sector goes out with a matching checksum.
  e.checksum = sector_checksum(e);
}

// The range is judged before the checksum, so a bad sector answers 0xFF even when the checksum is
// wrong too. Neither failure touches the image.
u8 write_end_code(CardEngine& e, u8 guest_checksum) {
  if (!sector_valid(e)) return kEndBadSector;
  if (guest_checksum != sector_checksum(e)) return kEndBadChecksum;
  // The card keeps the data whether or not the file write succeeds; the
  // file write is retried and reported by memcard_flush.
  memcard_write_sector(g_card_slot, e.sector, e.data);
  memcard_flush(g_card_slot);
  return kEndGood;
}

u8 data_byte_out(const CardEngine& e) {
  return e.data_idx >= 0 && e.data_idx < kSectorBytes ? e.data[e.data_idx] : 0xFF;
}

void data_byte_in(CardEngine& e, u8 b) {
  if (e.data_idx >= 0 && e.data_idx < kSectorBytes) e.data[e.data_idx] = b;
}

// Reply byte, whether the card acknowledges it, and the following state; next = 0 ends the
// command.
struct Step {
  u8 out;
  bool ack;
  s32 next;
};

// One byte through the state table.
Step card_step(CardEngine& e, u8 b) {
  const s32 s = e.state;
  switch (s) {
    case 0:
      // Latched on the first byte: the sector read or write later in the command uses this slot,
      // not the port's current selection.
      g_card_slot = g_port.selected_slot;
      if (!memcard_is_present(g_card_slot)) return {0xFF, false, 0};
      ++g_count.mc_ack;
      return {0xFF, true, 1};
    case 1:
      e.cmd = b;
      if (b == kCmdRead) ++g_count.mc_read;
      if (b != kCmdRead && b != kCmdIdentify && b != kCmdWrite) return {0xFF, false, 0};
      ++g_count.mc_cmd;
      // FLAG answers the command byte itself, so the guest sees it before sending an address.
      return {e.flag, true, 2};
    case 2: return {0x5A, true, 3};
    case 3: return {0x5D, true, e.cmd == kCmdIdentify ? 19 : 4};
    case 4: e.msb = b; return {0x00, true, 5};
    case 5:
      e.lsb = b;
      // High byte first: 0x01 then 0x02 selects sector 0x0102.
      e.sector = static_cast<u16>(e.msb << 8 | e.lsb);
      e.data_idx = 0;
      // Write echoes run one byte behind: the high byte goes out while the low one arrives, and
      // the low one goes out with the first data byte.
      if (e.cmd != kCmdRead) return {e.msb, true, 13};
      // The whole sector is buffered here; states 10 and 11 send from that buffer without going
      // back to the image.
      load_sector(e);
      return {0x00, true, 6};
    case 6: return {0x5C, true, 7};
    case 7: return {0x5D, true, 8};
    case 8: return {e.msb, true, 9};
    case 9: e.data_idx = 0; return {e.lsb, true, 10};
    case 10: {
      const u8 out = data_byte_out(e);
      ++e.data_idx;
      return {out, true, e.data_idx >= kSectorBytes ? 11 : 10};
    }
    case 11: return {e.checksum, true, 12};
    case 12:
      ++g_count.mc_read_done;
      card_read_summary_record(static_cast<u8>(g_card_slot), e.cmd, e.sector, e.checksum,
                               static_cast<u8>(e.data_idx), e.data);
      // An out-of-range read still runs its full length; only this end code reveals it.
      return {sector_valid(e) ? kEndGood : kEndBadSector, false, 0};
    case 13: data_byte_in(e, b); ++e.data_idx; return {e.lsb, true, 14};
    case 14:
      data_byte_in(e, b);
      ++e.data_idx;
      return {0x00, true, e.data_idx >= kSectorBytes ? 15 : 14};
    // The incoming byte is the guest's checksum. e.checksum is reused to carry the end code until
    // state 18 sends it.
    case 15: e.checksum = write_end_code(e, b); return {0x00, true, 16};
    case 16: return {0x5C, true, 17};
    case 17: return {0x5D, true, 18};
    // FLAG clears at the end of any write that gets here, even one answered with a bad end code.
    case 18: e.flag = 0; return {e.checksum, false, 0};
    case 19: return {0x04, true, 20};
    case 20: return {0x00, true, 21};
    case 21: return {0x00, true, 22};
    case 22: return {0x80, false, 0};
    default: return {0xFF, false, 0};
  }
}

// 12, 18 and 22 are the last states of read, write and identify; leaving state 1 for 0 means the
// command byte was not recognised.
u8 closing_kind(s32 from) {
  if (from == 12 || from == 18 || from == 22) return kTxnCompleted;
  return from == 1 ? kTxnRefused : kTxnOther;
}

}  // namespace

namespace sio {

// FLAG and the data buffer survive, because only the command progress is dropped.
void card_engine_idle(CardEngine& e) {
  e.state = 0;
  e.cmd = 0;
  e.sector = 0;
  e.msb = e.lsb = 0;
  e.checksum = 0;
  e.data_idx = 0;
}

void cards_init() {
  g_card = CardEngine{};
  g_card.flag = kCardFlagFresh;
  g_card_slots[0] = g_card_slots[1] = g_card;
  g_card_slot = 0;
}

void card_byte(u8 b) {
  CardEngine& e = g_card;
  const s32 from = e.state;
  const Step st = card_step(e, b);
  // Stored before the recorder calls below, which read g_card.state.
  e.state = st.next;
  g_count.mc_max_state = std::max(g_count.mc_max_state, st.next);
  g_port.rx_data = st.out;
  g_port.stat = static_cast<u16>(g_port.stat | kStatByteDone | (st.ack ? kStatAck : 0));
  diag_txn_byte(b, st.out, from == 0 && st.ack);
  // The byte is recorded before the close, so the count handed to the pacing code includes it. A
  // first byte that finds no card leaves the transaction open.
  if (from != 0 && st.next == 0 && diag_txn_open()) diag_txn_close(closing_kind(from));
}

}  // namespace sio

s32 sio_card_protocol_active() {
  return (g_card.state != 0 || g_card_slots[0].state != 0 || g_card_slots[1].state != 0) ? 1 : 0;
}
