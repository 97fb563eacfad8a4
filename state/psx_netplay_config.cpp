// Netplay configuration from the environment, the pad-sample normalisation
// of netplay input capture and the Start-button diagnostics that compare
// offline and online Start timing. Main thread only; switches are read once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "input/sio.h"
#include "render_gl/host_time.h"
#include "state/psx_netplay.h"

namespace {

// Treats an empty variable like an unset one, so clearing a variable leaves the configured value
// in place. The pointer is the environment's own storage, which is why set_text copies it.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != 0 ? v : nullptr;
}

// Looks at the first character only: "0" and "01" are off, while "1", "yes" and also "no" are on.
// Callers pass text from env_text, so it is neither null nor empty.
bool flag_on(const char* v) { return v[0] != '0'; }

// The array reference keeps the size, so sizeof is 64 here and not that of a pointer. Longer text
// is cut to 63 characters and always terminated.
void set_text(char (&field)[64], const char* v) { std::snprintf(field, sizeof field, "%s", v); }

// On only for exactly "1", read once; the notice goes out the first time it
// is found on.
struct Switch {
  const char* variable;
  const char* notice;
  // -1 means not read yet, 0 off, 1 on. Once it is 0 or 1, later changes to the environment have
  // no effect until the test reset puts -1 back.
  int state = -1;
  bool on() {
    if (state < 0) {
      const char* v = std::getenv(variable);
      // Stricter than flag_on: "yes" or "01" leaves a diagnostic off.
      state = v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
      if (state == 1 && notice != nullptr) {
        std::fputs(notice, stderr);
        std::fflush(stderr);
      }
    }
    return state == 1;
  }
};

Switch s_bisect{"PSX_START_BISECT",
                "korvalith: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start "
                "sample; hold Start 1s offline + online; compare streams)\n"};
Switch s_no_gc{"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
               "korvalith: start-bisect NO GameControllerUpdate in admit spin\n"};
Switch s_no_tiphold{"PSX_START_BISECT_NO_TIPHOLD_CAPTURE",
                    "korvalith: start-bisect NO TipHold capture refresh\n"};
Switch s_no_catchup{"PSX_START_BISECT_NO_CATCHUP", "korvalith: start-bisect NO catch-up budget\n"};
Switch s_no_replay{"PSX_START_BISECT_NO_REPLAY_PRODUCE",
                   "korvalith: start-bisect NO Replay tip produce\n"};
// Has no notice, so turning it on prints nothing by itself. The null check in on() exists for this
// entry.
Switch s_spin{"PSX_START_BISECT_SPIN", nullptr};
Switch s_consumer{"PSX_START_CONSUMER",
                  "korvalith: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO "
                  "apply; hold Start offline + online; compare game-visible timelines)\n"};

u32 s_bisect_lines = 0;
u32 s_consumer_lines = 0;
u32 s_consumer_frame = 0;
struct ConsumerSlot {
  // Separates "nothing seen yet" from a real sample at sim 0 with Start released, which would
  // otherwise look like a repeat and be dropped.
  bool noted = false;
  u32 sim = 0;
  int start = 0;
};
ConsumerSlot s_consumer_slots[2];

// Three states: below 0 means no sample was available, 0 is released, and any positive value
// prints as "1".
const char* sample_text(int v) { return v < 0 ? "na" : v ? "1" : "0"; }

}  // namespace

// Each field changes only when its variable is set and not empty, so values from the defaults or
// the frontend survive otherwise. Numbers are read as decimal up to the first character that does
// not fit: "3x" gives 3.
void psx_netplay_apply_env(PsxNetplayConfig* c) {
  if (c == nullptr) return;
  if (const char* v = env_text("PSX_NETPLAY")) c->enabled = flag_on(v) ? 1 : 0;
  if (const char* v = env_text("PSX_NET_SLOT")) c->slot = static_cast<s32>(std::strtol(v, nullptr, 10));
  if (const char* v = env_text("PSX_NET_SLOTS")) c->slots = static_cast<s32>(std::strtol(v, nullptr, 10));
  if (const char* v = env_text("PSX_NET_INPUT_PLAYER"))
    c->input_player = static_cast<s32>(std::strtol(v, nullptr, 10));
  if (const char* v = env_text("PSX_NET_DELAY")) c->delay = static_cast<s32>(std::strtol(v, nullptr, 10));
  if (const char* v = env_text("PSX_NET_PREDICTION"))
    c->prediction = static_cast<s32>(std::strtol(v, nullptr, 10));
  if (const char* v = env_text("PSX_NET_SESSION_ID"))
    c->session_id = static_cast<u32>(std::strtoul(v, nullptr, 10));
  if (const char* v = env_text("PSX_NET_BIND")) set_text(c->bind, v);
  if (const char* v = env_text("PSX_NET_PEER")) set_text(c->peer, v);
  // Only these exact spellings count. Any other text, "Lan" for example, leaves the transport as
  // it was; the mode below works the same way.
  if (const char* v = env_text("PSX_NET_TRANSPORT")) {
    if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) c->transport = 1;
    else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) c->transport = 2;
  }
  if (const char* v = env_text("PSX_NET_FORCE_TURN")) c->force_turn = flag_on(v) ? 1 : 0;
  if (const char* v = env_text("PSX_NET_MODE")) {
    if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) c->mode = 1;
    else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) c->mode = 0;
  }
}

void psx_netplay_normalize_pad(PsxNetPad* pad) {
  if (pad == nullptr) return;
  pad->valid = 1;
  for (u8* stick : {&pad->lx, &pad->ly, &pad->rx, &pad->ry}) {
    // 105 to 151 is 128 plus or minus 23, both ends included: 105 becomes 128 while 104 stays as
    // it is. Small stick noise therefore yields identical samples.
    if (*stick >= 105 && *stick <= 151) *stick = 0x80;
    // A digital pad has no meaningful stick position, so whatever the bytes hold is replaced by
    // the centre. The buttons are left alone.
    if (pad->analog == 0) *stick = 0x80;
  }
}

void psx_netplay_release_pads() { sio_netplay_canonicalize_session_pads(2); }

int psx_start_bisect_enabled() { return s_bisect.on() ? 1 : 0; }
int psx_start_bisect_no_gc_update_in_admit() { return s_no_gc.on() ? 1 : 0; }
int psx_start_bisect_no_tiphold_capture() { return s_no_tiphold.on() ? 1 : 0; }
int psx_start_bisect_no_catchup() { return s_no_catchup.on() ? 1 : 0; }
int psx_start_bisect_no_replay_produce() { return s_no_replay.on() ? 1 : 0; }
int psx_start_bisect_spin_log() { return s_spin.on() ? 1 : 0; }

void psx_start_bisect_log(const char* path, u32 sim, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resim) {
  // Leaves before the line counter is advanced, so n counts printed lines only.
  if (!s_bisect.on()) return;
  std::fprintf(stderr,
               "korvalith: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s "
               "deb=%s sio=%s latch=%d tip_hold=%d resim=%d\n",
               ++s_bisect_lines, "offline", path != nullptr ? path : "?",
               static_cast<u32>(psx_host_mono_ms()), sim, sample_text(sdl), sample_text(cap),
               sample_text(deb), sample_text(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
}

int psx_start_consumer_enabled() { return s_consumer.on() ? 1 : 0; }

// Every call advances the count, so it should be called once per frame. The first call returns 1;
// while the switch is off it returns 0 and the count stands still.
u32 psx_start_consumer_offline_frame() { return s_consumer.on() ? ++s_consumer_frame : 0; }

void psx_start_consumer_note(int slot, u32 sim, u16 buttons) {
  // The slot indexes a two-entry array, so anything but 0 or 1 is dropped here.
  if (!s_consumer.on() || slot < 0 || slot > 1) return;
  ConsumerSlot& k = s_consumer_slots[slot];
  // Start is bit 3 and active-low: 0xFFF7 gives 1 (held), 0xFFFF gives 0.
  const int start = (buttons & 0x0008) == 0 ? 1 : 0;
  const bool changed = k.noted && start != k.start;
  // Prints one line per slot and sim, plus one for each change within the same sim. With sim 10
  // and Start released, the first call prints edge "-" and a repeat prints nothing; Start held,
  // still at sim 10, prints the down arrow.
  if (k.noted && sim == k.sim && !changed) return;
  const char* edge = !changed ? "-" : start ? "↓" : "↑";
  std::fprintf(stderr,
               "korvalith: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s "
               "buttons=%04x wall_ms=%u resim=%d\n",
               ++s_consumer_lines, "offline", sim, slot, start, edge, buttons,
               static_cast<u32>(psx_host_mono_ms()), 0);
  // Stored only after printing, because the edge is worked out against the last printed sample.
  k.noted = true;
  k.sim = sim;
  k.start = start;
}

void psx_netplay_diag_reset_for_tests() {
  for (Switch* s : {&s_bisect, &s_no_gc, &s_no_tiphold, &s_no_catchup, &s_no_replay, &s_spin,
                    &s_consumer})
    s->state = -1;
  s_bisect_lines = s_consumer_lines = s_consumer_frame = 0;
  s_consumer_slots[0] = s_consumer_slots[1] = ConsumerSlot{};
}
