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

// ---- Save-state section 11 and the post-load boost ----
// 4931 bytes. A read returns 1 restored, 0 refused with nothing changed:
// wrong size or null, or counts, sizes and speed settings a drive cannot
// hold (FIFO and queue counts or the response read index above 16, a last
// sector above 2340 bytes, an instant budget outside 1..4096, a negative
// divisor). The current sector comes back as the only one in the ring.
u32 cdrom_snapshot_bytes();
void cdrom_snapshot_write(u8* buffer);
int cdrom_snapshot_read(const u8* buffer, u32 size);
// Next-sector time from read_delay, lid closed; returns 0.
int cdrom_resync_deadlines_after_restore();
// After a state was loaded: caps pending delays at 4096 cycles and keeps
// capping them once per vblank for 180 vblanks (the boost).
void cdrom_accelerate_after_savestate();
void cdrom_savestate_boost_vblank();
// 1 during the boost while a second response waits or a data read runs.
int cdrom_savestate_cd_wait_active();
int cdrom_savestate_boost_vblanks_remaining();

// ---- Warm CD routes, read bursts and load detection ----
struct CdReadBurst {
  u32 start_frame, end_frame;
  u64 start_ms, end_ms;  // host monotonic milliseconds
  u32 sectors;
  u32 rate;     // sectors per frame in force
  u32 divisor;  // speed divisor in force, 0 while a route is active
};
// A known sequence of Setloc targets, armed by a Setloc to arm_lba, that
// reads at sectors_per_frame once followed. Ignored unless 1..64 targets,
// a non-null list, arm_lba >= 0 and fewer than 16 routes.
void cdrom_register_warm_route(int arm_lba, const u32* targets, u32 entries, int sectors_per_frame);
int cdrom_warm_route_set_enabled(int on);
// 1 while the game loads: a data read runs, or sectors arrived within the
// last 30 frames; 0 during an XA stream.
int cdrom_load_in_progress();
// Newest first; returns the count copied.
int cdrom_get_bursts(CdReadBurst* out, int capacity);
u32 cdrom_get_burst_total();
// "key":value pairs without braces; the snprintf result (size for a null
// buffer or size <= 0).
int cdrom_warm_route_stats_json(char* buffer, int size);

// ---- Diagnostics ----
struct CdTraceEntry {
  u64 seq;
  u32 addr, val, func, pc, frame, i_stat;
  u8 kind, w, index, stat, irq_enable, irq_flag, param, resp_read, resp_count, sector_avail,
      request, mode, pending_cmd, pending, reading, read_cmd;
  u32 sector_pos, sector_size, pending_delay;
  s32 read_delay;
};
static_assert(sizeof(CdTraceEntry) == 64);

struct CdCommandHistoryEntry {
  u64 seq;
  u64 cycle;
  u32 frame, func, pc, i_stat;
  u8 kind, cmd, param_count, params[16];
  u8 stat, request, irq_enable, irq_flag, mode;
  u8 seek_msf[3], read_msf[3];
  u8 read_cmd, reading, pending_cmd, pending, queued_cmd, queued;
  u32 zero;
};
static_assert(sizeof(CdCommandHistoryEntry) == 72);

struct CdSectorHistoryEntry {
  u64 seq;
  s32 lba, size;
  u32 frame;
  u8 mode, have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding, data_delivered,
      xa_audio_delivered, skip_reason;
  u16 bytes_len;  // always 128
  u8 bytes[128];
};
static_assert(sizeof(CdSectorHistoryEntry) == 160);

enum : u8 {
  kCdTimingData = 0x01,
  kCdTimingDma = 0x02,
  kCdTimingPended = 0x04,
  kCdTimingLost = 0x08,
  kCdTimingIrqArmed = 0x10,
  kCdTimingIntcSeen = 0x20,
};
struct CdTimingRecord {
  u64 seq, due, buffer, irq_arm, intc;
  u32 frame;
  s32 lba;
  u8 flags;
};
static_assert(sizeof(CdTimingRecord) == 56);

struct CdLastSectorInfo {
  s32 available, read_pos, size, lba, last_size;
  u32 frame;
  u8 mode, have_raw;
};

// Each ring's storage in *out (null before its first entry; entry seq at
// seq % size) and its sequence; the clears zero ring and sequence.
u64 cdrom_debug_get_trace(const CdTraceEntry** out);  // 65,536 entries
// While on, the trace and the two histories record nothing (a debug dump
// reads them across polls).
void cdrom_debug_rings_hold(bool on);
void cdrom_debug_clear_trace();
u64 cdrom_debug_get_command_history(const CdCommandHistoryEntry** out);  // 8,192
void cdrom_debug_clear_command_history();
u64 cdrom_debug_get_sector_history(const CdSectorHistoryEntry** out);  // 8,192
void cdrom_debug_clear_sector_history();
// Copies min(length, last size - offset) bytes of the last sector from
// offset; 0 for a null destination or an offset outside it (negative too).
int cdrom_debug_copy_last_sector(int offset, int length, u8* destination, CdLastSectorInfo* info);
u64 cdrom_timing_total();
int cdrom_timing_record(u64 seq, CdTimingRecord* out);
// Starts a statistics window now; returns the cycle.
u64 cdrom_timing_reset();
// The statistics fragment with snprintf semantics; nothing for a null
// buffer or size <= 0.
int cdrom_timing_stats_json(char* buffer, int size);
u64 cdrom_get_dataready_fires();

// Read by the debug server; nothing writes them.
extern u32 g_cd_overwrite_count, g_cd_overwrite_first_frame, g_cd_overwrite_first_prev,
    g_cd_overwrite_first_new, g_cd_overwrite_last_frame, g_cd_overwrite_last_prev,
    g_cd_overwrite_last_new;
