// Byte watchpoints, the four records of guest stores (ranged, boot,
// all-writes, transitions) and the call-focus ring. The stores are fed by
// the memory map's store hook, which only runs while a trace is armed;
// debug commands arm them, so a run without a client pays nothing.
#pragma once
#include "core/cpu_state.h"

struct WatchpointSlot {
  u32 addr;  // as the client sent it
  u8 value;  // byte last seen
  s32 active;
};
constexpr int kWatchSlots = 8;
extern WatchpointSlot s_watchpoints[kWatchSlots];

struct WriteTraceRange {
  u32 lo, hi;  // physical, lo <= address < hi
};
constexpr int kWtraceMaxRanges = 64;
constexpr int kWtraceDefaultRanges = 22;
extern WriteTraceRange s_wtrace_ranges[kWtraceMaxRanges];
extern int s_wtrace_range_count;

struct WriteTraceEntry {
  u64 seq;
  u32 addr, old, nw;
  u32 ra, func, pc, cpu_pc, sp;
  u32 v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3, s4, s5;
  u32 frame;
  u8 w;
  s8 dma_ch;
};
struct WriteAllEntry {
  u64 seq;
  u32 addr, nw, pc, ra, frame;
  u8 w;
};
struct WriteTransEntry {
  u64 seq;
  u32 addr, old, nw, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40, frame;
  u8 w;
};
struct CallFocusEntry {
  u64 seq;
  u32 func, ra, pc, frame;
  u32 sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3;
  u32 stk10, stk14, stk18, stk20, stk40;
  u32 obj, obj10, obj14, obj18, obj30, obj30_0, obj30_1, obj34, obj35, obj36, obj37, obj38, obj3c, obj40,
      obj44, obj45, obj46, obj49, obj4a, obj50, obje0, obje3, obje4, obje5, obje6, obje8, obje9, objea;
};

constexpr u32 kWtraceSlots = 0x40000;
constexpr u32 kWtraceBootSlots = 0x40000;
constexpr u32 kWtraceAllSlots = 0x400000;
constexpr u32 kWtraceTransSlots = 0x100000;
constexpr u32 kCallFocusSlots = 0x100000;

// Ranged trace: record seq lives in slot seq mod size, head is the next slot.
extern WriteTraceEntry* s_wtrace;
extern u64 s_wtrace_seq;
extern u32 s_wtrace_head;
// Boot buffer: filled from slot 0, never wrapped; total counts every
// matching store, stored only those that fitted.
extern WriteTraceEntry* s_wtrace_boot;
extern u32 s_wtrace_boot_count;
extern u64 s_wtrace_boot_total;
extern int s_wtrace_boot_range_count;
extern WriteAllEntry* s_wtrace_all;
extern u64 s_wtrace_all_seq;
extern u32 s_wtrace_all_head;
extern WriteTransEntry* s_wtrace_trans;
extern u64 s_wtrace_trans_seq;
extern int s_wtrace_trans_range_count;
extern CallFocusEntry* s_call_focus;
extern u64 s_call_focus_seq;

// What the store hook records; one bit per trace.
enum : u32 {
  kArmRanged = 1,
  kArmBoot = 2,
  kArmAll = 4,
  kArmTrans = 8,
};
// Arms or disarms the traces in `bits`; the memory map's quick store path
// is left only while at least one is armed.
void write_trace_set_armed(u32 bits, bool on);
u32 write_trace_armed();
// The same bits, tested by the memory map before it calls the store hook.
extern u32 g_write_trace_armed;

// The boot and transition traces watch main RAM.
constexpr u32 kWtraceWatchLo = 0x0, kWtraceWatchHi = 0x200000;

// Called by debug_server_init: allocates the stores that do not exist yet
// (zero pages, so untouched slots cost no memory), zeroes the counters,
// loads the default ranges and clears the watchpoint slots.
void debug_write_traces_init();
// While on, the write traces and the call-focus ring record nothing (a
// debug dump reads them across polls).
void write_traces_hold(bool on);
// Zeroes the slots a store of `capacity` slots has used after `written`
// records (the others were never written).
void write_trace_zero(void* ring, size_t entry_size, u64 written, u32 capacity);

// Call focus: one wide snapshot per call into an armed function-trace
// target; the object is the one a0 points to (fields read from RAM only).
void call_focus_record(const CPUState* cpu, u32 func);

// The function-entry ring of the dispatch statistics: records ever
// written, and the function of record `seq` (false when the ring no longer
// holds it or does not exist).
u64 debug_fn_entry_total();
bool debug_fn_entry_func(u64 seq, u32* func);

// Hot functions among the last `window` function entries before `end`
// (entry seq's function from `get`): at most 16 slots, highest count first.
struct HotFunction {
  u32 func, count;
};
struct HotHistogram {
  HotFunction slots[16];
  int used;
  u32 min, max, examined;
};
void hot_function_histogram(u64 end, int window, bool (*get)(u64 seq, u32* func), HotHistogram* out);

// Watchpoint check against the given connection state (the real check
// passes debug_server_is_connected()).
void watchpoints_check(int connected);

namespace platform {
class FdWriter;
}
// Freeze-dump sections: the newest min(total, capacity, limit) entries of
// the all-writes and ranged rings as a JSON array, oldest first.
void debug_server_freeze_dump_wtrace_all_json(platform::FdWriter& w, u32 limit);
void debug_server_freeze_dump_wtrace_json(platform::FdWriter& w, u32 limit);

// The capture freeze frame (set and read by capture_freeze only).
extern u32 g_capture_freeze_frame;
