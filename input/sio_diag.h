// What the serial port records on the wire, for the debug server and the
// crash and freeze dumps: a per-byte trace, the interrupts it raised, whole
// card transactions, the card hand-off ring, counters. Nothing here changes
// emulation. The byte trace, the interrupt ring and the card transactions
// record only once the debug server arms them, and are allocated at their
// first record (null before).
#pragma once
#include "platform/types.h"

struct SioTraceRecord {
  u32 seq;
  u8 written, returned;
  u8 card_state_before, card_state_after;  // after: 0 for pad bytes
  u8 owner_before, owner_after;
  u16 ctrl;
  u32 func;
  u8 abort;          // this byte aborted a card command
  u8 irq_countdown;  // capped at 255
  u8 in_exception;
  u8 guest_7514;
  u32 sr;
  u8 slot0_card_state, slot1_card_state;
};
constexpr u32 kSioTraceCap = 1u << 20;

struct SioIrqRecord {
  u32 seq;
  u32 byte_seq;
  u32 istat_before, istat_after;
  u32 card_state;
  u32 owner;
  u32 ctrl;
  u32 func;
  u32 guest_7514;
  u8 source, slot, delay;
};
constexpr u32 kSioIrqCap = 1u << 20;

struct SioCardTxn {
  u32 seq;
  u32 open_seq, last_seq;
  u32 open_func, close_func;
  u8 slot;
  u8 command;
  u16 sector;  // 0xFFFF until known
  u16 probe_acks;
  u8 close_state;
  u8 close_kind;
  u16 bytes;
  u8 written[256];
  u8 returned[256];
};
constexpr u32 kSioTxnCap = 65536;

struct SioHandoffRecord {
  u8 kind, arg;
  u16 imask;
  u32 last_store_pc;
  u32 func;
  u32 word_a, word_b, word_c;
  u64 cycle;
};

struct SioArmAudit {
  u32 count, acks_scheduled, no_ack, acks_irq_off;
  u16 ctrl, stat_before, stat_after;
  s32 countdown;
};

struct SioBurstStats {
  u64 values[16];
};

// The byte trace, interrupt ring and card transactions record from here on
// (the debug server's start-up arms them).
void sio_debug_rings_arm();
// While on, the three rings take no new record: a debug reply built across
// polls reads them as they stood at its request. What the port records
// meanwhile waits and joins the rings, in order, when the hold ends (a very
// long hold gives way and the rings move on under the reply).
void sio_debug_rings_hold(bool on);
// Back to unarmed, the storage freed and the totals at zero.
void sio_debug_rings_release_for_tests();

// The byte trace's storage and next slot; the result is the count of
// records it has taken (record S at slot S % kSioTraceCap).
u32 sio_get_trace(const SioTraceRecord** ring, u32* index);
u32 sio_get_irq_ring(const SioIrqRecord** ring, u32* index);
u32 sio_get_card_txns(const SioCardTxn** ring, u32* index, int* open);
const SioCardTxn* sio_get_card_txn_live();
int sio_card_handoff_armed();
u32 sio_card_handoff_cap();
const SioHandoffRecord* sio_get_card_handoff(u32* index, u32* count);
void card_handoff_push(u8 kind, u8 arg);
// Card, pad, none (by the device owning the transfer).
void sio_get_card_arm_audit(SioArmAudit out[3]);
s32 sio_get_card_arm_countdown_after();
// One byte of synchronous pad mode: JOY_STAT before it, whether the device
// acknowledged it and whether its acknowledge was scheduled.
void sio_card_arm_audit_record(u16 stat_before, int acked, int ack_scheduled);
u32 sio_get_mc_probe_count();
u32 sio_get_mc_ack_count();
u32 sio_get_mc_cmd_count();
u32 sio_get_mc_read_count();
u32 sio_get_mc_read_done();
u32 sio_get_mc_last_caller();
u32 sio_get_mc_abort_count();
u32 sio_get_mc_abort_state();
u32 sio_get_mc_abort_ctrl();
s32 sio_get_mc_max_state();
u32 sio_get_tx_writes();
u32 sio_get_tx_gated();
u32 sio_get_last_ctrl_on_tx();
// Each output may be null.
void sio_get_freeze_diag(int* delayed_pending, s32* countdown, u16* stat, u16* ctrl,
                         int* card_active);
void sio_get_pace_state(u64 out[16]);
void sio_get_burst_stats(SioBurstStats* out);
u64 sio_get_advance_called();
u64 sio_get_advance_with_work();

// Test hook: the card workaround and hand-off recorder keep their state
// across sio_init (as in a run); tests start them afresh with this.
void sio_card_pacing_reset_for_tests();
