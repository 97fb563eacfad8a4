// CD-ROM drive: four byte ports, the command controller with the console's
// responses and timing, the sector ring and DMA channel 3.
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

// Resets the drive; a non-null path replaces the mounted image (a path that
// cannot be mounted leaves the drive empty), null keeps it.
void cdrom_init(const char* path);
// 1 when an image is mounted and the lid is closed.
int cdrom_has_disc();
// One CPU access of 0x1F801800-0x1F801803; the drive keeps the low byte.
u32 cdrom_read(u32 address);
void cdrom_write(u32 address, u32 value);

// Moves the drive forward by the cycles psx_cycle_count has just advanced.
void cdrom_advance(u32 n);
// Cycles until the drive next needs service; 0xFFFFFFFF never (or when
// bit 2 of the mask is clear).
u32 cdrom_cycles_to_irq(u32 i_mask);
// One millisecond of drive time.
void cdrom_tick();
// The four-letter licence string GetID reports ("SCEA" until set).
void cdrom_set_disc_scex(const char* four_letters);
// Opens the lid for two seconds (host action).
void debug_force_cd_reinsert();

// DMA channel 3: words in the current sector ((length + 3) / 4; 512, or 585
// in 2340-byte mode, when no sector is loaded), whether another word is
// available, and that word.
u32 cdrom_dma_sector_word_count();
s32 cdrom_dma_ready();
u32 cdrom_dma_read();

// Read speed: the divisor the game gets once its own code starts (0 instant,
// 1 the console's pace), applied by cdrom_notify_game_started; set_speed
// applies one at once; the instant budget is sectors per 60 Hz frame.
void cdrom_set_game_speed(int divisor);
void cdrom_notify_game_started();
void cdrom_set_speed(int divisor);
void cdrom_set_instant_rate(int sectors_per_frame);
int cdrom_get_instant_rate();

// A data read runs (no XA stream).
int cdrom_data_read_active();
// An XA stream plays, or a read runs with the XA filter, whole-sector or
// XA-ADPCM mode bit.
int cdrom_fmv_stream_pending();
// The drive's XA-audio stream flag.
int cdrom_xa_stream_active();
// LBA of the last Setloc, -1 before any.
s32 cdrom_get_setloc_lba();
// LBA of the last sector handled, -1 after init.
s32 cdrom_get_delivered_lba();
// Fills out (null: nothing); returns out.
CdDebugSnapshot* cdrom_debug_snapshot(CdDebugSnapshot* out);

// Save-state section: 4931 bytes. A read returns 1 restored, 0 refused
// (wrong size, or a count, size or speed setting out of range; nothing
// changed). The current sector comes back as the only one in the ring.
u32 cdrom_snapshot_bytes();
void cdrom_snapshot_write(u8* buffer);
int cdrom_snapshot_read(const u8* buffer, u32 size);
// After a state was loaded: caps pending delays at 4096 cycles and keeps
// capping them once per vblank for 180 vblanks (the boost).
void cdrom_accelerate_after_savestate();
void cdrom_savestate_boost_vblank();
// 1 during the boost while a second response waits or a data read runs.
int cdrom_savestate_cd_wait_active();
int cdrom_savestate_boost_vblanks_remaining();
