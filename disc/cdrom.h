// CD-ROM drive: the services the machine core uses. Inert until the drive
// is built.
#pragma once
#include "platform/types.h"

// The drive's debug record (192 bytes, zero-filled before it is filled).
struct CdDebugSnapshot {
  u64 seq;
  u8 index, stat, request, irq_enable, irq_flag, mode;
  u8 seek_minute, seek_second, seek_sector;
  u8 pending_command, queued_command, queued_valid, queued_count;
  s32 has_disc, param_count, response_read, response_count;
  s32 sector_read_pos, sector_available, sector_size, reading;
  s32 read_minute, read_second, read_sector;
  u8 read_cmd, filter_file, filter_channel, muted;
  s32 read_delay, presentation_remaining, pending_active, pending_remaining, pending_phase,
      disc_speed_divisor;
  u32 i_stat;
  s32 last_sector_lba, last_sector_size;
  u32 last_sector_frame;
  u8 last_sector_mode, last_sector_have_raw;
  u64 read_hold_cycles, read_hold_events;
  u64 int1_pended, int1_lost, ring_starved, ring_dropped, accel_consumer_waits,
      accel_consumer_wait_cycles;
  u8 int1_pending_now;
};
static_assert(sizeof(CdDebugSnapshot) == 192, "CdDebugSnapshot is a 192-byte record");

// DMA channel 3: words in the current sector ((length + 3) / 4; 512, or 585
// in 2340-byte mode, when no sector is loaded), whether another word is
// available, and that word.
u32 cdrom_dma_sector_word_count();
s32 cdrom_dma_ready();
u32 cdrom_dma_read();
// LBA of the last Setloc, -1 before any.
s32 cdrom_get_setloc_lba();
// Fills out (null: nothing); returns out.
CdDebugSnapshot* cdrom_debug_snapshot(CdDebugSnapshot* out);

void cdrom_advance(u32 n);
u32 cdrom_cycles_to_irq(u32 i_mask);
u32 cdrom_read(u32 address);
void cdrom_write(u32 address, u32 value);
void cdrom_notify_game_started();
