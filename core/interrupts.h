// Interrupt lines, the vblank and SPU sample events.
#pragma once
#include "core/cpu_state.h"

// Interrupt status and mask (storage and ports in the memory map).
extern u32 i_stat;
extern u32 i_mask;
// Guest cycles per frame: 564480 (NTSC) or 677376 (PAL).
extern u32 vblank_cycles;

void psx_irq_raise(u32 line, u32 note);
void psx_irq_refresh_cause_ip2();
void psx_irq_set_cause_ptr(u32* cause);

void interrupts_advance_cycles(u32 n);
void interrupts_service_scheduled_events();
u32 interrupts_cycles_to_vblank();
u32 interrupts_get_cycles_since_vblank();
void interrupts_set_cycles_since_vblank(u32 cycles);
void psx_set_midframe_audio_pump(void (*pump)());
u32 psx_spu_sample_event_cycles_to_next();
void psx_spu_sample_event_service();
int psx_get_in_exception();
void interrupts_init();
