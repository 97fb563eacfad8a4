// Interrupt lines and the timed events behind them (vblank, SPU samples).
#include "core/interrupts.h"

#include "audio/spu.h"
#include "core/psx_cycles.h"
#include "core/seams_gpu.h"
#include "diag/device_trace.h"
#include "input/sio.h"
#include "platform/env.h"

namespace {
constexpr u32 kCauseIp2 = 1u << 10;
constexpr u32 kIrqLines = 0x7FF;
constexpr u32 kSpuSampleCycles = 768;
constexpr u32 kSpuCtrlIrqEnable = 1u << 6;
constexpr u32 kEvIstatRaise = 3, kEvEnq = 9, kEvDeq = 10, kEvDetailVblank = 16;
}  // namespace

u32 vblank_cycles = 564480;

static u32* s_cause_ptr = nullptr;
static u32 cycles_since_vblank = 0;
static s32 in_exception = 0;
static s32 dispatch_count = 0;
static s32 last_sio_seq_seen = 0;
static u64 last_sio_progress_cycle = 0;
static void (*s_midframe_audio_pump)() = nullptr;
u64 g_vblank_raise_count = 0;

static platform::EnvSwitch s_spu_sample_events{"PSX_SPU_SAMPLE_EVENTS",
                                               platform::EnvRule::kOnUnlessZero};

void psx_irq_refresh_cause_ip2() {
  if (s_cause_ptr == nullptr) return;
  if (i_stat & i_mask & kIrqLines)
    *s_cause_ptr |= kCauseIp2;
  else
    *s_cause_ptr &= ~kCauseIp2;
}

void psx_irq_raise(u32 line, u32 note) {
  i_stat |= 1u << (line & 31);
  psx_irq_refresh_cause_ip2();
  device_trace_note(line, note);
}

void psx_irq_set_cause_ptr(u32* cause) {
  s_cause_ptr = cause;
  psx_irq_refresh_cause_ip2();
}

static void note_sio_progress() {
  const s32 seq = sio_get_seq();
  if (seq != last_sio_seq_seen) {
    last_sio_seq_seen = seq;
    last_sio_progress_cycle = psx_get_cycle_count();
  }
}

// Raise every vblank that fell due. A memory-card exchange that is still
// making progress holds the vblank back for at most ten frames.
static void service_vblank() {
  while (cycles_since_vblank >= vblank_cycles) {
    if (sio_card_protocol_active()) {
      const u64 now = psx_get_cycle_count();
      const u64 since = now > last_sio_progress_cycle ? now - last_sio_progress_cycle : 0;
      if (since < 10ull * vblank_cycles) return;
    }
    cycles_since_vblank -= vblank_cycles;
    dispatch_count = 0;
    const u32 now32 = static_cast<u32>(psx_get_cycle_count());
    event_ring_record_aux(kEvDeq, kEvDetailVblank, now32);
    event_ring_record_aux(kEvEnq, kEvDetailVblank, now32 + vblank_cycles);
    i_stat |= 1;
    psx_irq_refresh_cause_ip2();
    device_trace_note(0, 0);
    ++g_vblank_raise_count;
    event_ring_record(kEvIstatRaise, 0);
    gpu_vblank_tick();
    if (s_midframe_audio_pump) s_midframe_audio_pump();
  }
}

void interrupts_advance_cycles(u32 n) {
  cycles_since_vblank += n;
  note_sio_progress();
  if (!in_exception) service_vblank();
}

void interrupts_service_scheduled_events() {
  note_sio_progress();
  if (!in_exception) service_vblank();
}

u32 interrupts_cycles_to_vblank() {
  return cycles_since_vblank >= vblank_cycles ? 0 : vblank_cycles - cycles_since_vblank;
}

u32 interrupts_get_cycles_since_vblank() { return cycles_since_vblank; }
void interrupts_set_cycles_since_vblank(u32 cycles) { cycles_since_vblank = cycles; }
void psx_set_midframe_audio_pump(void (*pump)()) { s_midframe_audio_pump = pump; }
int psx_get_in_exception() { return in_exception; }

u32 psx_spu_sample_event_cycles_to_next() {
  if (!s_spu_sample_events.on() || s_midframe_audio_pump == nullptr ||
      (spu_ctrl_read() & kSpuCtrlIrqEnable) == 0)
    return 0xFFFFFFFFu;
  return kSpuSampleCycles - static_cast<u32>(psx_get_cycle_count() % kSpuSampleCycles);
}

void psx_spu_sample_event_service() {
  if (!s_spu_sample_events.on() || s_midframe_audio_pump == nullptr) return;
  if ((spu_ctrl_read() & kSpuCtrlIrqEnable) != 0 &&
      psx_get_cycle_count() % kSpuSampleCycles == 0)
    s_midframe_audio_pump();
}

void interrupts_init() {
  i_stat = 0;
  i_mask = 0;
  in_exception = 0;
  dispatch_count = 0;
  cycles_since_vblank = 0;
  g_vblank_raise_count = 0;
  last_sio_seq_seen = sio_get_seq();
  last_sio_progress_cycle = psx_get_cycle_count();
}
