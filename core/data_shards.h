// Data shards: whole guest function calls that only compute data, recorded
// once (arguments, the bytes read before written, the bytes written, the
// registers left and the cycles taken) into a ".dss" file and replayed
// later when the arguments and the recorded inputs match RAM. Nothing in
// this runtime switches it on: the translated code would call
// psx_datashard_enter and psx_datashard_ret around selected functions.
// Main thread only.
#pragma once
#include <cstddef>

#include "core/cpu_state.h"

// Offsets into one space: RAM at 0..0x1FFFFF, the scratchpad at
// 0x200000..0x2003FF.
constexpr u32 kShardSpace = 0x200400;
constexpr u32 kShardScratchBase = 0x200000;

struct ShardRange {
  u32 offset;
  u32 length;
};

struct DataShard {
  DataShard* next;
  u32 key;
  u32 input_crc;
  u32 args[4];
  u32 n_in, n_out;
  ShardRange* in_ranges;
  u8* in_bytes;
  ShardRange* out_ranges;
  u8* out_bytes;
  u32 in_len, out_len;
  u32 regs[19];  // r1-r15, r24, r25, hi, lo
  u64 cycles;
  u32 replays;
};

void ds_init(const char* cache_dir, const char* sub_dir);
void ds_set_enabled(int on);
int psx_datashard_enter(CPUState* ctx, u32 key);
void psx_datashard_ret(CPUState* ctx);

// Hooks of the memory map (word and half accesses) and the kernel.
void ds_note_read(u32 address, u32 width_bytes);
void ds_note_write(u32 address, u32 width_bytes);
void ds_note_dma_write();
void ds_note_thread_switch();
void ds_note_mmio();

void ds_load_key(u32 key);
void ds_persist(const DataShard* shard);
int ds_stats_json(char* buf, int size);

// Parses one ".dss" image for key into a fresh shard; null when the image
// is short, of another key, or any count or range is out of bounds.
DataShard* ds_parse_shard(const u8* data, size_t size, u32 key);
void ds_free_shard(DataShard* shard);

// Drops every shard, counter and recording (tests).
void ds_reset_for_tests();
