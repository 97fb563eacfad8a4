// TEMPORARY: stand-ins for the serial port's host-side pad calls until the
// serial port lands (delete this file then). They keep the state the calls
// describe so that pad sampling can be checked through the getters.
#include "input/sio.h"

namespace {
struct Pad {
  int buttons = 0xFFFF;
  u8 sticks[4] = {0x80, 0x80, 0x80, 0x80};
  int analog = 0, type_req = -1, connected = 0, config_capable = 1;
  u8 small_motor = 0, large_motor = 0;
};
Pad s_pads[2];
Pad* pad(int slot) { return slot == 0 || slot == 1 ? &s_pads[slot] : nullptr; }
}  // namespace

void sio_set_pad_state_slot(int slot, u16 word) {
  if (Pad* p = pad(slot)) p->buttons = word;
}
void sio_set_pad_sticks(int slot, u8 lx, u8 ly, u8 rx, u8 ry) {
  if (Pad* p = pad(slot)) {
    p->sticks[0] = lx;
    p->sticks[1] = ly;
    p->sticks[2] = rx;
    p->sticks[3] = ry;
  }
}
void sio_set_pad_analog(int slot, int analog, int lx, int ly, int rx, int ry) {
  if (Pad* p = pad(slot)) {
    p->analog = analog != 0;
    p->type_req = -1;
    sio_set_pad_sticks(slot, static_cast<u8>(lx), static_cast<u8>(ly), static_cast<u8>(rx),
                       static_cast<u8>(ry));
  }
}
void sio_request_pad_type(int slot, int analog) {
  if (Pad* p = pad(slot)) p->analog = analog != 0;  // no guest exchange to wait for here
}
void sio_set_pad_connected(int slot, int connected) {
  if (Pad* p = pad(slot)) {
    p->connected = connected != 0;
    if (!connected) p->small_motor = p->large_motor = 0;
  }
}
void sio_set_pad_config_capable(int slot, int capable) {
  if (Pad* p = pad(slot)) {
    p->config_capable = capable != 0;
    if (!capable) p->small_motor = p->large_motor = 0;
  }
}
int sio_get_pad_rumble(int slot, u8* small_motor, u8* large_motor) {
  const Pad* p = pad(slot);
  const bool on = p && p->connected;
  if (small_motor) *small_motor = on ? p->small_motor : 0;
  if (large_motor) *large_motor = on ? p->large_motor : 0;
  return on ? p->large_motor : 0;
}
int sio_get_pad_buttons_slot(int slot) { return pad(slot) ? pad(slot)->buttons : -1; }
int sio_get_pad_connected(int slot) { return pad(slot) ? pad(slot)->connected : 0; }
int sio_get_pad_analog(int slot) { return pad(slot) ? pad(slot)->analog : 0; }
void sio_get_pad_sticks(int slot, u8* out) {
  if (!out) return;
  for (int i = 0; i < 4; ++i) out[i] = pad(slot) ? pad(slot)->sticks[i] : 0x80;
}
