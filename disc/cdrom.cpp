// CD-ROM drive. The guest talks to it through four index-banked byte ports;
// commands answer with the console's first and second responses, each
// interrupt reaching the interrupt controller a fixed 5000 cycles after it
// is raised; a read stream drops one sector per period into an eight-slot
// ring that the data port and DMA channel 3 drain. Everything runs on the
// main thread on the guest clock; no locks, no allocation after start-up.
#include "disc/cdrom.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "audio/spu.h"
#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "disc/cdrom_audio.h"
#include "disc/cdrom_internal.h"
#include "disc/iso_reader_c.h"
#include "platform/env.h"
#include "state/psx_netplay.h"

namespace {

// Ports.
constexpr u32 kPortIndexStatus = 0x1F801800;
constexpr u32 kPortCommandResponse = 0x1F801801;
constexpr u32 kPortParamData = 0x1F801802;
constexpr u32 kPortRequestIrq = 0x1F801803;

// Status byte.
constexpr u8 kStatError = 0x01;
constexpr u8 kStatMotor = 0x02;
constexpr u8 kStatSeekError = 0x04;
constexpr u8 kStatIdError = 0x08;
constexpr u8 kStatShellOpen = 0x10;
constexpr u8 kStatRead = 0x20;
constexpr u8 kStatSeek = 0x40;
constexpr u8 kStatPlay = 0x80;

// Mode byte.
constexpr u8 kModeDoubleSpeed = 0x80;
constexpr u8 kModeXaAdpcm = 0x40;
constexpr u8 kModeWholeSector = 0x20;
constexpr u8 kModeXaFilter = 0x08;
constexpr u8 kModeCddaReport = 0x04;
constexpr u8 kModeAutoPause = 0x02;

// Gate on the sector data: read_data, cdrom_dma_ready and cdrom_dma_read hand out bytes only while
// this bit is set in request_reg, and a request write without it rewinds the current sector to its
// first byte.
constexpr u8 kRequestData = 0x80;

// Interrupt types.
constexpr u8 kIntDataReady = 1;
constexpr u8 kIntComplete = 2;
constexpr u8 kIntAcknowledge = 3;
constexpr u8 kIntDataEnd = 4;
// The types are stored as numbers in irq_flag, not as one bit each. 1 to 5 fit in three bits,
// which is why present_attempt tests the flag against irq_enable through the mask 7.
constexpr u8 kIntError = 5;

constexpr u32 kIrqLineCdrom = 2;

// Times in guest cycles.
constexpr u64 kPresentDelay = 5000;
// Gap between the guest's acknowledge and the delivery of a data-ready interrupt that had to wait
// behind another one; write_acknowledge starts it and deliver_waiting_dataready ends it.
constexpr u64 kDataReadyArmDelay = 500;
constexpr s32 kPeriodFloor = 500;
// In instant mode speed_scaled shares this budget out among the sectors allowed per frame: with
// the default of 32, a sector comes every 564480 / 32 = 17640 cycles.
constexpr s32 kFrameBudget = 564480;  // one 60 Hz frame
// 0x6E400 is 451584 cycles, which is 33868800 / 75: one sector at 75 sectors per second. The
// double-speed period below is exactly half of it.
constexpr s32 kNormalPeriod1x = 0x6E400;
constexpr s32 kNormalPeriod2x = 0x37200;
// The first sector after a read starts takes two normal periods: 0xDC800 is 2 * 0x6E400, and
// 0x6E400 is 2 * 0x37200 at double speed.
constexpr s32 kFirstSector1x = 0xDC800;
constexpr s32 kFirstSector2x = 0x6E400;
constexpr s32 kCddaPeriod = 0x6E400;  // 75 sectors per second, whatever the mode says
constexpr int kCddaSectorsPerAdvance = 16;
// Base for the second responses of MotorOn and Stop. It goes through speed_scaled, so a divisor of
// 2 makes it 15000.
constexpr s32 kShortDelayBase = 30000;
constexpr u64 kMotorDelayXa = 30000;
// 0x1B9000 is 1806336 cycles, four single-speed sector periods. cmd_seek picks it when Setloc
// moved more than 16 sectors, and kSeekNear otherwise.
constexpr s32 kSeekFar = 0x1B9000;
constexpr s32 kSeekNear = 2048;
constexpr u64 kInitDelay = 0x20000;
constexpr u64 kGetIdDelay = 33868;
constexpr u64 kReadTocDelay = 30000000;
constexpr u64 kLidClosedAgain = 67737600;  // 2 s
constexpr u64 kPauseIdleDelay = 5000;
constexpr u32 kCyclesPerMs = 33868;
// Means "no event" in cdrom_cycles_to_irq. It is larger than the 0x7FFFFFFF that time_until is
// capped at, so taking the minimum with a real time gives the real time.
constexpr u32 kNever = 0xFFFFFFFFu;

// Must stay a power of two: the ring indices wrap with & (kRingSlots - 1).
constexpr int kRingSlots = 8;
// A raw sector without its 12 sync bytes: 2352 - 12 = 2340. This is the largest sector the guest
// can receive, and last_sector_buffer and the save-state section use the same size.
constexpr int kSlotBytes = 2340;
constexpr int kRawBytes = 2352;
constexpr int kUserBytes = 2048;
// User data starts after 12 sync bytes, 4 header bytes and 8 subheader bytes. The made-up header
// of read_sector_at covers the last two parts, hence its 12 bytes.
constexpr int kRawUserOffset = 24;
constexpr int kRawHeaderOffset = 12;
constexpr int kSynthHeaderBytes = 12;

// A command the guest wrote while an interrupt was still unacknowledged. It carries its own copy
// of the parameters because the FIFO is emptied for the next command as soon as this one is
// queued.
struct CdQueuedCommand {
  u8 cmd;
  u8 params[16];
  s32 count;
  s32 valid;
};

// The delayed second response of a command. `due` is an absolute guest cycle, and being due is not
// enough: the response also waits until irq_flag is clear. `cmd` keeps its value after `active` is
// cleared, and process_pending reads it then.
struct CdPendingResponse {
  u8 cmd;
  s32 active;
  s32 phase;
  u64 due;
};

// State of a simulated lid opening. `close_due` is the absolute cycle at which the lid closes by
// itself; `shell_latch` outlives the closing so that one more Getstat shows the shell-open bit.
struct CdLidState {
  u64 close_due;
  u8 open;
  u8 shell_latch;
};

// One sector for the guest: `len` is 0 for an empty slot, and `pos` is the next byte to hand out.
// The data port and DMA move the same `pos`, so the guest can mix both on one sector.
struct CdSectorSlot {
  u8 data[kSlotBytes];
  s32 len;
  s32 pos;
};

// The header fields of a sector handed to the XA decoder.
struct CdSectorHeader {
  u8 mode, file, channel, submode, coding;
};

}  // namespace

// ---- Register file -------------------------------------------------------
static u8 index_reg = 0;
static u8 stat_reg = 0;
static u8 request_reg = 0;
static u8 irq_enable = 0x1F;
// Interrupt type waiting for the guest, 0 when none. While it is nonzero the response FIFO belongs
// to that interrupt, so new commands are queued and second responses, lid errors and data-ready
// interrupts are held back.
static u8 irq_flag = 0;
static u8 param_fifo[16];
static s32 param_count = 0;
static u8 response_fifo[16];
static s32 response_count = 0;
// Index of the next response byte to read; the bytes left are response_count - response_read.
// respond resets both before it fills the FIFO.
static s32 response_read = 0;
static CdQueuedCommand queued_cmd;
// Volume bytes as the guest writes them, one port write at a time. write_volume_apply copies the
// four together into cd_decode_vol, so the mixer does not see a half-changed set.
static u8 cd_pending_vol[4] = {0x80, 0x00, 0x00, 0x80};
static u8 cd_decode_vol[4] = {0x80, 0x00, 0x00, 0x80};
static IsoReaderHandle iso_handle = nullptr;
// The mounted image's name for messages, and the unreadable sectors already
// named (the guest retries a read it cannot get; the player hears once).
static char s_image_name[1024];
constexpr int kUnreadableShown = 16;
static s32 s_unreadable_lba[kUnreadableShown];
static int s_unreadable_count = 0;

// ---- Controller ----------------------------------------------------------
static CdPendingResponse pending;
// Cycle from which the current interrupt may reach the controller; 0 means no wait.
static u64 cdrom_irq_present_due = 0;
static u32 cdrom_irq_generation = 0;
// Set once the current interrupt has been passed to the controller, so that repeated calls to
// present_attempt raise it a single time. A new raise_irq or an acknowledge that empties the flag
// clears it.
static u32 cdrom_intc_request_latched = 0;
static u32 cdrom_intc_latched_generation = 0;
static CdLidState s_lid;
// The lid error could not be raised because another interrupt was unacknowledged;
// write_acknowledge or process_lid_state delivers it once the flag is clear.
static s32 s_lid_irq_pending = 0;
static u8 seek_min = 0, seek_sec = 0, seek_sect = 0;
// Sector number of the last Setloc, -1 before the first one. LBA 0 is time 00:02:00, so a target
// in the first two seconds is negative too.
static s32 s_setloc_lba = -1;
// A Setloc that no read or seek has used yet. A Read command during a running stream checks it to
// decide between going on and starting again.
static s32 setloc_pending = 0;
static s32 setloc_seek_far = 0;
static u8 mode_reg = 0;
static char disc_scex[4] = {'S', 'C', 'E', 'A'};
static u8 cd_muted = 0;
static u8 filter_file = 0;
static u8 filter_channel = 0;

// ---- XA stream and CD-DA playback state the commands start and stop -----
static s32 xa_stream_active = 0;
// File, channel and coding of the XA stream being decoded; a sector that differs in one of them
// starts a new stream. 0xFF marks no stream.
static u8 xa_stream_file = 0xFF, xa_stream_channel = 0xFF, xa_stream_coding = 0xFF;
// Decoder history of the left and right channels, carried from one sector to the next. It must be
// zeroed when the stream changes, or the first samples would be predicted from another sound.
static s32 xa_hist_l[2], xa_hist_r[2];
static s32 cdda_playing = 0;
static s32 cdda_track = 0;
static s32 cdda_lba = 0;
// Cycles until the next CD-DA sector. It may go below zero when an advance covers more than the
// rest of a period, and the remainder counts towards the following sector.
static s32 cdda_delay = 0;
static s32 cdda_data_end_pending = 0;
static u64 cdda_sectors_played = 0;

// ---- Sector ring and read stream -----------------------------------------
static CdSectorSlot s_sector_ring[kRingSlots];
// Names the newest filled slot, not the next free one: read_sector_at moves it forward before
// writing. After a reset the first sector therefore lands in slot 1.
static s32 s_ring_write = 0;
static s32 s_ring_read = 0;
static s32 reading = 0;
static u8 read_cmd = 0;
static s32 read_min = 0, read_sec = 0, read_sect = 0;
// Cycles left until the next sector, counted down by sector_stream_step. s_cd_timing_next_due
// holds the same moment as an absolute cycle, so code that changes one has to change the other.
static s32 read_delay = 0;
static u64 s_cd_timing_next_due = 0;
// A sector arrived while irq_flag was set, so its interrupt is owed. The status byte and slot are
// kept beside it, because both may have changed by the time it is delivered. A second such sector
// replaces the first.
static u8 pending_dataready = 0;
static u8 pending_dataready_stat = 0;
static s32 pending_dataready_slot = 0;
// Cycle at which the owed data-ready interrupt may go out; 0 until an acknowledge write arms it.
static u64 pending_present_due = 0;
// Copy of the last sector read, including XA sectors that were withheld from the guest and so
// never entered the ring. Only debug reads and the save state use the bytes.
static u8 last_sector_buffer[kSlotBytes];
static s32 last_sector_lba = -1;
static s32 last_sector_size = 0;
static u32 last_sector_frame = 0;
static u8 last_sector_mode = 0;
static u8 last_sector_have_raw = 0;
static u8 last_sector_raw_mode = 0;
static u8 last_sector_xa_file = 0, last_sector_xa_channel = 0;
static u8 last_sector_xa_submode = 0, last_sector_xa_coding = 0;
// Speed setting: 1 is console speed, a larger number divides the periods, and 0 selects the
// instant mode paced by g_instant_max_per_frame.
static s32 g_disc_speed_divisor = 1;
// Divisor chosen for the game. It has no effect until cdrom_notify_game_started copies it to
// g_disc_speed_divisor, so whatever runs before that keeps its own speed.
static s32 g_game_divisor = 1;
static s32 g_instant_max_per_frame = 32;
// Cycles a sped-up stream has already waited for the guest on the present sector.
// sector_stream_step stops waiting once this reaches one normal period, and clears it when the
// sector has been handled.
static s32 s_accel_block_accum = 0;
static u64 s_accel_consumer_waits = 0;
static u64 s_accel_consumer_wait_cycles = 0;
static u64 s_ring_dropped = 0;
static u64 s_ring_starved = 0;
static u64 s_int1_pended = 0;
static u64 s_int1_lost = 0;
static u64 s_dataready_fires = 0;

// ---- Hooks into the CD audio, diagnostics and warm routes ---------------
static void cdrom_trace(char kind, u32 addr, u32 val, u8 w = 0);
static void cdrom_command_history(char kind, u8 cmd, const u8* params, s32 count);
static int maybe_deliver_xa_audio(const u8* raw, s32 lba, const CdSectorHeader* hdr);
static void process_cdda_stream(u32 cycles);
using cdrom_detail::warm_route_active;
using cdrom_detail::warm_route_period;

// ---- Small helpers -------------------------------------------------------
static u64 now() { return psx_cycle_count; }

// Takes digits above 9 without complaint, so 0xFF becomes 15 * 10 + 15 = 165. Positions built from
// guest parameters can thus lie outside the usual 59 seconds and 74 sectors.
static u8 from_bcd(u8 v) { return static_cast<u8>((v >> 4) * 10 + (v & 0x0F)); }
// Exact for 0 to 99. A larger value loses its upper digits in the cast: 165 gives 0x105, returned
// as 0x05.
static u8 to_bcd(u32 v) { return static_cast<u8>(((v / 10) << 4) | (v % 10)); }

// An open lid counts as no disc even though the image stays mounted.
static bool disc_ready() { return iso_handle != nullptr && !s_lid.open; }

static CdSectorSlot& current_slot() { return s_sector_ring[s_ring_read & (kRingSlots - 1)]; }
static bool slot_has_unread(const CdSectorSlot& s) { return s.len > 0 && s.pos < s.len; }
static bool newer_slot_exists() { return s_ring_read != s_ring_write; }

// Time left until cycle x: 0 once reached, at most 0x7FFFFFFF.
static u32 time_until(u64 x) {
  const u64 t = now();
  if (t >= x) return 0;
  return static_cast<u32>(std::min<u64>(x - t, 0x7FFFFFFF));
}

// Turns minutes, seconds and sectors into a sector number: 4500 sectors per minute, 75 per second,
// less the 150 sectors (2 s) before LBA 0. Thus 00:02:00 gives 0 and 00:00:00 gives -150.
static s32 setloc_target_lba() { return seek_min * 4500 + seek_sec * 75 + seek_sect - 150; }
// Positions in 64 bits: a restored state may hold any read position.
static s64 read_position_lba() { return s64{read_min} * 4500 + s64{read_sec} * 75 + read_sect - 150; }

static void advance_read_position() {
  // Tests with "less than", so a sector or second beyond its range, which unchecked BCD can
  // produce, rolls over to the next unit instead of counting on. 00:59:74 becomes 01:00:00, and so
  // does 00:99:80. The minute stops at INT32_MAX rather than overflowing.
  if (read_sect < 74) {
    ++read_sect;
    return;
  }
  read_sect = 0;
  if (read_sec < 59) {
    ++read_sec;
    return;
  }
  read_sec = 0;
  if (read_min < INT32_MAX) ++read_min;
}

// A period under the speed settings: the base divided by the divisor, or
// the instant budget's share of a frame; never below 500 cycles.
static s32 speed_scaled(s32 base) {
  // At single speed a divisor of 2 gives 451584 / 2 = 225792 cycles. With divisor 0 the base plays
  // no part, so the short command delays take the same time as a sector. The floor of 500 comes
  // into play there from 1129 sectors per frame, where the division gives 499.
  if (g_disc_speed_divisor != 0) return std::max(kPeriodFloor, base / g_disc_speed_divisor);
  return std::max(kPeriodFloor, kFrameBudget / g_instant_max_per_frame);
}

static s32 normal_period() {
  return (mode_reg & kModeDoubleSpeed) ? kNormalPeriod2x : kNormalPeriod1x;
}

// XA streams and reads with the XA filter or XA-ADPCM bit keep the
// console's pace whatever the speed settings say.
static bool console_paced() {
  return xa_stream_active || (mode_reg & (kModeXaAdpcm | kModeXaFilter)) != 0;
}

// The guest has not taken the previous sector yet.
static bool consumer_busy() {
  // An unacknowledged interrupt normally means the guest is still busy with the last sector. While
  // channel 3 is transferring it is taking data, so the flag alone does not count; an owed
  // data-ready interrupt counts in both cases.
  return pending_dataready || (irq_flag != 0 && dma_cdrom_transfer_active() == 0);
}

static void respond(std::initializer_list<u8> bytes) {
  // Whatever the guest has not read of the previous response is discarded, and bytes past the
  // sixteenth are dropped.
  response_read = 0;
  response_count = 0;
  for (u8 b : bytes)
    if (response_count < 16) response_fifo[response_count++] = b;
}

// ---- Interrupts ----------------------------------------------------------
static void present_attempt(bool right_after_raise) {
  if (irq_flag == 0) return;
  // A type the guest has masked stays in irq_flag and is tried again on later calls, so enabling
  // it afterwards still delivers it. The trace is written just for the attempt made by raise_irq,
  // or a masked interrupt would add an entry at each advance.
  if ((irq_flag & irq_enable & 7) == 0) {
    if (right_after_raise) cdrom_trace('f', 0, irq_flag);
    return;
  }
  // Two more reasons to hold back: the 5000 cycles since raise_irq have not passed, or this
  // interrupt is already at the controller.
  if (cdrom_irq_present_due != 0 && now() < cdrom_irq_present_due) return;
  if (cdrom_intc_request_latched) return;
  psx_irq_raise(kIrqLineCdrom, irq_flag);
  cdrom_intc_request_latched = 1;
  cdrom_intc_latched_generation = cdrom_irq_generation;
  event_ring_record(3, 2);
  cdrom_trace('F', 0, irq_flag);
  if (irq_flag == kIntDataReady) cdrom_detail::timing_intc_seen(now());
}

// Raises interrupt type t (the response is already in the FIFO) and tries
// to present it; it reaches the controller 5000 cycles from now.
static void raise_irq(u8 t) {
  irq_flag = t;
  ++cdrom_irq_generation;
  // Clearing the latch lets the new interrupt through even if the previous one was presented and
  // not yet acknowledged.
  cdrom_intc_request_latched = 0;
  cdrom_irq_present_due = now() + kPresentDelay;
  cdrom_trace('I', 0, t);
  event_ring_record_aux(10, 19, t);
  // With the delay just set, this attempt cannot reach the controller yet; its effect is the trace
  // entry for a masked type. The later attempts from cdrom_advance and exec_command do the
  // presenting.
  present_attempt(true);
}

// First response of a command that was accepted. The status byte is evaluated by the caller before
// this runs, so a command that changes stat_reg must do so first if the guest is to see it.
static void int3(std::initializer_list<u8> bytes) {
  respond(bytes);
  raise_irq(kIntAcknowledge);
}

static void int5(std::initializer_list<u8> bytes) {
  respond(bytes);
  raise_irq(kIntError);
}

// Raises the error of an opened lid with status 0x11, shell open and error. The caller must have
// found irq_flag clear, since the response FIFO is overwritten.
static void deliver_lid_error() {
  respond({0x11, 0x08});
  stat_reg = 0x11;
  raise_irq(kIntError);
  s_lid_irq_pending = 0;
}

// ---- Streams starting and stopping ---------------------------------------
static void stop_read_stream() {
  // Ends the sector timing and forgets an owed data-ready interrupt. It leaves the ring alone, so
  // a sector already delivered can still be read out, and it leaves the read bit in stat_reg,
  // which callers clear in their own way.
  reading = 0;
  read_cmd = 0;
  read_delay = 0;
  s_cd_timing_next_due = 0;
  pending_dataready = 0;
  pending_present_due = 0;
}

// A data-end interrupt still owed is dropped too, so it cannot turn up after the command that
// stopped playback. The play bit of stat_reg is left to the caller.
static void stop_cdda() {
  cdda_playing = 0;
  cdda_track = 0;
  cdda_delay = 0;
  cdda_data_end_pending = 0;
}

static void xa_stream_reset() {
  xa_hist_l[0] = xa_hist_l[1] = 0;
  xa_hist_r[0] = xa_hist_r[1] = 0;
  xa_stream_file = xa_stream_channel = xa_stream_coding = 0xFF;
  xa_stream_active = 0;
}

// Replaces whatever second response was scheduled, since there is one slot. The delay runs from
// now, when the command is issued, not from the guest's acknowledge. A `probe` of 0 leaves the
// delay out of the probe records.
static void schedule_second_response(u8 cmd, u64 delay, char probe) {
  pending.cmd = cmd;
  pending.active = 1;
  pending.phase = 1;
  pending.due = now() + delay;
  if (probe) cdrom_detail::probe_add(probe, delay);
}

// ---- Sector reading ------------------------------------------------------
static u8 s_raw[kRawBytes];
// Scratch for the sector in hand: raw bytes above, user data here. play_cdda_sector reuses s_raw,
// which works because the drive runs on one thread and each user finishes with the contents before
// returning.
static u8 s_user[kUserBytes];

// Most of the entry comes from the last_sector_ variables, so read_sector_at has to update those
// first. For a withheld sector the size is given as 2048 and skip_reason as 1.
static void note_sector_history(s32 lba, const u8* bytes, bool queued, bool xa) {
  CdSectorHistoryEntry* e = cdrom_detail::sector_history_push();
  e->lba = lba;
  e->size = queued ? last_sector_size : kUserBytes;
  e->frame = last_sector_frame;
  e->mode = last_sector_mode;
  e->have_raw = last_sector_have_raw;
  e->raw_mode = last_sector_raw_mode;
  e->xa_file = last_sector_xa_file;
  e->xa_channel = last_sector_xa_channel;
  e->xa_submode = last_sector_xa_submode;
  e->xa_coding = last_sector_xa_coding;
  e->data_delivered = queued ? 1 : 0;
  e->xa_audio_delivered = xa ? 1 : 0;
  e->skip_reason = queued ? 0 : 1;
  e->bytes_len = sizeof e->bytes;
  std::memcpy(e->bytes, bytes, sizeof e->bytes);
}

// read_sector_at's answer for a sector inside the image that the image
// cannot give (a damaged CHD hunk, a cut-short BIN): nothing was queued.
constexpr int kSectorUnreadable = -1;

static void say_unreadable(s32 lba) {
  for (int i = 0; i < s_unreadable_count; ++i)
    if (s_unreadable_lba[i] == lba) return;
  // With the list full, further bad sectors are neither printed nor remembered; the message for
  // the sixteenth has already said so.
  if (s_unreadable_count == kUnreadableShown) return;
  s_unreadable_lba[s_unreadable_count++] = lba;
  std::fprintf(stderr,
               "cdrom: %s: sector %d cannot be read (damaged image); the game gets a read error%s\n",
               s_image_name, static_cast<int>(lba),
               s_unreadable_count == kUnreadableShown ? " (further sectors not named)" : "");
}

// Reads one sector into the ring; 1 when it was queued for the guest, 0
// when not, kSectorUnreadable when the image failed it. Positions outside
// the image (negative, or past its end, as unchecked BCD can give) read as
// zeros without reaching the reader.
static int read_sector_at(s32 minute, s32 second, s32 sector) {
  // Calculated in 64 bits because a restored state may hold any minute. The narrowed lba is passed
  // to the reader only when `inside` has confirmed the range.
  const s64 position = (s64{minute} * 60 + second) * 75 + sector - 150;
  const s32 lba = static_cast<s32>(position);
  CdSectorHeader hdr{};
  bool have_raw = false;
  const bool inside = iso_handle != nullptr && position >= 0 && position < iso_sector_count(iso_handle);
  if (inside && iso_read_raw_sector(iso_handle, lba, s_raw, kRawBytes)) {
    have_raw = true;
    // User data is taken from the same offset whatever the mode, but the subheader is looked at
    // for mode 2 alone. For other modes the file, channel, submode and coding stay 0, so such a
    // sector cannot be mistaken for XA audio.
    std::memcpy(s_user, s_raw + kRawUserOffset, kUserBytes);
    hdr.mode = s_raw[15];
    if (hdr.mode == 2) {
      hdr.file = s_raw[16];
      hdr.channel = s_raw[17];
      hdr.submode = s_raw[18];
      hdr.coding = s_raw[19];
    }
  } else {
    // Without a raw sector the scratch must not keep bytes of the previous one. The reader's plain
    // 2048-byte call is then tried; a sector obtained that way has mode 0 here and cannot be XA
    // audio.
    std::memset(s_raw, 0, kRawBytes);
    if (!inside) {
      std::memset(s_user, 0, kUserBytes);
    } else if (!iso_read_sector(iso_handle, lba, s_user)) {
      say_unreadable(lba);
      cdrom_trace('E', 0, static_cast<u32>(lba));
      // Leaves before the ring and the last_sector_ variables are touched, so the caller can try
      // the same position again with nothing changed.
      return kSectorUnreadable;
    }
  }

  const bool xa_taken = maybe_deliver_xa_audio(s_raw, lba, &hdr) != 0;
  // With the filter on, a real-time audio sector (submode bits 0x44) is kept from the guest even
  // when the decoder refused it, for example because it belongs to another channel. With the
  // filter off, a refused sector goes to the guest as data.
  const bool other_channel_audio = (mode_reg & kModeXaFilter) && hdr.mode == 2 &&
                                   (hdr.submode & 0x44) == 0x44;
  int queued = 0;
  if (xa_taken || other_channel_audio) {
    // A withheld sector still becomes the last sector, so GetlocL, Setloc and Pause see the
    // drive's real progress through an audio stream.
    std::memcpy(last_sector_buffer, s_user, kUserBytes);
    std::memset(last_sector_buffer + kUserBytes, 0, kSlotBytes - kUserBytes);
    last_sector_lba = lba;
    last_sector_size = kUserBytes;
  } else {
    // The slot after the newest one, wrapping from 7 to 0. It is filled even if the guest has not
    // finished it, and that case is counted in s_ring_dropped.
    const s32 m = (s_ring_write + 1) & (kRingSlots - 1);
    CdSectorSlot& slot = s_sector_ring[m];
    if (slot_has_unread(slot)) ++s_ring_dropped;
    // Clears what an earlier, longer sector left behind: the whole slot is copied to
    // last_sector_buffer, beyond the bytes that count. The made-up header also depends on it for
    // its zero bytes 4 to 11.
    std::memset(slot.data, 0, kSlotBytes);
    if (!(mode_reg & kModeWholeSector)) {
      std::memcpy(slot.data, s_user, kUserBytes);
      slot.len = kUserBytes;
    } else if (have_raw) {
      // Whole-sector mode starts at the header, past the 12 sync bytes, and 12 + 2340 ends exactly
      // at the 2352 raw bytes. The mode is read when the sector arrives, so a later Setmode does
      // not change the length of a slot already filled.
      std::memcpy(slot.data, s_raw + kRawHeaderOffset, kSlotBytes);
      slot.len = kSlotBytes;
    } else {
      // No raw sector to take the header from: make one up.
      slot.data[0] = to_bcd(static_cast<u32>(minute) & 0xFF);
      slot.data[1] = to_bcd(static_cast<u32>(second) & 0xFF);
      slot.data[2] = to_bcd(static_cast<u32>(sector) & 0xFF);
      slot.data[3] = 2;
      std::memcpy(slot.data + kSynthHeaderBytes, s_user, kUserBytes);
      slot.len = kSynthHeaderBytes + kUserBytes;
    }
    slot.pos = 0;
    // Published only after the slot is complete. Moving s_ring_read onto it is left to the caller,
    // which knows whether and when the guest is told.
    s_ring_write = m;
    std::memcpy(last_sector_buffer, slot.data, kSlotBytes);
    cdrom_detail::burst_note_sector(g_instant_max_per_frame, g_disc_speed_divisor);
    last_sector_lba = lba;
    last_sector_size = slot.len;
    queued = 1;
  }
  last_sector_raw_mode = hdr.mode;
  last_sector_xa_file = hdr.file;
  last_sector_xa_channel = hdr.channel;
  last_sector_xa_submode = hdr.submode;
  last_sector_xa_coding = hdr.coding;
  last_sector_frame = static_cast<u32>(s_frame_count);
  last_sector_mode = mode_reg;
  last_sector_have_raw = have_raw ? 1 : 0;
  note_sector_history(lba, queued ? s_sector_ring[s_ring_write].data : s_user, queued != 0, xa_taken);
  cdrom_trace('S', 0, static_cast<u32>(lba));
  if (!queued)
    cdrom_trace('s', 0,
                u32(hdr.file) << 24 | u32(hdr.channel) << 16 | u32(hdr.submode) << 8 | hdr.coding);
  return queued;
}

// ---- Read stream ---------------------------------------------------------
static s32 present_remaining() {
  return cdrom_irq_present_due ? static_cast<s32>(time_until(cdrom_irq_present_due)) : 0;
}

static void bisect_stream_start(u8 command, s32 first_delay) {
  static platform::EnvSwitch s_bisect{"PSX_RB_CD_BISECT", platform::EnvRule::kSetNotZero};
  if (!s_bisect.on()) return;
  std::fprintf(stderr,
               "korvalith: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x "
               "lba=%d seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
               static_cast<unsigned long long>(now()), interrupts_get_cycles_since_vblank(),
               first_delay, mode_reg, g_disc_speed_divisor, command,
               static_cast<int>(read_position_lba()), read_min,
               read_sec, read_sect, irq_flag, present_remaining());
  std::fflush(stderr);
}

static void start_read_stream(u8 command) {
  // A new read discards everything of the old one: the data request, CD-DA playback, the sectors
  // in the ring and an interrupt still owed. Without that the guest could read a sector of the
  // previous position as the first of the new one.
  request_reg &= static_cast<u8>(~kRequestData);
  stop_cdda();
  for (CdSectorSlot& s : s_sector_ring) s.len = s.pos = 0;
  s_ring_read = s_ring_write = 0;
  pending_dataready = 0;
  pending_present_due = 0;
  stat_reg &= static_cast<u8>(~kStatPlay);
  if (mode_reg & kModeXaAdpcm) {
    xa_stream_reset();
    spu_cd_audio_reset();
  }
  read_cmd = command;
  // The target has now been used; a following Read without another Setloc lets this stream run on.
  setloc_pending = 0;
  read_min = seek_min;
  read_sec = seek_sec;
  read_sect = seek_sect;

  s32 d = (mode_reg & kModeDoubleSpeed) ? kFirstSector2x : kFirstSector1x;
  // Single speed with divisor 4 gives 903168 / 4 = 225792 cycles to the first sector. A warm route
  // sets its own time, and XA modes keep the console's first-sector delay.
  if (!console_paced()) d = warm_route_active() ? warm_route_period() : speed_scaled(d);
  read_delay = d;
  stat_reg = static_cast<u8>((stat_reg & 0x7F) | kStatRead);
  s_cd_timing_next_due = now() + static_cast<u64>(d);
  reading = 1;
  cdrom_detail::probe_add('R', static_cast<u64>(d));
  event_ring_record_aux(9, 18, static_cast<u32>(d));
  bisect_stream_start(command, d);
}

// A running stream already at the Setloc target just answers and goes on.
static bool read_continues_current_stream() {
  // Starting again would empty the ring and cost the longer first-sector delay. The stream goes on
  // when no Setloc is waiting or when its target is the very sector to be read next; otherwise
  // cmd_read starts a new stream.
  if (!reading) return false;
  if (setloc_pending && read_position_lba() != s_setloc_lba)
    return false;
  setloc_pending = 0;
  int3({stat_reg});
  return true;
}

// INT5 [stat with the error and seek-error bits, 0x04 (seek failed)] and
// the read stream stopped.
static void deliver_read_error() {
  stop_read_stream();
  // The error bits go into the response but not into stat_reg: from status 0x22 the guest receives
  // 0x07, 0x04, and the register is left at 0x02.
  stat_reg = static_cast<u8>(stat_reg & ~kStatRead);
  int5({static_cast<u8>(stat_reg | kStatError | kStatSeekError), 0x04});
}

// One period of the stream: at most one sector per call.
static void sector_stream_step(u32 cycles) {
  if (!reading) return;
  // On a warm route the stream stands still for as long as the guest is busy, without the
  // one-period limit that applies below. read_delay is not counted down, so the sector is still
  // due afterwards.
  if (warm_route_active() && consumer_busy()) {
    cdrom_detail::warm_route_consumer_wait(cycles);
    return;
  }
  // A sped-up stream waits for a guest that has not taken the previous
  // sector, but never longer than one normal period per sector.
  if (!console_paced() && !(mode_reg & kModeWholeSector) && g_disc_speed_divisor != 1 &&
      consumer_busy() && s_accel_block_accum < normal_period()) {
    ++s_accel_consumer_waits;
    s_accel_consumer_wait_cycles += cycles;
    s_accel_block_accum =
        static_cast<s32>(std::min<s64>(s64(s_accel_block_accum) + cycles, 0x7FFFFFFF));
    return;
  }
  // Subtracted in 64 bits and held at INT32_MIN, since `cycles` is unsigned and could otherwise
  // push the counter past its range.
  read_delay = static_cast<s32>(std::max<s64>(s64(read_delay) - cycles, INT32_MIN));
  if (read_delay > 0) return;

  cdrom_detail::timing_open(s_cd_timing_next_due ? s_cd_timing_next_due : now(), now(),
                            static_cast<s32>(read_position_lba()));
  // The transfer state and the leftover of the current slot are taken before the read, because the
  // read and the code after it move the ring on.
  const bool dma = dma_cdrom_transfer_active() != 0;
  const bool overrun = irq_flag == 0 && slot_has_unread(current_slot());
  const u32 overrun_pos = static_cast<u32>(current_slot().pos);
  const int queued = read_sector_at(read_min, read_sec, read_sect);
  if (queued == kSectorUnreadable) {
    // As a drive gives up on a scratch: the read stops with an error. While
    // the guest has not acknowledged the last interrupt, the next period
    // tries the sector again.
    if (irq_flag == 0) return deliver_read_error();
  } else if (irq_flag != 0) {
    // The position advances even when the sector was withheld as audio. An unreadable sector does
    // not get here, which is how the next period comes to read the same one again.
    advance_read_position();
    if (queued) {
      // The data port and a running transfer go on into the new sector.
      s_ring_read = s_ring_write;
      if (dma) {
        // With a transfer running, the guest is already taking the data, so no interrupt is owed
        // for this sector. Otherwise it is noted as owed, and one that was owed before is counted
        // as lost, since there is room for one.
        cdrom_detail::timing_flag_current(kCdTimingData | kCdTimingDma);
      } else {
        cdrom_detail::timing_flag_current(kCdTimingData | kCdTimingPended);
        if (pending_dataready) {
          ++s_int1_lost;
          cdrom_trace('P', 0, static_cast<u32>(last_sector_lba));
          cdrom_detail::timing_pending_lost();
        }
        cdrom_detail::timing_pended_current();
        ++s_int1_pended;
        pending_dataready = 1;
        pending_dataready_stat = stat_reg;
        pending_dataready_slot = s_ring_write;
      }
    }
  } else {
    if (overrun) cdrom_trace('O', 0, overrun_pos);
    advance_read_position();
    if (queued) {
      // Order matters: the status goes into the FIFO and the read index moves to the new sector
      // before the interrupt is raised, so the guest finds both in place.
      respond({stat_reg});
      s_ring_read = s_ring_write;
      cdrom_detail::timing_flag_current(kCdTimingData);
      cdrom_detail::timing_irq_armed_current(now());
      raise_irq(kIntDataReady);
      ++s_dataready_fires;
    }
  }

  s_accel_block_accum = 0;
  s32 w;
  if (console_paced())
    w = normal_period();
  else if (warm_route_active())
    w = warm_route_period();
  else
    w = speed_scaled(normal_period());
  // read_delay is zero or negative here, and adding the period keeps the lateness in the count: at
  // -1000 with a period of 225792 the next sector is due in 224792 cycles, so the average rate
  // holds.
  read_delay += w;
  // A backlog is dropped rather than caught up.
  if (read_delay <= 0) read_delay = w;
  s_cd_timing_next_due = now() + static_cast<u64>(read_delay);
}

// A data-ready interrupt that arrived while the flag was set goes out once
// the acknowledge armed it and its 500 cycles have passed.
static void deliver_waiting_dataready() {
  if (pending_present_due == 0 || now() < pending_present_due) return;
  // The arming is used up even when the flag turns out to be set again by another response. The
  // interrupt stays owed, and the next acknowledge write starts a new 500-cycle wait.
  pending_present_due = 0;
  if (!pending_dataready || irq_flag != 0) return;
  respond({pending_dataready_stat});
  // Points the data port at the sector this interrupt is about, with the status byte noted when
  // that sector arrived.
  s_ring_read = pending_dataready_slot;
  pending_dataready = 0;
  cdrom_detail::timing_irq_armed_pending(now());
  raise_irq(kIntDataReady);
  ++s_dataready_fires;
}

// ---- Commands ------------------------------------------------------------
// Each runs with its parameters in param_fifo and answers with INT3 unless
// it says otherwise.
static u8 stat_error() { return static_cast<u8>(stat_reg | kStatError); }

// Reports the shell-open bit while the lid is open or no image is mounted, and the motor bit
// otherwise. The latch is cleared after int3 has taken the status, so the guest sees the bit one
// last time and the following Getstat no longer shows it.
static void cmd_getstat(u8) {
  if (iso_handle && s_lid.open) {
    stat_reg |= kStatShellOpen;
    int3({stat_reg});
  } else if (iso_handle) {
    stat_reg |= kStatMotor;
    int3({stat_reg});
    // The shell-open bit is reported once more after the lid closed.
    if (s_lid.shell_latch) {
      s_lid.shell_latch = 0;
      stat_reg &= static_cast<u8>(~kStatShellOpen);
    }
  } else {
    stat_reg |= kStatShellOpen;
    int3({stat_reg});
    if (!s_lid.open && s_lid.shell_latch) {
      s_lid.shell_latch = 0;
      stat_reg &= static_cast<u8>(~kStatShellOpen);
    }
  }
}

static void cmd_setloc(u8) {
  if (param_count >= 3) {
    // Taken before the new target overwrites seek_min and its neighbours. The reference is the
    // last sector read, or the previous target when nothing was read yet.
    const s64 reference = last_sector_lba >= 0 ? last_sector_lba : setloc_target_lba();
    seek_min = from_bcd(param_fifo[0]);
    seek_sec = from_bcd(param_fifo[1]);
    seek_sect = from_bcd(param_fifo[2]);
    s_setloc_lba = setloc_target_lba();
    setloc_pending = 1;
    const s64 distance = reference - s_setloc_lba;
    // From sector 1000, a target of 1016 counts as near and 1017 as far. cmd_seek uses this to
    // choose its delay. With fewer than three parameters nothing changes and the command is just
    // acknowledged.
    setloc_seek_far = (distance > 16 || distance < -16) ? 1 : 0;
    cdrom_detail::warm_route_match(s_setloc_lba);
  }
  int3({stat_reg});
}

// Data reading and CD-DA exclude each other, so the read stream is stopped first. The first sector
// plays one full period later. The mask 0x1D removes the read and seek bits, then play and motor
// are set before the status is answered.
static void start_playback(s32 track, s32 start) {
  stop_read_stream();
  spu_cd_audio_reset();
  cdda_data_end_pending = 0;
  cdda_playing = 1;
  cdda_track = track;
  cdda_lba = start;
  cdda_delay = kNormalPeriod1x;
  stat_reg = static_cast<u8>((stat_reg & 0x1D) | kStatPlay | kStatMotor);
  int3({stat_reg});
}

static void cmd_play(u8) {
  if (!disc_ready()) return int5({stat_error()});
  // A missing parameter and track 0 both mean "play from the Setloc target". A track beyond the
  // last one, or one that holds data, is refused with 0x10.
  const s32 asked = param_count >= 1 ? from_bcd(param_fifo[0]) : 0;
  if (asked != 0) {
    if (asked > iso_track_count(iso_handle) || !iso_track_is_audio(iso_handle, asked))
      return int5({stat_error(), 0x10});
    return start_playback(asked, iso_track_start_lba(iso_handle, asked));
  }
  const s32 position = std::max(0, s_setloc_lba >= 0 ? s_setloc_lba : setloc_target_lba());
  const s32 tracks = iso_track_count(iso_handle);
  s32 track = 0;
  // Finds the last track whose pregap starts at or before the position. With pregaps at 0, 9000
  // and 20000, position 10000 gives track 2. Tracks must be in ascending order, since the loop
  // ends at the first one that starts later.
  for (s32 i = 1; i <= tracks && iso_track_pregap_lba(iso_handle, i) <= position; ++i) track = i;
  if (track == 0 || !iso_track_is_audio(iso_handle, track)) {
    // Not an audio position: the play bit shows, nothing starts.
    stop_read_stream();
    cdda_data_end_pending = 0;
    stat_reg = static_cast<u8>((stat_reg & 0x1D) | kStatPlay | kStatMotor);
    return int3({stat_reg});
  }
  start_playback(track, position);
}

static void cmd_read(u8 cmd) {
  if (!disc_ready()) return int5({stat_error()});
  if (read_continues_current_stream()) return;
  // Started before the answer, so the status byte of the INT3 already has the read bit.
  start_read_stream(cmd);
  int3({stat_reg});
}

static void cmd_motor_on(u8 cmd) {
  // A motor already running is an error, 0x20. Otherwise the motor bit appears only with the
  // second response, in run_second_response.
  if (stat_reg & kStatMotor) return int5({stat_error(), 0x20});
  int3({stat_reg});
  const u64 delay = xa_stream_active ? kMotorDelayXa : u64(speed_scaled(kShortDelayBase));
  schedule_second_response(cmd, delay, 'M');
}

static void cmd_stop(u8 cmd) {
  stat_reg &= static_cast<u8>(~kStatPlay);
  stop_read_stream();
  stop_cdda();
  xa_stream_reset();
  spu_cd_audio_reset();
  // Clears read, seek and play but leaves the motor bit: the guest sees the motor still on in the
  // first response, and off in the second, which masks with 0x1D.
  stat_reg &= 0x1F;
  int3({stat_reg});
  schedule_second_response(cmd, u64(speed_scaled(kShortDelayBase)), 'T');
}

// Time the drive takes to settle after Pause, from the position it was at:
// computed in 64 bits (the product passes 2^31 about 11 minutes in); the
// speed settings do not shorten it.
static u64 pause_delay() {
  s64 f;
  // A running stream is measured from its read position. With no stream but the read or play bit
  // still set, the last sector read is used; its -1 for "none" becomes 0 below. A drive at rest
  // settles in 5000 cycles.
  if (reading)
    f = read_position_lba();
  else if (stat_reg & (kStatRead | kStatPlay))
    f = last_sector_lba;
  else
    return kPauseIdleDelay;
  // At LBA 45000 this is 45000 * 42596 / 4500 + 1124584 = 425960 + 1124584 = 1550544 cycles at
  // double speed, and twice that, 3101088, at single speed.
  const s64 r = std::max<s64>(0, f) * 42596 / 4500 + 1124584;
  const s64 d = (mode_reg & kModeDoubleSpeed) ? r : 2 * r;
  return static_cast<u64>(std::max<s64>(0, d));
}

static void cmd_pause(u8 cmd) {
  // Has to come first: pause_delay looks at `reading` and the status bits, which the lines below
  // clear. Computed later it would return the short idle delay.
  const u64 delay = pause_delay();
  stop_read_stream();
  stop_cdda();
  stat_reg &= static_cast<u8>(~kStatPlay);
  xa_stream_reset();
  spu_cd_audio_reset();
  // Drops the read bit, and play once more; the motor and seek bits stay.
  stat_reg &= 0x5F;
  int3({stat_reg});
  schedule_second_response(cmd, delay, 'P');
}

static void cmd_init(u8 cmd) {
  stat_reg &= static_cast<u8>(~kStatPlay);
  stop_read_stream();
  stop_cdda();
  spu_cd_audio_reset();
  xa_stream_reset();
  // The status is built anew instead of masked, so error bits of earlier commands disappear.
  // Without a usable disc it shows an open shell.
  stat_reg = disc_ready() ? kStatMotor : kStatShellOpen;
  int3({stat_reg});
  schedule_second_response(cmd, kInitDelay, 0);
}

static void cmd_mute(u8) {
  // Affects the two sound paths differently: CD-DA sectors keep playing as silence, while XA
  // sectors are not decoded at all.
  cd_muted = 1;
  int3({stat_reg});
}

static void cmd_demute(u8) {
  cd_muted = 0;
  int3({stat_reg});
}

static void cmd_setfilter(u8) {
  if (param_count >= 2) {
    filter_file = param_fifo[0];
    filter_channel = param_fifo[1];
    // The next accepted sector may come from another channel, so the decoder must not go on with
    // the old history.
    xa_stream_reset();
  }
  int3({stat_reg});
}

static void cmd_setmode(u8) {
  if (param_count >= 1) {
    mode_reg = param_fifo[0];
    if (!(mode_reg & kModeXaAdpcm)) {
      // Turning XA-ADPCM off ends the stream and empties the CD sound in the SPU. It also ends the
      // console pacing that an active stream forces on reads.
      xa_stream_reset();
      spu_cd_audio_reset();
    }
  }
  int3({stat_reg});
}

static void cmd_getparam(u8) { int3({stat_reg, mode_reg, 0x00, filter_file, filter_channel}); }

// These three split a non-negative sector count into BCD time: 10000 is 2 * 4500 + 13 * 75 + 25,
// so 02:13:25. Callers add the 150 lead sectors when they want disc time, and clamp at 0 first
// because the casts are unsigned.
static u8 msf_minute(s64 p) { return to_bcd(static_cast<u32>(p / 4500) & 0xFF); }
static u8 msf_second(s64 p) { return to_bcd(static_cast<u32>((p % 4500) / 75)); }
static u8 msf_sector(s64 p) { return to_bcd(static_cast<u32>(p % 75)); }

static void cmd_getlocl(u8) {
  // Disc time of the last sector read. Before the first one it is the read position, which is disc
  // time already and so needs no 150 added. With no mode known, mode 2 is reported.
  s64 p = last_sector_lba >= 0 ? s64(last_sector_lba) + 150
                               : s64(read_min) * 4500 + read_sec * 75 + read_sect;
  p = std::max<s64>(0, p);
  int3({msf_minute(p), msf_second(p), msf_sector(p),
        last_sector_raw_mode ? last_sector_raw_mode : u8(2), last_sector_xa_file,
        last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding});
}

static void cmd_getlocp(u8) {
  // Answers track, index, time in the track and time on the disc. For CD-DA track 2 starting at
  // 9000 and position 9750, the track time is 750 sectors or 00:10:00, and the disc time is 9900
  // sectors or 02:12:00. When CD-DA is not playing, track 1 with start 0 is assumed.
  s64 track = 1, start = 0, position;
  if (cdda_playing) {
    track = cdda_track;
    position = cdda_lba;
    start = iso_track_start_lba(iso_handle, cdda_track);
  } else if (reading) {
    position = read_position_lba();
  } else {
    position = last_sector_lba >= 0 ? last_sector_lba : setloc_target_lba();
  }
  const s64 rel = std::max<s64>(0, position - start);
  const s64 abs = std::max<s64>(0, position + 150);
  int3({to_bcd(static_cast<u32>(track) & 0xFF), 0x01, msf_minute(rel), msf_second(rel),
        msf_sector(rel), msf_minute(abs), msf_second(abs), msf_sector(abs)});
}

static void cmd_gettn(u8) {
  const s32 tracks = iso_handle ? std::max(1, iso_track_count(iso_handle)) : 1;
  int3({stat_reg, 0x01, to_bcd(static_cast<u32>(tracks))});
}

static void cmd_gettd(u8) {
  if (!disc_ready()) return int5({stat_error(), 0x80});
  const u8 t = param_count >= 1 ? from_bcd(param_fifo[0]) : 0;
  // The raw byte is compared with 0xAA because from_bcd would turn it into 110. No parameter,
  // track 0 and 0xAA ask for the end of the disc: 333000 sectors plus 150 answer 74:02. The sector
  // part is not returned.
  const bool lead_out = param_count < 1 || param_fifo[0] == 0xAA || t == 0;
  const s64 position =
      lead_out ? iso_sector_count(iso_handle) : iso_track_start_lba(iso_handle, t);
  const s64 p = std::max<s64>(0, position + 150);
  int3({stat_reg, msf_minute(p), msf_second(p)});
}

static void cmd_seek(u8 cmd) {
  if (!disc_ready()) return int5({static_cast<u8>(stat_reg | 0x05)});
  xa_stream_reset();
  spu_cd_audio_reset();
  stop_cdda();
  // The seek bit is set for the first response and removed by the second, which also forgets the
  // Setloc distance that chose the delay here.
  stat_reg = static_cast<u8>((stat_reg & 0x7F) | kStatSeek);
  int3({stat_reg});
  schedule_second_response(cmd, u64(speed_scaled(setloc_seek_far ? kSeekFar : kSeekNear)), 'S');
}

static void cmd_test(u8) {
  if (param_count >= 1 && param_fifo[0] == 0x20) return int3({0x94, 0x09, 0x19, 0xC0});
  int3({stat_reg});
}

static void cmd_getid(u8 cmd) {
  // Whether there is a disc is decided when the second response falls due, not here, so a lid
  // opened in between still changes the answer.
  int3({stat_reg});
  schedule_second_response(cmd, kGetIdDelay, 0);
}

static void cmd_readtoc(u8 cmd) {
  int3({stat_reg});
  schedule_second_response(cmd, kReadTocDelay, 0);
}

static void cmd_invalid(u8) { int5({stat_error()}); }

using CdCommandFn = void (*)(u8 cmd);

// Command codes 0x00-0x1F; anything else, and the empty rows, is invalid.
static const CdCommandFn kCommands[0x20] = {
    /*00*/ cmd_invalid,   cmd_getstat,  cmd_setloc,  cmd_play,
    /*04*/ cmd_invalid,   cmd_invalid,  cmd_read,    cmd_motor_on,
    /*08*/ cmd_stop,      cmd_pause,    cmd_init,    cmd_mute,
    /*0C*/ cmd_demute,    cmd_setfilter, cmd_setmode, cmd_getparam,
    /*10*/ cmd_getlocl,   cmd_getlocp,  cmd_invalid, cmd_gettn,
    /*14*/ cmd_gettd,     cmd_seek,     cmd_seek,    cmd_invalid,
    /*18*/ cmd_invalid,   cmd_test,     cmd_getid,   cmd_read,
    /*1C*/ cmd_invalid,   cmd_invalid,  cmd_readtoc, cmd_invalid,
};

// The netplay CD bisect line; only an active bisect session asks for it.
static void bisect_command(const char* phase, u8 cmd, const u8* params, s32 count) {
  if (!psx_netplay_cd_bisect_active()) return;
  // Sixteen bytes need 2 + 15 * 3 = 47 characters, which fits the 64-byte buffers. The loop stops
  // while there is still room for a comma and two digits.
  auto hex = [](char* out, size_t cap, const u8* bytes, s32 n) {
    if (n <= 0) return (void)std::snprintf(out, cap, "-");
    size_t used = 0;
    for (s32 i = 0; i < n && used + 3 < cap; ++i)
      used += std::snprintf(out + used, cap - used, i ? ",%02x" : "%02x", bytes[i]);
  };
  char ptext[64], rtext[64];
  hex(ptext, sizeof ptext, params, std::clamp(count, 0, 16));
  hex(rtext, sizeof rtext, response_fifo, std::clamp(response_count, 0, 16));
  const s32 tracks = cmd == 0x13 ? iso_track_count(iso_handle) : 0;
  s32 td_lba = -1;
  if (cmd == 0x14) {
    const u8 t = count >= 1 ? from_bcd(params[0]) : 0;
    td_lba = (count < 1 || params[0] == 0xAA || t == 0) ? iso_sector_count(iso_handle)
                                                       : iso_track_start_lba(iso_handle, t);
  }
  std::fprintf(stderr,
               "korvalith: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x "
               "rn=%d resp=%s irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x "
               "seek=%02d:%02d:%02d lba=%d rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
               phase, psx_netplay_sim_tick(), static_cast<unsigned long long>(now()),
               interrupts_get_cycles_since_vblank(), cmd, std::clamp(count, 0, 16), ptext, stat_reg,
               response_count, rtext, irq_flag, mode_reg, reading, pending.active,
               pending.active ? static_cast<s32>(time_until(pending.due)) : 0,
               pending.active ? pending.cmd : 0, seek_min, seek_sec, seek_sect, s_setloc_lba,
               read_min, read_sec, read_sect, tracks, td_lba, psx_netplay_is_resimulating());
}

static void exec_command(u8 cmd) {
  cdrom_trace('C', 0, cmd);
  event_ring_record_aux(9, 17, cmd);
  if (pending.active) {
    // A new command always cancels a scheduled second response.
    cdrom_trace('X', 0, pending.cmd);
    pending.active = 0;
  }
  // The history and bisect lines are written after the handler, when param_count has been reset,
  // so the parameters are copied beforehand.
  u8 noted[16];
  const s32 noted_count = std::clamp(param_count, 0, 16);
  std::memcpy(noted, param_fifo, sizeof noted);
  response_read = 0;
  response_count = 0;
  (cmd < 0x20 ? kCommands[cmd] : cmd_invalid)(cmd);
  // Parameters are used up by the command whether or not it accepted them; a refused command does
  // not leave bytes for the next one.
  param_count = 0;
  present_attempt(false);
  cdrom_command_history('C', cmd, noted, noted_count);
  bisect_command("ISSUE", cmd, noted, noted_count);
}

// The second response of the scheduled command, now due with the flag clear.
static void run_second_response();
static void process_pending() {
  run_second_response();
  bisect_command("DONE", pending.cmd, nullptr, 0);
}

static void run_second_response() {
  // Cleared before the response is built, so a response goes out once. pending.cmd is kept for the
  // switch below and for process_pending.
  pending.active = 0;
  pending.due = 0;
  response_read = 0;
  response_count = 0;
  switch (pending.cmd) {
    case 0x07:
      stat_reg |= kStatMotor;
      respond({stat_reg});
      return raise_irq(kIntComplete);
    case 0x08:
      stat_reg &= 0x1D;
      respond({stat_reg});
      return raise_irq(kIntComplete);
    case 0x09:
      stat_reg &= 0xDF;
      respond({stat_reg});
      return raise_irq(kIntComplete);
    case 0x0A:
    case 0x1E:
      respond({stat_reg});
      return raise_irq(kIntComplete);
    case 0x15:
    case 0x16:
      setloc_seek_far = 0;
      setloc_pending = 0;
      // The read bit stays set after a seek although no stream runs. pause_delay takes it as a
      // sign to measure from the last sector.
      stat_reg = static_cast<u8>((stat_reg & ~kStatSeek) | kStatRead);
      respond({stat_reg});
      return raise_irq(kIntComplete);
    case 0x1A:
      if (!disc_ready()) {
        respond({static_cast<u8>(stat_reg | kStatIdError), 0x80});
        return raise_irq(kIntError);
      }
      respond({stat_reg, 0x00, 0x20, 0x00, u8(disc_scex[0]), u8(disc_scex[1]), u8(disc_scex[2]),
               u8(disc_scex[3])});
      return raise_irq(kIntComplete);
    case 0x06:
    case 0x1B:
      // Only a restored save state holds a read here.
      if (!reading) return;
      // An interrupt is raised only for a sector that entered the ring. A withheld sector (0) and
      // an unreadable one (-1) are both passed over silently.
      if (read_sector_at(read_min, read_sec, read_sect) > 0) {
        advance_read_position();
        s_ring_read = s_ring_write;
        respond({stat_reg});
        return raise_irq(kIntDataReady);
      }
      advance_read_position();
      return;
    default:
      return;
  }
}

static void run_queued_command() {
  const u8 cmd = queued_cmd.cmd;
  param_count = std::clamp(queued_cmd.count, 0, 16);
  std::memcpy(param_fifo, queued_cmd.params, sizeof param_fifo);
  // Emptied before the command runs, after its contents were copied out, so the busy bit of the
  // status port is clear by then and the command cannot run a second time.
  std::memset(&queued_cmd, 0, sizeof queued_cmd);
  exec_command(cmd);
}

// ---- Lid -----------------------------------------------------------------
static void process_lid_state() {
  if (s_lid_irq_pending) {
    // The lid does not close while its error waits for the flag to clear.
    if (irq_flag != 0) return;
    deliver_lid_error();
  }
  if (s_lid.open && now() >= s_lid.close_due) {
    s_lid.open = 0;
    s_lid.close_due = 0;
    // Error, read, seek and play bits go; shell-open remains set, together with the motor bit if
    // an image is mounted. cmd_getstat removes shell-open after reporting it once more.
    stat_reg = static_cast<u8>((stat_reg & 0x1E) | (iso_handle ? 0x12 : 0x10));
    cdrom_trace('w', 0, iso_handle ? 1 : 0);
  }
}

void debug_force_cd_reinsert() {
  stat_reg &= static_cast<u8>(~kStatPlay);
  stop_read_stream();
  stop_cdda();
  xa_stream_reset();
  spu_cd_audio_reset();
  stat_reg = 0x11;
  s_lid.open = 1;
  s_lid.shell_latch = 1;
  s_lid.close_due = now() + kLidClosedAgain;
  s_lid_irq_pending = 1;
  // If an interrupt is still waiting for the guest, the error must not overwrite its response;
  // s_lid_irq_pending then makes the acknowledge deliver it. The lid stays open at least until
  // that has happened, even if the two seconds are over.
  if (irq_flag == 0) deliver_lid_error();
  cdrom_trace('O', 0, static_cast<u32>(kLidClosedAgain));
}

// ---- Ports ---------------------------------------------------------------
static void count_starvation() {
  if ((request_reg & kRequestData) && !slot_has_unread(current_slot()) && newer_slot_exists())
    ++s_ring_starved;
}

static u8 read_status() {
  // Bits 0-1 are the index, 3 parameter FIFO empty, 4 room in it, 5 response bytes left, 6 sector
  // data ready, 7 a command waiting in the queue. An idle drive with empty FIFOs and index 0 reads
  // 0x18.
  u8 v = index_reg & 3;
  if (param_count == 0) v |= 0x08;
  if (param_count <= 15) v |= 0x10;
  if (response_read < response_count) v |= 0x20;
  if ((request_reg & kRequestData) && slot_has_unread(current_slot())) v |= 0x40;
  if (queued_cmd.valid) v |= 0x80;
  count_starvation();
  return v;
}

static u8 read_response() {
  // Reading past the end gives 0 and leaves the index where it is, so response_read cannot pass
  // response_count.
  if (response_read >= response_count) return 0;
  return response_fifo[response_read++];
}

static u8 read_data() {
  CdSectorSlot& s = current_slot();
  if ((request_reg & kRequestData) && slot_has_unread(s)) return s.data[s.pos++];
  count_starvation();
  return 0;
}

u32 cdrom_read(u32 address) {
  u8 v = 0;
  switch (address) {
    case kPortIndexStatus: v = read_status(); break;
    case kPortCommandResponse: v = read_response(); break;
    case kPortParamData: v = read_data(); break;
    case kPortRequestIrq:
      // The three unused upper bits read as ones: a waiting INT3 reads as 0xE3. Indices 1 and 3
      // show the flag, 0 and 2 the enable mask.
      v = (index_reg & 1) ? static_cast<u8>(irq_flag | 0xE0) : irq_enable;
      break;
    default: return 0;
  }
  cdrom_trace('R', address, v, 1);
  return v;
}

static void write_command(u8 cmd) {
  // A command may run at once only with the flag clear, because running it empties the response
  // FIFO that an unacknowledged interrupt refers to.
  if (irq_flag == 0) return exec_command(cmd);
  // One queue slot: a later command replaces a waiting one.
  queued_cmd.cmd = cmd;
  queued_cmd.count = std::clamp(param_count, 0, 16);
  std::memcpy(queued_cmd.params, param_fifo, sizeof queued_cmd.params);
  queued_cmd.valid = 1;
  param_count = 0;
  cdrom_trace('Q', 0, cmd);
  cdrom_command_history('Q', cmd, queued_cmd.params, queued_cmd.count);
  bisect_command("QUEUE", cmd, queued_cmd.params, queued_cmd.count);
}

static void write_parameter(u8 v) {
  // Parameters beyond sixteen are ignored.
  if (param_count <= 15) param_fifo[param_count++] = v;
}

static void write_request(u8 v) {
  request_reg = v;
  // Dropping the data request rewinds the current sector.
  if (!(v & kRequestData)) current_slot().pos = 0;
}

static void write_acknowledge(u8 v) {
  const u8 old = irq_flag;
  // Bits written as 1 are cleared, and the flag is a number, not a set of bits: writing 0x1F
  // clears an INT3, but writing 0x01 leaves 2, which still counts as a waiting interrupt.
  irq_flag = static_cast<u8>(old & ~(v & 0x1F));
  if ((old & 0x1F) != 0 && (irq_flag & 0x1F) == 0) {
    cdrom_intc_request_latched = 0;
    // First in line after an acknowledge. It sets the flag again, so a due second response and a
    // queued command wait for the next acknowledge.
    if (s_lid_irq_pending) deliver_lid_error();
  }
  if (v & 0x40) param_count = 0;
  if (pending_dataready && pending_present_due == 0)
    pending_present_due = now() + kDataReadyArmDelay;
  // The second response goes before the queued command, since exec_command would cancel it. If it
  // raises an interrupt, the queued command waits. A response that is not due yet does not hold
  // the queue, and the queued command then cancels it.
  if (pending.active && now() >= pending.due) {
    if (irq_flag != 0) return;
    process_pending();
  }
  if (queued_cmd.valid && irq_flag == 0) run_queued_command();
}

static void write_volume_apply(u8 v) {
  // Other values written to this port leave the volumes in use as they are.
  if (v & 0x20) std::memcpy(cd_decode_vol, cd_pending_vol, sizeof cd_decode_vol);
}

void cdrom_write(u32 address, u32 value) {
  const u8 v = static_cast<u8>(value);
  cdrom_trace('W', address, v, 1);
  switch (address) {
    case kPortIndexStatus: index_reg = v & 3; return;
    case kPortCommandResponse:
      if (index_reg == 0) write_command(v);
      else if (index_reg == 3) cd_pending_vol[3] = v;
      return;
    case kPortParamData:
      switch (index_reg) {
        case 0: write_parameter(v); break;
        case 1: irq_enable = v & 0x1F; break;
        case 2: cd_pending_vol[0] = v; break;
        default: cd_pending_vol[2] = v; break;
      }
      return;
    case kPortRequestIrq:
      // The volume bytes arrive in no simple order: indices 2 and 3 of this port and its two
      // neighbours fill entries 0, 1, 3 and 2 of cd_pending_vol, and index 3 here applies them.
      switch (index_reg) {
        case 0: write_request(v); break;
        case 1: write_acknowledge(v); break;
        case 2: cd_pending_vol[1] = v; break;
        default: write_volume_apply(v); break;
      }
      return;
    default: return;
  }
}

// ---- Clock ---------------------------------------------------------------
void cdrom_advance(u32 cycles) {
  // Expects psx_cycle_count to be up to date already: responses, presentation and the lid compare
  // against the clock, while the sector countdowns subtract `cycles`. The two have to describe the
  // same passage of time.
  process_lid_state();
  present_attempt(false);
  // A second response that is due but waits for the acknowledge keeps the queued command back;
  // running that command would cancel the response.
  bool held_second_response = false;
  if (pending.active && now() >= pending.due) {
    if (irq_flag != 0)
      held_second_response = true;
    else
      process_pending();
  }
  if (!held_second_response && queued_cmd.valid && irq_flag == 0) run_queued_command();
  // Before the stream step, so that an owed interrupt goes out ahead of one for a newer sector. It
  // sets the flag, and a sector arriving in the same call then becomes the owed one.
  deliver_waiting_dataready();
  sector_stream_step(cycles);
  process_cdda_stream(cycles);
  process_lid_state();
  present_attempt(false);
}

u32 cdrom_cycles_to_irq(u32 i_mask) {
  // With the line masked at the controller nothing here can interrupt the guest, so no event
  // limits how far the caller may run.
  if (!(i_mask & (1u << kIrqLineCdrom))) return kNever;
  u32 r = kNever;
  if (irq_flag & irq_enable & 7) {
    // Once on the controller the interrupt has no further event; answering
    // 0 would make the service loop step one cycle at a time until the
    // guest acknowledges it.
    if (!cdrom_intc_request_latched) r = time_until(cdrom_irq_present_due);
    if (pending.active && now() < pending.due) r = std::min(r, time_until(pending.due));
  } else if (pending.active) {
    if (now() >= pending.due)
      r = irq_flag == 0 ? 0 : kNever;  // a due response waits for the acknowledge
    else
      r = time_until(pending.due);
  }
  if (pending_present_due != 0) r = now() >= pending_present_due ? 0 : std::min(r, time_until(pending_present_due));
  // A stream held by a busy guest on a warm route has no event of its own; its countdown stands
  // still until the guest acts.
  if (reading && !(warm_route_active() && consumer_busy()) && read_delay > 0)
    r = std::min(r, static_cast<u32>(read_delay));
  // A CD-DA sector lands on its own cycle: played the moment it arrives, a
  // late one would leave the mixer without sound for the difference.
  if (cdda_playing && cdda_delay > 0) r = std::min(r, static_cast<u32>(cdda_delay));
  return r;
}

// Advances the drive by about a millisecond of guest time. It does not move psx_cycle_count.
void cdrom_tick() { cdrom_advance(kCyclesPerMs); }

// ---- Set-up --------------------------------------------------------------
static void reset_drive() {
  std::memset(param_fifo, 0, sizeof param_fifo);
  std::memset(response_fifo, 0, sizeof response_fifo);
  param_count = response_count = response_read = 0;
  std::memset(s_sector_ring, 0, sizeof s_sector_ring);
  s_ring_read = s_ring_write = 0;
  std::memset(last_sector_buffer, 0, sizeof last_sector_buffer);
  last_sector_lba = -1;
  last_sector_size = 0;
  last_sector_frame = 0;
  last_sector_mode = last_sector_have_raw = last_sector_raw_mode = 0;
  last_sector_xa_file = last_sector_xa_channel = 0;
  last_sector_xa_submode = last_sector_xa_coding = 0;
  // Back to console speed until cdrom_notify_game_started. The game divisor, the instant rate, the
  // mounted image and the statistics counters are not reset here.
  g_disc_speed_divisor = 1;
  s_lid = CdLidState{};
  s_lid_irq_pending = 0;
  index_reg = 0;
  request_reg = 0;
  irq_enable = 0x1F;
  irq_flag = 0;
  cdrom_irq_present_due = 0;
  cdrom_irq_generation = 0;
  cdrom_intc_request_latched = 0;
  cdrom_intc_latched_generation = 0;
  stop_read_stream();
  read_min = read_sec = read_sect = 0;
  pending_dataready_stat = 0;
  pending_dataready_slot = 0;
  s_accel_block_accum = 0;
  stat_reg &= static_cast<u8>(~kStatPlay);
  stop_cdda();
  mode_reg = 0;
  filter_file = filter_channel = 0;
  cd_muted = 0;
  // Power-on volumes: each side straight through, nothing crossed over.
  static constexpr u8 kIdentityVol[4] = {0x80, 0x00, 0x00, 0x80};
  std::memcpy(cd_pending_vol, kIdentityVol, sizeof cd_pending_vol);
  std::memcpy(cd_decode_vol, kIdentityVol, sizeof cd_decode_vol);
  xa_stream_reset();
  spu_cd_audio_reset();
  std::memset(&queued_cmd, 0, sizeof queued_cmd);
  pending = CdPendingResponse{};
  seek_min = seek_sec = seek_sect = 0;
  s_setloc_lba = -1;
  setloc_pending = 0;
  setloc_seek_far = 0;
  cdrom_detail::warm_routes_reset();
}

void cdrom_init(const char* path) {
  reset_drive();
  // A null path resets the drive and keeps the mounted image. With a path, the old image is closed
  // before the new one is opened, and the list of reported sectors starts afresh because it
  // belonged to the old image.
  if (path) {
    if (iso_handle) iso_close(iso_handle);
    iso_handle = iso_open(path);
    std::snprintf(s_image_name, sizeof s_image_name, "%s", path);
    s_unreadable_count = 0;
  }
  stat_reg = disc_ready() ? kStatMotor : kStatShellOpen;
  cdrom_detail::clear_histories();
  cdrom_trace('N', 0, iso_handle ? 1 : 0);
}

int cdrom_has_disc() { return disc_ready() ? 1 : 0; }

void cdrom_set_disc_scex(const char* four_letters) {
  // Copies exactly four bytes with no terminator, so the caller must supply at least four. They
  // become the last four bytes of the GetID response.
  if (four_letters) std::memcpy(disc_scex, four_letters, sizeof disc_scex);
}

// ---- DMA channel 3 -------------------------------------------------------
u32 cdrom_dma_sector_word_count() {
  const CdSectorSlot& s = current_slot();
  // Counts the whole sector, whatever has been read of it: 2048 bytes give 512 words, 2340 give
  // 585, and a sector with a made-up header of 2060 bytes gives 515. An empty slot is answered
  // with the size the mode would deliver.
  if (s.len > 0) return static_cast<u32>(s.len + 3) / 4;
  return (mode_reg & kModeWholeSector) ? 585 : 512;
}

s32 cdrom_dma_ready() {
  const CdSectorSlot& s = current_slot();
  // DMA moves whole words, so fewer than four bytes left count as nothing. The three sector
  // lengths are multiples of 4; a remainder can only come from byte reads on the data port.
  if ((request_reg & kRequestData) && s.len > 0 && s.len - s.pos >= 4) return 1;
  if (!slot_has_unread(s) && newer_slot_exists()) ++s_ring_starved;
  return 0;
}

u32 cdrom_dma_read() {
  static platform::EnvSwitch s_dma_trace{"PSX_CD_DMA_TRACE", platform::EnvRule::kSetNotZero};
  CdSectorSlot& s = current_slot();
  if (!(request_reg & kRequestData) || s.len <= 0 || s.len - s.pos < 4) return 0;
  const u8* p = s.data + s.pos;
  s.pos += 4;
  // Put together byte by byte, lowest first, so the word does not depend on the byte order of the
  // host.
  const u32 word = u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
  if (s_dma_trace.on()) cdrom_trace('D', 0, word, 4);
  return word;
}

// ---- Speed ---------------------------------------------------------------
void cdrom_set_game_speed(int divisor) { g_game_divisor = divisor; }
void cdrom_notify_game_started() { g_disc_speed_divisor = g_game_divisor; }
void cdrom_set_speed(int divisor) { g_disc_speed_divisor = divisor; }
void cdrom_set_instant_rate(int sectors_per_frame) {
  // The lower limit matters: speed_scaled divides by this value. The upper one matches the range a
  // save state accepts.
  g_instant_max_per_frame = std::clamp(sectors_per_frame, 1, 4096);
}
int cdrom_get_instant_rate() { return g_instant_max_per_frame; }

// ---- Queries -------------------------------------------------------------
int cdrom_data_read_active() { return reading && !xa_stream_active ? 1 : 0; }
int cdrom_fmv_stream_pending() {
  if (xa_stream_active) return 1;
  return reading && (mode_reg & (kModeXaFilter | kModeWholeSector | kModeXaAdpcm)) ? 1 : 0;
}
int cdrom_xa_stream_active() { return xa_stream_active; }
s32 cdrom_get_setloc_lba() { return s_setloc_lba; }
s32 cdrom_get_delivered_lba() { return last_sector_lba; }

// time_until is capped at 0x7FFFFFFF, so the conversion to signed loses nothing.
static s32 remaining_s32(u64 due) { return static_cast<s32>(time_until(due)); }

CdDebugSnapshot* cdrom_debug_snapshot(CdDebugSnapshot* out) {
  if (!out) return nullptr;
  // A caller sees 0 in whatever the assignments below do not fill in. Times are given as cycles
  // from now, not as clock values.
  std::memset(out, 0, sizeof *out);
  const CdSectorSlot& s = current_slot();
  out->index = index_reg;
  out->stat = stat_reg;
  out->request = request_reg;
  out->irq_enable = irq_enable;
  out->irq_flag = irq_flag;
  out->mode = mode_reg;
  out->seek_minute = seek_min;
  out->seek_second = seek_sec;
  out->seek_sector = seek_sect;
  out->pending_command = pending.cmd;
  out->queued_command = queued_cmd.cmd;
  out->queued_valid = static_cast<u8>(queued_cmd.valid != 0);
  out->queued_count = static_cast<u8>(queued_cmd.count);
  out->has_disc = cdrom_has_disc();
  out->param_count = param_count;
  out->response_read = response_read;
  out->response_count = response_count;
  out->sector_read_pos = s.pos;
  out->sector_available = slot_has_unread(s) ? 1 : 0;
  out->sector_size = s.len;
  out->reading = reading;
  out->read_minute = read_min;
  out->read_second = read_sec;
  out->read_sector = read_sect;
  out->read_cmd = read_cmd;
  out->filter_file = filter_file;
  out->filter_channel = filter_channel;
  out->muted = cd_muted;
  out->read_delay = read_delay;
  out->presentation_remaining = cdrom_irq_present_due ? remaining_s32(cdrom_irq_present_due) : 0;
  out->pending_active = pending.active;
  out->pending_remaining = pending.active ? remaining_s32(pending.due) : 0;
  out->pending_phase = pending.phase;
  out->disc_speed_divisor = g_disc_speed_divisor;
  out->i_stat = i_stat;
  out->last_sector_lba = last_sector_lba;
  out->last_sector_size = last_sector_size;
  out->last_sector_frame = last_sector_frame;
  out->last_sector_mode = last_sector_mode;
  out->last_sector_have_raw = last_sector_have_raw;
  out->int1_pended = s_int1_pended;
  out->int1_lost = s_int1_lost;
  out->ring_starved = s_ring_starved;
  out->ring_dropped = s_ring_dropped;
  out->accel_consumer_waits = s_accel_consumer_waits;
  out->accel_consumer_wait_cycles = s_accel_consumer_wait_cycles;
  out->int1_pending_now = pending_dataready;
  return out;
}

// ---- Diagnostics: trace and command history ------------------------------
static u32 pending_delay_now() {
  return pending.active ? time_until(pending.due) : 0;
}

// Records the drive as it stands at the moment of the call and changes nothing in it, so where a
// call is placed decides whether the entry shows the state before or after a step.
static void cdrom_trace(char kind, u32 addr, u32 val, u8 w) {
  CdTraceEntry* e = cdrom_detail::trace_push();
  const CdSectorSlot& slot = current_slot();
  e->addr = addr;
  e->val = val;
  e->func = g_debug_current_func_addr;
  e->pc = g_debug_last_store_pc;
  e->frame = static_cast<u32>(s_frame_count);
  e->i_stat = i_stat;
  e->kind = static_cast<u8>(kind);
  e->w = w;
  e->index = index_reg;
  e->stat = stat_reg;
  e->irq_enable = irq_enable;
  e->irq_flag = irq_flag;
  e->param = static_cast<u8>(param_count);
  e->resp_read = static_cast<u8>(response_read);
  e->resp_count = static_cast<u8>(response_count);
  e->sector_avail = slot_has_unread(slot) ? 1 : 0;
  e->request = request_reg;
  e->mode = mode_reg;
  e->pending_cmd = pending.cmd;
  e->pending = pending.active ? 1 : 0;
  e->reading = reading ? 1 : 0;
  e->read_cmd = read_cmd;
  e->sector_pos = static_cast<u32>(slot.pos);
  e->sector_size = static_cast<u32>(slot.len);
  e->pending_delay = pending_delay_now();
  e->read_delay = read_delay;
}

// For kind 'C' the call comes after the handler, so status and mode show the command's effect; for
// 'Q' the command has not run yet. `params` must point to at least `count` bytes.
static void cdrom_command_history(char kind, u8 cmd, const u8* params, s32 count) {
  CdCommandHistoryEntry* e = cdrom_detail::command_history_push();
  count = std::clamp(count, 0, 16);
  e->cycle = psx_cycle_count;
  e->frame = static_cast<u32>(s_frame_count);
  e->func = g_debug_current_func_addr;
  e->pc = g_debug_last_store_pc;
  e->i_stat = i_stat;
  e->kind = static_cast<u8>(kind);
  e->cmd = cmd;
  e->param_count = static_cast<u8>(count);
  std::memcpy(e->params, params, static_cast<size_t>(count));
  e->stat = stat_reg;
  e->request = request_reg;
  e->irq_enable = irq_enable;
  e->irq_flag = irq_flag;
  e->mode = mode_reg;
  e->seek_msf[0] = seek_min;
  e->seek_msf[1] = seek_sec;
  e->seek_msf[2] = seek_sect;
  e->read_msf[0] = static_cast<u8>(read_min);
  e->read_msf[1] = static_cast<u8>(read_sec);
  e->read_msf[2] = static_cast<u8>(read_sect);
  e->read_cmd = read_cmd;
  e->reading = reading ? 1 : 0;
  e->pending_cmd = pending.cmd;
  e->pending = pending.active ? 1 : 0;
  e->queued_cmd = queued_cmd.cmd;
  e->queued = queued_cmd.valid ? 1 : 0;
}

int cdrom_debug_copy_last_sector(int offset, int length, u8* destination, CdLastSectorInfo* info) {
  if (info) {
    const CdSectorSlot& slot = current_slot();
    *info = CdLastSectorInfo{slot_has_unread(slot) ? 1 : 0, slot.pos, slot.len, last_sector_lba,
                             last_sector_size, last_sector_frame, last_sector_mode,
                             last_sector_have_raw};
  }
  // A negative offset would reach before the buffer.
  if (!destination || offset < 0 || offset >= last_sector_size) return 0;
  // Cuts the request at the end of the sector and returns what was copied. A zero or negative
  // length ends in the check below and copies nothing.
  const int n = std::min(length, last_sector_size - offset);
  if (n <= 0) return 0;
  std::memcpy(destination, last_sector_buffer + offset, static_cast<size_t>(n));
  return n;
}

u64 cdrom_get_dataready_fires() { return s_dataready_fires; }

int cdrom_load_in_progress() {
  if (xa_stream_active) return 0;  // a streaming movie is not a load
  if (reading) return 1;
  return cdrom_detail::burst_recent() ? 1 : 0;
}

// ---- CD audio into the SPU -------------------------------------------------
// The mixer renders guest time in batches after the fact: brought up to now
// first, it cannot play a sector before the sector arrived, and the next
// one, due exactly when this one ends, lands before the ring runs dry.
static void queue_cd_audio(const s16* frames, u32 count) {
  psx_audio_pump_to_now();
  spu_cd_audio_push(frames, static_cast<s32>(count));
}

// ---- XA-ADPCM --------------------------------------------------------------
constexpr u8 kSubmodeAudio = 0x04, kSubmodeRealTime = 0x40;
constexpr u32 kXaRate37800 = 37800, kXaRate18900 = 18900;
constexpr u32 kSilenceOutputFlag = 1u << 28;

static s16 s_xa_decoded[2 * cdaudio::kMaxDecodedFrames];
// Output buffer shared by XA and CD-DA, left and right samples interleaved. Both paths push it to
// the SPU before they return, so neither finds the other's samples in it.
static s16 s_cd_out[2 * cdaudio::kMaxOutputFrames];

// Takes a real-time audio sector of the selected channel when XA-ADPCM is
// on: decoded, resampled to 44.1 kHz, through the volume matrix, into the
// SPU's CD ring. 1 when taken (the guest never sees it as data).
static int maybe_deliver_xa_audio(const u8* raw, s32 lba, const CdSectorHeader* hdr) {
  if (!(mode_reg & kModeXaAdpcm) || cd_muted || hdr->mode != 2 ||
      (hdr->submode & (kSubmodeAudio | kSubmodeRealTime)) != (kSubmodeAudio | kSubmodeRealTime))
    return 0;
  const u32 tag = u32(hdr->file) << 16 | u32(hdr->channel) << 8 | hdr->coding;
  if ((mode_reg & kModeXaFilter) && (hdr->file != filter_file || hdr->channel != filter_channel)) {
    cdrom_trace('a', 0, tag);
    return 0;
  }
  // Coding byte: bit 0 stereo, bits 2-3 rate (0 is 37800 Hz, 1 is 18900 Hz), bits 4-5 sample
  // width, of which only 0 is decoded. 0x05 is thus stereo at 18900 Hz. A refused sector leaves
  // the running stream as it was.
  const u32 rate_bits = (hdr->coding >> 2) & 3, width_bits = (hdr->coding >> 4) & 3;
  if (rate_bits > 1 || width_bits != 0) {
    cdrom_trace('X', 0, tag);
    return 0;
  }
  if (!(xa_stream_active && hdr->file == xa_stream_file && hdr->channel == xa_stream_channel &&
        hdr->coding == xa_stream_coding)) {
    // A new file, channel or coding means other sound, so the history is zeroed before the first
    // sector is decoded. The reset also clears the identity, which is why the new one is stored
    // afterwards.
    xa_stream_reset();
    xa_stream_active = 1;
    xa_stream_file = hdr->file;
    xa_stream_channel = hdr->channel;
    xa_stream_coding = hdr->coding;
  }
  const bool stereo = (hdr->coding & 1) != 0;
  const u32 decoded = cdaudio::xa_decode_sector(raw, stereo, xa_hist_l, xa_hist_r, s_xa_decoded);
  // Noted twice, before resampling and after the volume step, with a flag to tell them apart:
  // silence seen just the second time comes from the steps between.
  cdaudio::note_silence(static_cast<u32>(lba), s_xa_decoded, decoded, 0);
  const u32 out = cdaudio::resample_to_44100(s_xa_decoded, decoded,
                                             rate_bits ? kXaRate18900 : kXaRate37800, s_cd_out);
  cdaudio::apply_volume(s_cd_out, out, cd_decode_vol);
  cdaudio::note_silence(static_cast<u32>(lba), s_cd_out, out, kSilenceOutputFlag);
  queue_cd_audio(s_cd_out, out);
  cdrom_trace('A', 0,
              u32(hdr->file) << 24 | u32(hdr->channel) << 16 | u32(hdr->coding) << 8 |
                  ((out >> 5) & 0xFF));
  return 1;
}

// ---- CD-DA -----------------------------------------------------------------
// The position report of a CD-DA sector, every tenth sector of a second:
// absolute time when the tens digit is even, time into the track (seconds
// byte with bit 7) when it is odd.
static void cdda_report(const s16* frames) {
  const s64 p = std::max<s64>(0, s64{cdda_lba} + 150);
  const s64 f = (p % 4500) % 75;
  // Sectors 0, 10, 20 and so on to 70 of a second qualify, eight per second. Sector 20 reports
  // disc time since 2 is even, and sector 30 reports track time.
  if (f % 10 != 0 || irq_flag != 0) return;  // skipped, not deferred
  const s64 start = iso_track_start_lba(iso_handle, cdda_track);
  u8 m, sec, sect;
  if ((f / 10) % 2 == 0) {
    m = msf_minute(p);
    sec = msf_second(p);
    sect = msf_sector(p);
  } else {
    // Before the track's start, in its pregap, the difference is negative. Its size is reported,
    // so the time counts down to the start, and the index byte below is 0 there and 1 from the
    // start on.
    const s64 d = std::abs(s64{cdda_lba} - start);
    m = msf_minute(d);
    sec = static_cast<u8>(msf_second(d) | 0x80);
    sect = msf_sector(d);
  }
  // Taken from the samples as read from the disc: play_cdda_sector reports before it applies mute
  // and volume.
  const u16 peak = cdaudio::left_peak(frames, cdaudio::kCddaFrames);
  respond({stat_reg, to_bcd(static_cast<u32>(cdda_track) & 0xFF), u8(cdda_lba >= start ? 1 : 0), m,
           sec, sect, static_cast<u8>(peak), static_cast<u8>(peak >> 8)});
  raise_irq(kIntDataReady);
}

static void raise_data_end() {
  respond({stat_reg});
  raise_irq(kIntDataEnd);
}

// Plays one sector at cdda_lba; false when playback ended with it.
static bool play_cdda_sector() {
  const bool inside = iso_handle != nullptr && cdda_lba >= 0 && cdda_lba < iso_sector_count(iso_handle);
  // A sector outside the image or one that cannot be read plays as silence; playback keeps its
  // timing and no error is raised.
  if (!inside || !iso_read_raw_sector(iso_handle, cdda_lba, s_raw, kRawBytes))
    std::memset(s_raw, 0, kRawBytes);
  s16* frames = s_cd_out;
  for (u32 i = 0; i < 2 * cdaudio::kCddaFrames; ++i)
    frames[i] = static_cast<s16>(s_raw[2 * i] | s_raw[2 * i + 1] << 8);
  if (mode_reg & kModeCddaReport) cdda_report(frames);
  if (cd_muted) std::memset(frames, 0, 4 * cdaudio::kCddaFrames);
  cdaudio::apply_volume(frames, cdaudio::kCddaFrames, cd_decode_vol);
  queue_cd_audio(frames, cdaudio::kCddaFrames);
  ++cdda_sectors_played;
  cdrom_trace('a', 0, static_cast<u32>(cdda_lba), static_cast<u8>(cdda_track));
  // Added to what is left, so lateness carries over and the sectors keep their average rate.
  cdda_delay += kCddaPeriod;
  cdda_lba = static_cast<s32>(static_cast<u32>(cdda_lba) + 1u);  // wraps rather than overflows

  const s32 tracks = iso_track_count(iso_handle);
  const s32 track = cdda_track;
  // A track ends where the pregap of the next one begins, so a pregap counts as part of the
  // following track. For the last track, or when the track is not known, the end is that of the
  // image.
  const bool next_exists = track >= 0 && track < tracks;
  const s32 end = track > 0 && next_exists ? iso_track_pregap_lba(iso_handle, track + 1)
                                           : iso_sector_count(iso_handle);
  // Compared as unsigned so that a negative position, as a wrapped or restored one may be, counts
  // as beyond the end and finishes playback.
  if (static_cast<u32>(cdda_lba) < static_cast<u32>(end)) return true;
  // Without auto-pause playback runs into the next track if that is audio. With the bit set, or
  // before a data track, it stops here with the data-end interrupt.
  if (!(mode_reg & kModeAutoPause) && next_exists && iso_track_is_audio(iso_handle, track + 1)) {
    cdda_track = track + 1;
    return true;
  }
  cdda_playing = 0;
  cdda_track = 0;
  cdda_delay = 0;
  stat_reg &= static_cast<u8>(~kStatPlay);
  if (irq_flag == 0)
    raise_data_end();
  else
    cdda_data_end_pending = 1;
  return false;
}

static void process_cdda_stream(u32 cycles) {
  if (cdda_playing) {
    cdda_delay = static_cast<s32>(std::max<s64>(s64{cdda_delay} - cycles, INT32_MIN));
    // One advance may span several sectors. With 451584 cycles left and 1000000 passed, the count
    // goes to -548416; a sector brings it to -96832, a second one to 354752, and the loop ends.
    for (int pass = 0; pass < kCddaSectorsPerAdvance && cdda_playing && cdda_delay <= 0; ++pass)
      if (!play_cdda_sector()) break;
    // More than 16 sectors behind: the backlog is dropped.
    if (cdda_playing && cdda_delay <= 0) cdda_delay = kCddaPeriod;
  }
  if (cdda_data_end_pending && irq_flag == 0) {
    cdda_data_end_pending = 0;
    raise_data_end();
  }
}

// ---- Save-state section ----------------------------------------------------
// 4931 bytes. Times are stored relative to the moment of writing, so a state
// resumes with the same distances to its events whatever the clock reads.
namespace {

// Must equal what section_fields adds up to, which cdrom_snapshot_bytes counts. A read with
// another size is refused.
constexpr u32 kSectionBytes = 4931;
constexpr u64 kBoostDelayCap = 4096;
// About three seconds at 60 vblanks per second.
constexpr s32 kBoostVblanks = 180;
constexpr s32 kFifoBytes = 16;
constexpr s32 kMaxInstantRate = 4096;

// Everything the section holds, read whole and checked before any of it
// reaches the drive.
struct CdSection {
  // The _rel fields hold cycles from the moment of writing, with 0 for "none" or "already due".
  // `slot_unread` is written for the layout, but a read works it out again from position and
  // length; `reserved` is written as zeros and not used.
  u8 index, stat, request, irq_enable, irq_flag;
  u32 intc_latched, irq_generation, intc_latched_generation, present_rel;
  u8 param_fifo[16];
  s32 param_count;
  u8 response_fifo[16];
  s32 response_read, response_count;
  u8 slot_data[kSlotBytes];
  s32 slot_pos, slot_unread, slot_len;
  u8 last_buffer[kSlotBytes];
  s32 last_lba, last_size;
  u8 reserved[16];
  u32 last_frame;
  u8 last_mode, last_have_raw, last_raw_mode, last_xa_file, last_xa_channel, last_xa_submode,
      last_xa_coding;
  u8 seek_min, seek_sec, seek_sect;
  s32 setloc_lba, setloc_seek_far, reading, read_min, read_sec, read_sect;
  u8 mode, read_cmd;
  s32 read_delay;
  u8 filter_file, filter_channel, muted;
  s32 cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
  u64 cdda_sectors_played;
  s32 xa_hist_l[2], xa_hist_r[2];
  u8 xa_file, xa_channel, xa_coding;
  s32 xa_active, disc_divisor, game_divisor, instant_max;
  u8 pending_cmd;
  s32 pending_active;
  u32 pending_rel;
  s32 pending_phase;
  u8 queued_cmd;
  u8 queued_params[16];
  s32 queued_count, queued_valid;
  u8 dataready, dataready_stat;
};

// The one field list, in section order, for counting, writing and reading.
template <typename Io>
bool section_fields(Io& io, CdSection& s) {
  // The order here is the layout of the section, and the chain stops at the first field that
  // fails. Adding, moving or resizing a field makes existing states unreadable and requires a new
  // kSectionBytes.
  return io(s.index) && io(s.stat) && io(s.request) && io(s.irq_enable) && io(s.irq_flag) &&
         io(s.intc_latched) && io(s.irq_generation) && io(s.intc_latched_generation) &&
         io(s.present_rel) && io.bytes(s.param_fifo, 16) && io(s.param_count) &&
         io.bytes(s.response_fifo, 16) && io(s.response_read) && io(s.response_count) &&
         io.bytes(s.slot_data, kSlotBytes) && io(s.slot_pos) && io(s.slot_unread) &&
         io(s.slot_len) && io.bytes(s.last_buffer, kSlotBytes) && io(s.last_lba) &&
         io(s.last_size) && io.bytes(s.reserved, 16) && io(s.last_frame) && io(s.last_mode) &&
         io(s.last_have_raw) && io(s.last_raw_mode) && io(s.last_xa_file) &&
         io(s.last_xa_channel) && io(s.last_xa_submode) && io(s.last_xa_coding) &&
         io(s.seek_min) && io(s.seek_sec) && io(s.seek_sect) && io(s.setloc_lba) &&
         io(s.setloc_seek_far) && io(s.reading) && io(s.read_min) && io(s.read_sec) &&
         io(s.read_sect) && io(s.mode) && io(s.read_cmd) && io(s.read_delay) &&
         io(s.filter_file) && io(s.filter_channel) && io(s.muted) && io(s.cdda_playing) &&
         io(s.cdda_track) && io(s.cdda_lba) && io(s.cdda_delay) && io(s.cdda_data_end_pending) &&
         io(s.cdda_sectors_played) && io(s.xa_hist_l[0]) && io(s.xa_hist_l[1]) &&
         io(s.xa_hist_r[0]) && io(s.xa_hist_r[1]) && io(s.xa_file) && io(s.xa_channel) &&
         io(s.xa_coding) && io(s.xa_active) && io(s.disc_divisor) && io(s.game_divisor) &&
         io(s.instant_max) && io(s.pending_cmd) && io(s.pending_active) && io(s.pending_rel) &&
         io(s.pending_phase) && io(s.queued_cmd) && io.bytes(s.queued_params, 16) &&
         io(s.queued_count) && io(s.queued_valid) && io(s.dataready) && io(s.dataready_stat);
}

// Feeds section_fields for writing. With a cursor of null pointers, as cdrom_snapshot_bytes sets
// it up, just the byte count is of interest.
struct SectionWriter {
  SnapshotCursor c;
  template <typename T>
  bool operator()(T& v) { return pst_w_le(&c, v) != 0; }
  bool bytes(u8* p, u32 n) { return pst_w_bytes(&c, p, n) != 0; }
};

struct SectionReader {
  SnapshotCursor c;
  template <typename T>
  bool operator()(T& v) { return pst_r_le(&c, &v) != 0; }
  bool bytes(u8* p, u32 n) { return pst_r_bytes(&c, p, n) != 0; }
};

// Counts and sizes that index the FIFOs and sector buffers, and the speed
// settings that divide: anything else would reach outside a buffer or
// divide by zero once resumed.
bool section_valid(const CdSection& s) {
  // Divisor 0 is allowed because it selects instant mode, where instant_max divides instead.
  // Position and length of the current slot are not checked here: cdrom_snapshot_read replaces bad
  // ones with 0 rather than refusing the state.
  auto fifo_count = [](s32 n) { return n >= 0 && n <= kFifoBytes; };
  return fifo_count(s.param_count) && fifo_count(s.response_count) &&
         fifo_count(s.response_read) && fifo_count(s.queued_count) && s.last_size >= 0 &&
         s.last_size <= kSlotBytes && s.instant_max >= 1 && s.instant_max <= kMaxInstantRate &&
         s.disc_divisor >= 0 && s.game_divisor >= 0;
}

s32 s_savestate_cd_boost_vblanks = 0;

}  // namespace

// Counted through the field list, so the size cannot drift from the layout.
u32 cdrom_snapshot_bytes() {
  // Static because the struct holds two sector buffers, close to 5 KB in all, which would
  // otherwise sit on the stack.
  static CdSection s;
  SectionWriter w{{nullptr, nullptr, 0}};
  section_fields(w, s);
  return static_cast<u32>(w.c.count);
}

// The fields the section holds as the drive keeps them, in one list:
// copied out of the drive for a write, into it for a read.
static void sync_fields(CdSection& s, bool into_drive) {
  // Copies one field in the chosen direction. The width check catches a pair that would be cut
  // short; a difference in sign alone is bridged by the cast.
  auto x = [into_drive](auto& live, auto& field) {
    static_assert(sizeof live == sizeof field, "same width both sides");
    if (into_drive)
      live = static_cast<std::remove_reference_t<decltype(live)>>(field);
    else
      field = static_cast<std::remove_reference_t<decltype(field)>>(live);
  };
  auto bytes = [into_drive](u8* live, u8* field, size_t n) {
    std::memcpy(into_drive ? live : field, into_drive ? field : live, n);
  };
  x(index_reg, s.index);
  x(stat_reg, s.stat);
  x(request_reg, s.request);
  x(irq_enable, s.irq_enable);
  x(irq_flag, s.irq_flag);
  x(cdrom_intc_request_latched, s.intc_latched);
  x(cdrom_irq_generation, s.irq_generation);
  x(cdrom_intc_latched_generation, s.intc_latched_generation);
  bytes(param_fifo, s.param_fifo, 16);
  x(param_count, s.param_count);
  bytes(response_fifo, s.response_fifo, 16);
  x(response_read, s.response_read);
  x(response_count, s.response_count);
  bytes(last_sector_buffer, s.last_buffer, kSlotBytes);
  x(last_sector_lba, s.last_lba);
  x(last_sector_size, s.last_size);
  x(last_sector_mode, s.last_mode);
  x(last_sector_have_raw, s.last_have_raw);
  x(last_sector_raw_mode, s.last_raw_mode);
  x(last_sector_xa_file, s.last_xa_file);
  x(last_sector_xa_channel, s.last_xa_channel);
  x(last_sector_xa_submode, s.last_xa_submode);
  x(last_sector_xa_coding, s.last_xa_coding);
  x(seek_min, s.seek_min);
  x(seek_sec, s.seek_sec);
  x(seek_sect, s.seek_sect);
  x(s_setloc_lba, s.setloc_lba);
  x(setloc_seek_far, s.setloc_seek_far);
  x(reading, s.reading);
  x(read_min, s.read_min);
  x(read_sec, s.read_sec);
  x(read_sect, s.read_sect);
  x(mode_reg, s.mode);
  x(read_cmd, s.read_cmd);
  x(read_delay, s.read_delay);
  x(filter_file, s.filter_file);
  x(filter_channel, s.filter_channel);
  x(cd_muted, s.muted);
  x(cdda_playing, s.cdda_playing);
  x(cdda_track, s.cdda_track);
  x(cdda_lba, s.cdda_lba);
  x(cdda_delay, s.cdda_delay);
  x(cdda_data_end_pending, s.cdda_data_end_pending);
  for (int i = 0; i < 2; ++i) {
    x(xa_hist_l[i], s.xa_hist_l[i]);
    x(xa_hist_r[i], s.xa_hist_r[i]);
  }
  x(xa_stream_file, s.xa_file);
  x(xa_stream_channel, s.xa_channel);
  x(xa_stream_coding, s.xa_coding);
  x(xa_stream_active, s.xa_active);
  x(g_disc_speed_divisor, s.disc_divisor);
  x(g_game_divisor, s.game_divisor);
  x(g_instant_max_per_frame, s.instant_max);
  x(pending.cmd, s.pending_cmd);
  x(pending.active, s.pending_active);
  x(pending.phase, s.pending_phase);
  x(queued_cmd.cmd, s.queued_cmd);
  bytes(queued_cmd.params, s.queued_params, 16);
  x(queued_cmd.count, s.queued_count);
  x(queued_cmd.valid, s.queued_valid);
  x(pending_dataready, s.dataready);
  x(pending_dataready_stat, s.dataready_stat);
}

void cdrom_snapshot_write(u8* buffer) {
  if (buffer == nullptr) return;
  static CdSection s;
  // Being static, the struct still holds the previous state, so it is cleared to give `reserved`
  // and other unset bytes a fixed value.
  s = CdSection{};
  sync_fields(s, false);
  const CdSectorSlot& slot = current_slot();
  // Of the eight ring slots only the one the guest is reading is saved. Sectors behind it in the
  // ring are not part of the state.
  std::memcpy(s.slot_data, slot.data, kSlotBytes);
  s.slot_pos = slot.pos;
  s.slot_unread = slot_has_unread(slot) ? 1 : 0;
  s.slot_len = slot.len;
  s.present_rel = cdrom_irq_present_due ? time_until(cdrom_irq_present_due) : 0;
  s.pending_rel = pending.active ? time_until(pending.due) : 0;
  s.last_frame = 0;  // frame numbers mean nothing in another run
  s.cdda_sectors_played = cdda_sectors_played;
  // The buffer must have room for the full 4931 bytes; the function takes no size and reports no
  // failure.
  SectionWriter w{{buffer, buffer + kSectionBytes, 0}};
  section_fields(w, s);
}

// The lid after a load: closed, unless the state was taken with it open and
// its error raised (stat 0x11), which opens it again for a full 2 s.
static void restore_lid_after_load() {
  s_lid = CdLidState{};
  s_lid_irq_pending = 0;
  if (iso_handle == nullptr) return;
  if ((stat_reg & (kStatShellOpen | kStatError)) == (kStatShellOpen | kStatError)) {
    s_lid.open = 1;
    // The shell bit without the error bit means the lid had closed again, so just the one
    // remaining report to Getstat is restored.
    s_lid.shell_latch = 1;
    s_lid.close_due = now() + kLidClosedAgain;
  } else if (stat_reg & kStatShellOpen) {
    s_lid.shell_latch = 1;
  }
}

int cdrom_snapshot_read(const u8* buffer, u32 size) {
  if (buffer == nullptr || size != kSectionBytes) return 0;
  static CdSection s;
  s = CdSection{};
  SectionReader r{{const_cast<u8*>(buffer), const_cast<u8*>(buffer) + size, 0}};
  // Everything is read and checked first. A refused state returns 0 with the drive exactly as it
  // was.
  if (!section_fields(r, s) || !section_valid(s)) return 0;
  sync_fields(s, true);
  index_reg &= 3;
  last_sector_frame = s.last_frame;
  cdda_sectors_played = s.cdda_sectors_played;
  setloc_pending = 0;
  // The current sector becomes slot 0 of an otherwise empty ring.
  std::memset(s_sector_ring, 0, sizeof s_sector_ring);
  s_ring_read = s_ring_write = 0;
  pending_dataready_slot = 0;
  // A data-ready interrupt still owed in the state is restored unarmed; the guest's next
  // acknowledge write starts its 500 cycles.
  pending_present_due = 0;
  CdSectorSlot& slot = s_sector_ring[0];
  std::memcpy(slot.data, s.slot_data, kSlotBytes);
  // The position is checked against the corrected length, so a bad length gives an empty slot with
  // position 0.
  slot.len = s.slot_len >= 0 && s.slot_len <= kSlotBytes ? s.slot_len : 0;
  slot.pos = s.slot_pos >= 0 && s.slot_pos <= slot.len ? s.slot_pos : 0;
  // Relative times against this run's clock.
  const s32 present_rel = static_cast<s32>(s.present_rel);
  // Read as signed, so an absurdly large value turns negative and ends as 0, which lets the
  // interrupt be presented at once. The response time below is treated alike and becomes due
  // immediately.
  cdrom_irq_present_due = present_rel > 0 ? now() + static_cast<u64>(present_rel) : 0;
  const s32 pending_rel = static_cast<s32>(s.pending_rel);
  pending.due = pending.active ? now() + static_cast<u64>(std::max(0, pending_rel)) : 0;
  if (!reading)
    s_cd_timing_next_due = 0;
  else if (read_delay > 0)
    s_cd_timing_next_due = now() + static_cast<u64>(read_delay);
  restore_lid_after_load();
  return 1;
}

int cdrom_resync_deadlines_after_restore() {
  // Works the absolute sector time out again from read_delay, for use when the clock itself was
  // changed after the state was read. It also closes the lid, undoing what restore_lid_after_load
  // may have opened.
  s_cd_timing_next_due = reading && read_delay > 0 ? now() + static_cast<u64>(read_delay) : 0;
  s_lid = CdLidState{};
  s_lid_irq_pending = 0;
  return 0;
}

// Caps the drive's pending delays at kBoostDelayCap from now; with `log`
// says what it clamped.
static void cap_delays_after_load(bool log) {
  const u64 cap = now() + kBoostDelayCap;
  if (pending.active && pending.due > cap) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n",
                   pending.cmd, static_cast<int>(time_until(pending.due)),
                   static_cast<int>(kBoostDelayCap));
    pending.due = cap;
  }
  // An XA stream is left out, as its sector rate is tied to the sound it plays. read_delay and the
  // absolute time are lowered together, so both still name the same moment.
  if (reading && !xa_stream_active && read_delay > static_cast<s32>(kBoostDelayCap)) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", read_delay,
                   static_cast<int>(kBoostDelayCap));
    read_delay = static_cast<s32>(kBoostDelayCap);
    s_cd_timing_next_due = cap;
  }
  if (cdrom_irq_present_due != 0 && cdrom_irq_present_due > cap) cdrom_irq_present_due = cap;
}

void cdrom_accelerate_after_savestate() {
  static platform::EnvSwitch s_probe{"PSX_POST_LOAD_PROBE", platform::EnvRule::kStartsWithOne};
  const bool probe = s_probe.on();
  // Armed along with a first cap right away; cdrom_savestate_boost_vblank applies the cap again on
  // each of the following vblanks, because commands issued after the load schedule full delays
  // again.
  s_savestate_cd_boost_vblanks = kBoostVblanks;
  cap_delays_after_load(probe);
  if (probe)
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n",
                 kBoostVblanks, static_cast<int>(kBoostDelayCap));
}

void cdrom_savestate_boost_vblank() {
  if (s_savestate_cd_boost_vblanks <= 0) return;
  cap_delays_after_load(false);
  --s_savestate_cd_boost_vblanks;
}

int cdrom_savestate_cd_wait_active() {
  if (s_savestate_cd_boost_vblanks <= 0) return 0;
  // A response that is already due does not count as waiting for the drive: what it still needs is
  // the guest's acknowledge.
  const bool response_waits = pending.active && now() < pending.due;
  return response_waits || (reading && !xa_stream_active) ? 1 : 0;
}

int cdrom_savestate_boost_vblanks_remaining() { return s_savestate_cd_boost_vblanks; }
