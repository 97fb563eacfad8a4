// Serial port 0: registers, byte timing, the acknowledge handshake with its
// interrupt 7, and the routing of each byte to the pad or the card engine.
#include "input/sio.h"

#include <algorithm>
#include <limits>

#include "core/interrupts.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "input/card_data_writes.h"
#include "input/sio_diag.h"
#include "input/sio_internal.h"
#include "platform/env.h"

// Nonzero while a byte is shifting or an acknowledge is pending. sio_advance and sio_cycles_to_irq
// ignore both countdowns when it is 0, so code that arms one must set it.
int g_sio_timing_active = 0;

namespace sio {
Port g_port;
}

namespace {
using namespace sio;

constexpr s32 kByteCycles = 1088;
constexpr s32 kAckDelay = 170;
constexpr s32 kAckRetry = 16;
// Equals kByteCycles + kAckDelay (1088 + 170), so the acknowledge comes as late as it does for a
// paced byte.
constexpr s32 kSyncAckDelay = 1258;
constexpr s32 kAckVisibleReads = 2;
constexpr u32 kPollEvery = 1024;
constexpr u32 kEventAckScheduled = 9, kEventIrq = 10, kEventCode = 0x1C;
constexpr u32 kNever = 0xFFFFFFFFu;

const platform::EnvSwitch s_pad_sync{"PSX_SIO_PAD_SYNC_RX", platform::EnvRule::kStartsWithOne};
u32 s_access_count = 0;

void set_stat(u16 bits) { g_port.stat = static_cast<u16>(g_port.stat | bits); }
void clear_stat(u16 bits) { g_port.stat = static_cast<u16>(g_port.stat & ~bits); }
s32 ctrl_slot() { return (g_port.ctrl & kCtrlSlot) ? 1 : 0; }

void count_access() {
  // Every 1024th register access polls, so a guest that spins on the port still lets the debug
  // server run.
  if (++s_access_count % kPollEvery == 0) debug_server_poll();
}

void raise_irq7() {
  // Taken before the raise, so the record shows which interrupts were already waiting.
  const u32 before = i_stat;
  set_stat(kStatIrq);
  psx_irq_raise(kIrqLine, g_port.meta.seq);
  diag_irq_record(before);
}

// Counts calls, not cycles: each register read, register write and sio_tick takes one step off.
void delayed_irq_step() {
  Port& p = g_port;
  if (!p.irq_pending || p.irq_countdown <= 0) return;
  if (--p.irq_countdown != 0) return;
  p.irq_pending = false;
  p.ack_visible_reads = kAckVisibleReads;
  set_stat(kStatIdle | kStatAck);
  raise_irq7();
}

// Drops a byte in transit without routing it, so no device sees it. The status bits are left to
// the caller.
void cancel_pacing() {
  Port& p = g_port;
  p.shift_active = false;
  p.tx_buffered = false;
  p.pending_ack = false;
  g_sio_timing_active = 0;
}

void clear_bus() {
  cancel_pacing();
  g_port.bus_owner = kBusNone;
  g_port.bus_byte_index = 0;
}

void start_shift(u8 b, bool ack_irq_en) {
  Port& p = g_port;
  p.shift_active = true;
  p.shift_byte = b;
  p.shift_remaining = kByteCycles;
  p.shift_ack_irq_en = ack_irq_en;
  g_sio_timing_active = 1;
  starvation_ring_record(1, b);
}

// ---- Routing ----

// The working card engine belongs to its slot again: a FLAG the exchange
// changed must survive the hand-over to the pad or the release.
void park_card_flag() { g_card_slots[g_card_slot].flag = g_card.flag; }

void card_take_byte(u8 b) {
  g_port.active_device = kDevCard;
  card_byte(b);
}

void pad_take_byte(u8 b) {
  if (card_state_reads_data(g_card.state)) ++g_count.pad_bytes_in_card_read;
  g_port.active_device = kDevPad;
  pad_byte(b);
}

// Sets no acknowledge, so the guest reads 0xFF from a device that does not answer.
void refuse_byte() {
  set_stat(kStatIdle);
  g_port.rx_data = 0xFF;
}

// Returns whether the byte aborted a card command.
bool route_unowned(u8 b) {
  Port& p = g_port;
  p.selected_slot = ctrl_slot();
  if (b == 0x01) {
    // The slot copy is stored before the working engine is idled. It keeps the open command, which
    // a later byte for the same slot can resume further down.
    if (g_card.state != 0) {
      g_card_slots[g_card_slot] = g_card;
      card_engine_idle(g_card);
    }
    pad_take_byte(b);
    return false;
  }
  // g_card_slot still names the slot of the last card command here and moves only on 0x81, while
  // g_card is now loaded from the selected slot.
  const s32 last_slot = g_card_slot;
  g_card = g_card_slots[p.selected_slot];
  if (b == 0x81) {
    bool abort = false;
    g_card_slot = p.selected_slot;
    // An open command was never finished; it is closed first so that 0x81 starts a fresh one.
    if (g_card.state != 0) {
      diag_count_abort();
      if (diag_txn_open()) diag_txn_close(kTxnReselected);
      card_engine_idle(g_card);
      abort = true;
    }
    ++g_count.mc_probe;
    g_count.mc_last_caller = g_debug_current_func_addr;
    diag_txn_begin();
    card_take_byte(b);
    return abort;
  }
  // Same slot with a command still open: the byte continues it.
  if (g_card.state != 0 && p.selected_slot == last_slot) {
    card_take_byte(b);
    return false;
  }
  // An open command at this point belongs to a slot other than the last one used, since the
  // same-slot case has returned. It counts as aborted, and the byte gets no device.
  const bool abort = g_card.state != 0;
  if (abort) {
    diag_count_abort();
    if (diag_txn_open()) diag_txn_close(kTxnSlotChange);
  }
  refuse_byte();
  card_engine_idle(g_card);
  return abort;
}

void route_card(u8 b) {
  // Inside a command every byte is the card's, 0x01 and 0x81 included; only between commands do
  // those values pick a device.
  if (g_card.state != 0) return card_byte(b);
  if (b == 0x81) {
    if (!diag_txn_open()) diag_txn_begin();
    return card_byte(b);
  }
  park_card_flag();
  if (b == 0x01) {
    g_port.selected_slot = ctrl_slot();
    return pad_take_byte(b);
  }
  g_port.active_device = kDevNone;
  refuse_byte();
}

void route(u8 b) {
  // Both values are read before the dispatch because the handlers change them, and the trace wants
  // what the byte met on arrival.
  const u8 state_before = static_cast<u8>(g_card.state);
  const s32 owner_before = g_port.active_device;
  bool abort = false;
  switch (owner_before) {
    case kDevPad: pad_take_byte(b); break;
    case kDevCard: route_card(b); break;
    default: abort = route_unowned(b); break;
  }
  diag_trace_byte(b, state_before, owner_before, abort);
  ++g_port.seq;
}

// ---- Byte engine ----

// Routes a byte and notes it as the one whose acknowledge may follow.
void route_and_note(u8 b) {
  Port& p = g_port;
  // route increments the count, so this byte's own number has to be taken first.
  const u32 seq = p.seq;
  route(b);
  // Whatever is not the card is noted as pad, including a byte no device took.
  const bool card = p.active_device == kDevCard;
  p.meta = PendingIrqMeta{card ? kSrcCard : kSrcPad, static_cast<u8>(p.selected_slot),
                          static_cast<u8>(kAckDelay), static_cast<u8>(g_card.state), seq};
}

void complete_byte() {
  Port& p = g_port;
  p.shift_active = false;
  route_and_note(p.shift_byte);
  // The engines answer at once by setting kStatAck; here that answer becomes a countdown.
  if (p.stat & kStatAck) {
    p.pending_ack = true;
    p.ack_remaining = kAckDelay;
    p.pending_ack_irq_en = p.shift_ack_irq_en;
  }
  clear_stat(kStatAck);  // it rises again when the acknowledge fires
  starvation_ring_record(2, p.shift_byte);
  if (p.tx_buffered) {
    p.tx_buffered = false;
    ++g_count.buffered_started;
    if (p.active_device == kDevCard) ++g_count.buffered_started_card;
    // The next byte starts while the previous acknowledge is still pending, so both countdowns run
    // together; at 170 against 1088 cycles the acknowledge comes first.
    start_shift(p.tx_buffer, p.tx_buffer_ack_irq_en);
    set_stat(kStatRxReady | kStatTxDone);
  } else {
    set_stat(kStatByteDone);
    if (!p.pending_ack) g_sio_timing_active = 0;
  }
}

void fire_ack() {
  Port& p = g_port;
  p.pending_ack = false;
  p.ack_visible_reads = kAckVisibleReads;
  set_stat(kStatAck);
  starvation_ring_record(3, 0);
  // Either flag is enough: the one latched when the byte was written, or the control bit as it
  // stands now. Without both, the guest sees only the status bit.
  if (!p.pending_ack_irq_en && !(p.ctrl & kCtrlAckIrq)) return;
  if (p.meta.source == kSrcCard || p.active_device == kDevCard) {
    if (i_stat & kIrqBit) {
      // The guest has not taken the previous interrupt: a card waits for it.
      p.pending_ack = true;
      // Every retry runs this method from the top, so kStatAck is shown afresh each 16 cycles
      // until the guest clears interrupt 7. A pad byte does not wait and raises at once.
      p.ack_remaining = kAckRetry;
      p.pending_ack_irq_en = true;
      g_sio_timing_active = 1;
      pacing_card_irq_deferred();
      return;
    }
    raise_irq7();
    event_ring_record_aux(kEventIrq, kEventCode, 0);
    pacing_card_irq_raised();
  } else {
    raise_irq7();
    event_ring_record_aux(kEventIrq, kEventCode, 0);
  }
  if (!p.shift_active && !p.tx_buffered && !p.pending_ack) g_sio_timing_active = 0;
}

// At most one event per call; cycles beyond it are not carried over.
void advance(u32 n) {
  Port& p = g_port;
  // Signed and wide, so any u32 compares correctly with the countdowns. The casts back to s32
  // happen only where n is below a countdown and therefore fits.
  const s64 c = n;
  if (!p.shift_active) {
    if (!p.pending_ack) return;
    if (p.ack_remaining <= c) {
      p.ack_remaining = 0;
      fire_ack();
    } else {
      p.ack_remaining -= static_cast<s32>(n);
    }
    return;
  }
  // With 170 cycles to the acknowledge, 1088 to the end of the byte and n = 500, both lose 170,
  // the acknowledge fires, 918 stay on the shift and the other 330 cycles are dropped. On a tie
  // the shift ends first.
  if (p.pending_ack && p.ack_remaining < p.shift_remaining) {
    if (p.ack_remaining <= c) {
      p.shift_remaining -= std::max(p.ack_remaining, 0);
      p.ack_remaining = 0;
      fire_ack();
    } else {
      p.ack_remaining -= static_cast<s32>(n);
      p.shift_remaining -= static_cast<s32>(n);
    }
    return;
  }
  if (p.shift_remaining <= c) {
    // The acknowledge pays only for the cycles the shift still needed: 100 left on the shift and
    // 150 on the acknowledge leave it 50.
    if (p.pending_ack) p.ack_remaining = std::max(p.ack_remaining - std::max(p.shift_remaining, 0), 0);
    p.shift_remaining = 0;
    complete_byte();
    return;
  }
  p.shift_remaining -= static_cast<s32>(n);
  if (p.pending_ack) p.ack_remaining -= static_cast<s32>(n);
}

// Only "first byte of the selection or not" matters; a guest that never
// deselects must not run the count past its range.
void count_bus_byte(Port& p) {
  if (p.bus_byte_index < std::numeric_limits<s32>::max()) ++p.bus_byte_index;
}

// Synchronous pad mode: the byte is answered at once; only its acknowledge
// waits.
void sync_pad_byte(u8 b) {
  Port& p = g_port;
  // A paced byte still in transit is discarded, as this mode answers without any shift.
  cancel_pacing();
  count_bus_byte(p);
  p.bus_owner = kBusPad;
  const u16 before = p.stat;
  route_and_note(b);
  const bool acked = (p.stat & kStatAck) != 0;
  const bool schedule = acked && (p.ctrl & kCtrlAckIrq);
  if (schedule) {
    // Takes back the acknowledge the engine has just raised; fire_ack sets it again when the
    // countdown ends.
    clear_stat(kStatIdle | kStatAck);
    p.pending_ack = true;
    p.ack_remaining = kSyncAckDelay;
    p.pending_ack_irq_en = true;
    g_sio_timing_active = 1;
    event_ring_record_aux(kEventAckScheduled, kEventCode, kSyncAckDelay);
  } else {
    set_stat(kStatIdle);
  }
  sio_card_arm_audit_record(before, acked, schedule);
}

void data_write(u8 b) {
  Port& p = g_port;
  ++g_count.tx_writes;
  p.tx_data = b;
  g_count.last_ctrl_on_tx = p.ctrl;
  pacing_note_data_write(b);
  // With transmission off the byte is stored and counted but never shifted.
  if (!(p.ctrl & kCtrlTxEnable)) {
    ++g_count.tx_gated;
    return;
  }
  if (s_pad_sync.on() && p.active_device != kDevCard &&
      (p.active_device == kDevPad || b == 0x01 || p.bus_owner == kBusPad))
    return sync_pad_byte(b);
  // The first byte after selection names the owner for the whole selection.
  if (p.bus_byte_index == 0) p.bus_owner = b == 0x81 ? kBusCard : b == 0x01 ? kBusPad : kBusOther;
  count_bus_byte(p);
  if (p.shift_active) {
    // One byte may shift and one may wait; a third is dropped and counted.
    if (p.tx_buffered) {
      ++g_count.bytes_dropped_busy;
      return;
    }
    p.tx_buffered = true;
    p.tx_buffer = b;
    p.tx_buffer_ack_irq_en = (p.ctrl & kCtrlAckIrq) != 0;
    clear_stat(kStatTxDone);
    ++g_count.bytes_buffered;
    return;
  }
  start_shift(b, (p.ctrl & kCtrlAckIrq) != 0);
  clear_stat(kStatIdle);
}

void engines_idle() {
  pad_engine_idle();
  card_engine_idle(g_card);
  // The slot copies are idled as well, or route_unowned would load an old command back from them.
  card_engine_idle(g_card_slots[0]);
  card_engine_idle(g_card_slots[1]);
}

void port_reset() {
  Port& p = g_port;
  // Must precede engines_idle, which ends the state tested here.
  if (g_card.state != 0) diag_count_abort();
  if (diag_txn_open()) diag_txn_close(kTxnReset);
  p.stat = kStatReset;
  p.mode = p.ctrl = p.baud = 0;
  engines_idle();
  p.active_device = kDevNone;
  p.irq_pending = false;
  p.irq_countdown = 0;
  p.ack_visible_reads = 0;
  clear_bus();
}

void deselect() {
  Port& p = g_port;
  s32 kept_retry = 0;
  if (p.active_device == kDevCard) {
    if (p.shift_active && p.shift_remaining <= 0) complete_byte();
    // A card's outstanding acknowledge is delivered now because clear_bus below would cancel it. A
    // pad's is simply dropped.
    if (p.pending_ack) {
      pacing_ack_fired_at_deselect();
      fire_ack();
      // Still pending means fire_ack put it off behind an untaken interrupt 7. The countdown is
      // saved across clear_bus and armed again afterwards.
      if (p.pending_ack) kept_retry = p.ack_remaining > 0 ? p.ack_remaining : kAckRetry;
    }
    if (diag_txn_open()) {
      if (g_card.state != 0) diag_count_abort();
      diag_txn_close(kTxnOther);
    }
    park_card_flag();
  }
  engines_idle();
  p.active_device = kDevNone;
  clear_bus();
  if (kept_retry) {
    p.pending_ack = true;
    p.ack_remaining = kept_retry;
    p.pending_ack_irq_en = true;
    // active_device is already none, so this source is what sends the retry down the card path in
    // fire_ack.
    p.meta.source = kSrcCard;
    g_sio_timing_active = 1;
  }
  set_stat(kStatIdle);
  pacing_unstick_check();
}

void ctrl_write(u16 v) {
  Port& p = g_port;
  // Select and transmit act on changes of their bits, so the old value is needed next to the new
  // one.
  const u16 prev = p.ctrl;
  p.ctrl = v;
  if (v & kCtrlAck) {
    // Clears the port's own bits only; i_stat is left as it is, and a set interrupt 7 there keeps
    // holding back a card.
    clear_stat(kStatAck | kStatIrq);
    p.ack_visible_reads = 0;
  }
  // port_reset zeroes ctrl and frees the bus itself, so the edge checks below are skipped.
  if (v & kCtrlReset) return port_reset();
  if ((prev & kCtrlTxEnable) && !(v & kCtrlTxEnable) &&
      (p.shift_active || p.tx_buffered || p.pending_ack)) {
    cancel_pacing();
    set_stat(kStatIdle);
  }
  if (!(prev & kCtrlSelect) && (v & kCtrlSelect)) {
    p.bus_owner = kBusNone;
    p.bus_byte_index = 0;
  }
  if ((prev & kCtrlSelect) && !(v & kCtrlSelect)) deselect();
}

}  // namespace

// ---- Interface ----

void sio_init() {
  g_port = Port{};
  g_port.rx_data = 0xFF;
  g_port.stat = kStatReset;
  g_sio_timing_active = 0;
  pads_init();
  cards_init();
  diag_reset();
}

u32 sio_read(u32 address) {
  count_access();
  delayed_irq_step();
  pacing_unstick_check();
  Port& p = g_port;
  // The mask drops the top three address bits, so 0x9F801040 and 0xBF801040 both become
  // 0x1F801040.
  switch (address & 0x1FFFFFFFu) {
    case kJoyData:
      clear_stat(kStatRxReady);
      if (p.active_device == kDevCard && card_state_reads_data(g_card.state))
        card_data_writes_arm(p.rx_data, static_cast<u16>(g_card.state),
                             static_cast<u8>(g_card.data_idx), static_cast<u8>(g_card_slot));
      return p.rx_data;
    case kJoyStat: {
      // Copied before the count drops: with kAckVisibleReads at 2, two reads show the acknowledge
      // and the third does not.
      const u16 v = p.stat;
      if (p.ack_visible_reads > 0 && --p.ack_visible_reads == 0) clear_stat(kStatAck);
      return v;
    }
    case kJoyMode: return p.mode;
    case kJoyCtrl: return p.ctrl;
    case kJoyBaud: return p.baud;
    default: return 0;
  }
}

void sio_write(u32 address, u32 value) {
  count_access();
  debug_server_log_sio_write(address, value, 4);
  switch (address & 0x1FFFFFFFu) {
    case kJoyData: data_write(static_cast<u8>(value)); break;
    case kJoyCtrl: ctrl_write(static_cast<u16>(value)); break;
    case kJoyMode: g_port.mode = static_cast<u16>(value); break;
    case kJoyBaud: g_port.baud = static_cast<u16>(value); break;
    default: break;
  }
  // No time passes, but the delayed interrupt takes its step and the pacing check runs.
  sio_tick(0);
}

void sio_advance(u32 cycles) {
  if (cycles == 0) return;
  ++g_count.advance_called;
  if (!g_sio_timing_active) return;
  ++g_count.advance_with_work;
  advance(cycles);
}

// Unlike sio_advance it does not look at g_sio_timing_active, and it also steps the delayed
// interrupt, even for 0 cycles.
void sio_tick(u32 cycles) {
  if (cycles > 0) advance(cycles);
  delayed_irq_step();
  pacing_unstick_check();
}

void sio_tick_quantum() { sio_tick(64); }

// Gives the nearest running countdown, 170 for an acknowledge at 170 and a shift at 1088. The end
// of a shift counts although it raises nothing itself, because it can arm the acknowledge that
// does. With interrupt 7 masked, or nothing running, the answer is kNever.
u32 sio_cycles_to_irq(u32 i_mask_now) {
  if (!(i_mask_now & kIrqBit)) return kNever;
  const Port& p = g_port;
  u32 best = kNever;
  auto take = [&best](s32 v) {
    if (v > 0) best = std::min(best, static_cast<u32>(v));
  };
  if (p.irq_pending) take(p.irq_countdown);
  if (g_sio_timing_active) {
    if (p.pending_ack) take(p.ack_remaining);
    if (p.shift_active) take(p.shift_remaining);
  }
  return best;
}

// The peeks have no side effects: they use up no acknowledge read and leave kStatRxReady set.
u16 sio_peek_stat() { return g_port.stat; }
u16 sio_peek_ctrl() { return g_port.ctrl; }
u8 sio_peek_rx_data() { return g_port.rx_data; }
s32 sio_get_seq() { return static_cast<s32>(g_port.seq); }
