// Determinism self-check.
//
// A restore ends in psx_scheduler_resume_at, a long jump into the scheduler
// loop: the functions between the frame end or the interrupt check and that
// jump hold nothing with a destructor (fixed arrays and malloc'd blocks).
#include "state/psx_selfcheck.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/psx_sdl_audio.h"
#include "audio/spu.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/traps.h"
#include "diag/device_trace.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "state/boot_state.h"
#include "state/netplay_state_digest.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"
#include "frontend/frontend_service.h"
#include "overlay/overlay_loader.h"

namespace {

// Both per-frame arrays in State have this many entries, and read_settings clamps the span to it,
// so a frame index below the span stays in bounds.
constexpr u32 kMaxSpan = 120;
constexpr int kPadSlots = 8;

struct SelfcheckPadSample {
  u16 buttons;
  u8 lx, ly, rx, ry;
  u8 analog;
  u8 present;
};
// Two bytes of buttons and six single bytes leave no padding, so whole pad arrays can be cleared
// and copied as raw bytes.
static_assert(sizeof(SelfcheckPadSample) == 8, "8 bytes per pad slot");

// One frame end, reduced to digests. The pads are input to feed back, not evidence: record_diff
// leaves them out.
struct SelfcheckFrameRecord {
  SelfcheckPadSample pads[kPadSlots];
  CoreDigestParts core;
  u32 av, aux, cd, spad, dma;
  SioDigestParts sio;
};

// A replayed frame with the CPU facts the verdict lines print.
struct ReplayFrame {
  SelfcheckFrameRecord rec;
  u32 gpr[32];
  u64 cycles;
  u32 csv;
  u32 pc;
};

// What the CPU's next instructions cost, which the container leaves out: the
// ready cycles and the load-delay scoreboard. A restore's resync clears
// them, so a snapshot taken while a load's free issues were still owed
// would replay a few cycles slower than the recording ran.
struct CpuTiming {
  u64 muldiv_ready, gte_ready;
  u8 credit[33];
  u8 credit_index, prev_load, pending_load;
  s32 load_latency;
};

// The braces fill CpuTiming by position, so the order here must follow the struct's fields. The
// credit array cannot be set that way and is copied separately.
CpuTiming cpu_timing_of(const CPUState& c) {
  CpuTiming t{c.muldiv_ready_cycle, c.gte_ready_cycle, {}, c.credit_index,
              c.prev_load_target,  c.pending_load_target, c.load_latency};
  std::memcpy(t.credit, c.reg_credit, sizeof t.credit);
  return t;
}

// The inverse of cpu_timing_of. It has to run after the cycle resync, which would clear these
// fields again.
void put_cpu_timing(CPUState* c, const CpuTiming& t) {
  c->muldiv_ready_cycle = t.muldiv_ready;
  c->gte_ready_cycle = t.gte_ready;
  std::memcpy(c->reg_credit, t.credit, sizeof t.credit);
  c->credit_index = t.credit_index;
  c->prev_load_target = t.prev_load;
  c->pending_load_target = t.pending_load;
  c->load_latency = t.load_latency;
}

// The order carries meaning, because the public predicates compare with >=. A phase put in the
// middle changes what they answer. A window runs through the phases from left to right, swings
// between the last two once per replay, and falls back to kArmed at its end.
enum Phase : int { kOff, kArmed, kSnapWanted, kRecording, kRestoreWanted, kReplaying };

// All state of the check. The frame end counts frames, files the records and judges replays; the
// interrupt check takes the snapshot; the present hook carries out armed restores. They meet only
// through phase and the fields here, because a restore jumps away and leaves no call stack to
// return to.
struct State {
  SelfcheckSettings cfg{600, 32, 0, 1, 0, 75, 12648430};
  int phase = kOff;
  u32 frame = 0;
  u32 next_window = 900;
  // Shared by the wait for a snapshot and the wait for a restore. The window is aborted at the
  // first frame end whose number is above it.
  u32 arm_deadline = 0;
  u32 window = 0;
  SelfcheckPadSample staged[kPadSlots]{};
  // An owned block, released with std::free in drop_snapshot. It stays alive across all replays of
  // a window, since each of them loads it again.
  u8* snap = nullptr;
  size_t snap_len = 0;
  u32 snap_frame = 0, snap_csv = 0;
  u64 snap_host_frame = 0;
  // Machine state beside the container: the CPU's timing and the audio
  // pump's cycle base (the SPU advances only when pumped).
  CpuTiming snap_timing{};
  AudioPumpBase snap_pump{};
  // recording holds the original run; prev holds the latest counted replay, which the next one is
  // compared with. Index 0 is the first frame end after the snapshot in both.
  SelfcheckFrameRecord recording[kMaxSpan]{};
  ReplayFrame prev[kMaxSpan]{};
  ReplayFrame post_load{};
  u64 post_load_host_frame = 0;
  int post_load_valid = 0;
  // Number of the counted replay, 1 to 3. It stays 0 through the priming replays, which are marked
  // by warming.
  int pass = 0;
  int warming = 0;
  u32 prime_left = 0;
  u32 replay_index = 0;
  int load_after_present = 0;
  u32 drift_count = 0, drift_first = 0;
  char drift_parts[128] = "";
  u32 cold_count = 0, cold_first = 0;
  u32 warm_count = 0, warm_first = 0;
  u32 windows_passed = 0, windows_failed = 0;
  CPUState* cpu = nullptr;
  u32 bios_checksum = 0, entry_pc = 0;
};
State s;

// Generator and current word of the random pad. The word is active low, so 0xFFFF means nothing
// pressed; a latched_frame of -1 matches no frame, so the first request draws a word.
struct Mash {
  u32 rng = 12648430;
  u16 word = 0xFFFF;
  u32 hold_left = 0;
  s64 latched_frame = -1;
  u32 edges = 0;
};
Mash m;

// Each entry is a single bit. Start is kept out of the table because it is drawn separately, with
// a chance of 8 in 100.
constexpr u16 kMashBits[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                               0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
constexpr u16 kStartBit = 0x0008;

// The attribute lets the compiler check the arguments of each call against its format string.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

// ---- Settings ----

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  // Only the first character counts: "0" and "01" are off, while "1" or "no" is on.
  return v != nullptr && v[0] != 0 && v[0] != '0';
}

// Unset or empty: the default.
u32 env_u32(const char* name, u32 fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == 0) return fallback;
  // Text that is no number parses as 0, not as the fallback, and the caller's clamp then applies:
  // an interval of "abc" becomes 120. Values too large for u32 are held at the maximum.
  const unsigned long n = std::strtoul(v, nullptr, 10);
  return n > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<u32>(n);
}

u32 clamp(u32 v, u32 lo, u32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void read_settings() {
  SelfcheckSettings& c = s.cfg;
  c.interval = clamp(env_u32("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
  // The upper bound is the size of the per-frame arrays, so this clamp is what keeps their
  // indexing valid.
  c.span = clamp(env_u32("PSX_RB_SELFCHECK_SPAN", 32), 4, kMaxSpan);
  c.fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0 ? 1 : 0;
  // Zero is a valid choice and skips priming, so the first replay after the recording is already a
  // counted one.
  c.prime = env_u32("PSX_RB_SELFCHECK_PRIME", 1);
  if (c.prime > 4) c.prime = 4;
  c.mash = env_u32("PSX_RB_SELFCHECK_MASH", 0) != 0 ? 1 : 0;
  c.mash_rate = clamp(env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
  c.mash_seed = env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
  // The generator cannot leave zero by shifting and xoring, so a zero seed is replaced here.
  if (c.mash_seed == 0) c.mash_seed = 1;
}

// ---- Random pad input ----

u32 mash_next() {
  // A xorshift step on 32 bits. A nonzero state never turns into zero, so the replacement constant
  // is used only if the state was zero to begin with. The sequence depends on nothing but the seed
  // and the number of draws.
  u32 x = m.rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  if (x == 0) x = 0xA5A5A5A5;
  m.rng = x;
  return x;
}

// Advances the word by one frame; callers use latched_frame to run it once per frame number. A
// pressed word drawn with hold_left 3 lasts four frames, the one that drew it and three that count
// down; a released one lasts one to three.
void mash_update(u32 frame) {
  m.latched_frame = frame;
  const u16 before = m.word;
  if (m.hold_left > 0) {
    --m.hold_left;
    return;
  }
  // The remainder is 0 to 99, so a rate of 75 presses on 0 to 74 and a rate of 100 presses on each
  // draw.
  if (mash_next() % 100 < s.cfg.mash_rate) {
    // n is 0, 1 or 2 and gives one, two or three button draws. The draws may hit the same bit, so
    // fewer buttons can result. Adding or reordering a draw changes the input that a given seed
    // produces.
    const u32 n = mash_next() % 3;
    u16 bits = kMashBits[mash_next() % 12];
    if (n >= 1) bits |= kMashBits[mash_next() % 12];
    if (n == 2) bits |= kMashBits[mash_next() % 12];
    if (mash_next() % 100 < 8) bits |= kStartBit;
    // The table holds pressed bits as ones and the pad word wants them as zeros: 0x0010 alone
    // becomes 0xFFEF.
    m.word = static_cast<u16>(~bits);
    m.hold_left = mash_next() % 3 + 1;
  } else {
    m.word = 0xFFFF;
    m.hold_left = mash_next() % 3;
  }
  // Counts changes of the word, not draws: drawing the same word again adds nothing. The verdict
  // line shows the total.
  if (m.word != before) ++m.edges;
}

// ---- Records ----

void digest_record(SelfcheckFrameRecord* r) {
  std::memset(r, 0, sizeof *r);
  // The digest works on a copy, so that clearing pc does not touch the running guest.
  CPUState copy = *s.cpu;
  copy.pc = 0;  // where the frame end caught the guest is not machine state
  netplay_core_digest_parts(&copy, &r->core);
  r->av = netplay_av_digest();
  r->aux = netplay_aux_digest();
  r->cd = netplay_cdrom_digest();
  r->spad = netplay_spad_digest();
  r->dma = netplay_dma_digest();
  netplay_sio_digest_parts(&r->sio);
}

// Keeps facts for the log lines only. The raw pc, which the digest leaves out, is printed from
// here but does not count as a difference by itself.
void note_cpu(ReplayFrame* f) {
  std::memcpy(f->gpr, s.cpu->gpr, sizeof f->gpr);
  f->cycles = psx_cycle_count;
  f->csv = interrupts_get_cycles_since_vblank();
  f->pc = s.cpu->pc;
}

// Comma-joined names of the differing parts; false when none differ.
bool record_diff(const SelfcheckFrameRecord& a, const SelfcheckFrameRecord& b, char* out,
                 size_t size) {
  // The combined core.core value is not in the table, because its parts are listed one by one and
  // name the place better.
  const struct {
    const char* name;
    u32 x, y;
  } parts[] = {{"cpu", a.core.cpu, b.core.cpu}, {"clk", a.core.clk, b.core.clk},
               {"tim", a.core.tim, b.core.tim}, {"ram", a.core.ram, b.core.ram},
               {"dirty", a.core.dirty, b.core.dirty}, {"av", a.av, b.av},
               {"aux", a.aux, b.aux},           {"cd", a.cd, b.cd},
               {"spad", a.spad, b.spad},        {"dma", a.dma, b.dma},
               {"sioR", a.sio.sioR, b.sio.sioR}, {"sioP", a.sio.sioP, b.sio.sioP},
               {"sioM", a.sio.sioM, b.sio.sioM}, {"sioT", a.sio.sioT, b.sio.sioT}};
  size_t used = 0;
  out[0] = 0;
  bool any = false;
  for (const auto& p : parts) {
    if (p.x == p.y) continue;
    const int n = std::snprintf(out + used, size - used, "%s%s", any ? "," : "", p.name);
    any = true;
    // snprintf returns the length it wanted, not what it wrote. Capping at size - 1 keeps the
    // remaining size at least 1: with size 128, used 125 and n 5, used becomes 127. A cut list
    // still returns true.
    if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
  }
  return any;
}

void gpr_dump(const u32* kept, const char* label) {
  char text[512];
  psx_selfcheck_gpr_diff_text(kept, s.cpu, label, text, sizeof text);
  say("%s", text);
}

// ---- Window life ----

void drop_snapshot() {
  // Freeing a null pointer does nothing, so this may be called with no snapshot held.
  std::free(s.snap);
  s.snap = nullptr;
  s.snap_len = 0;
}

// The common exit for passed, failed and aborted windows. It undoes the load freeze set when the
// window opened, so a path that leaves a window without it must lift the freeze itself.
void end_window() {
  overlay_loader_set_load_freeze(0);
  drop_snapshot();
  s.load_after_present = 0;
  s.phase = kArmed;
  // The interval runs from the end of a window, not from its start: one ending at frame 1100 with
  // interval 600 lets the next open from frame 1700.
  s.next_window = s.frame + s.cfg.interval;
}

// An aborted window counts neither as passed nor as failed.
void abort_window(const char* reason) {
  say("korvalith: selfcheck win#%u aborted (%s)\n", s.window, reason);
  s.warming = 0;
  end_window();
}

// Asks for one more restore of the same snapshot. It only sets the request; the next present
// carries it out through psx_selfcheck_flush_load. Armed at frame 950, the request is given up at
// the end of frame 961.
void arm_restore() {
  s.phase = kRestoreWanted;
  s.load_after_present = 1;
  s.arm_deadline = s.frame + 10;
}

bool snapshot_candidate_ok(u32 pc) {
  if (pc == 0 || (pc & 3) != 0 || !psx_is_dispatchable(pc)) return false;
  // The start of RAM and the exception vectors are refused even if the dispatcher knows them.
  if (pc == 0x80000000 || pc == 0x80000080 || pc == 0xBFC00180) return false;
  // ROM is accepted only at these addresses. The same ROM seen through another segment, such as
  // 0x9FC00000, goes on to the RAM test and fails it.
  if (pc >= 0xBFC00000 && pc <= 0xBFCFFFFF) return true;
  // The mask drops the segment bits, so 0x80010000 is tested as 0x00010000. What remains has to
  // lie in the 2 MiB of RAM above its first 4 KiB.
  const u32 phys = pc & 0x1FFFFFFF;
  return phys >= 0x1000 && phys <= 0x1FFFFF;
}

// A candidate, and a point a save state could be taken at: the interrupt
// context allows a capture there, and without a hint only the CPU's own pc
// (in any segment) is known to be where the guest goes on.
bool resume_point_ok(const CPUState* cpu, u32 hint, u32 pc) {
  if (!snapshot_candidate_ok(pc) || psx_irq_resume_context_snapshot_safe_at(pc) == 0) return false;
  // The XOR leaves only differing bits and the mask ignores the segment: 0x80012340 and 0x00012340
  // are the same place.
  return hint != 0 || (cpu->pc != 0 && ((cpu->pc ^ pc) & 0x1FFFFFFF) == 0);
}

// Tries the candidates in order and takes the first that passes. When it returns without a pick,
// the phase is still kSnapWanted, so the next interrupt check tries again until the deadline.
void take_snapshot(const CPUState* cpu, u32 hint) {
  const u32 candidates[] = {hint, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(),
                            cpu->gpr[31], cpu->pc};
  // A hint the rule refuses is where the guest really goes on (the kernel's
  // low RAM, a vector, a point inside a precise slice): a snapshot resuming
  // at another candidate would skip or repeat guest code, so this check
  // passes. The other candidates only stand in for a missing hint.
  if (hint != 0 && !resume_point_ok(cpu, hint, hint)) return;
  u32 pick = 0;
  for (u32 c : candidates) {
    if (resume_point_ok(cpu, hint, c)) {
      pick = c;
      break;
    }
  }
  if (pick == 0) return;  // no safe resume point at this check
  // The container gets the chosen pc through a copy; the live CPU runs on undisturbed and becomes
  // the recording.
  CPUState copy = *cpu;
  copy.pc = pick;
  drop_snapshot();
  if (!boot_state_save_buffer_raw(&copy, s.bios_checksum, s.entry_pc, &s.snap, &s.snap_len)) {
    abort_window("snap save failed");
    return;
  }
  // What the container does not carry is taken at the same moment, before the guest runs on, so
  // that restore can put back one consistent point.
  s.snap_timing = cpu_timing_of(*cpu);
  s.snap_pump = sdl_audio_pump_base();
  // The frame end that follows is number snap_frame + 1 and fills recording[0].
  s.snap_frame = s.frame;
  s.snap_csv = interrupts_get_cycles_since_vblank();
  s.snap_host_frame = s_frame_count;
  s.phase = kRecording;
  say("korvalith: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u "
      "host_f=%llu%s\n",
      s.window, s.snap_frame, pick, s.snap_len, s.cfg.span, s.snap_csv,
      static_cast<unsigned long long>(s.snap_host_frame), pick == hint ? "" : " (picked)");
}

// Compares the machine right after a load with how it was after the load of the first counted
// replay, which is kept as the reference. The result is only logged and does not enter the
// verdict; it tells a load that differs from a replay that drifts later.
void post_load_check() {
  ReplayFrame now{};
  digest_record(&now.rec);
  note_cpu(&now);
  const SelfcheckFrameRecord& r = now.rec;
  const int ovl = overlay_loader_registered_count();
  const int freeze = overlay_loader_load_frozen();
  if (s.pass == 1) {
    s.post_load = now;
    s.post_load_host_frame = s_frame_count;
    s.post_load_valid = 1;
    say("korvalith: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x "
        "ram=%08x cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
        s.window, now.pc, s.cfg.span, r.core.core, r.core.ram, r.core.cpu, r.core.clk,
        static_cast<unsigned long long>(now.cycles),
        static_cast<unsigned long long>(s_frame_count), ovl, freeze);
    return;
  }
  const ReplayFrame& ref = s.post_load;
  char parts[128];
  const bool differ = record_diff(ref.rec, r, parts, sizeof parts);
  say("korvalith: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
      "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu "
      "host_f=%llu/%llu ovl=%d freeze=%d\n",
      s.window, s.pass, now.pc, s.cfg.span, differ ? "MISMATCH" : "MATCH", differ ? parts : "-",
      ref.rec.core.core, r.core.core, ref.rec.core.ram, r.core.ram, ref.rec.core.cpu, r.core.cpu,
      ref.rec.core.clk, r.core.clk, static_cast<unsigned long long>(ref.cycles),
      static_cast<unsigned long long>(now.cycles),
      static_cast<unsigned long long>(s.post_load_host_frame),
      static_cast<unsigned long long>(s_frame_count), ovl, freeze);
  char label[48];
  if (differ) {
    std::snprintf(label, sizeof label, "win#%u post_load", s.window);
    gpr_dump(ref.gpr, label);
  } else if (std::memcmp(ref.gpr, now.gpr, sizeof now.gpr) != 0) {
    std::snprintf(label, sizeof label, "win#%u post_load_gpr", s.window);
    gpr_dump(ref.gpr, label);
  }
  if (ref.pc != now.pc)
    say("korvalith: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s.window, ref.pc, now.pc);
}

// Loads the snapshot and jumps to its pc. On success it does not return, so the phase, pass number
// and replay index must all be set before the last line. It returns only if the load failed and
// the window was aborted.
void restore(const char* via) {
  s.load_after_present = 0;
  KernelBlessStats bless{};
  psx_kernel_bless_stats(&bless);
  say("korvalith: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x "
      "irq_resume=%08x irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u "
      "stores=%llu irqctx=%llu ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u "
      "kb_clean=%llu kb_mism=%llu\n",
      s.window, s.warming ? 0 : s.pass + 1, via, g_dirty_safe_resume_pc,
      psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
      static_cast<unsigned long long>(psx_last_irq_check_cycle()),
      static_cast<unsigned long long>(psx_interrupt_total_checks()),
      static_cast<unsigned>(psx_interrupt_fast_maintenance()), g_dirty_ram_code_gen,
      static_cast<unsigned long long>(g_guest_store_count),
      static_cast<unsigned long long>(g_irqctx_seq), g_ls_suppress_record, g_ls_mode,
      g_idle_skip_enabled, overlay_loader_registered_count(), dirty_ram_text_diverged_pages(),
      static_cast<unsigned long long>(bless.verified),
      static_cast<unsigned long long>(bless.refused));
  if (!boot_state_load_buffer(s.snap, s.snap_len, s.bios_checksum, s.entry_pc, s.cpu)) {
    abort_window("snap load failed");
    return;
  }
  // The order matters: the resync clears the CPU's ready cycles and load credits, so the kept
  // timing goes in after it. The vblank cycle count likewise follows the interrupt resync, so that
  // the snapshot's value is the one left standing.
  psx_cycles_resync_after_restore(s.cpu);
  put_cpu_timing(s.cpu, s.snap_timing);
  interrupts_resync_after_restore();
  interrupts_set_cycles_since_vblank(s.snap_csv);
  // The frame count is wound back too, so that each replay starts from the same number as the
  // recording.
  s_frame_count = s.snap_host_frame;
  overlay_loader_clear_lazy_miss();
  spu_cd_audio_reset();
  psx_frontend_on_rb_snap_loaded();
  sdl_audio_set_pump_base(s.snap_pump);  // in place of the resync the frontend asked for
  gpu_vblank_release_present_flush_guard();
  gpu_vblank_clear_deferred_present();
  s.replay_index = 0;
  if (s.warming) {
    s.phase = kReplaying;
    say("korvalith: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s.window,
        s.cpu->pc, s.cfg.span, via);
  } else {
    // The tallies belong to a whole window and are cleared only before its first counted replay;
    // later ones add to them.
    if (s.pass == 0) {
      s.drift_count = s.drift_first = s.cold_count = s.cold_first = 0;
      s.warm_count = s.warm_first = 0;
      s.drift_parts[0] = 0;
      s.post_load_valid = 0;
      s.post_load = ReplayFrame{};
    }
    // Must come before post_load_check, which takes pass 1 as the reference.
    ++s.pass;
    s.phase = kReplaying;
    post_load_check();
  }
  psx_scheduler_resume_at(s.cpu->pc);
}

// Only the comparison of replay 3 with replay 2 decides between PASS and FAIL. Drift (replay 1
// against the recording) and cold mismatches (replay 2 against replay 1) are printed but do not
// fail a window.
void verdict() {
  const u32 span = s.cfg.span;
  char drift[200];
  if (s.drift_count != 0)
    std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)",
                  s.drift_count, span, s.drift_first, s.drift_parts);
  else
    std::snprintf(drift, sizeof drift, "restore-drift 0/%u", span);
  char mash[32] = "";
  if (s.cfg.mash) std::snprintf(mash, sizeof mash, " mash_edges=%u", m.edges);
  if (s.warm_count == 0) {
    ++s.windows_passed;
    say("korvalith: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) "
        "mismatched=%u/%u; %s (pass=%u fail=%u)%s\n",
        s.window, span, span, s.cold_count, span, drift, s.windows_passed, s.windows_failed,
        mash);
  } else {
    ++s.windows_failed;
    say("korvalith: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
        "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)%s\n",
        s.window, s.warm_count, span, s.warm_first, s.cold_count, span, s.cold_first, drift,
        s.windows_passed, s.windows_failed, mash);
  }
  end_window();
}

// Handles one replayed frame end. Priming replays compare nothing; they only run the window
// through. Of the counted ones, the first is held against the recording and each later one against
// the replay before it. At the last frame of the span it arms the next restore or gives the
// verdict.
void replay_rules(const SelfcheckFrameRecord& cur) {
  const u32 span = s.cfg.span;
  const u32 i = s.replay_index;
  if (s.warming) {
    if (++s.replay_index < span) return;
    // With prime 2, the first priming replay leaves 1 and repeats; the second leaves 0 and hands
    // over to the counted replays.
    if (s.prime_left == 0 || --s.prime_left == 0) {
      say("korvalith: selfcheck win#%u ambient-prime done — starting counted resims\n", s.window);
      s.warming = 0;
      s.pass = 0;
    } else {
      say("korvalith: selfcheck win#%u ambient-prime pass done (%u left)\n", s.window,
          s.prime_left);
    }
    arm_restore();
    return;
  }
  char parts[128];
  ReplayFrame& prev = s.prev[i];
  if (s.pass == 1) {
    prev.rec = cur;
    // The caller passes zeroed pads, so the recorded ones are copied in to keep the entry
    // complete.
    std::memcpy(prev.rec.pads, s.recording[i].pads, sizeof prev.rec.pads);
    note_cpu(&prev);
    // The counter goes up for each differing frame, but the body runs only when it was 0, so the
    // index and parts kept are those of the first difference.
    if (record_diff(s.recording[i], cur, parts, sizeof parts) && s.drift_count++ == 0) {
      s.drift_first = i;
      std::snprintf(s.drift_parts, sizeof s.drift_parts, "%s", parts);
    }
  } else if (s.pass == 2) {
    if (record_diff(prev.rec, cur, parts, sizeof parts) && s.cold_count++ == 0) {
      s.cold_first = i;
      say("korvalith: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s.window, i,
          parts, prev.pc, s.cpu->pc);
      char label[48];
      std::snprintf(label, sizeof label, "win#%u cold idx=%u", s.window, i);
      gpr_dump(prev.gpr, label);
      interrupts_log_last_vblank_irqctx(label);
    }
    // Overwrites replay 1 with replay 2, so that the third replay is measured against the second.
    // It has to follow the messages above, which still print the old values.
    prev.rec = cur;
    note_cpu(&prev);
  } else if (record_diff(prev.rec, cur, parts, sizeof parts)) {
    const u64 cyc = psx_cycle_count;
    say("korvalith: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x "
        "cpu=%08x/%08x clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu "
        "d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
        s.window, i, parts, prev.rec.core.core, cur.core.core, prev.rec.core.ram, cur.core.ram,
        prev.rec.core.cpu, cur.core.cpu, prev.rec.core.clk, cur.core.clk, prev.rec.av, cur.av,
        prev.rec.cd, cur.cd, prev.rec.sio.sioT, cur.sio.sioT,
        static_cast<unsigned long long>(prev.cycles), static_cast<unsigned long long>(cyc),
        static_cast<long long>(cyc - prev.cycles), prev.csv, interrupts_get_cycles_since_vblank(),
        static_cast<unsigned long long>(s_frame_count), prev.pc, s.cpu->pc);
    if (s.warm_count++ == 0) {
      s.warm_first = i;
      char label[48];
      std::snprintf(label, sizeof label, "win#%u idx=%u", s.window, i);
      gpr_dump(prev.gpr, label);
      interrupts_log_last_vblank_irqctx(label);
    }
  }
  if (++s.replay_index < span) return;
  if (s.pass == 1) {
    if (s.cfg.fault) {
      // Flips one bit in the kept digest of replay 1, not in guest RAM, so replay 2 should report
      // a ram difference there: index 16 for a span of 32.
      s.prev[span / 2].rec.core.ram ^= 1;
      say("korvalith: selfcheck win#%u fault injected idx=%u\n", s.window, span / 2);
    }
    arm_restore();
  } else if (s.pass == 2) {
    arm_restore();
  } else {
    verdict();
  }
}

// Feeds one recorded frame to the pads. Slots that got no sample while recording are left as they
// are.
void apply_recorded_pads(const SelfcheckFrameRecord& r) {
  for (int slot = 0; slot < kPadSlots; ++slot) {
    const SelfcheckPadSample& p = r.pads[slot];
    if (!p.present) continue;
    if (sio_pad_on_multitap(slot) == 1) sio_set_pad_config_capable(slot, 0);
    sio_set_pad_state_slot(slot, p.buttons);
    sio_set_pad_sticks(slot, p.lx, p.ly, p.rx, p.ry);
    sio_request_pad_type(slot, p.analog != 0);
  }
}

bool window_may_open(int skip) {
  return s.frame >= s.next_window && skip == 0 && fntrace_is_game_started() == 1 &&
         gpu_display_is_depth24() == 0 && savestate_pending() == 0;
}

}  // namespace

// Without the environment switch the phase stays kOff and the hooks below do nothing. The HLE
// scheduler is required because a restore ends in a jump into its loop.
void psx_selfcheck_init(CPUState* cpu, u32 bios_checksum, u32 entry_pc) {
  if (!env_on("PSX_RB_SELFCHECK")) return;
  if (!psx_hle_scheduler_enabled()) {
    say("korvalith: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  s.cpu = cpu;
  s.bios_checksum = bios_checksum;
  s.entry_pc = entry_pc;
  read_settings();
  m = Mash{};
  m.rng = s.cfg.mash_seed;
  s.phase = kArmed;
  s.next_window = 900;
  if (g_idle_skip_enabled > 0) {
    g_idle_skip_enabled = 0;
    say("korvalith: selfcheck — idle_skip forced off\n");
  }
  say("korvalith: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u "
      "seed=%u\n",
      s.cfg.interval, s.cfg.span, s.cfg.fault, s.cfg.prime, s.cfg.mash, s.cfg.mash_rate,
      s.cfg.mash_seed);
}

int psx_selfcheck_enabled() { return s.phase != kOff ? 1 : 0; }
int psx_selfcheck_defer_present() { return s.phase >= kSnapWanted ? 1 : 0; }
// Already 1 while recording, not just during replays.
int psx_selfcheck_resim_active() { return s.phase >= kRecording ? 1 : 0; }
int psx_selfcheck_input_locked() { return psx_selfcheck_resim_active(); }
// Starts at the wait for a restore, so the frames run between the end of the recording and the
// jump get no host input either.
int psx_selfcheck_replay_input() { return s.phase >= kRestoreWanted ? 1 : 0; }

// Collects the pads of the current frame; a second call for a slot replaces the first. The frame
// end moves the samples into the record and clears them, so a slot that is not fed counts as
// absent.
void psx_selfcheck_note_pad(int slot, u16 buttons, u8 lx, u8 ly, u8 rx, u8 ry, int analog) {
  if (s.phase != kSnapWanted && s.phase != kRecording) return;
  if (slot < 0 || slot >= kPadSlots) return;
  s.staged[slot] = SelfcheckPadSample{buttons, lx, ly, rx, ry, static_cast<u8>(analog != 0), 1};
}

// Runs the window cycle, one step per guest frame. The frame number goes up before the phase is
// looked at, so deadlines and record indexes use the number of the frame just ended.
void psx_selfcheck_finish_frame(int skip) {
  if (s.phase == kOff) return;
  if (psx_netplay_active()) {
    say("korvalith: selfcheck off (netplay active)\n");
    drop_snapshot();
    overlay_loader_set_load_freeze(0);
    // Nothing but another init arms the check again, so it stays off after the netplay session
    // ends.
    s.phase = kOff;
    return;
  }
  if (s.phase == kReplaying) psx_scheduler_top_level_resume_clear();
  ++s.frame;
  switch (s.phase) {
    case kArmed:
      if (!window_may_open(skip)) return;
      ++s.window;
      std::memset(s.staged, 0, sizeof s.staged);
      // Holds overlay loading still from here until end_window, so that the recording and its
      // replays run against the same set of overlays.
      overlay_loader_set_load_freeze(1);
      s.phase = kSnapWanted;
      s.arm_deadline = s.frame + 10;
      return;
    case kSnapWanted:
      // Drops samples from frames that ended before the snapshot; only those since the latest
      // frame end can belong to the first recorded frame.
      std::memset(s.staged, 0, sizeof s.staged);
      if (s.frame > s.arm_deadline) abort_window("no BB-edge save opportunity");
      return;
    case kRecording: {
      // A user's load would replace the machine in the middle of the window, so a pending request
      // ends it.
      if (savestate_pending()) {
        abort_window("user savestate during record");
        return;
      }
      // With a snapshot at frame 950 and span 32, frame 951 gives e = 1 and fills recording[0];
      // frame 982 gives e = 32, fills recording[31] and arms the first restore.
      const u32 e = s.frame - s.snap_frame;
      if (e >= 1 && e <= s.cfg.span) {
        SelfcheckFrameRecord& r = s.recording[e - 1];
        digest_record(&r);
        std::memcpy(r.pads, s.staged, sizeof r.pads);
      }
      std::memset(s.staged, 0, sizeof s.staged);
      if (e == s.cfg.span) {
        s.pass = 0;
        s.prime_left = s.cfg.prime;
        s.warming = s.cfg.prime != 0 ? 1 : 0;
        arm_restore();
      }
      return;
    }
    case kRestoreWanted:
      if (s.frame > s.arm_deadline) abort_window("no BB-edge load opportunity");
      return;
    case kReplaying: {
      if (savestate_pending()) {
        abort_window("user savestate during replay");
        return;
      }
      // The pads are fed before the digest because the recording was digested after its pads were
      // fed. The other order would show pad state one frame late.
      apply_recorded_pads(s.recording[s.replay_index]);
      SelfcheckFrameRecord cur;
      digest_record(&cur);
      std::memset(cur.pads, 0, sizeof cur.pads);
      replay_rules(cur);
      return;
    }
    default:
      return;
  }
}

void psx_selfcheck_poll(CPUState* ctx, u32 resume_pc) {
  if (psx_netplay_active()) return;
  if (s.phase == kSnapWanted) {
    CPUState* cpu = ctx != nullptr ? ctx : s.cpu;
    if (cpu != nullptr) take_snapshot(cpu, resume_pc);
  } else if (s.phase == kRestoreWanted && !s.load_after_present) {
    if (s.snap == nullptr) abort_window("no snap blob");
    else if (s.cpu != nullptr) restore("poll");
  }
}

void psx_selfcheck_flush_load() {
  if (s.phase != kRestoreWanted || !s.load_after_present || psx_netplay_active()) return;
  if (s.cpu == nullptr) abort_window("load with null cpu");
  else if (s.snap == nullptr) abort_window("no snap blob");
  else restore("present");
}

int psx_selfcheck_mash_override(u16* word) {
  if (!s.cfg.mash || word == nullptr) return 0;
  // While a restore is awaited or a replay runs, the recorded pads are the input and a random word
  // would disturb them. The generator also does not advance then.
  if (s.phase == kOff || s.phase == kRestoreWanted || s.phase == kReplaying) return 0;
  // Repeated calls within one frame get the same word.
  if (m.latched_frame != static_cast<s64>(s.frame)) mash_update(s.frame);
  *word = m.word;
  return 1;
}

// Lists at most 12 differing registers as kept/current. A 13th only adds the trailing dots, so n
// stays 12. An entry takes up to 22 characters, 264 for twelve, which fits the 400-byte list.
void psx_selfcheck_gpr_diff_text(const u32* kept, const CPUState* cpu, const char* label,
                                 char* out, int size) {
  char list[400] = "";
  size_t used = 0;
  int n = 0;
  bool more = false;
  for (int r = 0; r < 32; ++r) {
    if (kept[r] == cpu->gpr[r]) continue;
    if (n == 12) {
      more = true;
      break;
    }
    const int w = std::snprintf(list + used, sizeof list - used, "%sr%d=%08x/%08x",
                                n ? " " : "", r, kept[r], cpu->gpr[r]);
    if (w > 0) used += static_cast<size_t>(w);
    ++n;
  }
  std::snprintf(out, static_cast<size_t>(size), "korvalith: selfcheck %s gpr_diff n=%d %s%s\n",
                label, n, n ? list : "(none)", more ? " ..." : "");
}

SelfcheckSettings psx_selfcheck_settings() { return s.cfg; }
int psx_selfcheck_phase() { return s.phase; }
u32 psx_selfcheck_frame_counter() { return s.frame; }

u16 psx_selfcheck_mash_word_for_tests(u32 frame_counter) {
  // Shares the latch with the override: the same number twice gives the same word, while a
  // different number, even a lower one, draws onward.
  if (m.latched_frame != static_cast<s64>(frame_counter)) mash_update(frame_counter);
  return m.word;
}

void psx_selfcheck_set_phase_for_tests(int phase) { s.phase = phase; }

void psx_selfcheck_reset_for_tests() {
  // The snapshot has to be freed before State is overwritten, or its pointer would be lost.
  drop_snapshot();
  s = State();
  m = Mash{};
}
