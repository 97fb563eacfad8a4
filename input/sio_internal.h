// State the serial port's files share: the port and its byte pacing, the
// two pads, the memory-card engine with its per-slot copies. One instance,
// main thread only. Everything outside input/ goes through sio.h.
#pragma once
#include "platform/types.h"

namespace sio {

// Register addresses (physical).
constexpr u32 kJoyData = 0x1F801040;
constexpr u32 kJoyStat = 0x1F801044;
constexpr u32 kJoyMode = 0x1F801048;
constexpr u32 kJoyCtrl = 0x1F80104A;
constexpr u32 kJoyBaud = 0x1F80104E;

// JOY_STAT bits the port drives.
constexpr u16 kStatTxReady = 1u << 0;
constexpr u16 kStatRxReady = 1u << 1;
constexpr u16 kStatTxDone = 1u << 2;
constexpr u16 kStatAck = 1u << 7;
constexpr u16 kStatIrq = 1u << 9;
constexpr u16 kStatIdle = kStatTxReady | kStatTxDone;
constexpr u16 kStatByteDone = kStatTxReady | kStatRxReady | kStatTxDone;
constexpr u16 kStatReset = 0x0005;

// JOY_CTRL bits the port interprets.
constexpr u16 kCtrlTxEnable = 1u << 0;
constexpr u16 kCtrlSelect = 1u << 1;
constexpr u16 kCtrlAck = 1u << 4;
constexpr u16 kCtrlReset = 1u << 6;
constexpr u16 kCtrlAckIrq = 1u << 12;
constexpr u16 kCtrlSlot = 1u << 13;

constexpr u32 kIrqLine = 7;
constexpr u32 kIrqBit = 1u << kIrqLine;

// Who owns the current selection.
constexpr s32 kDevNone = 0, kDevPad = 1, kDevCard = 2;
// Bus owner as the first byte after selection names it (diagnostics).
constexpr s32 kBusNone = 0, kBusCard = 1, kBusPad = 2, kBusOther = 3;
// Source of a pending interrupt.
constexpr u8 kSrcCard = 1, kSrcPad = 2;

constexpr s32 kCardSectors = 1024;
constexpr s32 kSectorBytes = 128;
constexpr u8 kCardFlagFresh = 0x08;
// Card states whose bytes are sector data going to the guest.
inline bool card_state_reads_data(s32 s) { return s >= 10 && s <= 12; }

struct PendingIrqMeta {
  u8 source;      // kSrcCard / kSrcPad
  u8 slot;
  u8 delay;       // 170
  u8 card_state;
  u32 seq;        // trace sequence of the byte that scheduled it
};

struct Port {
  // Registers.
  u8 tx_data, rx_data;
  u16 stat, mode, ctrl, baud;
  // Transfer.
  s32 active_device;
  s32 selected_slot;
  // Byte shift, one-byte transmit buffer, pending acknowledge.
  bool shift_active;
  u8 shift_byte;
  s32 shift_remaining;
  bool shift_ack_irq_en;
  bool tx_buffered;
  u8 tx_buffer;
  bool tx_buffer_ack_irq_en;
  bool pending_ack;
  s32 ack_remaining;
  bool pending_ack_irq_en;
  s32 bus_owner;
  s32 bus_byte_index;
  s32 ack_visible_reads;
  // Delayed interrupt: only a restored save state starts it.
  bool irq_pending;
  s32 irq_countdown;
  PendingIrqMeta meta;
  u32 seq;  // trace sequence, one step per routed byte
};
extern Port g_port;

// ---- Pads ----
struct PadSlot {
  u16 buttons;
  u8 stick[4];  // LX, LY, RX, RY
  bool analog;
  bool in_config;
  bool locked;
  bool supports_config;
  s8 type_req;  // -1 none, 0 digital, 1 analog
  u8 rumble_map[6];
  u8 rumble_small, rumble_large;
};
struct PadEngine {
  s32 state;  // 0 idle, 1 command, 2 data
  s32 active; // slot being answered, -1 none
  u8 cmd;
  u8 response[8];
  u8 len, idx;
};
extern PadSlot g_pads[2];
extern u8 g_pad_connected;  // bit n: a pad in slot n
extern int g_pad_legacy_cfg;
extern PadEngine g_pad_engine;

void pads_init();
void pad_engine_idle();
void pad_byte(u8 b);

// ---- Memory-card engine ----
// The working engine and the per-slot copies share this record.
struct CardEngine {
  s32 state;  // 0..22
  u8 cmd;
  u16 sector;
  u8 msb, lsb;
  u8 data[kSectorBytes];
  s32 data_idx;
  u8 checksum;  // read checksum; after a write's checksum byte, its end code
  u8 flag;
};
extern CardEngine g_card;       // working engine
extern s32 g_card_slot;         // slot of the exchange (and of the last one)
extern CardEngine g_card_slots[2];

void cards_init();
// State, command, sector, checksum and data index cleared; FLAG and data kept.
void card_engine_idle(CardEngine& e);
void card_byte(u8 b);

// ---- Diagnostics (sio_diag.cpp) ----
struct Counters {
  u64 advance_called, advance_with_work;
  u32 tx_writes, tx_gated, last_ctrl_on_tx;
  u64 bytes_buffered, bytes_dropped_busy, buffered_started, buffered_started_card,
      pad_bytes_in_card_read;
  u32 mc_probe, mc_ack, mc_cmd, mc_read, mc_read_done, mc_last_caller;
  u32 mc_abort, mc_abort_state, mc_abort_ctrl;
  s32 mc_max_state;
};
extern Counters g_count;

// Transaction closing kinds.
constexpr u8 kTxnCompleted = 1, kTxnReselected = 2, kTxnReset = 3, kTxnSlotChange = 4,
             kTxnRefused = 5, kTxnOther = 6;

void diag_reset();
void diag_count_abort();
void diag_trace_byte(u8 written, u8 state_before, s32 owner_before, bool abort);
void diag_irq_record(u32 istat_before);
bool diag_txn_open();
void diag_txn_begin();
void diag_txn_byte(u8 written, u8 returned, bool probe_ack);
void diag_txn_close(u8 kind);

// ---- Card pacing and the hand-off workaround (sio_card_pacing.cpp) ----
void pacing_note_data_write(u8 b);
void pacing_card_irq_raised();  // a card acknowledge raised interrupt 7
void pacing_card_irq_deferred();
void pacing_ack_fired_at_deselect();
void pacing_txn_closed(u8 kind, u32 bytes, const u8* written);
void pacing_unstick_check();

}  // namespace sio
