// Controller side of the serial port: the two pads as the host supplies them
// and the byte protocol the guest polls them with (digital and analog pads,
// the DualShock configuration commands, the rumble mapping, the mode lock).
#include <cstring>

#include "input/sio.h"
#include "input/sio_internal.h"

namespace sio {
PadSlot g_pads[2];
u8 g_pad_connected = 0;
int g_pad_legacy_cfg = 0;
PadEngine g_pad_engine;
}  // namespace sio

namespace {
using namespace sio;

constexpr u8 kIdDigital = 0x41, kIdAnalog = 0x73, kIdConfig = 0xF3;
constexpr u8 kCmdPoll = 0x42, kCmdConfig = 0x43, kCmdSetMode = 0x44, kCmdRumbleMap = 0x4D;
// Only its own setter and getter touch this; the pad protocol here takes no account of it.
int s_multitap_analog = 0;

// Constant configuration answers: the bytes after F3 5A.
struct ConfigAnswer {
  u8 cmd;
  u8 tail[6];
};
// A row with an empty tail answers six zero bytes. build_config_answer patches two rows after
// copying them: 0x45 reports the current analog mode, and 0x4D returns the slot's rumble map
// unless the legacy configuration is on.
constexpr ConfigAnswer kConfigAnswers[] = {
    {0x46, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
    {0x47, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
    {0x4C, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
    {0x45, {0x03, 0x02, 0x00, 0x02, 0x01, 0x00}},  // byte 2: 1 in analog mode
    {0x44, {}},
    {0x4F, {}},
    {0x43, {}},
    {0x4D, {}},  // the slot's rumble map
};

bool valid(int slot) { return slot == 0 || slot == 1; }
// valid() must come first: it keeps the shift count at 0 or 1, so a slot of -1 reads as not
// connected.
bool connected(s32 slot) { return valid(slot) && (g_pad_connected >> slot) & 1; }

// Button bits are active low, so 0xFFFF means nothing is pressed, and 0x80 is a centred stick
// axis. Map entries of 0xFF match neither motor in capture, so poll bytes drive no motor until the
// guest sends a map with 0x4D.
PadSlot pad_defaults() {
  PadSlot p{};
  p.buttons = 0xFFFF;
  std::memset(p.stick, 0x80, sizeof p.stick);
  p.supports_config = true;
  p.type_req = -1;
  std::memset(p.rumble_map, 0xFF, sizeof p.rumble_map);
  return p;
}

void motors_off(PadSlot& p) { p.rumble_small = p.rumble_large = 0; }

u8 pad_id(const PadSlot& p) { return p.in_config ? kIdConfig : p.analog ? kIdAnalog : kIdDigital; }

// Status bits are only added here: passing ack as false does not clear a kStatAck that is already
// set.
void answer(u8 b, bool ack) {
  g_port.rx_data = b;
  g_port.stat = static_cast<u16>(g_port.stat | kStatByteDone | (ack ? kStatAck : 0));
}

void go_idle_unanswered() {
  pad_engine_idle();
  answer(0xFF, false);
}

// Runs only while the engine is idle, so a request can't change a pad's ID or answer length in the
// middle of an exchange. For a pad in configuration mode or with a locked mode the request stays
// pending in type_req.
void apply_type_requests() {
  for (PadSlot& p : g_pads) {
    if (p.type_req < 0 || p.in_config || p.locked) continue;
    p.analog = p.type_req == 1;
    p.type_req = -1;
  }
}

// Buttons go low byte first and the right stick goes before the left. With buttons 0xFFFE a
// digital pad answers 41 5A FE FF. Any other ID gives eight bytes, so a digital pad in
// configuration mode sends its sticks too.
void build_poll(const PadSlot& p, u8 id) {
  PadEngine& e = g_pad_engine;
  const u8 r[8] = {id,          0x5A,        static_cast<u8>(p.buttons), static_cast<u8>(p.buttons >> 8),
                   p.stick[2], p.stick[3], p.stick[0],                  p.stick[1]};
  std::memcpy(e.response, r, sizeof r);
  e.len = id == kIdDigital ? 4 : 8;
}

// Fills the answer from the table; false when the command has no row.
bool build_config_answer(const PadSlot& p, u8 cmd) {
  PadEngine& e = g_pad_engine;
  for (const ConfigAnswer& row : kConfigAnswers) {
    if (row.cmd != cmd) continue;
    e.response[0] = kIdConfig;
    e.response[1] = 0x5A;
    std::memcpy(e.response + 2, row.tail, 6);
    if (cmd == 0x45) e.response[4] = p.analog ? 1 : 0;
    if (cmd == kCmdRumbleMap && !g_pad_legacy_cfg) std::memcpy(e.response + 2, p.rumble_map, 6);
    e.len = 8;
    return true;
  }
  return false;
}

// The legacy configuration answers these commands without entering configuration mode first, but
// refuses 0x44 and 0x4F. Otherwise in_config is the gate.
bool command_allowed(const PadSlot& p, u8 c) {
  if (g_pad_legacy_cfg)
    return c == 0x45 || c == 0x46 || c == 0x47 || c == 0x4C || c == kCmdRumbleMap;
  if (!p.in_config) return false;
  return c == kCmdSetMode || c == 0x45 || c == 0x46 || c == 0x47 || c == 0x4C ||
         c == kCmdRumbleMap || c == 0x4F;
}

void pad_command(u8 c) {
  PadEngine& e = g_pad_engine;
  e.cmd = c;
  // response[0] goes out now as the reply to the command byte itself, so the first data byte reads
  // index 1.
  e.idx = 1;
  if (!connected(e.active)) return go_idle_unanswered();
  const PadSlot& p = g_pads[e.active];
  const u8 id = pad_id(p);
  bool answered = true;
  if (c == kCmdPoll) {
    build_poll(p, id);
  } else if (!p.supports_config) {
    answered = false;
  } else if (c == kCmdConfig) {
    // Outside configuration mode 0x43 is answered like a poll. The switch happens later, when
    // capture sees the data byte at index 2; the running answer is already built and keeps its old
    // ID.
    if (g_pad_legacy_cfg || p.in_config)
      build_config_answer(p, c);
    else
      build_poll(p, id);
  } else {
    answered = command_allowed(p, c) && build_config_answer(p, c);
  }
  if (!answered) return go_idle_unanswered();
  e.state = 2;
  answer(e.response[0], true);
}

// What a data byte sets on the pad being answered.
void capture(PadSlot& p, u8 cmd, u32 i, u8 b) {
  if (cmd == kCmdPoll && i >= 2 && i <= 7) {
    const u8 map = p.rumble_map[i - 2];
    if (map == 0x00) p.rumble_small = b;
    if (map == 0x01) p.rumble_large = b;
  }
  if (cmd == kCmdRumbleMap && i >= 2 && i <= 7) p.rumble_map[i - 2] = b;
  if (g_pad_legacy_cfg) return;
  if (cmd == kCmdConfig && i == 2) p.in_config = b == 0x01;
  if (cmd == kCmdSetMode && i == 2) {
    p.analog = b == 0x01;
    p.type_req = -1;
  }
  if (cmd == kCmdSetMode && i == 3) {
    if (b == 0x03) p.locked = true;
    if (b == 0x02) p.locked = false;
  }
}

void pad_data(u8 b) {
  PadEngine& e = g_pad_engine;
  // Must run before idx advances and before pad_engine_idle clears the command and the active
  // slot.
  if (valid(e.active)) capture(g_pads[e.active], e.cmd, e.idx, b);
  // pad_command leaves idx below len, but a restored save state can hold an index at or past it;
  // the exchange then ends here instead of reading beyond the answer.
  if (e.idx >= e.len || e.idx >= sizeof e.response) return go_idle_unanswered();
  const u8 out = e.response[e.idx++];
  const bool last = e.idx >= e.len;
  // The last byte goes out without an acknowledge, which tells the guest the answer is over. The
  // byte is already in out, so the engine can be reset first.
  if (last) pad_engine_idle();
  answer(out, !last);
}

}  // namespace

namespace sio {

void pads_init() {
  for (PadSlot& p : g_pads) p = pad_defaults();
  g_pad_connected = 0;
  pad_engine_idle();
}

// Leaves the response bytes in place; a caller that needs them zeroed clears them itself.
void pad_engine_idle() {
  PadEngine& e = g_pad_engine;
  e.state = 0;
  e.active = -1;
  e.cmd = 0;
  e.len = e.idx = 0;
}

// A digital poll of 01 42 00 00 00 is answered FF 41 5A and two button bytes, taking the state
// from 0 through 1 and 2 back to 0.
void pad_byte(u8 b) {
  PadEngine& e = g_pad_engine;
  switch (e.state) {
    case 0:
      apply_type_requests();
      if (b != 0x01 || !connected(g_port.selected_slot)) return answer(0xFF, false);
      e.active = g_port.selected_slot;
      e.state = 1;
      return answer(0xFF, true);
    case 1: return pad_command(b);
    case 2: return pad_data(b);
    default: return go_idle_unanswered();
  }
}

}  // namespace sio

// ---- Host side ----

void sio_set_pad_state_slot(int slot, u16 word) {
  if (valid(slot)) g_pads[slot].buttons = word;
}
void sio_set_pad_state(u16 word) { sio_set_pad_state_slot(0, word); }

void sio_set_pad_sticks(int slot, u8 lx, u8 ly, u8 rx, u8 ry) {
  if (!valid(slot)) return;
  const u8 s[4] = {lx, ly, rx, ry};
  std::memcpy(g_pads[slot].stick, s, 4);
}

void sio_set_pad_analog(int slot, int analog, int lx, int ly, int rx, int ry) {
  if (!valid(slot)) return;
  g_pads[slot].analog = analog != 0;
  // This call sets the mode at once, even on a locked pad, so an older pending request is dropped
  // lest it undo the change at the next idle byte.
  g_pads[slot].type_req = -1;
  sio_set_pad_sticks(slot, static_cast<u8>(lx), static_cast<u8>(ly), static_cast<u8>(rx),
                     static_cast<u8>(ry));
}

void sio_request_pad_type(int slot, int analog) {
  if (!valid(slot)) return;
  PadSlot& p = g_pads[slot];
  const bool want = analog != 0;
  // Asking for the mode the pad already has cancels an opposite request still waiting.
  p.type_req = p.analog == want ? -1 : static_cast<s8>(want ? 1 : 0);
}

void sio_set_pad_connected(int slot, int on) {
  if (!valid(slot)) return;
  if (on) {
    g_pad_connected = static_cast<u8>(g_pad_connected | (1u << slot));
  } else {
    g_pad_connected = static_cast<u8>(g_pad_connected & ~(1u << slot));
    // A pad unplugged while rumbling would otherwise show its old motor levels again on
    // reconnection.
    motors_off(g_pads[slot]);
  }
}
void sio_connect_pad(int slot) { sio_set_pad_connected(slot, 1); }

void sio_set_pad_config_capable(int slot, int on) {
  if (!valid(slot)) return;
  PadSlot& p = g_pads[slot];
  p.supports_config = on != 0;
  if (!on) {
    p.in_config = false;
    motors_off(p);
  }
}

int sio_get_pad_rumble(int slot, u8* small_motor, u8* large_motor) {
  const bool live = connected(slot);
  const u8 s = live ? g_pads[slot].rumble_small : 0;
  const u8 l = live ? g_pads[slot].rumble_large : 0;
  if (small_motor) *small_motor = s;
  if (large_motor) *large_motor = l;
  return l;
}

u16 sio_get_pad_buttons() { return g_pads[0].buttons; }
int sio_get_pad_buttons_slot(int slot) { return valid(slot) ? g_pads[slot].buttons : -1; }
int sio_get_pad_connected(int slot) { return connected(slot) ? 1 : 0; }
int sio_get_pad_analog(int slot) { return valid(slot) && g_pads[slot].analog ? 1 : 0; }

void sio_get_pad_sticks(int slot, u8* out4) {
  if (!out4) return;
  if (valid(slot))
    std::memcpy(out4, g_pads[slot].stick, 4);
  else
    std::memset(out4, 0x80, 4);
}

void sio_set_legacy_cfg(int on) {
  g_pad_legacy_cfg = on ? 1 : 0;
  // With the legacy configuration on, capture never changes in_config, so a pad left in that mode
  // would keep answering with ID 0xF3.
  for (PadSlot& p : g_pads) p.in_config = false;
}
int sio_get_legacy_cfg() { return g_pad_legacy_cfg; }

// Brings both pads and the engine to one fixed state, whatever they held before. A transfer owned
// by a card keeps its owner.
void sio_netplay_canonicalize_session_pads(int) {
  pad_engine_idle();
  std::memset(g_pad_engine.response, 0, sizeof g_pad_engine.response);
  // Matches what a restored save state gives, where the active slot is taken from the selected
  // slot.
  g_pad_engine.active = 0;
  g_port.selected_slot = 0;
  if (g_port.active_device == kDevPad) g_port.active_device = kDevNone;
  for (PadSlot& p : g_pads) {
    p = pad_defaults();
    p.analog = false;
  }
  g_pad_connected = 0x3;
}

void sio_set_multitap(int) {}
void sio_set_multitap_port(int) {}
int sio_get_multitap() { return 0; }
int sio_get_multitap_port() { return 0; }
int sio_pad_on_multitap(int) { return 0; }
void sio_set_multitap_analog(int on) { s_multitap_analog = on; }
int sio_get_multitap_analog() { return s_multitap_analog; }
