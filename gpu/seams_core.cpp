// Placeholders until the machine core, diagnostics, mod runtime, text
// translation, serial port and netplay interface land. Each does the least
// the GPU relies on.
#include "gpu/seams_core.h"

#define WEAK __attribute__((weak))

WEAK int g_exec_phase = 0;
WEAK u32 g_debug_last_store_pc = 0;
WEAK u32 g_debug_current_func_addr = 0;
WEAK u64 s_frame_count = 0;
WEAK void psx_irq_raise(int, u32) {}
WEAK u8* memory_get_ram_ptr() { return nullptr; }
WEAK int event_ring_record_aux(int, int, u32) { return 0; }
WEAK u32 debug_guest_ra() { return 0; }
WEAK u32 debug_guest_sp() { return 0; }
WEAK int psx_get_in_exception() { return 0; }
WEAK u32 psx_compiled_irq_resume_pc() { return 0; }
WEAK u32 psx_last_irq_check_pc() { return 0; }

extern "C" WEAK void mod_runtime_on_vblank() {}
WEAK void text_xlate_vram_upload(int, int, int, int) {}
WEAK void sio_vusk_card_unstick_pump() {}
WEAK int sio_hold_present_for_card() { return 0; }
WEAK int psx_netplay_active() { return 0; }
WEAK u32 psx_netplay_rb_sticky_bb_pc() { return 0; }
