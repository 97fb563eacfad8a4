// Temporary stand-ins for services other engineers are building now (see
// pending_vblank_services.h). Every definition here is deleted when the real
// one lands: none is weak, so a duplicate shows at link time.
#include <cstdio>
#include <cstdlib>

#include "render_gl/pending_vblank_services.h"

// Host input: no players bound, no hotkeys.
PlayerInput g_players[2] = {{0, {}, 1, 3277, nullptr, -1, 0, 0, 0, 0}, {0, {}, 1, 3277, nullptr, -1, 0, 0, 0, 0}};
int host_keymap_match_event(int, s32, s32, u32) { return 0; }
int host_keymap_down(int, const u8*, u32) { return 0; }
void refresh_player_devices() {}
void close_player(PlayerInput&) {}
void sample_pad_into_sio() {}
void apply_input_override_to_sio(u16) {}
int hotkey_pad_binding_down(int) { return 0; }
void rumble_update_player(int) {}

// Netplay, rollback and rewind: inert.
int psx_netplay_is_resimulating() { return 0; }
int psx_netplay_in_load_barrier() { return 0; }
int psx_netplay_catchup_budget() { return 0; }
void psx_netplay_catchup_consume_frame() {}
void psx_netplay_finish_frame() {}
void psx_netplay_shutdown() {}
int psx_netplay_rb_tip_holding() { return 0; }
void psx_netplay_rb_flush_resume() {}
int psx_rewind_is_open() { return 0; }
int psx_rewind_toggle() { return 0; }
void psx_rewind_note_frame() {}
void psx_rewind_present_tick(u64) {}
void psx_rewind_nav_held(int, int, int, int, u64) {}
