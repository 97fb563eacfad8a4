// Machine-core, diagnostics and host services the GPU uses. Placeholders
// in seams_core.cpp until those modules land.
#pragma once
#include "platform/types.h"

extern int g_exec_phase;                 // 4 while the GP0 port runs
extern u32 g_debug_last_store_pc;
extern u32 g_debug_current_func_addr;
extern u64 s_frame_count;                // presented frames
void psx_irq_raise(int line, u32 detail);
u8* memory_get_ram_ptr();
int event_ring_record_aux(int kind, int detail, u32 aux);
u32 debug_guest_ra();
u32 debug_guest_sp();
int psx_get_in_exception();
u32 psx_compiled_irq_resume_pc();
u32 psx_last_irq_check_pc();

extern "C" void mod_runtime_on_vblank();
void text_xlate_vram_upload(int x, int y, int w, int h);
void sio_vusk_card_unstick_pump();
int sio_hold_present_for_card();
int psx_netplay_active();
u32 psx_netplay_rb_sticky_bb_pc();
