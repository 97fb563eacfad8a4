// Movie decoder (MDEC): the guest feeds run-length coded DCT blocks through
// 0x1F801820 (or DMA channel 0) and takes 4-, 8-, 15- or 24-bit pixels back
// (or through DMA channel 1). A decode command runs whole the moment its
// last parameter word arrives. Main thread only.
#pragma once
#include "platform/types.h"

// Resets the decoder (15-bit, unsigned, quantisation tables of 1s, no IDCT
// table), clears the trace ring and runs the self-tests: a mismatch between
// the fast and the plain IDCT or colour paths aborts.
void mdec_init();

// Guest bus: 0x1F801820 data/command, 0x1F801824 status/control.
u32 mdec_read(u32 address);
void mdec_write(u32 address, u32 value);
// What mdec_read would return, without consuming output or noting the
// status word: the memory map merges narrow stores with it.
u32 mdec_peek(u32 address);

// DMA channels 0 (input) and 1 (output).
s32 mdec_dma_write_ready();
s32 mdec_dma_read_ready();
void mdec_dma_write_word(u32 word);
// A run of input words straight from guest RAM; returns the words taken.
u32 mdec_dma_write_words(const u32* words, u32 n);
u32 mdec_dma_read_word();
// Up to n output words; stops when the output runs out; returns the count.
u32 mdec_dma_read_words(u32* words, u32 n);
void mdec_debug_dma_in_start(u32 address);
void mdec_debug_dma_out_start(u32 address);
void mdec_debug_dma_in_end(u32 address, u32 words);  // adds to the DMA-in counter
void mdec_debug_dma_out_end(u32 address, u32 words);

// Movie activity for the vblank step and the native 4:3 decision.
int mdec_get_decode_count();
// A colour decode within the last n x 10 ms (+5 ms) of guest time.
int mdec_recently_active(int n);
// Cycles since the last colour decode; -1 when none (or it lies ahead).
s64 mdec_color_age_cycles();

// Save-state section 15: 340 bytes plus the parameter halfwords and the
// output bytes; a read returns 1 restored, 0 refused (nothing changed).
u32 mdec_snapshot_bytes();
void mdec_snapshot_write(u8* dst);
int mdec_snapshot_read(const u8* src, u32 size);

// The debug record: 21 words in this order.
struct MdecDebugState {
  u32 command, param_capacity, param_count, output_length, read_position, depth, signed_output,
      set_bit15, collecting, reserved_flag, data_in_request, data_out_request, last_status,
      units_decoded, rle_blocks, decode_result, params_consumed, params_at_start, dma_in_words,
      output_words_read, empty_reads;
};
static_assert(sizeof(MdecDebugState) == 21 * 4);
void mdec_debug_get_state(MdecDebugState* out);

// The trace ring (4096 entries; no decoder operation records into it).
// Kinds 1 reset, 2 ctrl_write, 3 cmd_begin, 4 cmd_done, 5 decode_done,
// 6/7 dma_in start/end, 8/9 dma_out start/end, 10 output_drained,
// 11 read_underflow.
struct MdecTraceEntry {
  u64 seq;
  u32 frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos, macroblocks,
      blocks, stop_reason, underruns;
};
static_assert(sizeof(MdecTraceEntry) == 56);
u64 mdec_debug_get_event_total();
// Entries with sequence numbers in [max(from, total - 4096), min(to, total)),
// at most n; returns how many were copied.
u32 mdec_debug_copy_events(u64 from, u64 to, MdecTraceEntry* out, u32 n);
void mdec_debug_clear();
// Test hook: appends an event (its seq is the ring's total) as a recorder would.
void mdec_debug_push_for_tests(const MdecTraceEntry& entry);
