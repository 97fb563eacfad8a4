// Card-exchange pacing (is a card burst in progress, does it still make
// progress) and the translated game's card hand-off workaround: after a
// card read aborted behind its third byte, interrupt 7 is raised again at
// bounded intervals and I_MASK bit 7 kept set for a bounded number of
// writes, while three words of the game's card driver allow it. Those words
// belong to the one game this build runs; another game needs its own or
// none ("PSX_VUSK_CARD_UNSTICK=0").
#include <cstring>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "diag/debug_server.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "input/sio_internal.h"
#include "platform/env.h"

namespace {
using namespace sio;

constexpr u32 kWordA = 0x800A6C10;
constexpr u32 kWordB = 0x800B4E30;
constexpr u32 kWordC = 0x800B4E38;
constexpr u64 kCardWindow = 1128960;          // 1/30 s
constexpr u64 kPresentHoldLimit = 5644800;   // 1/6 s without progress
// At 33,868,800 cycles a second this is 1/1920 s, about half a millisecond.
constexpr u64 kUnstickCooldown = 17640;
// With the cooldown between them, 128 pulses take at least 127 * 17640 = 2,240,280 cycles, about
// 1/15 s.
constexpr u32 kMaxPulses = 128;
constexpr s32 kImaskHoldBudget = 31;  // 32 held writes with the first
constexpr u32 kHandoffCap = 256;

// Hand-off ring event kinds.
constexpr u8 kEvAbortedRead = 1, kEvUnmask = 2, kEvMask = 3, kEvCardByte = 4, kEvAckIrq = 5,
             kEvRepulse = 6, kEvAckAtDeselect = 7, kEvAckDeferred = 8, kEvPulseAtAbort = 9,
             kEvImaskHeld = 10;

const platform::EnvSwitch s_unstick{"PSX_VUSK_CARD_UNSTICK", platform::EnvRule::kOnUnlessZero};

// Cycle count before which sio_should_defer_thread_switch keeps answering 1.
u64 s_card_ct_defer_until_cyc = 0;
bool s_hold_armed = false;
u32 s_hold_seq = 0;
u64 s_hold_progress_cyc = 0;
// Set by a selected 0x81 or a torn read; after that only the test reset clears it.
bool s_card_handoff_armed = false;
SioHandoffRecord s_card_handoff[kHandoffCap];
// The index is the next slot to write and wraps; the count stops at kHandoffCap.
u32 s_handoff_index = 0, s_handoff_count = 0;
bool s_vusk_unstick_pending = false;
u64 s_vusk_unstick_cool_cyc = 0;
u32 s_vusk_torn_pulses = 0;
// -1 means no hold is running, 0 that its budget is spent, and a positive value is the number of
// writes left.
s32 s_hold_left = -1;

struct GameWords {
  s32 a;
  u32 b, c;
};
GameWords read_words() {
  return {static_cast<s32>(psx_read_word(kWordA)), psx_read_word(kWordB), psx_read_word(kWordC)};
}
// Word a is tested as signed, so a set top bit forbids the workaround. Word b is left to
// pacing_unstick_check.
bool words_allow(const GameWords& w) { return w.a >= 0 && w.c == 0; }
u64 now() { return psx_get_cycle_count(); }

// Interrupt 7 again, with the line enabled and a fresh edge.
void pulse_irq7() {
  i_mask |= kIrqBit;
  i_stat &= ~kIrqBit;
  psx_irq_raise(kIrqLine, 0);
}

}  // namespace

// Samples the game words, mask and cycle at the moment of the event; a full ring overwrites its
// oldest record.
void card_handoff_push(u8 kind, u8 arg) {
  const GameWords w = read_words();
  s_card_handoff[s_handoff_index] = SioHandoffRecord{kind,
                                                     arg,
                                                     static_cast<u16>(i_mask & 0x7FF),
                                                     g_debug_last_store_pc,
                                                     g_debug_current_func_addr,
                                                     static_cast<u32>(w.a),
                                                     w.b,
                                                     w.c,
                                                     now()};
  s_handoff_index = (s_handoff_index + 1) % kHandoffCap;
  if (s_handoff_count < kHandoffCap) ++s_handoff_count;
}

namespace sio {

void pacing_note_data_write(u8 b) {
  // Arming comes before the record below, so the 0x81 that arms the ring is also its first card
  // byte.
  if (b == 0x81 && (g_port.ctrl & kCtrlSelect)) s_card_handoff_armed = true;
  if (s_card_handoff_armed && (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57))
    card_handoff_push(kEvCardByte, b);
}

void pacing_card_irq_raised() {
  // Each acknowledge restarts the window from now; windows do not add up.
  s_card_ct_defer_until_cyc = now() + kCardWindow;
  card_handoff_push(kEvAckIrq, 0);
}

void pacing_card_irq_deferred() { card_handoff_push(kEvAckDeferred, 0); }
void pacing_ack_fired_at_deselect() { card_handoff_push(kEvAckAtDeselect, 0); }

void pacing_unstick_check() {
  // An open transaction or a running cooldown leaves the request pending, so a later call tries
  // again.
  if (!s_vusk_unstick_pending || !s_unstick.on() || diag_txn_open()) return;
  if (now() < s_vusk_unstick_cool_cyc) return;
  const GameWords w = read_words();
  if (!words_allow(w)) {
    s_vusk_unstick_pending = false;
    // Words that forbid the pulse end the request and its count. The b == 0 exit below keeps the
    // count.
    s_vusk_torn_pulses = 0;
    return;
  }
  if (w.b == 0) {
    s_vusk_unstick_pending = false;
    return;
  }
  pulse_irq7();
  s_vusk_unstick_cool_cyc = now() + kUnstickCooldown;
  card_handoff_push(kEvRepulse, static_cast<u8>(w.a));
  // The pulse that brings the count to 128 ends the request; a later transaction close can make a
  // new one.
  if (++s_vusk_torn_pulses >= kMaxPulses) s_vusk_unstick_pending = false;
}

// diag_txn_close marks the transaction closed before calling this, otherwise the check at the end
// would return at once.
void pacing_txn_closed(u8 kind, u32 bytes, const u8* written) {
  // Exactly three bytes starting 0x81, 0x52, for example 0x81 0x52 0x00 and then a deselect.
  // Testing the count first means both compared entries were really written.
  const bool torn_read =
      kind != kTxnCompleted && bytes == 3 && written[0] == 0x81 && written[1] == 0x52;
  if (torn_read) {
    s_card_handoff_armed = true;
    s_vusk_torn_pulses = 0;
    card_handoff_push(kEvAbortedRead, 0x52);
    s_card_ct_defer_until_cyc = now() + kCardWindow;
    // With the switch off, a = -1 makes words_allow fail, so no interrupt is raised.
    const GameWords w = s_unstick.on() ? read_words() : GameWords{-1, 0, 0};
    if (words_allow(w)) {
      i_mask |= kIrqBit;
      i_stat &= ~kIrqBit;
      card_handoff_push(kEvPulseAtAbort, static_cast<u8>(w.a));
      psx_irq_raise(kIrqLine, 0);
    }
  }
  if (s_unstick.on()) {
    // Completed and refused transactions make a request too; the cooldown and the game words
    // decide whether it leads to a pulse.
    s_vusk_unstick_pending = true;
    pacing_unstick_check();
  }
}

}  // namespace sio

int sio_hold_present_for_card() {
  if (!sio_card_protocol_active()) {
    // Disarming here gives the next exchange a fresh time limit.
    s_hold_armed = false;
    return 0;
  }
  const u64 t = now();
  // No new byte since the last progress: seen at cycle 1,000,000, the hold lasts through
  // 6,644,799. A changed sequence restarts the clock below.
  if (s_hold_armed && g_port.seq == s_hold_seq) return t - s_hold_progress_cyc < kPresentHoldLimit;
  s_hold_progress_cyc = t;
  s_hold_seq = g_port.seq;
  s_hold_armed = true;
  return 1;
}

void sio_card_handoff_on_imask(u32 old_mask, u32 new_mask) {
  if (!s_card_handoff_armed) return;
  const bool was = old_mask & kIrqBit, is = new_mask & kIrqBit;
  if (was && !is) {
    card_handoff_push(kEvMask, 0);
    // Masking interrupt 7 may lead straight to a pulse, which sets the bit in i_mask again;
    // unmasking is only recorded.
    pacing_unstick_check();
  } else if (!was && is) {
    card_handoff_push(kEvUnmask, 0);
  }
}

// Not a plain query: each call that answers 1 spends one write of the budget, so call it once per
// I_MASK write.
int sio_card_should_hold_imask_bit7() {
  if (s_unstick.on() && (s_card_handoff_armed || s_vusk_unstick_pending)) {
    const GameWords w = read_words();
    if (words_allow(w)) {
      // A spent budget stays at 0 while the conditions last; only a call that finds them gone
      // resets it to -1.
      if (s_hold_left == 0) return 0;
      // From -1 the first call loads 31 and holds, then 31 more count down to 0, giving 32 held
      // writes.
      s_hold_left = s_hold_left < 0 ? kImaskHoldBudget : s_hold_left - 1;
      if (s_card_handoff_armed) card_handoff_push(kEvImaskHeld, static_cast<u8>(w.a));
      return 1;
    }
  }
  s_hold_left = -1;
  return 0;
}

void sio_vusk_card_unstick_pump() { pacing_unstick_check(); }

int sio_should_defer_thread_switch() {
  // The time window covers the gaps between transactions, when neither the engine nor the recorder
  // shows activity.
  return (sio_card_protocol_active() || diag_txn_open() || now() < s_card_ct_defer_until_cyc)
             ? 1
             : 0;
}

int sio_card_handoff_armed() { return s_card_handoff_armed ? 1 : 0; }
u32 sio_card_handoff_cap() { return kHandoffCap; }

// Returns the live storage. With count at the cap the oldest record sits at index; before that it
// sits at 0.
const SioHandoffRecord* sio_get_card_handoff(u32* index, u32* count) {
  if (index) *index = s_handoff_index;
  if (count) *count = s_handoff_count;
  return s_card_handoff;
}

// Restores every static to its starting value except s_unstick, which keeps its setting.
void sio_card_pacing_reset_for_tests() {
  s_card_ct_defer_until_cyc = 0;
  s_hold_armed = false;
  s_hold_seq = 0;
  s_hold_progress_cyc = 0;
  s_card_handoff_armed = false;
  std::memset(s_card_handoff, 0, sizeof s_card_handoff);
  s_handoff_index = s_handoff_count = 0;
  s_vusk_unstick_pending = false;
  s_vusk_unstick_cool_cyc = 0;
  s_vusk_torn_pulses = 0;
  s_hold_left = -1;
}
