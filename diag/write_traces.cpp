// Producers of the watch family: the store hook that feeds the four write
// traces, the byte-watchpoint check and the call-focus recorder. All run on
// the emulation thread without locks.
#include "diag/write_traces.h"

#include <cstdlib>
#include <cstring>

#include "core/dma.h"
#include "core/memory.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "platform/fd_writer.h"

namespace {

// RAM locations of the game this runtime serves that a client most often
// asks about; loaded as the starting range set.
constexpr WriteTraceRange kDefaultRanges[kWtraceDefaultRanges] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},   {0x66940, 0x66954},
    {0x1B6810, 0x1B6830}, {0x7514, 0x7518},     {0x7528, 0x7530},   {0x755A, 0x755C},
    {0x7520, 0x7524},     {0x74A4, 0x74A8},     {0x75C0, 0x75C8},   {0x74B8, 0x74C0},
    {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0}, {0x97420, 0x97430},
    {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};

// Bit set of armed traces. Change it through write_trace_set_armed, which keeps the memory map's
// hook count in step.
u32 s_armed = 0;
bool s_held = false;  // a debug dump reads the stores across polls: nothing is recorded

template <class T>
T* alloc_zeroed(u32 slots) {
  // calloc hands back untouched zero pages: a store that is never armed
  // costs address space only.
  return static_cast<T*>(std::calloc(slots, sizeof(T)));
}

// A guest word from main RAM; 0 for anything else (no device reads).
u32 ram_word(u32 address) {
  // Masking removes the segment bits, so 0x80012345 and 0xA0012345 both become 0x00012345. The
  // highest accepted address, 0x1FFFFC, is the last word of the 2 MB of RAM, and unaligned
  // addresses read the word that contains them.
  const u32 phys = address & 0x1FFFFFFFu;
  if (phys > 0x1FFFFC) return 0;
  u32 v;
  std::memcpy(&v, memory_get_ram_ptr() + (phys & ~3u), 4);
  return v;
}
// Picks a lane out of the aligned little-endian word: a halfword address ending in binary 10
// shifts by 16, and a byte address ending in binary 11 shifts by 24.
u32 ram_half(u32 address) { return (ram_word(address) >> ((address & 2) * 8)) & 0xFFFF; }
u32 ram_byte(u32 address) { return (ram_word(address) >> ((address & 3) * 8)) & 0xFF; }

bool overlaps(u32 address, u32 width, const WriteTraceRange& r) {
  // Both spans are half open. For the range 0x79EB0 to 0x79EC0, a 4-byte store at 0x79EAE overlaps
  // because it ends at 0x79EB2, while a store at 0x79EC0 does not.
  return address < r.hi && address + width > r.lo;
}

void fill_full(WriteTraceEntry* e, u64 seq, u32 address, u32 old_value, u32 new_value, u32 width) {
  // Stores can arrive before a CPU is attached; the registers and pc then read as 0. The entry is
  // filled by position, so the order of values below must follow the order of members in
  // WriteTraceEntry. The last value is the DMA channel in progress, or -1 when no transfer is
  // running.
  const CPUState* c = debug_cpu_ptr;
  static const u32 kZero[32] = {};
  const u32* g = c ? c->gpr : kZero;
  *e = WriteTraceEntry{seq,       address,   old_value, new_value, g[31],  g_debug_current_func_addr,
                       g_debug_last_store_pc,
                       c ? c->pc : 0,
                       g[29],     g[2],      g[3],      g[4],      g[5],   g[6],
                       g[7],      g[8],      g[9],      g[16],     g[17],  g[18],
                       g[19],     g[20],     g[21],     static_cast<u32>(s_frame_count),
                       static_cast<u8>(width),
                       static_cast<s8>(g_dma_exec_depth > 0 ? g_dma_cur_ch : -1)};
}

}  // namespace

WatchpointSlot s_watchpoints[kWatchSlots];
WriteTraceRange s_wtrace_ranges[kWtraceMaxRanges];
int s_wtrace_range_count = kWtraceDefaultRanges;
// The default set is in place before the server starts (a client reads it
// from the first request on).
[[maybe_unused]] static const bool s_defaults_loaded =
    (std::memcpy(s_wtrace_ranges, kDefaultRanges, sizeof kDefaultRanges), true);

WriteTraceEntry* s_wtrace = nullptr;
// The sequence number counts every entry recorded since init, and the head is always that number
// modulo the slot count.
u64 s_wtrace_seq = 0;
u32 s_wtrace_head = 0;
// Not a ring: it keeps the first entries and then stops filling, while the total goes on counting.
WriteTraceEntry* s_wtrace_boot = nullptr;
u32 s_wtrace_boot_count = 0;
u64 s_wtrace_boot_total = 0;
int s_wtrace_boot_range_count = 1;
WriteAllEntry* s_wtrace_all = nullptr;
u64 s_wtrace_all_seq = 0;
u32 s_wtrace_all_head = 0;
WriteTransEntry* s_wtrace_trans = nullptr;
u64 s_wtrace_trans_seq = 0;
int s_wtrace_trans_range_count = 1;
CallFocusEntry* s_call_focus = nullptr;
u64 s_call_focus_seq = 0;
u32 g_capture_freeze_frame = 0;

// Mirror of s_armed, updated with it in write_trace_set_armed. The store check in this file reads
// s_armed.
u32 g_write_trace_armed = 0;

void write_trace_set_armed(u32 bits, bool on) {
  // The shared hook count moves only when the set changes between empty and non-empty. Arming one
  // trace adds 1, arming a second adds nothing, disarming one of the two changes nothing, and
  // disarming the last takes the 1 away. Repeating a call is therefore harmless to the count.
  const u32 next = on ? (s_armed | bits) : (s_armed & ~bits);
  // One count in the memory map's armed total while any trace is armed.
  if (next && !s_armed) ++g_ram_store_hooks_armed;
  if (!next && s_armed) --g_ram_store_hooks_armed;
  s_armed = next;
  g_write_trace_armed = next;
}

u32 write_trace_armed() { return s_armed; }

void write_trace_zero(void* ring, size_t entry_size, u64 written, u32 capacity) {
  // Clears only the slots that were written, so the untouched pages of a large ring stay
  // uncommitted. With 10 entries in a larger ring, 10 slots are cleared; once it has wrapped, all
  // of them are. This relies on slots being filled from index 0.
  const u64 used = written < capacity ? written : capacity;
  if (ring && used) std::memset(ring, 0, static_cast<size_t>(used) * entry_size);
}

void debug_write_traces_init() {
  // Buffers are allocated on the first call and kept by later ones, which only rewind the
  // counters. Old entries stay in memory but are no longer reachable through the counts. A failed
  // allocation leaves a null pointer, which the recording paths check. The armed bits are not
  // changed here.
  if (!s_wtrace) s_wtrace = alloc_zeroed<WriteTraceEntry>(kWtraceSlots);
  if (!s_wtrace_boot) s_wtrace_boot = alloc_zeroed<WriteTraceEntry>(kWtraceBootSlots);
  if (!s_wtrace_all) s_wtrace_all = alloc_zeroed<WriteAllEntry>(kWtraceAllSlots);
  if (!s_wtrace_trans) s_wtrace_trans = alloc_zeroed<WriteTransEntry>(kWtraceTransSlots);
  if (!s_call_focus) s_call_focus = alloc_zeroed<CallFocusEntry>(kCallFocusSlots);
  s_wtrace_seq = 0;
  s_wtrace_head = 0;
  s_wtrace_boot_count = 0;
  s_wtrace_boot_total = 0;
  s_wtrace_all_seq = 0;
  s_wtrace_all_head = 0;
  s_wtrace_trans_seq = 0;
  s_call_focus_seq = 0;
  std::memcpy(s_wtrace_ranges, kDefaultRanges, sizeof kDefaultRanges);
  s_wtrace_range_count = kWtraceDefaultRanges;
  s_wtrace_boot_range_count = 1;
  s_wtrace_trans_range_count = 1;
  std::memset(s_watchpoints, 0, sizeof s_watchpoints);
}

// Called for RAM (offset) and scratchpad (physical) stores while a trace is
// armed; `address` is physical.
void write_traces_hold(bool on) { s_held = on; }

void debug_server_trace_write_check(u32 address, u32 old_value, u32 new_value, u32 width) {
  const u32 armed = s_armed;
  if (!armed || s_held) return;
  // One store can land in several traces, since each armed bit is tested on its own below. Each
  // trace numbers its entries separately.
  address &= 0x1FFFFFFFu;
  if ((armed & kArmRanged) && s_wtrace) {
    for (int i = 0; i < s_wtrace_range_count; ++i) {
      if (!overlaps(address, width, s_wtrace_ranges[i])) continue;
      fill_full(&s_wtrace[s_wtrace_head], s_wtrace_seq, address, old_value, new_value, width);
      ++s_wtrace_seq;
      s_wtrace_head = static_cast<u32>(s_wtrace_seq % kWtraceSlots);
      // The first matching range ends the search, so a store covered by two ranges is recorded
      // once.
      break;
    }
  }
  // Decided by the store's first byte alone, whereas the ranged trace above looks for overlap
  // across the whole width.
  const bool in_watch = address >= kWtraceWatchLo && address < kWtraceWatchHi;
  if ((armed & kArmBoot) && in_watch) {
    if (s_wtrace_boot && s_wtrace_boot_count < kWtraceBootSlots) {
      fill_full(&s_wtrace_boot[s_wtrace_boot_count], s_wtrace_boot_total, address, old_value, new_value,
                width);
      ++s_wtrace_boot_count;
    }
    // Counts stores that found the buffer full as well, so the total minus the stored count is the
    // number dropped.
    ++s_wtrace_boot_total;
  }
  if ((armed & kArmAll) && s_wtrace_all) {
    const CPUState* c = debug_cpu_ptr;
    // No address filter applies here, so the entry is kept small: the new value without the old
    // one, and only the return address from the registers.
    s_wtrace_all[s_wtrace_all_head] =
        WriteAllEntry{s_wtrace_all_seq, address,    new_value,
                      g_debug_last_store_pc,
                      c ? c->gpr[31] : 0,
                      static_cast<u32>(s_frame_count),
                      static_cast<u8>(width)};
    ++s_wtrace_all_seq;
    s_wtrace_all_head = static_cast<u32>(s_wtrace_all_seq % kWtraceAllSlots);
  }
  // Transitions: stores that change the value.
  if ((armed & kArmTrans) && in_watch && old_value != new_value && s_wtrace_trans) {
    const CPUState* c = debug_cpu_ptr;
    static const u32 kZero[32] = {};
    const u32* g = c ? c->gpr : kZero;
    // Besides the registers, this saves the stack words at sp + 0x20 and sp + 0x40. They read as 0
    // when there is no CPU or when the stack lies outside main RAM.
    s_wtrace_trans[s_wtrace_trans_seq % kWtraceTransSlots] =
        WriteTransEntry{s_wtrace_trans_seq, address,
                        old_value,          new_value,
                        g_debug_last_store_pc,
                        g_debug_current_func_addr,
                        g[31],              g[29],
                        g[16],              g[17],
                        g[18],              g[19],
                        c ? ram_word(g[29] + 0x20) : 0,
                        c ? ram_word(g[29] + 0x40) : 0,
                        static_cast<u32>(s_frame_count),
                        static_cast<u8>(width)};
    ++s_wtrace_trans_seq;
  }
}

void call_focus_record(const CPUState* cpu, u32 func) {
  // The armed bits are not consulted here; only a missing buffer, a null cpu or a hold stops the
  // recording.
  if (!s_call_focus || !cpu || s_held) return;
  const u32* g = cpu->gpr;
  // The first argument register is treated as the address of an object, and fixed offsets from it
  // are saved along with some stack words. If the argument is really a number, those fields hold
  // whatever RAM lies there, or 0 outside RAM.
  const u32 sp = g[29], o = g[4];
  CallFocusEntry& e = s_call_focus[s_call_focus_seq % kCallFocusSlots];
  // Filled by position like the trace entries, so a new member needs its value at the matching
  // place in this list.
  e = CallFocusEntry{s_call_focus_seq,
                     func,
                     g[31],
                     g_debug_last_store_pc,
                     static_cast<u32>(s_frame_count),
                     sp,
                     g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[16], g[17], g[18], g[19],
                     ram_word(sp + 0x10), ram_word(sp + 0x14), ram_word(sp + 0x18), ram_word(sp + 0x20),
                     ram_word(sp + 0x40),
                     o,
                     ram_word(o + 0x10), ram_word(o + 0x14), ram_word(o + 0x18), ram_word(o + 0x30),
                     ram_half(o + 0x30), ram_half(o + 0x32),
                     ram_byte(o + 0x34), ram_byte(o + 0x35), ram_byte(o + 0x36), ram_byte(o + 0x37),
                     ram_byte(o + 0x38),
                     ram_word(o + 0x3C), ram_word(o + 0x40),
                     ram_byte(o + 0x44), ram_byte(o + 0x45), ram_byte(o + 0x46), ram_byte(o + 0x49),
                     ram_byte(o + 0x4A), ram_half(o + 0x50), ram_byte(o + 0xE0), ram_byte(o + 0xE3),
                     ram_byte(o + 0xE4), ram_byte(o + 0xE5), ram_byte(o + 0xE6), ram_byte(o + 0xE8),
                     ram_byte(o + 0xE9), ram_byte(o + 0xEA)};
  ++s_call_focus_seq;
}

void watchpoints_check(int connected) {
  // Nothing is compared while this returns early, so stored values stay as they were. A byte that
  // changed in the meantime is reported by the next full check, against the old value.
  if (debug_server_fmv_quiet() || !connected) return;
  for (WatchpointSlot& w : s_watchpoints) {
    if (!w.active) continue;
    const u8 now = static_cast<u8>(psx_read_byte(w.addr));
    // This compares samples and does not see single stores. A byte going 1, 2, 3 between checks
    // gives one event from 1 to 3, and one that returns to 1 gives none.
    if (now == w.value) continue;
    debug_server_send_fmt(
        "{\"event\":\"watchpoint\",\"addr\":\"0x%08X\",\"old\":\"0x%02X\",\"new\":\"0x%02X\",\"frame\":%llu}",
        w.addr, w.value, now, static_cast<unsigned long long>(s_frame_count));
    // Updated after the send, because the event prints the old value.
    w.value = now;
  }
}

void debug_server_check_watchpoints() { watchpoints_check(debug_server_is_connected()); }

namespace {

// The newest n entries of a ring; seq s sits in slot s mod capacity.
template <class Entry, class Print>
void dump_newest(platform::FdWriter& w, const Entry* ring, u64 total, u32 capacity, u32 limit, Print print) {
  w.put("[", 1);
  // The count is the smallest of total, capacity and limit. With total 10, capacity 8 and limit 3,
  // sequence numbers 7, 8 and 9 are printed, oldest first. An empty or unallocated ring prints an
  // empty list.
  u64 n = total < capacity ? total : capacity;
  if (n > limit) n = limit;
  if (!ring) n = 0;
  for (u64 s = total - n; s < total; ++s) print(ring[s % capacity], s == total - n ? "" : ",");
  w.put("]", 1);
}

}  // namespace

void debug_server_freeze_dump_wtrace_all_json(platform::FdWriter& w, u32 limit) {
  // The ring's running total is passed, not its head, because the slot positions are worked out
  // from sequence numbers.
  dump_newest(w, s_wtrace_all, s_wtrace_all_seq, kWtraceAllSlots, limit, [&](const WriteAllEntry& e, const char* sep) {
    w.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"frame\":%u,"
          "\"w\":%u}",
          sep, static_cast<unsigned long long>(e.seq), e.addr, e.nw, e.pc, e.ra, e.frame, unsigned{e.w});
  });
}

void debug_server_freeze_dump_wtrace_json(platform::FdWriter& w, u32 limit) {
  // Prints a subset of each entry: the saved registers from 16 to 21 and the DMA channel are left
  // out.
  dump_newest(w, s_wtrace, s_wtrace_seq, kWtraceSlots, limit, [&](const WriteTraceEntry& e, const char* sep) {
    w.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
          "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
          "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
          sep, static_cast<unsigned long long>(e.seq), e.addr, e.old, e.nw, e.ra, e.func, e.pc, e.cpu_pc, e.sp,
          e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.t0, e.t1, e.frame, unsigned{e.w});
  });
}
