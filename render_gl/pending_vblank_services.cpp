// Temporary stand-ins for services other engineers are building now (see
// pending_vblank_services.h). Every definition here is deleted when the real
// one lands: none is weak, so a duplicate shows at link time.
#include <cstdio>
#include <cstdlib>

#include "render_gl/pending_vblank_services.h"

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
