// Parity trace: guest control-flow events (dispatches, thread changes,
// exception returns, yields, saves, restores) with the current guest thread
// and up to six watched words and their last writers; a thread filter and a
// trigger that freezes the trace. Emulation thread only.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"

constexpr int kParityWatch = 6;
constexpr uint32_t kParitySlots = 131072;

struct ParityRecord {
  uint64_t seq;
  uint32_t frame, kind;
  uint64_t cycle;
  uint32_t cur_tcb, pc, ra, sp, epc, state, target;
  uint32_t w[kParityWatch];
  uint32_t wwpc[kParityWatch];
  uint64_t wwcy[kParityWatch];
  uint32_t wwf[kParityWatch];
  uint32_t wwt[kParityWatch];
};

// Reads the guest word at an address for the trace.
using ParityWordReader = uint32_t (*)(CPUState* user, uint32_t address);

void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off,
                         uint32_t state_off, const uint32_t* watch, int count);
void parity_trace_arm(int on);
int parity_trace_is_armed();
int parity_trace_is_frozen();
uint64_t parity_trace_total();
uint64_t parity_trace_reads_total();
void parity_trace_reset();
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityWordReader reader, CPUState* user);
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc);
void parity_trace_note_read(uint32_t address, uint32_t reader_pc, uint32_t value);
// Copy the newest min(count, held) records, oldest first; return the number.
unsigned parity_trace_get(ParityRecord* out, unsigned count);
unsigned parity_trace_reads_get(ParityRecord* out, unsigned count);
// "dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger", else "?".
const char* parity_kind_str(uint32_t kind);
