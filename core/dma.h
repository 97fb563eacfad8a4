// DMA controller: seven channels (0/1 MDEC, 2 GPU, 3 CD-ROM, 4 SPU,
// 5 parallel port, 6 ordering-table clear), DPCR/DICR and interrupt 3.
// MDEC, CD-ROM and GPU linked-list transfers run against the guest clock;
// GPU and SPU blocks move at once and complete after a delay. Main thread
// only.
#pragma once
#include "core/snapshot_cursor.h"
#include "platform/types.h"

// ---- Shared state ----
extern s32 g_dma_exec_depth;    // > 0 while DMA code runs (its bus accesses are DMA accesses)
extern s32 g_dma_cur_ch;        // channel being serviced, -1 otherwise
extern u32 g_dma_cur_madr, g_dma_cur_bcr;
extern u32 g_dma_initiator_pc;  // store pc that started the running transfer
extern u32 s_dma_ch_initiator_pc[7];

// ---- GPU linked-list walker ----
struct DmaLinkedListWalker {
  u8 active;
  u8 phase;         // 1 header, 2 payload, 3 wait for the last node's words
  u8 node_emitted;
  u8 aborted;
  u32 start_addr;
  u32 node_addr;
  u32 next_addr;    // 0xFFFFFF ends the list
  u32 node_words;
  u32 countdown;    // cycles until the next step
  u32 nodes;
  u32 node_limit;
  u32 total_words;
  s32 empty_index;  // payload-less nodes passed, minus one (the OT rank)
};

// Any slot but read_word may be null (skipped).
struct DmaLinkedListOps {
  u32 (*resolve)(void* ctx, u32 address);
  u32 (*read_word)(void* ctx, u32 address);
  s32 (*begin_node)(void* ctx, u32 node, u32 words);  // 0 = skip the node's words
  void (*emit_word)(void* ctx, u32 address, u32 word);
  void (*complete)(void* ctx, s32 aborted);
};

extern DmaLinkedListWalker gpu_linked_list;

void dma_gpu_ll_start(DmaLinkedListWalker* w, u32 address, u32 node_limit);
void dma_gpu_ll_cancel(DmaLinkedListWalker* w);
u32 dma_gpu_ll_cycles_to_event(const DmaLinkedListWalker* w);
// At most one step per call; cycles beyond the countdown are not carried.
void dma_gpu_ll_advance(DmaLinkedListWalker* w, u32 cycles, const DmaLinkedListOps* ops, void* ctx);

// ---- Diagnostics ----
struct DmaTraceRecord {
  u64 seq;
  u32 frame;
  u32 kind;  // 'S' start, 'C' completion, 'W' DICR write
  s32 ch;    // -1 for 'W'
  u32 words;
  u32 reg_addr;
  u32 value;
  u32 lane_mask;
  u32 madr, bcr, chcr;
  u32 dpcr;
  u32 dicr_before, dicr_after;
  u32 i_stat_before, i_stat_after;
  u32 func;
  u32 pc;
};

struct CdromDmaHistoryRecord {
  u64 seq;
  u32 frame_start, frame_end;
  u32 start_addr, final_addr;
  u32 requested_words, moved_words;
  u32 bcr, chcr, dpcr;
  u32 dicr_start, dicr_end;
  u32 i_stat_start, i_stat_end;
  u32 func, pc;
  s32 lba, sector_size, sector_read_pos_start, sector_read_pos_end;
  u8 mode;
  u8 sector_available_start, sector_available_end;
  u8 completed;
  u8 first_count, last_count;
  u32 first_words[16];
  u32 last_words[16];  // oldest first
};

struct DmaDebugChannel {
  u32 madr, bcr, chcr;
  u32 active, remaining_words, cycles_accum;
};
struct DmaDebugState {
  u32 dpcr, dicr;
  DmaDebugChannel ch[7];
};

constexpr u32 kDmaTraceSize = 16384;
constexpr u32 kCdromDmaHistorySize = 8192;
constexpr u32 kCdDmaLogSize = 65536;

// ---- Device interface ----
void dma_init();
u32 dma_read(u32 address);
void dma_write(u32 address, u32 value);
void dma_write_masked(u32 address, u32 value, u32 mask);
void dma_advance(u32 cycles);
u32 dma_cycles_to_irq(u32 i_mask);
// As dma_cycles_to_irq, counting only channels whose DICR enables reach IRQ 3.
u32 dma_cycles_to_deliverable_irq(u32 i_mask);
// When dma_advance next has work (0xFFFFFFFF: none).
u32 dma_cycles_to_internal_event();
u32 dma_get_dicr();
u32 dma_get_dpcr();
s32 dma_cdrom_transfer_active();

u32 cd_dma_log_get_total();
// Entry i while still in the ring; otherwise only *lba = -1.
void cd_dma_log_get_entry(u32 i, s32* lba, u32* dest, u32* size);
u64 dma_debug_get_trace(const DmaTraceRecord** ring);
u64 dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring);
void dma_debug_clear_trace();
void dma_debug_clear_cdrom_history();
void dma_debug_get_state(DmaDebugState* out);

u32 dma_snapshot_bytes();  // 249
void dma_snapshot_write(u8* buf);
// 0 (nothing changed) for a null buffer, a size other than 249 or a field
// out of range.
s32 dma_snapshot_read(const u8* buf, u32 size);

// The device entry points DMA calls; tests substitute their own (null
// restores the machine's).
struct DmaDevicePorts {
  s32 (*cdrom_dma_ready)();
  u32 (*cdrom_dma_read)();
  u32 (*cdrom_dma_sector_word_count)();
  s32 (*cdrom_get_setloc_lba)();
  s32 (*mdec_dma_write_ready)();
  s32 (*mdec_dma_read_ready)();
  void (*mdec_dma_write_word)(u32 word);
  u32 (*mdec_dma_write_words)(const u32* words, u32 n);
  u32 (*mdec_dma_read_word)();
  void (*spu_dma_write)(u32 word);
  u32 (*spu_dma_read)();
  void (*gpu_write_gp0)(u32 word);
  u32 (*gpu_read_gpuread)();
};
void dma_set_ports_for_tests(const DmaDevicePorts* ports);
