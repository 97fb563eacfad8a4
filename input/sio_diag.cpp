// Serial-port recorders: the byte trace, the interrupt ring, the card
// transactions, the selection audit and the counters behind the getters.
#include "input/sio_diag.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "input/sio.h"
#include "input/sio_internal.h"
#include "platform/seq_ring.h"

namespace sio {
Counters g_count;
}

namespace {
using namespace sio;

constexpr u32 kGuestByteAddr = 0x00007514;

platform::SeqRing<SioTraceRecord, kSioTraceCap> s_trace;
platform::SeqRing<SioIrqRecord, kSioIrqCap> s_irqs;
platform::SeqRing<SioCardTxn, kSioTxnCap> s_txns;
SioCardTxn s_txn_cur;
bool s_txn_open = false;
bool s_rings_armed = false;  // the three rings above record only once armed
bool s_rings_held = false;   // a debug reply is reading them: they hold still
bool s_hold_gave_way = false;
SioArmAudit s_audit[3];  // card, pad, none

// Records made while a dump holds the rings wait here and join their ring,
// in order, when the hold ends: every byte keeps its record, and trace
// sequence S stays at slot S, as the interrupt and transaction records that
// name it expect. A hold that outlasts a waiting room gives way: what
// waited joins at once and the rest goes straight to the rings (a dump then
// skips what was overwritten under it). The rooms are allocated at the
// first hold, never while recording.
template <typename T, u32 W>
struct Waiting {
  std::unique_ptr<T[]> recs;
  u32 n = 0;
};
constexpr u32 kWaitBytes = 65536, kWaitIrqs = 65536, kWaitTxns = 512;
Waiting<SioTraceRecord, kWaitBytes> s_wait_bytes;
Waiting<SioIrqRecord, kWaitIrqs> s_wait_irqs;
Waiting<SioCardTxn, kWaitTxns> s_wait_txns;

template <typename T, u32 N, u32 W>
void join(platform::SeqRing<T, N>& ring, Waiting<T, W>& w) {
  for (u32 i = 0; i < w.n; ++i) *ring.push() = w.recs[i];
  w.n = 0;
}

void join_all() {
  join(s_trace, s_wait_bytes);
  join(s_irqs, s_wait_irqs);
  join(s_txns, s_wait_txns);
}

template <typename T, u32 W>
void allocate(Waiting<T, W>& w) {
  if (!w.recs) w.recs.reset(new (std::nothrow) T[W]);
}

// The sequence the next record of the ring gets.
template <typename T, u32 N, u32 W>
u64 next_seq(const platform::SeqRing<T, N>& ring, const Waiting<T, W>& w) {
  return ring.total() + w.n;
}

// Where the next record goes: its ring, or its waiting room while held.
template <typename T, u32 N, u32 W>
T* next_record(platform::SeqRing<T, N>& ring, Waiting<T, W>& w) {
  if (s_rings_held && !s_hold_gave_way) {
    if (w.recs && w.n < W) {
      T* r = &w.recs[w.n++];
      *r = T{};
      return r;
    }
    join_all();
    s_hold_gave_way = true;
  }
  return ring.push();
}

u8 guest_byte() { return static_cast<u8>(psx_read_byte(kGuestByteAddr)); }

}  // namespace

namespace sio {

void diag_reset() {
  g_count = Counters{};
  std::memset(s_audit, 0, sizeof s_audit);
  s_txn_open = false;
}

void diag_count_abort() {
  ++g_count.mc_abort;
  g_count.mc_abort_state = static_cast<u32>(g_card.state);
  g_count.mc_abort_ctrl = g_port.ctrl;
}

void diag_trace_byte(u8 written, u8 state_before, s32 owner_before, bool abort) {
  if (!s_rings_armed) return;
  SioTraceRecord* r = next_record(s_trace, s_wait_bytes);
  const Port& p = g_port;
  const bool pad = p.active_device == kDevPad;
  const s32 countdown = p.irq_countdown < 0 ? 0 : p.irq_countdown > 255 ? 255 : p.irq_countdown;
  *r = SioTraceRecord{p.seq,
                      written,
                      p.rx_data,
                      state_before,
                      static_cast<u8>(pad ? 0 : g_card.state),
                      static_cast<u8>(owner_before),
                      static_cast<u8>(p.active_device),
                      p.ctrl,
                      g_debug_current_func_addr,
                      static_cast<u8>(abort ? 1 : 0),
                      static_cast<u8>(countdown),
                      static_cast<u8>(psx_get_in_exception() ? 1 : 0),
                      guest_byte(),
                      memory_get_sr(),
                      static_cast<u8>(g_card_slots[0].state),
                      static_cast<u8>(g_card_slots[1].state)};
}

void diag_irq_record(u32 istat_before) {
  if (!s_rings_armed) return;
  const u32 seq = static_cast<u32>(next_seq(s_irqs, s_wait_irqs));
  SioIrqRecord* r = next_record(s_irqs, s_wait_irqs);
  const Port& p = g_port;
  *r = SioIrqRecord{seq,
                    p.meta.seq,
                    istat_before,
                    i_stat,
                    p.meta.card_state,
                    static_cast<u32>(p.active_device),
                    p.ctrl,
                    g_debug_current_func_addr,
                    guest_byte(),
                    p.meta.source,
                    p.meta.slot,
                    p.meta.delay};
}

bool diag_txn_open() { return s_txn_open; }

void diag_txn_begin() {
  std::memset(&s_txn_cur, 0, sizeof s_txn_cur);
  s_txn_cur.sector = 0xFFFF;
  s_txn_cur.slot = static_cast<u8>(g_port.selected_slot);
  s_txn_cur.open_seq = s_txn_cur.last_seq = g_port.seq;
  s_txn_cur.open_func = g_debug_current_func_addr;
  s_txn_open = true;
}

void diag_txn_byte(u8 written, u8 returned, bool probe_ack) {
  if (!s_txn_open) return;
  SioCardTxn& t = s_txn_cur;
  if (t.bytes < 256) {
    t.written[t.bytes] = written;
    t.returned[t.bytes] = returned;
  }
  ++t.bytes;
  t.last_seq = g_port.seq;
  if (probe_ack) ++t.probe_acks;
  if (t.command == 0 && g_card.cmd != 0) t.command = g_card.cmd;
  if (g_card.state > 5) t.sector = g_card.sector;
}

void diag_txn_close(u8 kind) {
  if (!s_txn_open) return;
  s_txn_open = false;
  SioCardTxn& t = s_txn_cur;
  t.seq = static_cast<u32>(next_seq(s_txns, s_wait_txns));
  t.close_func = g_debug_current_func_addr;
  t.close_state = static_cast<u8>(g_card.state);
  t.close_kind = kind;
  if (s_rings_armed) *next_record(s_txns, s_wait_txns) = t;
  pacing_txn_closed(kind, t.bytes, t.written);
}

}  // namespace sio

// ---- Debug-server rings ----

// The byte trace (28 MiB), the interrupt ring (40 MiB) and the card
// transactions (34 MiB) are read only by the debug server. Filled in a run
// without it, they would hold their pages for good: the pad poll alone adds
// about 300 bytes a frame until they wrap, some 200,000 frames in.
void sio_debug_rings_arm() { s_rings_armed = true; }
void sio_debug_rings_hold(bool on) {
  if (on && s_rings_armed) {
    allocate(s_wait_bytes);
    allocate(s_wait_irqs);
    allocate(s_wait_txns);
  }
  if (!on) join_all();
  s_rings_held = on;
  s_hold_gave_way = false;
}

void sio_debug_rings_release_for_tests() {
  s_rings_held = false;
  s_hold_gave_way = false;
  s_wait_bytes.n = s_wait_irqs.n = s_wait_txns.n = 0;
  s_rings_armed = false;
  s_trace.release();
  s_irqs.release();
  s_txns.release();
}

// ---- Getters ----

namespace {
// Each ring as the getters hand it out: its storage and the index of the
// next record.
template <typename T, u32 N>
void ring_out(const platform::SeqRing<T, N>& r, const T** ring, u32* index) {
  if (ring) *ring = r.data();
  if (index) *index = static_cast<u32>(r.total() % N);
}
}  // namespace

u32 sio_get_trace(const SioTraceRecord** ring, u32* index) {
  ring_out(s_trace, ring, index);
  // The records the ring holds, not the port's byte counter: the two part
  // when bytes go by unrecorded (before arming, or a state loaded), and the
  // newest records are then the ring's own.
  return static_cast<u32>(s_trace.total());
}

u32 sio_get_irq_ring(const SioIrqRecord** ring, u32* index) {
  ring_out(s_irqs, ring, index);
  return static_cast<u32>(s_irqs.total());
}

u32 sio_get_card_txns(const SioCardTxn** ring, u32* index, int* open) {
  ring_out(s_txns, ring, index);
  if (open) *open = s_txn_open ? 1 : 0;
  return static_cast<u32>(s_txns.total());
}

const SioCardTxn* sio_get_card_txn_live() { return s_txn_open ? &s_txn_cur : nullptr; }

void sio_card_arm_audit_record(u16 stat_before, int acked, int ack_scheduled) {
  const s32 owner = g_port.active_device;
  SioArmAudit& a = s_audit[owner == kDevCard ? 0 : owner == kDevPad ? 1 : 2];
  ++a.count;
  if (ack_scheduled) ++a.acks_scheduled;
  if (!acked) ++a.no_ack;
  if (acked && !(g_port.ctrl & kCtrlAckIrq)) ++a.acks_irq_off;
  a.ctrl = g_port.ctrl;
  a.stat_before = stat_before;
  a.stat_after = g_port.stat;
  a.countdown = g_port.irq_countdown;
}

void sio_get_card_arm_audit(SioArmAudit out[3]) {
  if (out) std::memcpy(out, s_audit, sizeof s_audit);
}
s32 sio_get_card_arm_countdown_after() { return s_audit[0].countdown; }

u32 sio_get_mc_probe_count() { return g_count.mc_probe; }
u32 sio_get_mc_ack_count() { return g_count.mc_ack; }
u32 sio_get_mc_cmd_count() { return g_count.mc_cmd; }
u32 sio_get_mc_read_count() { return g_count.mc_read; }
u32 sio_get_mc_read_done() { return g_count.mc_read_done; }
u32 sio_get_mc_last_caller() { return g_count.mc_last_caller; }
u32 sio_get_mc_abort_count() { return g_count.mc_abort; }
u32 sio_get_mc_abort_state() { return g_count.mc_abort_state; }
u32 sio_get_mc_abort_ctrl() { return g_count.mc_abort_ctrl; }
s32 sio_get_mc_max_state() { return g_count.mc_max_state; }
u32 sio_get_tx_writes() { return g_count.tx_writes; }
u32 sio_get_tx_gated() { return g_count.tx_gated; }
u32 sio_get_last_ctrl_on_tx() { return g_count.last_ctrl_on_tx; }
u64 sio_get_advance_called() { return g_count.advance_called; }
u64 sio_get_advance_with_work() { return g_count.advance_with_work; }

void sio_get_freeze_diag(int* delayed_pending, s32* countdown, u16* stat, u16* ctrl,
                         int* card_active) {
  if (delayed_pending) *delayed_pending = g_port.irq_pending ? 1 : 0;
  if (countdown) *countdown = g_port.irq_countdown;
  if (stat) *stat = g_port.stat;
  if (ctrl) *ctrl = g_port.ctrl;
  if (card_active) *card_active = sio_card_protocol_active();
}

void sio_get_pace_state(u64 out[16]) {
  if (!out) return;
  const Port& p = g_port;
  const u64 v[16] = {1,
                     64,
                     p.shift_active,
                     static_cast<u64>(static_cast<s64>(p.shift_remaining)),
                     p.tx_buffered,
                     p.pending_ack,
                     static_cast<u64>(static_cast<s64>(p.ack_remaining)),
                     static_cast<u64>(p.bus_owner),
                     static_cast<u64>(p.bus_byte_index),
                     g_count.bytes_buffered,
                     g_count.bytes_dropped_busy,
                     0,
                     g_count.buffered_started,
                     g_count.buffered_started_card,
                     g_count.pad_bytes_in_card_read,
                     0};
  std::memcpy(out, v, sizeof v);
}

void sio_get_burst_stats(SioBurstStats* out) {
  if (out) std::memset(out, 0, sizeof *out);
}
