// The serial port's save-state section: registers, pad protocol state, the
// card engine with its two slot copies, byte pacing, the pending-interrupt
// metadata and the rumble state, 557 little-endian bytes. A section is
// checked whole before any of it reaches the port.
#include <cstring>

#include "core/dma.h"
#include "input/sio.h"
#include "input/sio_internal.h"

namespace {
using namespace sio;

constexpr u32 kSectionBytes = 557;
constexpr u32 kSectionBytesNoRumble = 541;  // written before the rumble block existed
// Running end offsets: registers to 10, pads to 38, card engines with the transfer owner to 475,
// byte pacing to 533, then interrupt metadata and rumble. One engine takes 143 bytes, so 38 + (143
// + 4) + 2 * 143 + 4 = 475.
constexpr SioSnapshotSectionEnds kEnds = {10, 38, 475, 533, kSectionBytes};
// Stands in for the map a 541-byte section lacks: the first poll payload byte drives the small
// motor and the second the large one.
constexpr u8 kDefaultRumbleMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr u32 kMaxCardState = 22;

struct EngineRecord {
  u32 state;
  u8 cmd;
  u16 sector;
  u8 msb, lsb;
  u8 data[kSectorBytes];
  u32 data_idx;
  u8 checksum, flag;
};

// Every field of the section, in section order.
struct Section {
  u8 tx, rx;
  u16 stat, mode, ctrl, baud;
  u8 analog[2];
  u8 connected;
  u32 pad_state, selected_slot;
  u8 response[8];
  u8 response_len, response_idx, pad_cmd;
  u8 in_config[2];
  u16 type_req[2];
  EngineRecord card;
  u32 card_slot;
  EngineRecord slots[2];
  u32 owner, timing_active, shift_active;
  u8 shift_byte;
  u32 shift_remaining, tx_buffered;
  u8 tx_buffer;
  u32 shift_irq_en, buffer_irq_en, pending_ack, ack_remaining, pending_irq_en;
  u32 bus_owner, bus_index, irq_pending, irq_countdown, ack_visible;
  u8 meta_source, meta_slot, meta_delay, meta_card_state;
  u32 meta_seq;
  u8 rumble_map[2][6];
  u8 rumble_small[2], rumble_large[2];
};

// Writer and Reader offer the same four calls, for one, two and four bytes and for a run of bytes.
// The templates below can then list the fields once for both directions, and the order written
// can't drift from the order read.
struct Writer {
  SnapshotCursor c;
  bool b(u8& v) { return pst_w_u8(&c, v); }
  bool h(u16& v) { return pst_w_u16(&c, v); }
  bool w(u32& v) { return pst_w_u32(&c, v); }
  bool n(u8* p, u32 len) { return pst_w_bytes(&c, p, len); }
};
struct Reader {
  SnapshotCursor c;
  bool b(u8& v) { return pst_r_u8(&c, &v); }
  bool h(u16& v) { return pst_r_u16(&c, &v); }
  bool w(u32& v) { return pst_r_u32(&c, &v); }
  bool n(u8* p, u32 len) { return pst_r_bytes(&c, p, len); }
};

// The working engine carries its slot right after its state.
template <typename F>
bool engine_fields(F& f, EngineRecord& e, u32* slot) {
  return f.w(e.state) && (!slot || f.w(*slot)) && f.b(e.cmd) && f.h(e.sector) && f.b(e.msb) &&
         f.b(e.lsb) && f.n(e.data, kSectorBytes) && f.w(e.data_idx) && f.b(e.checksum) &&
         f.b(e.flag);
}

// Field order is the format: moving or inserting a line makes existing save states unreadable or
// misread. The && chain stops at the first field that fails. Rumble comes last, so the 541-byte
// form is a plain prefix of the 557-byte one.
template <typename F>
bool section_fields(F& f, Section& s, bool rumble) {
  bool ok = f.b(s.tx) && f.b(s.rx) && f.h(s.stat) && f.h(s.mode) && f.h(s.ctrl) && f.h(s.baud);
  ok = ok && f.n(s.analog, 2) && f.b(s.connected) && f.w(s.pad_state) && f.w(s.selected_slot) &&
       f.n(s.response, 8) && f.b(s.response_len) && f.b(s.response_idx) && f.b(s.pad_cmd) &&
       f.n(s.in_config, 2) && f.h(s.type_req[0]) && f.h(s.type_req[1]);
  ok = ok && engine_fields(f, s.card, &s.card_slot) && engine_fields(f, s.slots[0], nullptr) &&
       engine_fields(f, s.slots[1], nullptr);
  ok = ok && f.w(s.owner) && f.w(s.timing_active) && f.w(s.shift_active) && f.b(s.shift_byte) &&
       f.w(s.shift_remaining) && f.w(s.tx_buffered) && f.b(s.tx_buffer) && f.w(s.shift_irq_en) &&
       f.w(s.buffer_irq_en) && f.w(s.pending_ack) && f.w(s.ack_remaining) &&
       f.w(s.pending_irq_en) && f.w(s.bus_owner) && f.w(s.bus_index) && f.w(s.irq_pending) &&
       f.w(s.irq_countdown) && f.w(s.ack_visible);
  ok = ok && f.b(s.meta_source) && f.b(s.meta_slot) && f.b(s.meta_delay) &&
       f.b(s.meta_card_state) && f.w(s.meta_seq);
  if (!ok || !rumble) return ok;
  return f.n(s.rumble_map[0], 6) && f.n(s.rumble_map[1], 6) && f.n(s.rumble_small, 2) &&
         f.n(s.rumble_large, 2);
}

EngineRecord to_record(const CardEngine& e) {
  EngineRecord r{static_cast<u32>(e.state), e.cmd, e.sector, e.msb, e.lsb, {},
                 static_cast<u32>(e.data_idx), e.checksum, e.flag};
  std::memcpy(r.data, e.data, kSectorBytes);
  return r;
}

CardEngine from_record(const EngineRecord& r) {
  CardEngine e{static_cast<s32>(r.state), r.cmd, r.sector, r.msb, r.lsb, {},
               static_cast<s32>(r.data_idx), r.checksum, r.flag};
  std::memcpy(e.data, r.data, kSectorBytes);
  return e;
}

// Buttons and sticks have no field, so restoring leaves the host's current input alone. The pad
// engine's active slot isn't stored either; apply derives it.
Section capture() {
  const Port& p = g_port;
  const PadEngine& pe = g_pad_engine;
  Section s{};
  s.tx = p.tx_data;
  s.rx = p.rx_data;
  s.stat = p.stat;
  s.mode = p.mode;
  s.ctrl = p.ctrl;
  s.baud = p.baud;
  s.connected = g_pad_connected;
  s.pad_state = static_cast<u32>(pe.state);
  s.selected_slot = static_cast<u32>(p.selected_slot);
  std::memcpy(s.response, pe.response, 8);
  s.response_len = pe.len;
  s.response_idx = pe.idx;
  s.pad_cmd = pe.cmd;
  for (int i = 0; i < 2; ++i) {
    const PadSlot& pad = g_pads[i];
    s.analog[i] = pad.analog;
    s.in_config[i] = pad.in_config;
    // Sign-extended to 16 bits: no request, -1, is stored as 0xFFFF, and apply gets -1 back from
    // the low byte.
    s.type_req[i] = static_cast<u16>(static_cast<s16>(pad.type_req));
    std::memcpy(s.rumble_map[i], pad.rumble_map, 6);
    s.rumble_small[i] = pad.rumble_small;
    s.rumble_large[i] = pad.rumble_large;
    s.slots[i] = to_record(g_card_slots[i]);
  }
  s.card = to_record(g_card);
  s.card_slot = static_cast<u32>(g_card_slot);
  s.owner = static_cast<u32>(p.active_device);
  s.timing_active = static_cast<u32>(g_sio_timing_active);
  s.shift_active = p.shift_active;
  s.shift_byte = p.shift_byte;
  s.shift_remaining = static_cast<u32>(p.shift_remaining);
  s.tx_buffered = p.tx_buffered;
  s.tx_buffer = p.tx_buffer;
  s.shift_irq_en = p.shift_ack_irq_en;
  s.buffer_irq_en = p.tx_buffer_ack_irq_en;
  s.pending_ack = p.pending_ack;
  s.ack_remaining = static_cast<u32>(p.ack_remaining);
  s.pending_irq_en = p.pending_ack_irq_en;
  s.bus_owner = static_cast<u32>(p.bus_owner);
  s.bus_index = static_cast<u32>(p.bus_byte_index);
  s.irq_pending = p.irq_pending;
  s.irq_countdown = static_cast<u32>(p.irq_countdown);
  s.ack_visible = static_cast<u32>(p.ack_visible_reads);
  s.meta_source = p.meta.source;
  s.meta_slot = p.meta.slot;
  s.meta_delay = p.meta.delay;
  s.meta_card_state = p.meta.card_state;
  s.meta_seq = p.meta.seq;
  return s;
}

// The data index addresses the sector buffer in the states that use it.
bool engine_valid(const EngineRecord& e) {
  // An index of 128 is legal in general, as it marks a sector buffer that has been used up. The
  // three states below address data[data_idx], so there it must stay at 127 or less. A negative
  // index shows up as a huge unsigned value and fails as well.
  if (e.state > kMaxCardState || e.data_idx > kSectorBytes) return false;
  const bool indexes = e.state == 10 || e.state == 13 || e.state == 14;
  return !indexes || e.data_idx < kSectorBytes;
}

// Countdowns are a few thousand cycles at most; a stored one far outside that
// would overflow when the next step subtracts from it.
bool countdown_valid(u32 v) {
  // Slightly negative values pass: 0xFFFFFF9C is -100 and is accepted, while 0x80000000 is
  // refused.
  const s32 c = static_cast<s32>(v);
  return c > -(1 << 24) && c < (1 << 24);
}

// The fields are unsigned, so each upper bound also refuses negative values. The slot limits
// matter most, since apply and the port use those numbers as array indices. An oversized
// response_len is not refused here; apply idles the pad engine for it.
bool section_valid(const Section& s) {
  return s.pad_state <= 2 && s.selected_slot <= 1 && s.card_slot <= 1 && engine_valid(s.card) &&
         engine_valid(s.slots[0]) && engine_valid(s.slots[1]) && s.owner <= kDevCard &&
         s.bus_owner <= kBusOther && s.bus_index <= 0x7fffffffu &&
         countdown_valid(s.shift_remaining) && countdown_valid(s.ack_remaining) &&
         countdown_valid(s.irq_countdown) && countdown_valid(s.ack_visible);
}

// Has no way to fail or undo, so the section must have passed section_valid first.
void apply(const Section& s) {
  Port& p = g_port;
  PadEngine& pe = g_pad_engine;
  p.tx_data = s.tx;
  p.rx_data = s.rx;
  p.stat = s.stat;
  p.mode = s.mode;
  p.ctrl = s.ctrl;
  p.baud = s.baud;
  g_pad_connected = s.connected;
  p.selected_slot = static_cast<s32>(s.selected_slot);
  pe.state = static_cast<s32>(s.pad_state);
  // Needed when the state was saved in the middle of an exchange, as pad_command and pad_data look
  // the pad up by it. In state 0 the value doesn't matter: the address byte sets it again.
  pe.active = p.selected_slot;
  std::memcpy(pe.response, s.response, 8);
  pe.len = s.response_len;
  pe.idx = s.response_idx;
  pe.cmd = s.pad_cmd;
  // The response holds 8 bytes. A longer length drops the exchange, and the guest has to start
  // again with the address byte.
  if (pe.len > 8) {
    pad_engine_idle();
    std::memset(pe.response, 0, sizeof pe.response);
  }
  for (int i = 0; i < 2; ++i) {
    PadSlot& pad = g_pads[i];
    pad.analog = s.analog[i] != 0;
    pad.in_config = s.in_config[i] != 0;
    pad.type_req = static_cast<s8>(static_cast<u8>(s.type_req[i]));
    std::memcpy(pad.rumble_map, s.rumble_map[i], 6);
    pad.rumble_small = s.rumble_small[i];
    pad.rumble_large = s.rumble_large[i];
    g_card_slots[i] = from_record(s.slots[i]);
  }
  g_card = from_record(s.card);
  g_card_slot = static_cast<s32>(s.card_slot);
  p.active_device = static_cast<s32>(s.owner);
  g_sio_timing_active = static_cast<int>(s.timing_active);
  p.shift_active = s.shift_active != 0;
  p.shift_byte = s.shift_byte;
  p.shift_remaining = static_cast<s32>(s.shift_remaining);
  p.tx_buffered = s.tx_buffered != 0;
  p.tx_buffer = s.tx_buffer;
  p.shift_ack_irq_en = s.shift_irq_en != 0;
  p.tx_buffer_ack_irq_en = s.buffer_irq_en != 0;
  p.pending_ack = s.pending_ack != 0;
  p.ack_remaining = static_cast<s32>(s.ack_remaining);
  p.pending_ack_irq_en = s.pending_irq_en != 0;
  p.bus_owner = static_cast<s32>(s.bus_owner);
  p.bus_byte_index = static_cast<s32>(s.bus_index);
  p.irq_pending = s.irq_pending != 0;
  p.irq_countdown = static_cast<s32>(s.irq_countdown);
  p.ack_visible_reads = static_cast<s32>(s.ack_visible);
  p.meta = PendingIrqMeta{s.meta_source, s.meta_slot, s.meta_delay, s.meta_card_state, s.meta_seq};
  // The byte trace continues from the sequence stored with the interrupt metadata, the only
  // sequence number in the section.
  p.seq = s.meta_seq;
}

}  // namespace

u32 sio_snapshot_bytes() { return kSectionBytes; }

int sio_snapshot_write(u8* buf) {
  // Not const, because the shared field list takes references that Reader must be able to fill.
  Section s = capture();
  Writer w{{buf, buf ? buf + kSectionBytes : nullptr, 0}};
  // The count check ties the field list to kSectionBytes: a field added without updating the
  // constant makes the write report 0.
  return section_fields(w, s, true) && w.c.count == kSectionBytes ? 1 : 0;
}

int sio_snapshot_read(const u8* buf, u32 size) {
  // The size alone selects the format, with or without the rumble block.
  if (buf == nullptr || (size != kSectionBytes && size != kSectionBytesNoRumble)) return 0;
  const bool rumble = size == kSectionBytes;
  Section s{};
  // Writer and Reader share one cursor type with a non-const pointer; the reading side goes
  // through the pst_r calls only.
  u8* begin = const_cast<u8*>(buf);
  Reader r{{begin, begin + size, 0}};
  // Everything is decoded into the local Section and checked before apply, so a refused section
  // leaves the running port untouched. The cursor must also end exactly at the last byte.
  if (!section_fields(r, s, rumble) || r.c.cur != begin + size || !section_valid(s)) return 0;
  if (!rumble) {
    // Only the maps need filling in: the motor levels are already zero from the initialisation of
    // s, so both motors start off.
    for (auto& map : s.rumble_map) std::memcpy(map, kDefaultRumbleMap, 6);
  }
  apply(s);
  return 1;
}

void sio_snapshot_section_ends(SioSnapshotSectionEnds* out) {
  if (out) *out = kEnds;
}
