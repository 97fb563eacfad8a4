// Interrupt lines, the vblank and SPU sample events, the interrupt check
// and exception delivery.
//
// A delivered handler runs on the host stack under setjmp(exception_jmpbuf);
// RFE, the sentinel and the register-restore routine leave it by longjmp.
// Frames in between must not own objects with destructors.
#pragma once
#include <csetjmp>

#include "core/cpu_state.h"

// Interrupt status and mask (storage and ports in the memory map).
extern u32 i_stat;
extern u32 i_mask;
// Guest cycles per frame: 564480, or 677376 for a PAL disc.
extern u32 vblank_cycles;

struct IrqContextRecord {
  u64 seq;
  u64 cycle;
  u32 frame;
  u32 istat;
  u32 imask;
  u32 sr;
  u32 d44;
  u32 cdrom_active;
  u32 vblank;
  u32 dma_depth;
  u32 take_pc;
  u32 real_epc;
  u32 exit_pc;
  u32 exit_reason;
  u32 same_thread;
  u32 restored;
  u32 v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
  u32 redirects;
  u32 entry_sp;
  u32 pump_site;
};
constexpr u32 kIrqCtxRingSize = 4096;

extern std::jmp_buf exception_jmpbuf;
extern u64 g_exc_setjmp_epoch;
extern void* g_exception_owner_fiber;
extern s32 g_pending_exception_longjmp;
extern u32 g_exception_real_epc;
extern s32 g_exc_escape_reason;
extern s32 g_rfe_escape_pending;
extern u64 g_irqctx_seq;
extern u64 g_irq_deliver_count, g_vblank_deliver_count, g_cdrom_deliver_count,
    g_vblank_raise_count;
extern u64 g_nestgate_depth, g_nestgate_rfepend, g_nestgate_escreason, g_nestgate_iec;

// Lines and CAUSE.
void psx_irq_raise(u32 line, u32 note);
void psx_irq_refresh_cause_ip2();
void psx_irq_set_cause_ptr(u32* cause);

// Events.
void interrupts_advance_cycles(u32 n);
void interrupts_service_scheduled_events();
u32 interrupts_cycles_to_vblank();
u32 interrupts_get_cycles_since_vblank();
void interrupts_set_cycles_since_vblank(u32 cycles);
void psx_set_midframe_audio_pump(void (*pump)());
// Brings the SPU up to the present guest cycle through the registered pump.
void psx_audio_pump_to_now();
u32 psx_spu_sample_event_cycles_to_next();
void psx_spu_sample_event_service();
u32 cycles_to_next_event();

// Getters and diagnostics (null pointers are skipped).
int psx_get_in_exception();
u64 psx_exception_setjmp_epoch();
u32 psx_last_irq_check_pc();
u32 psx_compiled_irq_resume_pc();
u64 psx_last_irq_check_cycle();
u64 psx_interrupt_total_checks();
s32 psx_interrupt_fast_maintenance();
void psx_get_freeze_diag(u64* checks, s32* dispatches, s32* in_exc, s32* cooldown_left,
                         u64* entries, u64* reentry_blocks);
void psx_interrupt_delivery_diag(u64* need_defer, u64* need_irq, u64* skip_none, u64* skip_sr,
                                 u64* skip_cooldown, u64* skip_nested);
void psx_interrupt_check_path_diag(u64* entry, u64* fast_sr, u64* fast_none, u64* checks,
                                   u64* eval, u64* delivered);
u64 interrupts_cosim_hash(u64 seed);
void interrupts_cosim_dump(u32* since_vblank, s32* in_exc);
void interrupts_log_last_vblank_irqctx(const char* tag);
const IrqContextRecord* psx_irqctx_ring();

// Life cycle.
void interrupts_init();
void interrupts_resync_after_restore();

// The check and delivery.
void psx_check_interrupts(CPUState* ctx);
void psx_check_interrupts_at(CPUState* ctx, u32 next_pc);
void psx_check_interrupts_dispatch_entry(CPUState* ctx, u32 pc);
s32 psx_interrupts_checked_at_current_cycle(u32 pc);
s32 psx_interrupt_delivery_needed(CPUState* ctx);
s32 psx_rfe_mark_escape();
void psx_rfe_escape_check(CPUState* ctx);
[[noreturn]] void psx_exception_longjmp();
s32 psx_restore_state_escape();
void psx_irq_arm_compiled_resume_pc(u32 pc);
void psx_irq_clear_resume_latches();
u32 psx_irq_resume_context_snapshot_site();
u32 psx_irq_resume_context_snapshot_pc();
s32 psx_irq_resume_context_snapshot_safe_at(u32 pc);
s32 psx_irq_resume_context_snapshot_safe();
// Runs a SYSCALL exception handler as a delivered exception until its RFE
// (or its return) and comes back to the caller.
void psx_deliver_syscall_exception(CPUState* ctx, u32 handler);
