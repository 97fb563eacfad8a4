// SPU: 24 ADPCM voices, noise, reverb and CD audio mixed into 44100 Hz
// stereo, its 512 KiB sound RAM, the register window the guest sees, DMA
// channel 4, the SPU interrupt and the save-state section. It has no clock of
// its own: the host audio pump renders N frames when the guest clock has
// moved N x 768 cycles. Main thread only, between guest instructions.
#pragma once
#include "platform/types.h"

// ---- Life cycle and mixing ----
// Zeroes SPU RAM, registers, voices, sweeps, noise, reverb, capture position,
// latches, transfer address, statistics, the event ring and the CD ring,
// and resets the float shadow mix.
void spu_init();
// Writes count stereo frames (left, right) and advances every voice,
// envelope, sweep, the noise, reverb, capture buffers and CD ring one step
// per frame; the float shadow mix may replace the output (spu_shadow.h).
// Null or count <= 0 does nothing.
void spu_render(s16* frames, s32 count);

// ---- Guest bus: halfword and word accesses of 0x1F801C00-0x1F801FFF ----
u32 spu_read(u32 address);               // a halfword; 0 outside the window
void spu_write(u32 address, u32 value);  // the low 16 bits; 0x1F801C00-0x1F801DFF only
u32 spu_ctrl_read();                     // SPUCNT (bit 6: interrupt enable)

// ---- DMA channel 4: one word at the transfer address, which advances 4 ----
void spu_dma_write(u32 word);  // a word that would cross the end of RAM is dropped
u32 spu_dma_read();            // 0 for such a word
s32 spu_dma_ready();           // always 1

// ---- Sound RAM (save-state section 10) ----
u8* spu_get_ram();
u8* spu_get_ram_ptr();
u32 spu_get_ram_bytes();  // 524288

// ---- CD-audio ring (352,800 frames) ----
// Appends interleaved stereo frames at 44100 Hz; when full the oldest go.
void spu_cd_audio_push(const s16* frames, s32 count);
// Empties the ring and zeroes its counters.
void spu_cd_audio_reset();

// ---- Save-state section 9 (3120 bytes) ----
u32 spu_snapshot_bytes();
void spu_snapshot_write(u8* dst);  // null writes nothing
// 1 when applied; 0 (SPU unchanged) for null, a size other than 3120 or a
// section whose values no SPU could hold.
s32 spu_snapshot_read(const u8* src, u32 size);
// CRC-32 of the section's registers, voices and globals (zeros when the
// scratch buffer cannot be had).
void spu_snapshot_part_digests(u32 out[3]);

// ---- Diagnostics ----
enum SpuEventType : u8 {
  kSpuEvKeyOn = 1,
  kSpuEvKeyOff = 2,
  kSpuEvLoopEnd = 3,     // loop end without repeat: the voice is released
  kSpuEvLoopRepeat = 4,  // loop end with repeat
  kSpuEvIrq = 5,
};
struct SpuEvent {
  u64 seq;
  u32 frame;  // low 32 bits of the presented-frame counter
  u8 type;
  u8 voice;   // 0xFF for the interrupt
  u16 pitch;  // the voice's pitch register
  s32 value;  // current address (1, 2), new address (3, 4), IRQ byte address (5)
  u32 adsr;   // ADSR low | high << 16
  s16 vol_left, vol_right;
  u8 zero[4];
};
static_assert(sizeof(SpuEvent) == 32);
// Starts the event ring (the debug server's start-up does); until then no
// event is recorded and the total stays 0.
void spu_debug_events_arm();
void spu_debug_events_release_for_tests();
u64 spu_event_total();
// Copies the newest min(n, recorded, ring size) events, oldest first.
u32 spu_event_get(SpuEvent* out, u32 n);
void spu_event_reset();

struct SpuDebugInfo {
  u32 spucnt;
  u32 active_mask;
  s16 main_vol_left, main_vol_right;  // sweep: level >> 1; fixed: the 15-bit register
  s16 cd_vol_left, cd_vol_right;
  u32 key_on_count;
  u32 pad0;
  u64 frames_rendered;
  u64 nonzero_frames;
  s32 last_peak;
  s32 peak;
  u32 cd_frames_queued;
  u32 pad1;
  u64 cd_push_frames;
  u64 cd_overflow_frames;
  u64 cd_underflow_frames;
};
static_assert(sizeof(SpuDebugInfo) == 80);

struct SpuVoiceState {
  s32 active;
  u16 vol_left, vol_right, pitch, start_addr, adsr_low, adsr_high, repeat_reg;
  u16 pad0;
  s32 current_addr;
  s32 repeat_addr;
  u8 block_flags;
  u8 sample_index;
  u16 pitch_counter;  // low 16 bits
  u16 env_level;
  u8 adsr_phase;
  u8 pad1;
  s16 eff_vol_left, eff_vol_right;
};
static_assert(sizeof(SpuVoiceState) == 40);

struct SpuGlobalState {
  s16 spucnt;
  s16 main_vol_left, main_vol_right;
  u16 pad0;
  u32 kon_latch, koff_latch;  // 24 bits each
  u32 pmon_mask, noise_mask, reverb_mask;
  u32 endx;
  u32 active_mask;
  u8 irq_flag;
  u8 pad1;
  u8 reverb_write_enable;
  u8 pad2;
  u32 irq_addr;         // register x 8
  u32 reverb_start;     // register x 8
  u32 reverb_current;
  u32 capture_pos;
  u16 noise;
  u16 pad3;
  u32 sweep_left_mask, sweep_right_mask;
  u32 main_sweep_flags;  // bit 0 left, bit 1 right
};
static_assert(sizeof(SpuGlobalState) == 72);

void spu_debug_info(SpuDebugInfo* out);
// A voice above 23 leaves the record zeroed.
SpuVoiceState* spu_get_voice_state(u32 voice, SpuVoiceState* out);
void spu_get_global_state(SpuGlobalState* out);
// Copies min(length, 0x80000 - position) bytes; 0 for null or a position
// past the end.
u32 spu_ram_peek(u32 position, u8* dst, u32 length);

// The console's four-point interpolation weights: phase i weighs the four
// newest samples with [255 - i], [511 - i], [256 + i] and [i].
extern const s16 spu_gauss_table[512];
