// DMA controller. A start bit write runs try_execute; block transfers move
// their words at once, MDEC, CD-ROM and GPU linked-list transfers move them
// in dma_advance as the guest clock hands over cycles. Every completion goes
// through complete_transfer, which owns the DICR flag and interrupt 3.
#include "core/dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/crash_trace.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/mdec.h"
#include "overlay/overlay_capture.h"
#include "platform/env.h"

namespace {
// Channel c owns sixteen bytes from kBase + 16 * c: MADR at +0, BCR at +4, CHCR at +8. Seven
// channels end at 0x1F8010EF, so an address up to kChannelEnd yields an index from 0 to 6 and
// needs no further bounds check.
constexpr u32 kBase = 0x1F801080;
constexpr u32 kChannelEnd = 0x1F8010EF;
constexpr u32 kDpcrAddr = 0x1F8010F0;
constexpr u32 kDicrAddr = 0x1F8010F4;
// Bit 3 of every nibble is clear here, so after a reset no channel is enabled until the guest
// writes DPCR.
constexpr u32 kDpcrReset = 0x07654321;
// Keeps addresses word aligned and inside the 2 MB of RAM. A step past 0x1FFFFC wraps to 0.
constexpr u32 kAddrMask = 0x1FFFFC;
constexpr u32 kRamBytes = 0x200000;

constexpr u32 kChcrStepBack = 1u << 1;
constexpr u32 kChcrStart = 1u << 24;
constexpr u32 kChcrTrigger = 1u << 28;
constexpr u32 kChcrDone = kChcrStart | kChcrTrigger;

constexpr u32 kDicrForce = 1u << 15;
constexpr u32 kDicrMasterEnable = 1u << 23;
constexpr u32 kDicrFlags = 0x7F000000;
// The flag bits 24 to 30 are left out because a guest write clears them with ones, and bit 31 is
// left out because it is computed on reads.
constexpr u32 kDicrWritable = 0x00FF807F;
constexpr u32 kDicrIrqPending = 1u << 31;

// 0x80000 words is 2 MB, the whole of RAM. Longer block transfers halt the machine in try_execute
// and are refused in a save state.
constexpr u32 kGuardedMaxWords = 0x80000;
// Bounds a list whose links form a loop: the walker aborts once it has read this many headers.
constexpr u32 kLinkedListNodeLimit = 0x40000;
constexpr u32 kListEnd = 0xFFFFFF;
constexpr u32 kCdCaptureLimit = 0x1BFFFF;  // capture only DMA below this
constexpr u32 kMdecOutCost = 14;           // cycles per MDEC output word
constexpr u32 kSpuCyclesPerWord = 48;
constexpr u32 kIrqDma = 3;

// Event ring kinds.
constexpr u32 kEvDmaKick = 5, kEvDmaDone = 6, kEvDmaSched = 8, kEvEnq = 9, kEvDeq = 10;

enum : u32 { kChMdecIn = 0, kChMdecOut = 1, kChGpu = 2, kChCdrom = 3, kChSpu = 4, kChPio = 5, kChOtc = 6 };
}  // namespace

struct DmaChannel {
  u32 madr, bcr, chcr;
};
// A transfer whose words move during dma_advance, used by both MDEC channels and the CD-ROM.
// remaining_words counts down while total_words stays, and their equality tells the CD-ROM path
// that no word has moved yet. The current address is not kept here but in the channel's MADR.
struct DmaAsyncTransfer {
  u8 active;
  u8 started;
  u32 total_words;
  u32 remaining_words;
  u32 cycles_accum;  // credited cycles not yet spent on words
  u32 start_addr;
};
// A transfer whose words have already moved but whose channel must still look busy. When the
// cycles run out, dma_advance clears the start bit and sets the flag through complete_transfer.
struct DmaDelayedCompletion {
  u8 pending;
  u32 words;
  u32 cycles;
};
struct CdDmaLogEntry {
  s32 lba;
  u32 dest;
  u32 size;
};

// A depth and not a flag, because the MDEC output loop raises it again inside dma_advance. It is
// above zero while the controller is moving data, and g_dma_cur_ch goes back to -1 afterwards.
s32 g_dma_exec_depth = 0;
s32 g_dma_cur_ch = -1;
u32 g_dma_cur_madr = 0, g_dma_cur_bcr = 0;
u32 g_dma_initiator_pc = 0;
// The store pc that started each channel. Words may move long after that store, so note_channel
// copies the saved pc back into g_dma_initiator_pc.
u32 s_dma_ch_initiator_pc[7];
DmaLinkedListWalker gpu_linked_list;

static DmaChannel channels[7];
static u32 dpcr = kDpcrReset;
// Bit 31 of this copy has no meaning. Anything shown to the guest or a log goes through
// dicr_read_form, which works it out afresh.
static u32 dicr = 0;
static DmaAsyncTransfer mdec_async[2];
static DmaAsyncTransfer cdrom_async;
static DmaDelayedCompletion delayed_complete[7];

// Diagnostic rings live on the heap from first use.
static DmaTraceRecord* dma_trace = nullptr;
static u64 dma_trace_seq = 0;
static CdromDmaHistoryRecord* cdrom_dma_history = nullptr;
static u64 cdrom_dma_history_seq = 0;
static CdromDmaHistoryRecord cdrom_dma_active_entry;
static u8 cdrom_dma_history_active = 0;
static CdDmaLogEntry* cd_dma_log = nullptr;
static u32 cd_dma_log_head = 0;
static u32 cd_dma_log_total = 0;

// ---- Device ports ----

static const DmaDevicePorts kMachinePorts = {
    cdrom_dma_ready,     cdrom_dma_read,       cdrom_dma_sector_word_count, cdrom_get_setloc_lba,
    mdec_dma_write_ready, mdec_dma_read_ready, mdec_dma_write_word,         mdec_dma_write_words,
    mdec_dma_read_word,  spu_dma_write,        spu_dma_read,                gpu_write_gp0,
    gpu_read_gpuread,
};
static const DmaDevicePorts* s_ports = &kMachinePorts;

// Null puts the machine's own devices back. The table is kept by pointer, so it must outlive its
// use here.
void dma_set_ports_for_tests(const DmaDevicePorts* ports) { s_ports = ports ? ports : &kMachinePorts; }

// ---- Small helpers ----

static u32 dicr_read_form(u32 d) {
  // The force bit alone makes the interrupt pending, while channel flags count only with the
  // master enable. For example 0x08800000 (flag 3 and master enable) reads as 0x88800000, but
  // 0x08000000 reads unchanged.
  const bool pending = (d & kDicrForce) || ((d & kDicrMasterEnable) && (d & kDicrFlags));
  return (d & ~kDicrIrqPending) | (pending ? kDicrIrqPending : 0);
}
// The enable is the top bit of the channel's DPCR nibble: bit 15 for the CD-ROM, channel 3.
static bool channel_enabled(u32 c) { return (dpcr >> (4 * c + 3)) & 1u; }
static bool channel_busy(u32 c) { return (channels[c].chcr & kChcrStart) != 0; }
static u32 sync_mode(u32 c) { return (channels[c].chcr >> 9) & 3; }
static u32 block_size(u32 c) { return channels[c].bcr & 0xFFFF; }
static u32 block_count(u32 c) { return channels[c].bcr >> 16; }
// Wraps at both ends of RAM: backwards from 0 gives 0x1FFFFC, and forwards from there gives 0.
static u32 step_addr(u32 c, u32 a) { return (a + ((channels[c].chcr & kChcrStepBack) ? -4u : 4u)) & kAddrMask; }
// Stops at the largest value, so a long wait cannot wrap the credited cycles back to a small
// number.
static u32 sat_add(u32 a, u32 b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// (size or 0x10000) x (count or 1) in sync mode 1, else size or 0x10000.
static u32 block_words(u32 c) {
  // BCR 0x00200010 means 16 * 32 = 512 words in sync mode 1 and 16 words in the other modes. The
  // largest product, 0x10000 * 0xFFFF, still fits 32 bits.
  const u32 size = block_size(c) ? block_size(c) : 0x10000;
  return sync_mode(c) == 1 ? size * (block_count(c) ? block_count(c) : 1) : size;
}

static void note_channel(u32 c, u32 madr) {
  g_dma_cur_ch = static_cast<s32>(c);
  g_dma_cur_madr = madr;
  g_dma_cur_bcr = channels[c].bcr;
  g_dma_initiator_pc = s_dma_ch_initiator_pc[c];
}

// ---- Trace ----

static void trace(u32 kind, s32 ch, u32 words, u32 reg, u32 value, u32 mask, u32 dicr_before,
                  u32 i_stat_before) {
  // A failed allocation drops this record without advancing the sequence, and the next call tries
  // again.
  if (dma_trace == nullptr) {
    dma_trace = new (std::nothrow) DmaTraceRecord[kDmaTraceSize]();
    if (dma_trace == nullptr) return;
  }
  // A channel of -1 marks a DICR write, which belongs to no channel, so its register fields are
  // zero.
  const DmaChannel regs = ch >= 0 ? channels[ch] : DmaChannel{};
  DmaTraceRecord& r = dma_trace[dma_trace_seq % kDmaTraceSize];
  r = DmaTraceRecord{dma_trace_seq,       static_cast<u32>(s_frame_count), kind,   ch,   words,
                     reg,                 value,                           mask,   regs.madr,
                     regs.bcr,            regs.chcr,                       dpcr,   dicr_before,
                     dicr_read_form(dicr), i_stat_before,                  i_stat, g_debug_current_func_addr,
                     g_debug_last_store_pc};
  ++dma_trace_seq;
}

// ---- CD-ROM DMA history ----

static void open_cdrom_history(u32 a, u32 n) {
  // The record is built aside and enters the ring in finish_cdrom_dma_capture. Its sequence number
  // is taken now, so the ring follows the order of starts.
  CdDebugSnapshot snap;
  cdrom_debug_snapshot(&snap);
  CdromDmaHistoryRecord& r = cdrom_dma_active_entry;
  std::memset(&r, 0, sizeof r);
  r.seq = cdrom_dma_history_seq++;
  r.frame_start = static_cast<u32>(s_frame_count);
  r.start_addr = r.final_addr = a;
  r.requested_words = n;
  r.bcr = channels[kChCdrom].bcr;
  r.chcr = channels[kChCdrom].chcr;
  r.dpcr = dpcr;
  r.dicr_start = dicr_read_form(dicr);
  r.i_stat_start = i_stat;
  r.func = g_debug_current_func_addr;
  r.pc = g_debug_last_store_pc;
  r.lba = snap.last_sector_lba;
  // Between sectors the drive may report no current size, and the last sector's size then stands
  // in. The mode below is handled the same way.
  r.sector_size = snap.sector_size > 0 ? snap.sector_size : snap.last_sector_size;
  r.sector_read_pos_start = snap.sector_read_pos;
  r.mode = snap.mode ? snap.mode : snap.last_sector_mode;
  r.sector_available_start = static_cast<u8>(snap.sector_available != 0);
  cdrom_dma_history_active = 1;
}

static void note_cdrom_history_word(u32 w) {
  if (!cdrom_dma_history_active) return;
  CdromDmaHistoryRecord& r = cdrom_dma_active_entry;
  // Keeps the first 16 words and a sliding window of the last 16. A transfer of 20 words ends with
  // words 0 to 15 in first_words and words 4 to 19 in last_words.
  if (r.first_count < 16) r.first_words[r.first_count++] = w;
  if (r.last_count == 16) {
    std::memmove(r.last_words, r.last_words + 1, 15 * sizeof(u32));
    r.last_words[15] = w;
  } else {
    r.last_words[r.last_count++] = w;
  }
  ++r.moved_words;
}

static void finish_cdrom_dma_capture(u32 final_addr, u8 completed) {
  // Cancelling an idle channel also comes through here, and without an open record it must leave
  // the ring alone.
  if (!cdrom_dma_history_active) return;
  CdDebugSnapshot snap;
  cdrom_debug_snapshot(&snap);
  CdromDmaHistoryRecord& r = cdrom_dma_active_entry;
  r.final_addr = final_addr;
  r.frame_end = static_cast<u32>(s_frame_count);
  r.dicr_end = dicr_read_form(dicr);
  r.i_stat_end = i_stat;
  r.completed = completed;
  r.sector_read_pos_end = snap.sector_read_pos;
  r.sector_available_end = static_cast<u8>(snap.sector_available != 0);
  if (cdrom_dma_history == nullptr)
    cdrom_dma_history = new (std::nothrow) CdromDmaHistoryRecord[kCdromDmaHistorySize]();
  if (cdrom_dma_history != nullptr) cdrom_dma_history[r.seq % kCdromDmaHistorySize] = r;
  cdrom_dma_history_active = 0;
}

static void cd_dma_log_append(s32 lba, u32 dest, u32 size) {
  if (cd_dma_log == nullptr) {
    cd_dma_log = new (std::nothrow) CdDmaLogEntry[kCdDmaLogSize]();
    if (cd_dma_log == nullptr) return;
  }
  cd_dma_log[cd_dma_log_head] = CdDmaLogEntry{lba, dest, size};
  // The head and the total move together, so entry i of the running total sits at i modulo the
  // ring size. cd_dma_log_get_entry depends on this.
  cd_dma_log_head = (cd_dma_log_head + 1) % kCdDmaLogSize;
  ++cd_dma_log_total;
}

// ---- Completion and cancel ----

static void complete_transfer(u32 c) {
  const u32 dicr_before = dicr_read_form(dicr);
  const u32 i_stat_before = i_stat;
  // The start bit drops whether or not the channel may interrupt, so a guest that polls CHCR sees
  // the end too.
  channels[c].chcr &= ~kChcrDone;
  // Without both the master enable and the channel's own enable bit, the transfer ends silently:
  // no flag is set and nothing is raised.
  if ((dicr & kDicrMasterEnable) && (dicr & (1u << (16 + c)))) {
    // The interrupt is raised on the change from no flag to some flag. If channel 3's flag is
    // still set when channel 2 finishes, bit 26 is added but interrupt 3 is not raised a second
    // time. The test must come before the new flag is set.
    const bool was_signalled = (dicr & (kDicrFlags | kDicrForce)) != 0;
    dicr |= 1u << (24 + c);
    if (!was_signalled) psx_irq_raise(kIrqDma, (dicr >> 24) & 0x7F);
  }
  trace('C', static_cast<s32>(c), 0, 0, 0, 0, dicr_before, i_stat_before);
  event_ring_record_aux(kEvDmaDone, c, channels[c].chcr);
  event_ring_record_aux(kEvDeq, c + 1, channels[c].chcr);
}

static void delay_completion(u32 c, u32 words, u32 cycles) {
  // Replaces any completion still waiting on this channel, as there is one slot for each.
  delayed_complete[c] = DmaDelayedCompletion{1, words, cycles};
  event_ring_record_aux(kEvDmaSched, c, channels[c].chcr);
}

static void finish_async(DmaAsyncTransfer& rec, u32 c) {
  // The record is wiped first, so a caller that needs its word counts or start address must read
  // them before this call.
  rec = DmaAsyncTransfer{};
  delayed_complete[c] = DmaDelayedCompletion{};
  complete_transfer(c);
}

static void cancel_async_transfer(u32 c) {
  // Reached when the guest writes CHCR with the start bit clear. The transfer is dropped without a
  // flag or an interrupt, and words already moved stay where they are.
  if (c == kChMdecIn || c == kChMdecOut) mdec_async[c] = DmaAsyncTransfer{};
  if (c == kChCdrom) {
    finish_cdrom_dma_capture(channels[c].madr & kAddrMask, 0);
    cdrom_async = DmaAsyncTransfer{};
  }
  // Closes the bracket that start_gpu opened with gpu_ws_begin_linked_list. The active test keeps
  // an idle channel from closing one that was not opened.
  if (c == kChGpu && gpu_linked_list.active) {
    gpu_ws_end_linked_list();
    dma_gpu_ll_cancel(&gpu_linked_list);
  }
  delayed_complete[c] = DmaDelayedCompletion{};
}

// ---- GPU linked-list operations ----

static u32 gpu_ll_resolve_address(void*, u32 address) { return psx_mod_gpu_dma_resolve_address(address); }
static u32 gpu_ll_read_word(void*, u32 address) { return psx_read_word(address); }

static void gpu_ll_emit_word(void*, u32 address, u32 word) {
  // The source address is handed over before the word, so the GPU side can tie the word to its
  // place in RAM.
  gpu_set_gp0_source(address);
  s_ports->gpu_write_gp0(word);
}

static void gpu_ll_complete(void*, s32 aborted) {
  // A finished list leaves the terminator in MADR, while an aborted one leaves the address of the
  // node where it stopped. ll_finish clears only active and phase, so node_addr can still be read
  // here.
  channels[kChGpu].madr = aborted ? gpu_linked_list.node_addr : kListEnd;
  gpu_ws_end_linked_list();
  complete_transfer(kChGpu);
}

// Game-specific filter: skip late opaque sprite nodes far right of the
// screen in one ordering-table band. The first of the two switches that is
// set and non-empty decides.
static bool ot_filter_on() {
  static platform::EnvSwitch sib_on{"PSX_KX_SIB_FLAP_LAST", platform::EnvRule::kSetNotZero};
  static platform::EnvSwitch sib_not_zero{"PSX_KX_SIB_FLAP_LAST", platform::EnvRule::kOnUnlessZero};
  static platform::EnvSwitch ot_on{"PSX_KX_OT_OPAQUE_LAST", platform::EnvRule::kSetNotZero};
  static bool announced = false;
  // One variable is read under two rules to tell an explicit zero from an unset one. An explicit
  // zero turns the filter off even when the second variable is on; if the first is unset, the
  // second decides.
  const bool sib_set = sib_on.on() || !sib_not_zero.on();
  const bool on = sib_set ? sib_on.on() : ot_on.on();
  if (on && !announced) {
    announced = true;
    std::printf("korvalith: PSX_KX_SIB_FLAP_LAST enabled\n");
  }
  return on;
}

// Sign-extends an 11-bit coordinate: 0x7FF gives 0x3FF - 0x400 = -1, and 0x118 stays 280.
static s32 sign11(u32 w) { return static_cast<s32>((w & 0x7FF) ^ 0x400) - 0x400; }

static s32 gpu_ll_begin_node(void*, u32 node, u32 words) {
  // The rank counts the empty nodes passed so far, starting at 0, and so tells how deep in the
  // ordering table this packet lies. More than five words are required because the test below
  // reads up to offset 20, the sixth word. Returning 0 makes the walker drop the packet but still
  // follow its link.
  const s32 rank = gpu_linked_list.empty_index;
  if (words > 5 && rank >= 1600 && rank <= 2099 && ot_filter_on()) {
    const u32 p = psx_mod_gpu_dma_resolve_address(node + 4);
    if ((psx_read_word(p) >> 24) == 0x36) {
      s32 max_x = -32768;
      for (u32 off : {4u, 12u, 20u}) max_x = std::max(max_x, sign11(psx_read_word(p + off)));
      if (max_x >= 280) return 0;
    }
  }
  gpu_set_gp0_linked_list_node(node, words);
  return 1;
}

static const DmaLinkedListOps gpu_ll_ops = {gpu_ll_resolve_address, gpu_ll_read_word,
                                            gpu_ll_begin_node, gpu_ll_emit_word, gpu_ll_complete};

// ---- Walker ----

void dma_gpu_ll_start(DmaLinkedListWalker* w, u32 address, u32 node_limit) {
  *w = DmaLinkedListWalker{};
  // Phase 1 reads a header, phase 2 sends that node's words, and phase 3 waits out the last node.
  // Phase is nonzero exactly while the walker is active, and section_valid insists on that
  // pairing.
  w->active = 1;
  w->phase = 1;
  w->start_addr = w->node_addr = address;
  w->countdown = 8;
  w->node_limit = node_limit;
  // Minus one means no empty node yet, so the first one gets rank 0.
  w->empty_index = -1;
}

void dma_gpu_ll_cancel(DmaLinkedListWalker* w) { *w = DmaLinkedListWalker{}; }

u32 dma_gpu_ll_cycles_to_event(const DmaLinkedListWalker* w) {
  if (!w->active) return 0xFFFFFFFFu;
  // Answers at least 1 for an active walker, so a caller that runs the clock up to the next event
  // does not get a step of zero cycles.
  return w->countdown ? w->countdown : 1;
}

static u32 ll_resolve(const DmaLinkedListOps* ops, void* ctx, u32 a) {
  return ops->resolve ? ops->resolve(ctx, a) : a;
}

static void ll_finish(DmaLinkedListWalker* w, const DmaLinkedListOps* ops, void* ctx, bool abort) {
  if (abort) w->aborted = 1;
  // The walker is idle before the callback runs, so the callback sees a finished list. The aborted
  // mark and the addresses stay readable.
  w->active = w->phase = 0;
  if (ops->complete) ops->complete(ctx, w->aborted != 0);
}

void dma_gpu_ll_advance(DmaLinkedListWalker* w, u32 cycles, const DmaLinkedListOps* ops, void* ctx) {
  if (!w->active || cycles == 0 || ops == nullptr || ops->read_word == nullptr) return;
  // One call takes at most one phase step, and cycles beyond the countdown are dropped. With a
  // countdown of 8 and 20 cycles given, one header is read and the other 12 cycles are not carried
  // over. dma_cycles_to_internal_event tells the caller when the next step is due.
  if (cycles < w->countdown) {
    w->countdown -= cycles;
    return;
  }
  w->countdown = 0;
  switch (w->phase) {
    case 1: {
      if (w->nodes >= w->node_limit) return ll_finish(w, ops, ctx, true);
      // Links are already resolved when they are stored in node_addr, so the resolver sees its own
      // result here and must accept it.
      w->node_addr = ll_resolve(ops, ctx, w->node_addr);
      const u32 header = ops->read_word(ctx, w->node_addr);
      ++w->nodes;
      ++w->total_words;
      // Header 0x04012340 means four packet words and a next node at 0x012340. The link is latched
      // now, but the packet words are read in phase 2, five or more cycles later.
      w->next_addr = header & 0xFFFFFF;
      w->node_words = header >> 24;
      if (w->node_words != 0) {
        w->phase = 2;
        w->node_emitted = 1;
        w->countdown = 5;
        return;
      }
      // Only nodes without words move the rank, so packets linked between two empty nodes share
      // one rank.
      w->empty_index = w->empty_index < 0 ? 0 : w->empty_index + 1;
      // begin_node is told about empty nodes too, with a count of 0. They have no words to hold
      // back, so its answer is just recorded.
      w->node_emitted = ops->begin_node ? ops->begin_node(ctx, w->node_addr, 0) != 0 : 1;
      if (w->next_addr == kListEnd) return ll_finish(w, ops, ctx, false);
      w->node_addr = ll_resolve(ops, ctx, w->next_addr);
      w->countdown = 8;
      return;
    }
    case 2: {
      u32 p = ll_resolve(ops, ctx, w->node_addr + 4);
      if (ops->begin_node == nullptr || ops->begin_node(ctx, w->node_addr, w->node_words) != 0) {
        w->node_emitted = 1;
        for (u32 i = 0; i < w->node_words; ++i) {
          const u32 word = ops->read_word(ctx, p);
          if (ops->emit_word) ops->emit_word(ctx, p, word);
          // Each word's address is resolved on its own, since a packet need not stay contiguous
          // after redirection.
          p = ll_resolve(ops, ctx, p + 4);
        }
      } else {
        w->node_emitted = 0;
      }
      // A skipped packet is counted and timed like a sent one, so the filter does not change when
      // the list ends.
      w->total_words += w->node_words;
      // The last node waits one cycle per word in phase 3 before completing. Others add 8 cycles
      // for the next header, so the countdown peaks at 255 + 8 = 263, the bound section_valid
      // uses.
      if (w->next_addr == kListEnd) {
        w->phase = 3;
        w->countdown = w->node_words;
      } else {
        w->phase = 1;
        w->node_addr = ll_resolve(ops, ctx, w->next_addr);
        w->countdown = w->node_words + 8;
      }
      return;
    }
    case 3: return ll_finish(w, ops, ctx, false);
    default: return ll_finish(w, ops, ctx, true);
  }
}

// ---- Start ----

static void start_mdec(u32 c, u32 a) {
  DmaAsyncTransfer& rec = mdec_async[c];
  // Writing the start bit again during a transfer must not restart it or lose its progress.
  if (rec.active) return;
  const u32 n = block_words(c);
  rec = DmaAsyncTransfer{1, 0, n, n, 0, 0};
  c == kChMdecIn ? mdec_debug_dma_in_start(a) : mdec_debug_dma_out_start(a);
  rec.started = 1;
}

static void start_gpu(u32 a) {
  DmaChannel& ch = channels[kChGpu];
  const u32 mode = sync_mode(kChGpu);
  if (ch.chcr & 1u) {
    if (mode == 2) {
      // A list already being walked goes on, and the begin call and prepass below must not run
      // twice for it.
      if (gpu_linked_list.active) return;
      const u32 r = psx_mod_gpu_dma_resolve_address(ch.madr);
      gpu_ws_begin_linked_list();
      gpu_ws_prepass_linked_list(r);
      dma_gpu_ll_start(&gpu_linked_list, r, kLinkedListNodeLimit);
      event_ring_record_aux(kEvDmaSched, kChGpu, ch.chcr);
      return;
    }
    // In sync mode 1 a zero size or count is taken literally here, unlike in block_words, so the
    // transfer ends at once with no words. In the other block mode a zero size means 0x10000.
    const u32 n = mode == 1 ? block_size(kChGpu) * block_count(kChGpu)
                            : (block_size(kChGpu) ? block_size(kChGpu) : 0x10000);
    if (n == 0) {
      ch.madr = a;
      return complete_transfer(kChGpu);
    }
    for (u32 i = 0; i < n; ++i) {
      const u32 w = psx_read_word(a);
      gpu_set_gp0_source(a);
      s_ports->gpu_write_gp0(w);
      a = step_addr(kChGpu, a);
    }
    ch.madr = a;
    // The words are already in the GPU, but the channel stays busy for one cycle per word.
    return delay_completion(kChGpu, n, n);
  }
  // Reads from the GPU are served in sync mode 1. Any other mode completes at once with RAM and
  // MADR untouched.
  if (mode != 1) return complete_transfer(kChGpu);
  const u32 n = block_size(kChGpu) * block_count(kChGpu);
  if (n == 0) {
    ch.madr = a;
    return complete_transfer(kChGpu);
  }
  for (u32 i = 0; i < n; ++i) {
    psx_write_word(a, s_ports->gpu_read_gpuread());
    a = step_addr(kChGpu, a);
  }
  ch.madr = a;
  delay_completion(kChGpu, n, n);
}

static void start_cdrom(u32 a) {
  DmaChannel& ch = channels[kChCdrom];
  if (ch.chcr & 1u) {  // the drive cannot take data: stop without a flag
    ch.chcr &= ~kChcrDone;
    return;
  }
  // A repeated start leaves the running transfer and its open history record as they are.
  if (cdrom_async.active) return;
  u32 n = block_size(kChCdrom);
  if (sync_mode(kChCdrom) == 1) n *= block_count(kChCdrom) ? block_count(kChCdrom) : 1;
  // A zero block size asks for the drive's own sector length, and the block count is then ignored.
  if (block_size(kChCdrom) == 0) n = s_ports->cdrom_dma_sector_word_count();
  cdrom_async = DmaAsyncTransfer{1, 0, n, n, 0, a};
  open_cdrom_history(a, n);
  // With no words to move, the channel would otherwise stay busy until the drive had data, because
  // dma_advance waits for that.
  if (n == 0) {
    finish_cdrom_dma_capture(a, 1);
    finish_async(cdrom_async, kChCdrom);
  }
}

static void start_spu(u32 a) {
  DmaChannel& ch = channels[kChSpu];
  const u32 n = block_words(kChSpu);
  // 89478486 * 48 is the first product past 32 bits, so from there the delay is held at the
  // maximum. A normal transfer of 1024 words takes 49152 cycles.
  const u32 k = (sync_mode(kChSpu) == 1 && n >= 89478486u) ? 0xFFFFFFFFu : kSpuCyclesPerWord * n;
  const u32 start = a;
  if (ch.chcr & 1u) {
    for (u32 i = 0; i < n; ++i) {
      s_ports->spu_dma_write(psx_read_word(a));
      a = step_addr(kChSpu, a);
    }
    audio_trace_event(8, n, start);
  } else {
    for (u32 i = 0; i < n; ++i) {
      psx_write_word(a, s_ports->spu_dma_read());
      a = step_addr(kChSpu, a);
    }
    audio_trace_event(11, n, start);
  }
  ch.madr = a;
  delay_completion(kChSpu, n, k);
}

static void start_pio(u32 a) {
  DmaChannel& ch = channels[kChPio];
  const u32 n = block_words(kChPio);
  const bool from_ram = (ch.chcr & 1u) != 0;
  for (u32 i = 0; i < n; ++i) {
    // No device is attached: words read from RAM are discarded and a transfer to RAM writes zeros.
    // Completion follows at once, without a delay.
    if (from_ram)
      (void)psx_read_word(a);
    else
      psx_write_word(a, 0);
    a = step_addr(kChPio, a);
  }
  ch.madr = a;
  complete_transfer(kChPio);
}

// Ordering-table clear: a backwards chain ending in the list terminator,
// always downwards whatever the step bit says.
static void start_otc(u32 a) {
  const u32 n = block_size(kChOtc) ? block_size(kChOtc) : 0x10000;
  for (u32 i = 0; i < n; ++i) {
    // With MADR 0x1000 and size 4, the words at 0x1000, 0xFFC and 0xFF8 each point four bytes
    // lower, and 0xFF4 gets the terminator. The GPU list therefore starts at the highest address.
    psx_write_word(a, i == n - 1 ? kListEnd : (a - 4) & 0x00FFFFFF);
    a = (a - 4) & kAddrMask;
  }
  complete_transfer(kChOtc);
}

static void try_execute(u32 c) {
  DmaChannel& ch = channels[c];
  // A start bit written to a disabled channel stays in CHCR, but no words move.
  if (!(ch.chcr & kChcrStart) || !channel_enabled(c)) return;
  // The trigger bit drops as the transfer begins, while the start bit stays set until completion
  // so the guest sees a busy channel.
  ch.chcr &= ~kChcrTrigger;
  const bool cd_sector = c == kChCdrom && block_size(c) == 0;
  const u32 words = cd_sector ? s_ports->cdrom_dma_sector_word_count() : block_words(c);
  trace('S', static_cast<s32>(c), words, 0, 0, 0, dicr_read_form(dicr), i_stat);
  event_ring_record_aux(kEvDmaKick, c, ch.chcr);
  event_ring_record_aux(kEvEnq, c + 1, words);
  const bool linked_list = c == kChGpu && sync_mode(c) == 2;
  // Linked lists are exempt because BCR does not give their length; the walker has its own node
  // limit. A plain block needs no check, as it cannot exceed 0x10000 words.
  if (!linked_list && (cd_sector || sync_mode(c) == 1) && words > kGuardedMaxWords) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                  static_cast<int>(c), words, ch.madr, ch.bcr, ch.chcr);
    std::fprintf(stderr, "%s\n", msg);  // the halt itself only writes the reports
    psx_fatal_halt(msg);
  }
  g_dma_cur_ch = static_cast<s32>(c);
  g_dma_cur_bcr = ch.bcr;
  g_dma_cur_madr = ch.madr;
  // Saved per channel as well, because an MDEC, CD-ROM or list transfer moves its words after this
  // call, when the last store pc has changed.
  s_dma_ch_initiator_pc[c] = g_dma_initiator_pc = g_debug_last_store_pc;
  ++g_dma_exec_depth;
  const u32 a = ch.madr & kAddrMask;
  switch (c) {
    case kChMdecIn:
    case kChMdecOut: start_mdec(c, a); break;
    case kChGpu: start_gpu(a); break;
    case kChCdrom: start_cdrom(a); break;
    case kChSpu: start_spu(a); break;
    case kChPio: start_pio(a); break;
    case kChOtc: start_otc(a); break;
  }
  --g_dma_exec_depth;
  g_dma_cur_ch = -1;
}

// ---- Registers ----

void dma_init() {
  // The rings keep their memory and are just cleared. The port table, the saved initiator pcs and
  // the CD-ROM log are not reset.
  std::memset(channels, 0, sizeof channels);
  mdec_async[0] = mdec_async[1] = cdrom_async = DmaAsyncTransfer{};
  gpu_linked_list = DmaLinkedListWalker{};
  for (auto& d : delayed_complete) d = DmaDelayedCompletion{};
  dpcr = kDpcrReset;
  dicr = 0;
  dma_debug_clear_trace();
  dma_debug_clear_cdrom_history();
}

u32 dma_read(u32 address) {
  if (address == kDpcrAddr) return dpcr;
  if (address == kDicrAddr) return dicr_read_form(dicr);
  if (address >= kBase && address <= kChannelEnd && (address & 3) == 0) {
    // For 0x1F8010A8 the offset is 0x28, which gives channel 2 and register 8, the GPU's CHCR. The
    // unused fourth word of a channel reads 0 and is not counted as an open bus read.
    const DmaChannel& ch = channels[(address - kBase) >> 4];
    switch (address & 0xF) {
      case 0: return ch.madr;
      case 4: return ch.bcr;
      case 8: return ch.chcr;
      default: return 0;
    }
  }
  ++g_io_openbus_reads;
  return 0;
}

static void write_dicr(u32 value, u32 mask) {
  const u32 before = dicr_read_form(dicr);
  const u32 i_stat_before = i_stat;
  const u32 old = dicr;
  // Writable bits under the mask take the new value, then each flag written as one is cleared. Old
  // 0x0C8C0000 with value 0x048C0000 gives 0x088C0000: flag 2 is acknowledged and flag 3 stays.
  dicr = (old ^ (mask & (value ^ old) & kDicrWritable)) & ~(mask & value & kDicrFlags);
  const u32 after = dicr_read_form(dicr);
  // Compares the computed bit before and after, so setting the force bit, or turning the master
  // enable on over an old flag, raises the interrupt. Rewriting an already pending state does not.
  if (!(before & kDicrIrqPending) && (after & kDicrIrqPending))
    psx_irq_raise(kIrqDma, (dicr >> 24) & 0x7F);
  trace('W', -1, 0, kDicrAddr, value, mask, before, i_stat_before);
}

static void write_reg(u32 address, u32 value, u32 mask) {
  if (address == kDpcrAddr) {
    dpcr = (dpcr & ~mask) | (value & mask);
    return;
  }
  if (address == kDicrAddr) return write_dicr(value, mask);
  if (address < kBase || address > kChannelEnd || (address & 3) != 0) {
    ++g_io_openbus_writes;
    return;
  }
  const u32 c = (address - kBase) >> 4;
  DmaChannel& ch = channels[c];
  switch (address & 0xF) {
    case 0: ch.madr = (ch.madr & ~mask) | (value & mask); return;
    case 4: ch.bcr = (ch.bcr & ~mask) | (value & mask); return;
    case 8:
      ch.chcr = (ch.chcr & ~mask) | (value & mask);
      // A narrow write that does not reach bit 24 changes the register and neither starts nor
      // cancels anything.
      if (!(mask & kChcrStart)) return;
      if (ch.chcr & kChcrStart)
        try_execute(c);
      else
        cancel_async_transfer(c);
      return;
    default: return;
  }
}

void dma_write(u32 address, u32 value) { write_reg(address, value, 0xFFFFFFFFu); }
void dma_write_masked(u32 address, u32 value, u32 mask) { write_reg(address, value, mask); }

u32 dma_get_dicr() { return dicr_read_form(dicr); }
u32 dma_get_dpcr() { return dpcr; }

s32 dma_cdrom_transfer_active() {
  // The masked test wants the start bit set and the direction bit clear, that is, a running
  // transfer from the drive to RAM.
  return cdrom_async.active && (channels[kChCdrom].chcr & 0x01000001) == kChcrStart &&
         channel_enabled(kChCdrom);
}

// ---- Progress ----

static void advance_mdec_channel(u32 c, u32 cycles) {
  DmaAsyncTransfer& rec = mdec_async[c];
  DmaChannel& ch = channels[c];
  if (!channel_busy(c) || !channel_enabled(c)) return;
  const bool to_mdec = (ch.chcr & 1u) != 0;
  // The guest can change the direction bit while the record is active. Such a transfer is ended
  // with a normal completion, so the channel does not hang.
  if (to_mdec != (c == kChMdecIn)) {  // a direction the MDEC cannot serve
    c == kChMdecIn ? mdec_debug_dma_in_end(ch.madr & kAddrMask, rec.total_words)
                   : mdec_debug_dma_out_end(ch.madr & kAddrMask, rec.total_words);
    return finish_async(rec, c);
  }
  const u32 cost = c == kChMdecIn ? 1 : kMdecOutCost;
  auto ready = c == kChMdecIn ? s_ports->mdec_dma_write_ready : s_ports->mdec_dma_read_ready;
  // Cycles are credited only while the MDEC is ready, so a long stall does not build up a burst of
  // words.
  if (!ready()) return;
  rec.cycles_accum = sat_add(rec.cycles_accum, cycles);
  if (rec.cycles_accum < cost) return;
  // At 14 cycles per output word, 30 cycles allow two words, and the remaining 2 stay in
  // cycles_accum for the next call.
  u32 allowance = rec.cycles_accum / cost;
  u32 a = ch.madr & kAddrMask;
  u32 moved = 0;
  if (c == kChMdecIn && !(ch.chcr & kChcrStepBack)) {
    u8* ram = memory_get_ram_ptr();
    while (rec.remaining_words && allowance && s_ports->mdec_dma_write_ready()) {
      // The device copies straight from host RAM, so one piece must end where RAM ends. From
      // 0x1FFFF0 that is four words, and the next piece starts at 0.
      const u32 k = std::min({rec.remaining_words, allowance, (kRamBytes - a) / 4});
      const u32 m = std::min(k, s_ports->mdec_dma_write_words(reinterpret_cast<const u32*>(ram + a), k));
      // The device may say it is ready and still accept nothing; without this the loop would not
      // end.
      if (m == 0) break;
      a = (a + 4 * m) & kAddrMask;
      allowance -= m;
      rec.remaining_words -= m;
      moved += m;
    }
  } else if (c == kChMdecIn) {
    // Backward input cannot use the bulk copy, which needs rising addresses, so it goes word by
    // word.
    while (rec.remaining_words && allowance && s_ports->mdec_dma_write_ready()) {
      s_ports->mdec_dma_write_word(psx_read_word(a));
      a = step_addr(c, a);
      --allowance;
      --rec.remaining_words;
      ++moved;
    }
  } else {
    note_channel(c, a);
    ++g_dma_exec_depth;
    while (moved < allowance && rec.remaining_words && s_ports->mdec_dma_read_ready()) {
      g_dma_cur_madr = a;
      psx_write_word(a, s_ports->mdec_dma_read_word());
      a = step_addr(c, a);
      --rec.remaining_words;
      ++moved;
    }
    --g_dma_exec_depth;
  }
  if (moved == 0) return;
  // Charges for the words that really moved. Credit the device could not use is kept.
  rec.cycles_accum -= cost * moved;
  ch.madr = a;
  if (rec.remaining_words == 0) {
    c == kChMdecIn ? mdec_debug_dma_in_end(a, rec.total_words) : mdec_debug_dma_out_end(a, rec.total_words);
    finish_async(rec, c);
  }
}

static void advance_cdrom(u32 cycles) {
  DmaAsyncTransfer& rec = cdrom_async;
  DmaChannel& ch = channels[kChCdrom];
  // The CD-ROM path costs one cycle per word, so the accumulated cycles are directly the number of
  // words it may move.
  rec.cycles_accum = sat_add(rec.cycles_accum, cycles);
  const u32 budget = rec.cycles_accum;
  u32 a = ch.madr & kAddrMask;
  note_channel(kChCdrom, a);
  // Runs before the first word overwrites RAM, while the old contents are still there to capture.
  // The length is clipped at the end of RAM.
  if (rec.remaining_words == rec.total_words && budget != 0 && a <= kCdCaptureLimit)
    overlay_capture_before_dma(a, static_cast<u32>(std::min<u64>(kRamBytes - a, u64{rec.total_words} * 4)));
  u32 moved = 0;
  while (rec.remaining_words && moved < budget && s_ports->cdrom_dma_ready()) {
    const u32 w = s_ports->cdrom_dma_read();
    g_dma_cur_madr = a;
    psx_write_word(a, w);
    note_cdrom_history_word(w);
    // Loaded sectors may hold code, so each written word is reported to the dirty-RAM tracker.
    dirty_ram_mark_executable_range(a, 4);
    a = step_addr(kChCdrom, a);
    --rec.remaining_words;
    ++moved;
  }
  if (moved) {
    rec.cycles_accum -= moved;
    ch.madr = a;
  }
  // The drive may run out of data in the middle. The record then stays active and a later call
  // goes on from the saved MADR.
  if (rec.remaining_words) return;
  finish_cdrom_dma_capture(a, 1);
  const u64 bytes = u64{rec.total_words} * 4;
  // A backward transfer does not fill the range that begins at start_addr, so it is neither logged
  // nor captured.
  if (!(ch.chcr & kChcrStepBack) && bytes != 0 && rec.start_addr <= kCdCaptureLimit) {
    const u32 start = rec.start_addr;
    const u32 len = static_cast<u32>(std::min<u64>(kRamBytes - start, bytes));
    const s32 lba = s_ports->cdrom_get_setloc_lba();
    if (lba >= 0) cd_dma_log_append(lba, start, len);
    overlay_capture_on_dma(start, len, memory_get_ram_ptr() + start);
  }
  ch.madr = a;
  finish_async(rec, kChCdrom);
}

void dma_advance(u32 cycles) {
  if (cycles == 0) return;
  ++g_dma_exec_depth;
  for (u32 c : {kChMdecIn, kChMdecOut})
    if (mdec_async[c].active) advance_mdec_channel(c, cycles);
  if (gpu_linked_list.active && channel_busy(kChGpu) && channel_enabled(kChGpu)) {
    note_channel(kChGpu, gpu_linked_list.node_addr);
    dma_gpu_ll_advance(&gpu_linked_list, cycles, &gpu_ll_ops, nullptr);
  }
  // A drive without data gets no cycles credited, so the wait does not count towards later words.
  if (cdrom_async.active && (channels[kChCdrom].chcr & 0x01000001) == kChcrStart &&
      channel_enabled(kChCdrom) && s_ports->cdrom_dma_ready())
    advance_cdrom(cycles);
  // Completions waiting on a timer are handled last. With 512 cycles left, a call of 200 leaves
  // 312, and the transfer ends in the call that covers the rest.
  for (u32 c = 0; c < 7; ++c) {
    DmaDelayedCompletion& d = delayed_complete[c];
    if (!d.pending) continue;
    if (cycles >= d.cycles) {
      d = DmaDelayedCompletion{};
      complete_transfer(c);
    } else {
      d.cycles -= cycles;
    }
  }
  --g_dma_exec_depth;
  g_dma_cur_ch = -1;
}

u32 dma_cycles_to_internal_event() {
  u32 best = 0xFFFFFFFFu;
  for (u32 c : {kChMdecIn, kChMdecOut}) {
    const DmaAsyncTransfer& rec = mdec_async[c];
    if (!rec.active || !rec.remaining_words || !channel_busy(c) || !channel_enabled(c)) continue;
    const bool to_mdec = (channels[c].chcr & 1u) != 0;
    // dma_advance ends such a transfer at its next step, so the event is as near as it can be.
    if (to_mdec != (c == kChMdecIn)) return 1;
    if (c == kChMdecIn && s_ports->mdec_dma_write_ready()) best = std::min(best, 1u);
    // An MDEC that is not ready adds no event here, as passing DMA cycles alone would not move a
    // word. With 10 cycles already credited, the next output word is 14 - 10 = 4 cycles away.
    if (c == kChMdecOut && s_ports->mdec_dma_read_ready())
      best = std::min(best, rec.cycles_accum <= kMdecOutCost - 1 ? kMdecOutCost - rec.cycles_accum : 1u);
  }
  if (cdrom_async.active && cdrom_async.remaining_words && channel_busy(kChCdrom) &&
      channel_enabled(kChCdrom)) {
    if (channels[kChCdrom].chcr & 1u) return 1;
    if (s_ports->cdrom_dma_ready()) best = std::min(best, 1u);
  }
  if (gpu_linked_list.active && channel_busy(kChGpu) && channel_enabled(kChGpu))
    best = std::min(best, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
  for (const DmaDelayedCompletion& d : delayed_complete)
    if (d.pending) best = std::min(best, d.cycles);
  return best;
}

static u32 cycles_to_irq(u32 i_mask, bool deliverable_only) {
  // With interrupt 3 masked in I_MASK no completion can reach the CPU, so the answer is the
  // no-event value.
  if (!(i_mask & (1u << kIrqDma))) return 0xFFFFFFFFu;
  auto counts = [&](u32 c) {
    // The deliverable form also asks whether complete_transfer would set a flag for the channel,
    // using the same two enable bits.
    return !deliverable_only || ((dicr & kDicrMasterEnable) && (dicr & (1u << (16 + c))));
  };
  auto async_left = [](const DmaAsyncTransfer& r) {
    // Counts one cycle per word, which is a lower bound for MDEC output at 14 cycles each. For a
    // linked list the next walker step is used below, not the end of the list. The result may
    // therefore come early and has to be asked for again.
    return r.cycles_accum >= r.remaining_words ? 0u : r.remaining_words - r.cycles_accum;
  };
  u32 best = 0xFFFFFFFFu;
  for (u32 c : {kChMdecIn, kChMdecOut})
    if (mdec_async[c].active && mdec_async[c].remaining_words && counts(c))
      best = std::min(best, async_left(mdec_async[c]));
  if (cdrom_async.active && cdrom_async.remaining_words && counts(kChCdrom))
    best = std::min(best, async_left(cdrom_async));
  if (gpu_linked_list.active && counts(kChGpu))
    best = std::min(best, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
  for (u32 c = 0; c < 7; ++c)
    if (delayed_complete[c].pending && counts(c)) best = std::min(best, delayed_complete[c].cycles);
  return best;
}

u32 dma_cycles_to_irq(u32 i_mask) { return cycles_to_irq(i_mask, false); }
u32 dma_cycles_to_deliverable_irq(u32 i_mask) { return cycles_to_irq(i_mask, true); }

// ---- Logs and debug getters ----

u32 cd_dma_log_get_total() { return cd_dma_log_total; }

void cd_dma_log_get_entry(u32 i, s32* lba, u32* dest, u32* size) {
  // i counts from the first entry ever logged, and the ring holds the last kCdDmaLogSize of them.
  // For any other index lba becomes -1 while dest and size are left unwritten.
  const bool kept = i < cd_dma_log_total &&
                    (cd_dma_log_total <= kCdDmaLogSize || i >= cd_dma_log_total - kCdDmaLogSize);
  if (!kept || cd_dma_log == nullptr) {
    if (lba) *lba = -1;
    return;
  }
  const CdDmaLogEntry& e = cd_dma_log[i % kCdDmaLogSize];
  if (lba) *lba = e.lba;
  if (dest) *dest = e.dest;
  if (size) *size = e.size;
}

u64 dma_debug_get_trace(const DmaTraceRecord** ring) {
  // The pointer is null until the first record has been made. The returned count is a running
  // total, so the newest record is at (count - 1) modulo the ring size.
  if (ring) *ring = dma_trace;
  return dma_trace_seq;
}

u64 dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring) {
  if (ring) *ring = cdrom_dma_history;
  return cdrom_dma_history_seq;
}

void dma_debug_clear_trace() {
  if (dma_trace) std::memset(static_cast<void*>(dma_trace), 0, sizeof(DmaTraceRecord) * kDmaTraceSize);
  dma_trace_seq = 0;
}

void dma_debug_clear_cdrom_history() {
  if (cdrom_dma_history)
    std::memset(static_cast<void*>(cdrom_dma_history), 0, sizeof(CdromDmaHistoryRecord) * kCdromDmaHistorySize);
  std::memset(&cdrom_dma_active_entry, 0, sizeof cdrom_dma_active_entry);
  cdrom_dma_history_seq = 0;
  // Closes any open record as well, so the rest of a transfer in progress leaves no history.
  cdrom_dma_history_active = 0;
}

void dma_debug_get_state(DmaDebugState* out) {
  if (out == nullptr) return;
  out->dpcr = dpcr;
  out->dicr = dicr_read_form(dicr);
  for (u32 c = 0; c < 7; ++c) {
    DmaDebugChannel& o = out->ch[c];
    o = DmaDebugChannel{channels[c].madr, channels[c].bcr, channels[c].chcr, 0, 0, 0};
    const DmaAsyncTransfer* rec = c <= kChMdecOut ? &mdec_async[c] : c == kChCdrom ? &cdrom_async : nullptr;
    if (rec && rec->active) {
      o.active = 1;
      o.remaining_words = rec->remaining_words;
      o.cycles_accum = rec->cycles_accum;
    } else if (c == kChGpu && gpu_linked_list.active) {
      o.active = 1;
      // For a list these two fields have another meaning: the word count of the current node and
      // the cycles to the next step, not what is left of the whole list.
      o.remaining_words = gpu_linked_list.node_words;
      o.cycles_accum = gpu_linked_list.countdown;
    } else {
      o.active = delayed_complete[c].pending;
      o.remaining_words = delayed_complete[c].words;
      o.cycles_accum = delayed_complete[c].cycles;
    }
  }
}

// ---- Save-state section ----

namespace {
// The field list adds up to this: 84 bytes of channels, 8 for DPCR and DICR, 54 for three async
// records, 40 for the walker and 63 for the delayed completions. A change in section_fields must
// change it too.
constexpr u32 kSectionBytes = 249;

// Everything the section holds, so a reader can check it whole before any
// of it reaches the live state.
struct DmaSection {
  DmaChannel channels[7];
  u32 dpcr, dicr;
  DmaAsyncTransfer mdec[2], cdrom;
  DmaLinkedListWalker walker;
  DmaDelayedCompletion delayed[7];
};

// One field list for both directions.
template <typename Op8, typename Op32>
bool section_fields(DmaSection& s, Op8 b, Op32 w) {
  // The order of the fields is the stored format. Once one field fails, the rest are not touched
  // and the result is false.
  bool ok = true;
  for (DmaChannel& ch : s.channels) ok = ok && w(ch.madr) && w(ch.bcr) && w(ch.chcr);
  ok = ok && w(s.dpcr) && w(s.dicr);
  for (DmaAsyncTransfer* r : {&s.mdec[0], &s.mdec[1], &s.cdrom})
    ok = ok && b(r->active) && b(r->started) && w(r->total_words) && w(r->remaining_words) &&
         w(r->cycles_accum) && w(r->start_addr);
  DmaLinkedListWalker& l = s.walker;
  // The signed rank passes through an unsigned copy, with -1 stored as 0xFFFFFFFF. Copying it back
  // matters when reading and changes nothing when writing.
  u32 empty = static_cast<u32>(l.empty_index);
  ok = ok && b(l.active) && b(l.phase) && b(l.node_emitted) && b(l.aborted) && w(l.start_addr) &&
       w(l.node_addr) && w(l.next_addr) && w(l.node_words) && w(l.countdown) && w(l.nodes) &&
       w(l.node_limit) && w(l.total_words) && w(empty);
  l.empty_index = static_cast<s32>(empty);
  for (DmaDelayedCompletion& d : s.delayed) ok = ok && b(d.pending) && w(d.words) && w(d.cycles);
  return ok;
}

bool flag_ok(u8 v) { return v <= 1; }

bool section_valid(const DmaSection& s) {
  // No transfer the controller starts is longer than the halt guard allows
  // (a plain block is at most 0x10000 words): a longer one would move
  // billions of words once resumed.
  for (const DmaAsyncTransfer* r : {&s.mdec[0], &s.mdec[1], &s.cdrom})
    if (!flag_ok(r->active) || !flag_ok(r->started) || r->remaining_words > r->total_words ||
        r->total_words > kGuardedMaxWords)
      return false;
  const DmaLinkedListWalker& l = s.walker;
  // The link between active and phase keeps a restored walker out of the default branch, and a
  // rank below -1 could not come from counting.
  if (!flag_ok(l.active) || !flag_ok(l.node_emitted) || !flag_ok(l.aborted) || l.phase > 3 ||
      (l.active != 0) != (l.phase != 0) || l.empty_index < -1)
    return false;
  // The walker only counts up to its node limit, and every empty node is a
  // node: anything else would overflow the counters once resumed.
  if (l.node_limit > kLinkedListNodeLimit || l.nodes > l.node_limit || l.node_words > 0xFF ||
      l.countdown > 0xFF + 8 ||
      static_cast<s64>(l.empty_index) > static_cast<s64>(l.nodes))
    return false;
  for (const DmaDelayedCompletion& d : s.delayed)
    if (!flag_ok(d.pending)) return false;
  return true;
}
}  // namespace

u32 dma_snapshot_bytes() { return kSectionBytes; }

void dma_snapshot_write(u8* buf) {
  // The caller provides at least dma_snapshot_bytes() bytes. DICR is stored raw, not in its read
  // form.
  if (buf == nullptr) return;
  DmaSection s{};
  std::memcpy(s.channels, channels, sizeof channels);
  s.dpcr = dpcr;
  s.dicr = dicr;
  s.mdec[0] = mdec_async[0];
  s.mdec[1] = mdec_async[1];
  s.cdrom = cdrom_async;
  s.walker = gpu_linked_list;
  std::memcpy(s.delayed, delayed_complete, sizeof delayed_complete);
  SnapshotCursor c{buf, buf + kSectionBytes, 0};
  section_fields(s, [&](u8& v) { return pst_w_u8(&c, v); }, [&](u32& v) { return pst_w_u32(&c, v); });
}

s32 dma_snapshot_read(const u8* buf, u32 size) {
  if (buf == nullptr || size != kSectionBytes) return 0;
  DmaSection s{};
  SnapshotCursor c{const_cast<u8*>(buf), const_cast<u8*>(buf) + size, 0};
  // Everything is decoded and checked in the local copy first, so a refused section returns 0 and
  // leaves the running machine unchanged.
  if (!section_fields(s, [&](u8& v) { return pst_r_u8(&c, &v); }, [&](u32& v) { return pst_r_u32(&c, &v); }) ||
      !section_valid(s))
    return 0;
  // Must be read before the walker is overwritten, because the list being replaced may still have
  // its gpu_ws bracket open.
  const bool walker_was_active = gpu_linked_list.active != 0;
  std::memcpy(channels, s.channels, sizeof channels);
  dpcr = s.dpcr;
  dicr = s.dicr;
  mdec_async[0] = s.mdec[0];
  mdec_async[1] = s.mdec[1];
  cdrom_async = s.cdrom;
  gpu_linked_list = s.walker;
  std::memcpy(delayed_complete, s.delayed, sizeof delayed_complete);
  if (walker_was_active) gpu_ws_end_linked_list();
  // A list saved halfway has lost its GPU-side state, so the bracket is opened again, the prepass
  // runs from the list's first node, and the rank is set to where the walker stands. start_addr
  // was resolved when the list began and is used as it is.
  if (gpu_linked_list.active) {
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(gpu_linked_list.start_addr);
    gpu_ws_restore_linked_list_rank(static_cast<u32>(gpu_linked_list.empty_index));
  }
  return 1;
}
