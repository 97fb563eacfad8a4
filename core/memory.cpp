// Guest memory map. Every multi-byte value is little-endian and assembled
// byte-wise, so RAM, scratchpad and ROM accept any alignment; an access that
// runs past the end of one of them wraps within that region and never
// touches host memory outside its array.
#include "core/memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio/spu.h"
#include "core/cpu_state.h"
#include "core/data_shards.h"
#include "core/dirty_ram.h"
#include "core/dma.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "diag/debug_server.h"
#include "diag/debug_state_hooks.h"
#include "diag/device_trace.h"
#include "diag/write_traces.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "input/card_data_writes.h"
#include "input/sio.h"
#include "overlay/overlay_loader.h"
#include "platform/env.h"
#include "platform/file_util.h"
#include "platform/pages.h"

namespace {
constexpr u32 kRamMask = kRamSize - 1;
constexpr u32 kPhysMask = 0x1FFFFFFF;
// No bit of this mask set means the low 8 MiB of a segment, where RAM repeats every 2 MiB:
// 0x80200010 passes the test and kRamMask turns it into offset 0x10. The top three bits are not
// looked at, so a KSEG2 address passes too and has to be filtered out before decoding.
constexpr u32 kNotRamBits = 0x1F800000;
constexpr u32 kKseg2 = 0xC0000000;
constexpr u32 kCacheCtrlAddr = 0xFFFE0130;
constexpr u32 kSrIsolateCache = 1u << 16;

constexpr u32 kExp1Base = 0x1F000000;
constexpr u32 kScratchBase = 0x1F800000;
constexpr u32 kIoBase = 0x1F801000;
constexpr u32 kIoEnd = 0x1F803FFF;
constexpr u32 kBiosBase = 0x1FC00000;
// The mapped expansion, scratchpad, I/O and BIOS ranges all have low 24 bits below this value, so
// testing for this area ahead of them hides none of them.
constexpr u32 kModGpuDmaLow24 = 0xF00000;
constexpr u32 kModGuestBase = 0x9F000000;
constexpr u32 kModGpuDmaGuestBase = 0x80F00000;

constexpr u32 kMemCtrl = 0x1F801000, kMemCtrlLast = 0x1F80103C, kMemCtrlEnd = 0x1F80103F;
constexpr u32 kSio0 = 0x1F801040, kSio0End = 0x1F80104F, kSio1 = 0x1F801050, kSio1End = 0x1F80105F;
constexpr u32 kRamSizeReg = 0x1F801060, kRamSizeEnd = 0x1F80106F;
constexpr u32 kIStat = 0x1F801070, kIMask = 0x1F801074;
constexpr u32 kDma = 0x1F801080, kDmaEnd = 0x1F8010FF;
constexpr u32 kTimers = 0x1F801100, kTimersEnd = 0x1F80112F;
constexpr u32 kCdrom = 0x1F801800, kCdromEnd = 0x1F801803;
constexpr u32 kGp0 = 0x1F801810, kGp1 = 0x1F801814;
constexpr u32 kMdec0 = 0x1F801820, kMdec1 = 0x1F801824, kMdecEnd = 0x1F801827;
constexpr u32 kSpu = 0x1F801C00, kSpuEnd = 0x1F801FFF;
constexpr u32 kExp2 = 0x1F802000, kExp2End = 0x1F802FFF;

constexpr u32 kBiosCopyLoopPc = 0xBFC38B1C;  // copies a GP0 list word by word
constexpr u32 kLowScratchClearPc = 0xBFC10A00;
constexpr u32 kCardEvcbStorePc = 0xBFC117E4;
constexpr u32 kD44Offset = 0x79D44;
constexpr u32 kImaskTraceSize = 4096;

// Guest pcs whose stores to RAM word 0 are dropped once the game runs.
constexpr u32 kRamZeroGuardPcs[] = {0x80012434, 0x800125AC, 0xBFC04E90, 0xBFC04EF0, 0xBFC05164,
                                    0xBFC0D634, 0xBFC3EEB4, 0xBFC405E4, 0xBFC40788, 0xBFC41C50};

// Both ends are inclusive, which is why the range constants above name the last byte and not one
// past it.
inline bool in(u32 a, u32 lo, u32 hi) { return a >= lo && a <= hi; }
}  // namespace

// Page-aligned, so that memory_init can clear it by handing its pages back.
alignas(4096) static u8 ram[kRamSize];
alignas(64) static u8 scratchpad[kScratchpadSize];
alignas(64) static u8 bios_rom[kBiosSize];
static u8 mod_memory[kModAreaSize];
// High-water mark of the bump allocator and also the limit of what the guest can reach: at 0 the
// whole area is unmapped.
static u32 mod_memory_used = 0;
static u8 mod_gpu_dma_memory[kModAreaSize];
static u32 mod_gpu_dma_memory_used = 0;
static u32 mem_ctrl[16];
static u32 ram_size_reg = 0;
u32 i_stat = 0;
u32 i_mask = 0;
static u32 cache_ctrl = 0;
// Null until memory_set_sr_ptr is called; until then stores treat the cache as not isolated.
static u32* sr_ptr = nullptr;
static u32 s_bios_checksum = 0;

u8* g_psx_ram = ram;

static std::unique_ptr<ImaskTraceEntry[]> imask_trace;
static s32 imask_trace_idx = 0;
static u32 imask_trace_count = 0;
static u32 imask_bit7_set_count = 0, imask_bit7_clear_count = 0;
D44StoreRecord g_d44_ring[32];
// Counts up without wrapping to the ring size; the low five bits pick the slot, so record 32
// overwrites slot 0 and the stored sequence number tells the two apart.
u64 g_d44_seq = 0;

u64 g_mmio_access_count = 0;
s32 g_shadow_mmio_watch = 0;
u64 g_shadow_mmio_hits = 0;
u64 g_io_openbus_reads = 0, g_io_openbus_writes = 0;
u64 g_kseg2_ignored_reads = 0, g_kseg2_ignored_writes = 0;
u64 g_vblank_ack_count = 0;
u64 g_guest_store_count = 0;
// Set while a recorded access is being carried out, so that bus accesses made from inside it are
// not recorded a second time.
static s32 s_ls_op_active = 0;

static platform::EnvSwitch s_fenk_evcb_protect{"PSX_FENK_CARD_EVCB_PROTECT",
                                               platform::EnvRule::kStartsWithOne};

// ---- Region byte access with wrap-around inside the region ----

static u32 load_le(const u8* base, u32 off, u32 mask, u32 width) {
  off &= mask;
  u32 v = 0;
  // In RAM, a word at offset 0x1FFFFE would end at 0x200002, past the 0x200000 limit, so it takes
  // the byte loop and reads offsets 0x1FFFFE, 0x1FFFFF, 0 and 1. The mask must be a power of two
  // minus one for this to hold.
  if (off + width <= mask + 1) {
    // Fixed-size copies: a copy of variable size becomes a byte loop.
    if (width == 4) {
      std::memcpy(&v, base + off, 4);
    } else if (width == 2) {
      u16 h;
      std::memcpy(&h, base + off, 2);
      v = h;
    } else if (width == 1) {
      v = base[off];
    } else {
      // Reached for a width of 3; v starts at zero, so the bytes not copied stay zero. The width
      // must not exceed 4, the size of v.
      std::memcpy(&v, base + off, width);
    }
    return v;
  }
  for (u32 i = 0; i < width; ++i) v |= u32{base[(off + i) & mask]} << (8 * i);
  return v;
}

static void store_le(u8* base, u32 off, u32 mask, u32 width, u32 v) {
  off &= mask;
  if (off + width <= mask + 1) {
    if (width == 4) {
      std::memcpy(base + off, &v, 4);
    } else if (width == 2) {
      const u16 h = static_cast<u16>(v);
      std::memcpy(base + off, &h, 2);
    } else if (width == 1) {
      base[off] = static_cast<u8>(v);
    } else {
      std::memcpy(base + off, &v, width);
    }
    return;
  }
  // Mirrors the loop in load_le, so a value stored across the end of a region reads back unchanged
  // from the same address.
  for (u32 i = 0; i < width; ++i) base[(off + i) & mask] = static_cast<u8>(v >> (8 * i));
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; widths 1 and 2 give
// 0xFF and 0xFFFF.
static u32 all_ones(u32 width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// Mod areas answer only for accesses wholly inside their used part.
static bool mod_gpu_dma_hit(u32 address, u32 width, u32* offset) {
  // Dropping the top byte makes 0x00F00000, 0x80F00000 and 0xA0F00000 the same place.
  const u32 low24 = address & 0xFFFFFF;
  if (low24 < kModGpuDmaLow24) return false;
  *offset = low24 - kModGpuDmaLow24;
  // The sum is 64-bit so it cannot wrap. With 0x10 bytes in use, a word at offset 0x0C hits and
  // one at 0x0E misses, since it would end at 0x12.
  return u64{*offset} + width <= mod_gpu_dma_memory_used;
}

// The caller must already know that phys is at least kExp1Base, otherwise the subtraction wraps to
// a huge offset.
static bool mod_area_hit(u32 phys, u32 width, u32* offset) {
  *offset = phys - kExp1Base;
  return u64{*offset} + width <= mod_memory_used;
}

// ---- I/O window ----

static u32 lane_shift(u32 a, u32 width) { return width == 2 ? (a & 2) * 8 : (a & 3) * 8; }
// For widths 1 and 2 only. A halfword at 0x1F801072 has shift 16 and mask 0xFFFF0000; a byte at
// 0x1F801073 has shift 24 and mask 0xFF000000. Bit 0 of a halfword address is ignored.
static u32 lane_mask(u32 a, u32 width) {
  return (width == 2 ? 0xFFFFu : 0xFFu) << lane_shift(a, width);
}
static u32 lane_of(u32 word, u32 a, u32 width) {
  return (word >> lane_shift(a, width)) & (width == 2 ? 0xFFFFu : 0xFFu);
}
// Masking after the shift drops any bits of value above the access width, so they cannot spill
// into the neighbouring lane.
static u32 merge_lane(u32 word, u32 a, u32 width, u32 value) {
  const u32 m = lane_mask(a, width);
  return (word & ~m) | ((value << lane_shift(a, width)) & m);
}

static u32 open_bus_read() {
  ++g_io_openbus_reads;
  return 0;
}
static void open_bus_write() { ++g_io_openbus_writes; }

// Runs before the register is decoded, so the access sees whatever state the sync leaves behind.
// The watch flag is added rather than tested: 0 leaves the hit count alone and 1 counts this
// access.
static void io_enter() {
  psx_devices_mmio_sync();
  ++g_mmio_access_count;
  g_shadow_mmio_hits += static_cast<u64>(static_cast<s64>(g_shadow_mmio_watch));
}

// Rounds down to the containing word, so 0x1F80103E selects index 15, the last one. The address
// must lie between kMemCtrl and kMemCtrlEnd, as the index is not checked.
static u32& mem_ctrl_word(u32 a) { return mem_ctrl[((a & ~3u) - kMemCtrl) >> 2]; }

// Clears the I_STAT bits inside the lane that the written value has at 0.
static void istat_acknowledge(u32 value, u32 lanes) {
  const u32 before = i_stat;
  // The lane term keeps a narrow write from acknowledging bits it did not cover. With i_stat
  // 0x005, a halfword write of 0xFFFE clears just bit 0, leaving 0x004 and counting one vblank
  // acknowledge; a write to the upper halfword clears nothing, since bits above 10 are masked off.
  i_stat &= ~(lanes & 0x7FFu & ~value);
  if ((before & 1) && !(i_stat & 1)) ++g_vblank_ack_count;
  psx_irq_refresh_cause_ip2();
}

static u32 gp0_source() {
  // Inside the copy loop the origin of the word is taken as the one just below register 4:
  // 0x80100014 there gives RAM offset 0x100010. Any other store reports the port address itself.
  if (g_debug_last_store_pc == kBiosCopyLoopPc && debug_cpu_ptr != nullptr)
    return (debug_cpu_ptr->gpr[4] - 4) & 0x1FFFFC;
  return kGp0;
}

// Takes a physical address. The ranges do not overlap, and an access whose width or offset a
// register does not support goes to the counted open bus instead of being split into smaller ones.
static u32 io_read(u32 a, u32 width) {
  if (in(a, kMemCtrl, kMemCtrlEnd)) {
    if (width == 4) return a <= kMemCtrlLast ? mem_ctrl_word(a) : open_bus_read();
    return lane_of(mem_ctrl_word(a), a, width);
  }
  // A byte read at any of the four addresses of a word returns that word's low byte: 0x1F801045
  // gives the low byte of the register at 0x1F801044.
  if (in(a, kSio0, kSio0End)) return width == 1 ? sio_read(a & ~3u) & 0xFF : sio_read(a);
  if (in(a, kSio1, kSio1End)) return width == 1 ? open_bus_read() : sio_read(a);
  if (in(a, kRamSizeReg, kRamSizeEnd)) {
    if (width == 4) return a == kRamSizeReg ? ram_size_reg : open_bus_read();
    return a <= kRamSizeReg + 3 ? lane_of(ram_size_reg, a, width) : open_bus_read();
  }
  if (in(a, kIStat, kIStat + 3)) {
    // A word must be at the exact address. A halfword may start at offset 0, 1 or 2, but at 3 it
    // would leave the register and is refused.
    if (width == 4 ? a != kIStat : (width == 2 && a > kIStat + 2)) return open_bus_read();
    sio_tick(0);  // a due serial interrupt must be visible in this read
    return width == 4 ? i_stat : lane_of(i_stat, a, width);
  }
  if (in(a, kIMask, kIMask + 3)) {
    if (width == 4 ? a != kIMask : (width == 2 && a > kIMask + 2)) return open_bus_read();
    return width == 4 ? i_mask : lane_of(i_mask, a, width);
  }
  if (in(a, kDma, kDmaEnd)) return width == 4 ? dma_read(a) : lane_of(dma_read(a & ~3u), a, width);
  if (in(a, kTimers, kTimersEnd)) return width == 1 ? open_bus_read() : timers_read(a);
  if (in(a, kCdrom, kCdromEnd)) return width == 2 ? open_bus_read() : cdrom_read(a);
  if (a == kGp0) return width == 4 ? gpu_read_gpuread() : open_bus_read();
  if (a == kGp1) return width == 4 ? gpu_read_gpustat() : open_bus_read();
  // A narrow read does a full mdec_read and keeps one lane, so it has the same effect on the data
  // port as a word read.
  if (in(a, kMdec0, kMdecEnd)) {
    if (width == 4) return (a == kMdec0 || a == kMdec1) ? mdec_read(a) : open_bus_read();
    return lane_of(mdec_read(a & ~3u), a, width);
  }
  if (in(a, kSpu, kSpuEnd)) return width == 1 ? open_bus_read() : spu_read(a);
  // Byte and word reads give 0 without being counted; a halfword read gives 0 as well but adds to
  // the open-bus count.
  if (in(a, kExp2, kExp2End)) return width == 2 ? open_bus_read() : 0;
  return open_bus_read();
}

static void io_write(u32 a, u32 v, u32 width) {
  if (in(a, kMemCtrl, kMemCtrlEnd)) {
    if (width == 4) {
      if (a <= kMemCtrlLast)
        mem_ctrl_word(a) = v;
      else
        open_bus_write();
    } else {
      mem_ctrl_word(a) = merge_lane(mem_ctrl_word(a), a, width, v);
    }
    return;
  }
  // Both serial ranges are adjacent and share one rule for writes: a byte goes to the start of its
  // word with its value unshifted, so it is treated as the low byte wherever in the word it was
  // aimed.
  if (in(a, kSio0, kSio1End)) {
    if (width == 1)
      sio_write(a & ~3u, v);
    else
      sio_write(a, v);
    return;
  }
  if (in(a, kRamSizeReg, kRamSizeEnd)) {
    if (width == 4 ? a != kRamSizeReg : a > kRamSizeReg + 3)
      open_bus_write();
    else
      ram_size_reg = width == 4 ? v : merge_lane(ram_size_reg, a, width, v);
    return;
  }
  if (in(a, kIStat, kIStat + 3)) {
    if (width == 4 ? a != kIStat : (width == 2 && a > kIStat + 2)) return open_bus_write();
    // A narrow value is moved to its place in the register before the call. A zero byte written to
    // 0x1F801071 becomes lane 0xFF00 and acknowledges bits 8 to 10, leaving bits 0 to 7 pending.
    if (width == 4)
      istat_acknowledge(v, 0xFFFFFFFFu);
    else
      istat_acknowledge(v << lane_shift(a, width), lane_mask(a, width));
    return;
  }
  if (in(a, kIMask, kIMask + 3)) {
    if (width == 4 ? a != kIMask : (width == 2 && a > kIMask + 2)) return open_bus_write();
    if (width == 4)
      interrupt_write_mask_masked(v, 0xFFFFFFFFu, 32);
    else
      interrupt_write_mask_masked(v << lane_shift(a, width), lane_mask(a, width),
                                  static_cast<u8>(width * 8));
    return;
  }
  if (in(a, kDma, kDmaEnd)) {
    // The lane mask is passed along rather than merging with a read of the register, so the DMA
    // code can tell the bits the guest wrote from those it did not.
    if (width == 4)
      dma_write(a, v);
    else
      dma_write_masked(a & ~3u, v << lane_shift(a, width), lane_mask(a, width));
    return;
  }
  if (in(a, kTimers, kTimersEnd)) {
    // A byte write is a read of the whole register followed by a full write, so it also rewrites
    // the bytes the guest did not address.
    if (width == 1)
      timers_write(a & ~3u, merge_lane(timers_read(a & ~3u), a, width, v));
    else
      timers_write(a, v);
    return;
  }
  if (in(a, kCdrom, kCdromEnd)) {
    if (width == 2)
      open_bus_write();
    else
      cdrom_write(a, v);
    return;
  }
  if (a == kGp0) {
    if (width != 4) return open_bus_write();
    // The source must be set first, because gpu_write_gp0 is handed the word alone and has no
    // argument for its origin.
    gpu_set_gp0_source(gp0_source());
    gpu_write_gp0(v);
    return;
  }
  if (a == kGp1) {
    if (width != 4) return open_bus_write();
    gpu_write_gp1(v);
    return;
  }
  if (in(a, kMdec0, kMdecEnd)) {
    if (width == 4) {
      if (a == kMdec0 || a == kMdec1)
        mdec_write(a, v);
      else
        open_bus_write();
    } else {
      // Merged with a peek: reading the data port would consume output.
      mdec_write(a & ~3u, merge_lane(mdec_peek(a & ~3u), a, width, v));
    }
    return;
  }
  if (in(a, kSpu, kSpuEnd)) {
    if (width == 1)
      open_bus_write();
    else
      spu_write(a, v);
    return;
  }
  if (in(a, kExp2, kExp2End)) {
    if (width == 2) open_bus_write();
    return;
  }
  open_bus_write();
}

static u32 io_read_traced(u32 phys, u32 width) {
  io_enter();
  const u32 v = io_read(phys, width);
  // Traced after the access because the value is not known earlier; io_write_traced does it the
  // other way round, so its trace call precedes any effect of the write.
  if (g_io_trace_armed) debug_server_trace_mmio_read(phys, v, width);
  return v;
}

static void io_write_traced(u32 phys, u32 v, u32 width) {
  io_enter();
  if (g_io_trace_armed) debug_server_trace_mmio_write(phys, v, width);
  io_write(phys, v, width);
}

// For callers that already hold a physical register address. It skips region decoding but still
// syncs the devices and counts and traces the access.
u32 mmio_read32(u32 physical) { return io_read_traced(physical, 4); }

// ---- I_MASK ----

static ImaskTraceEntry* imask_ring() {
  // Allocated on first use by either the mask writer or memory_get_imask_trace, so neither has to
  // handle a null ring, and entries not yet written are value-initialised.
  if (!imask_trace) imask_trace = std::make_unique<ImaskTraceEntry[]>(kImaskTraceSize);
  return imask_trace.get();
}

void interrupt_write_mask_masked(u32 value, u32 lane, u8 width_bits) {
  const u32 old = i_mask;
  // Bits outside the lane keep their old value and bits above 10 are dropped. With old mask 0x08D,
  // a byte 0x02 at 0x1F801075 arrives as value 0x200 with lane 0xFF00 and gives 0x28D.
  u32 nw = ((old & ~lane) | (value & lane)) & 0x7FF;
  u8 on = 0, off = 0;
  // Only a change from 1 to 0 is examined. When the card code holds the bit, the new mask keeps it
  // and neither on nor off is set, so the counters do not see an attempted clear.
  if ((old & 0x80) && !(nw & 0x80)) {
    if (sio_card_should_hold_imask_bit7()) {
      // The memory-card exchange keeps its interrupt enabled and pending.
      nw |= 0x80;
      i_stat |= 0x80;
    } else {
      off = 1;
    }
  }
  if (!(old & 0x80)) on = (nw >> 7) & 1;
  i_mask = nw;
  // The entry holds the mask as finally stored, after a possible hold, not the value the guest
  // wrote.
  ImaskTraceEntry& e = imask_ring()[imask_trace_idx];
  e = ImaskTraceEntry{old,
                      nw,
                      g_debug_current_func_addr,
                      g_debug_last_store_pc,
                      width_bits,
                      on,
                      off,
                      static_cast<u8>(psx_get_in_exception())};
  imask_bit7_set_count += on;
  imask_bit7_clear_count += off;
  // Keeps growing while the index wraps, so a count above 4096 tells a reader that old entries
  // have been overwritten.
  ++imask_trace_count;
  imask_trace_idx = (imask_trace_idx + 1) % static_cast<s32>(kImaskTraceSize);
  sio_card_handoff_on_imask(old, nw);
  // Comes last so that it sees the new i_mask and a bit 7 that may have been raised in i_stat
  // above.
  psx_irq_refresh_cause_ip2();
}

// ---- Decode ----

static u32 decode_read(u32 address, u32 width) {
  if ((address & kNotRamBits) == 0) return load_le(ram, address, kRamMask, width);
  u32 off;
  // Must come after the RAM test and before the physical decode: 0x80F00000 has bit 23 set and so
  // is not RAM, but its physical address 0x00F00000 lies below kExp1Base and would read as 0.
  if (mod_gpu_dma_hit(address, width, &off)) return load_le(mod_gpu_dma_memory, off, kModAreaSize - 1, width);
  const u32 phys = address & kPhysMask;
  if (phys < kExp1Base) return 0;
  // Expansion space without an allocation behind it reads as all ones at the access width, 0xFF
  // for a byte, unlike the other unmapped ranges here, which read as 0.
  if (phys < kScratchBase)
    return mod_area_hit(phys, width, &off) ? load_le(mod_memory, off, kModAreaSize - 1, width) : all_ones(width);
  if (phys < kScratchBase + kScratchpadSize)
    return load_le(scratchpad, phys - kScratchBase, kScratchpadSize - 1, width);
  if (in(phys, kIoBase, kIoEnd)) return io_read_traced(phys, width);
  // Only the start address is tested; a word that begins in the last three bytes of the ROM wraps
  // to its start in load_le.
  if (in(phys, kBiosBase, kBiosBase + kBiosSize - 1))
    return load_le(bios_rom, phys - kBiosBase, kBiosSize - 1, width);
  return 0;
}

static bool word_store_guarded(u32 off, u32 v) {
  // Until the game runs, no store is refused, so the boot code can still write these words. The
  // tests below rely on g_debug_last_store_pc naming the instruction that makes the current store.
  if (!fntrace_is_game_started()) return false;
  if (off <= 15 && g_debug_last_store_pc == kLowScratchClearPc) return true;
  if (off == 0) {
    for (u32 pc : kRamZeroGuardPcs)
      if (g_debug_last_store_pc == pc) return true;
  }
  // A delivered memory-card event block must not be re-armed by the BIOS.
  if (s_fenk_evcb_protect.on() && g_debug_last_store_pc == kCardEvcbStorePc && v == 0x2000 &&
      off > 3 && off + 8 <= kRamMask) {
    // The bounds checked above keep off - 4 from going below zero and off + 8 inside RAM, so the
    // four neighbouring words are read without wrapping.
    const u32 cur = load_le(ram, off, kRamMask, 4);
    const u32 prev = load_le(ram, off - 4, kRamMask, 4);
    const u32 next = load_le(ram, off + 4, kRamMask, 4);
    const u32 next2 = load_le(ram, off + 8, kRamMask, 4);
    const bool delivered_kind =
        next == 0x4 || next == 0x8000 || next == 0x100 || next == 0x200 || next == 0x2000;
    // All four words must match: 0xF0000011 before, 0x4000 in place, one of the five kinds after,
    // then 0x2000. Only then is the write of 0x2000 over 0x4000 dropped; with any other content it
    // goes through.
    if (cur == 0x4000 && prev == 0xF0000011 && next2 == 0x2000 && delivered_kind) return true;
  }
  return false;
}

static void ram_store(u32 address, u32 v, u32 width) {
  const u32 off = address & kRamMask;
  if (width == 4) {
    // A refused store returns before the trace, dirty-tracking and ring code, so it leaves no mark
    // anywhere in this function.
    if (word_store_guarded(off, v)) return;
    if (off == kD44Offset) {
      D44StoreRecord& r = g_d44_ring[g_d44_seq & 31];
      r = D44StoreRecord{g_d44_seq,
                         v,
                         load_le(ram, off, kRamMask, 4),
                         g_debug_last_store_pc,
                         static_cast<u32>(g_dma_exec_depth),
                         static_cast<u32>(g_dma_cur_ch),
                         g_dma_cur_madr,
                         g_dma_cur_bcr,
                         static_cast<u32>(s_frame_count)};
      ++g_d44_seq;
    }
  }
  // This and the ring above need the previous value, so both run while RAM still holds it;
  // store_le has to stay the last step.
  if (__builtin_expect(g_write_trace_armed != 0, 0))
    debug_server_trace_write_check(off, load_le(ram, off, kRamMask, width), v, width);
  // During a DMA transfer the last store pc may belong to unrelated code, so the write is credited
  // to the pc that started the transfer when one is known.
  const u32 writer =
      (g_dma_exec_depth > 0 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc;
  parity_trace_note_write(off, width, writer);
  card_data_writes_check(off, v, static_cast<u8>(width));
  dirty_ram_note_store(off, width, v);
  store_le(ram, off, kRamMask, width, v);
}

static void decode_write(u32 address, u32 v, u32 width) {
  if ((address & kNotRamBits) == 0) return ram_store(address, v, width);
  u32 off;
  if (mod_gpu_dma_hit(address, width, &off)) return store_le(mod_gpu_dma_memory, off, kModAreaSize - 1, width, v);
  const u32 phys = address & kPhysMask;
  if (phys < kExp1Base) return;
  if (phys < kScratchBase) {
    if (mod_area_hit(phys, width, &off)) store_le(mod_memory, off, kModAreaSize - 1, width, v);
    return;
  }
  if (phys < kScratchBase + kScratchpadSize) {
    const u32 so = phys - kScratchBase;
    // The physical address is passed here, where RAM stores pass an offset, so the trace can tell
    // the scratchpad from low RAM.
    if (__builtin_expect(g_write_trace_armed != 0, 0))
      debug_server_trace_write_check(phys, load_le(scratchpad, so, kScratchpadSize - 1, width), v,
                                     width);
    return store_le(scratchpad, so, kScratchpadSize - 1, width, v);
  }
  // Whatever is left, the BIOS ROM included, ignores stores without counting them.
  if (in(phys, kIoBase, kIoEnd)) return io_write_traced(phys, v, width);
}

// The raw accessors go straight to decoding: no lockstep, no store count, no cache isolation and
// no KSEG2 filter. An address such as 0xC0000010 therefore reaches RAM offset 0x10 through them.
u32 psx_read_word_raw(u32 a) { return decode_read(a, 4); }
u32 psx_read_half_raw(u32 a) { return decode_read(a, 2); }
u32 psx_read_byte_raw(u32 a) { return decode_read(a, 1); }
void psx_write_word_raw(u32 a, u32 v) { decode_write(a, v, 4); }
void psx_write_half_raw(u32 a, u32 v) { decode_write(a, v & 0xFFFF, 2); }
void psx_write_byte_raw(u32 a, u32 v) { decode_write(a, v & 0xFF, 1); }

// ---- Entry points ----

static bool ls_recording() {
  // DMA transfers are left out because the record is replayed by interpreting CPU code, which
  // would not repeat them.
  return g_ls_mode == 1 && !s_ls_op_active && !g_ls_suppress_record && g_dma_exec_depth <= 0;
}

static u32 plain_read(u32 address, u32 width) {
  // Has to precede decode_read, which ignores the top three bits and would take a KSEG2 address
  // for RAM or another mapped region.
  if (address >= kKseg2) {
    if (width == 4 && address == kCacheCtrlAddr) return cache_ctrl;
    ++g_kseg2_ignored_reads;
    return 0;
  }
  const u32 v = decode_read(address, width);
  if (width == 4 && g_ram_read_watch_active && (address & kNotRamBits) == 0)
    debug_server_trace_ram_read_watch(address & kRamMask, v);
  return v;
}

static u32 bus_read(u32 address, u32 width) {
  // In replay the hook supplies the value and nothing is decoded, so reading a device register a
  // second time has no side effect.
  if (g_ls_mode == 2) return ls_read_hook(address, width, 0);
  if (g_ds_recording && g_dma_exec_depth == 0 && !psx_get_in_exception() && width != 1)
    ds_note_read(address, width);
  if (ls_recording()) {
    // The flag covers just the access itself and is cleared before the hook runs. The exception
    // state is tested after the read, so a read that leaves the CPU in an exception is not
    // recorded.
    s_ls_op_active = 1;
    const u32 v = plain_read(address, width);
    s_ls_op_active = 0;
    if (!psx_get_in_exception()) ls_read_hook(address, width, v);
    return v;
  }
  return plain_read(address, width);
}

static void plain_write(u32 address, u32 v, u32 width) {
  // Counts attempts: stores then dropped by cache isolation, the KSEG2 filter or a guard are
  // included.
  ++g_guest_store_count;
  const bool isolated = sr_ptr != nullptr && (*sr_ptr & kSrIsolateCache);
  // The order differs by width. A word reaches the cache control register even while the cache is
  // isolated, which lets the guest change it in that state; a narrow store is dropped by isolation
  // first and then does not count as an ignored KSEG2 write.
  if (width == 4) {
    if (address == kCacheCtrlAddr) {
      cache_ctrl = v;
      return;
    }
    if (address >= kKseg2) {
      ++g_kseg2_ignored_writes;
      return;
    }
    if (isolated) return;
  } else {
    if (isolated) return;
    if (address >= kKseg2) {
      ++g_kseg2_ignored_writes;
      return;
    }
  }
  decode_write(address, v, width);
}

static void bus_write(u32 address, u32 v, u32 width) {
  // Done ahead of every mode, so cycles still pending are accounted for before the store can have
  // an effect.
  if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
  // In replay the store is compared and not performed, so memory keeps what the first run wrote.
  if (g_ls_mode == 2) {
    ls_write_hook(address, width, v);
    return;
  }
  if (g_ds_recording && width != 1) {
    if (g_dma_exec_depth > 0)
      ds_note_dma_write();
    else if (!psx_get_in_exception())
      ds_note_write(address, width);
  }
  if (ls_recording()) {
    // Unlike a read, the value is known beforehand, so the record is made before the store is
    // carried out.
    if (!psx_get_in_exception()) ls_write_hook(address, width, v);
    s_ls_op_active = 1;
    plain_write(address, v, width);
    s_ls_op_active = 0;
    return;
  }
  plain_write(address, v, width);
}

// ---- Fast paths: a plain RAM access with no mode, hook or watch armed ----
//
// They do exactly what the full paths do in that case and hand every other
// case (I/O, KSEG2, cache isolation, guarded or traced words, accesses that
// wrap at the end of RAM) to the full path, which decides from the top.

u32 g_ram_store_hooks_armed = 0;

static inline bool ram_read_fast_ok(u32 address, u32 width) {
  // The flags are joined so the usual case costs one test. The read watch matters for words alone,
  // and its flag is cut to bit 0 here. The last address a word read accepts is offset 0x1FFFFC;
  // 0x1FFFFD goes to bus_read and wraps there.
  return (static_cast<u32>(g_ls_mode) | static_cast<u32>(g_ds_recording) |
          static_cast<u32>(g_ram_read_watch_active & (width == 4))) == 0 &&
         address < kKseg2 && (address & kNotRamBits) == 0 &&
         (address & kRamMask) <= kRamSize - width;
}

template <u32 W>
static inline u32 bus_read_fast(u32 address) {
  if (__builtin_expect(!ram_read_fast_ok(address, W), 0)) return bus_read(address, W);
  u32 v = 0;
  std::memcpy(&v, ram + (address & kRamMask), W);
  return v;
}

static inline bool ram_store_fast_ok(u32 address, u32 width) {
  // The fast store skips the write trace, parity trace and card data calls of ram_store, so
  // g_ram_store_hooks_armed must be nonzero whenever one of them has to see stores.
  if ((static_cast<u32>(g_ls_mode) | static_cast<u32>(g_ds_recording) | g_ram_store_hooks_armed) !=
          0 ||
      g_overlay_flush_pending_cycles != nullptr)
    return false;
  if (address >= kKseg2 || (address & kNotRamBits) != 0) return false;
  if (sr_ptr != nullptr && (*sr_ptr & kSrIsolateCache)) return false;
  const u32 off = address & kRamMask;
  if (off > kRamSize - width) return false;
  // Words that a guard, the memory-card block check or the D44 ring may see.
  return width != 4 ||
         (off > 15 && off != kD44Offset && g_debug_last_store_pc != kCardEvcbStorePc);
}

template <u32 W>
__attribute__((noinline)) static void ram_store_tracked(u32 off, u32 v) {
  // Same order as in ram_store: tracking is told the new value while RAM still holds the old one.
  dirty_ram_note_store(off, W, v);
  std::memcpy(ram + off, &v, W);
}

template <u32 W>
static inline void bus_write_fast(u32 address, u32 v) {
  if (__builtin_expect(!ram_store_fast_ok(address, W), 0)) return bus_write(address, v, W);
  // Counted only after the fast path is chosen, because bus_write counts its own stores in
  // plain_write and a fallback would otherwise count twice.
  ++g_guest_store_count;
  const u32 off = address & kRamMask;
  // Calls only as tail calls, so the common store needs no frame.
  if (!dirty_ram_store_untracked(off, W)) return ram_store_tracked<W>(off, v);
  std::memcpy(ram + off, &v, W);  // little-endian host
}

u32 psx_read_word(u32 a) { return bus_read_fast<4>(a); }
u32 psx_read_half(u32 a) { return bus_read_fast<2>(a); }
u32 psx_read_byte(u32 a) { return bus_read_fast<1>(a); }
void psx_write_word(u32 a, u32 v) { bus_write_fast<4>(a, v); }
void psx_write_half(u32 a, u32 v) { bus_write_fast<2>(a, v & 0xFFFF); }
void psx_write_byte(u32 a, u32 v) { bus_write_fast<1>(a, v & 0xFF); }
u32 psx_guest_read_word(u32 a) { return bus_read_fast<4>(a); }
u32 psx_guest_read_half(u32 a) { return bus_read_fast<2>(a); }
u32 psx_guest_read_byte(u32 a) { return bus_read_fast<1>(a); }

// Callers that declare the narrow value types reach the same stores.
void psx_write_half(u32 a, u16 v) { bus_write_fast<2>(a, v); }
void psx_write_byte(u32 a, u8 v) { bus_write_fast<1>(a, v); }

// ---- Start-up and accessors ----

void memory_init(const char* bios_path) {
  // RAM is zero-initialised data: giving its pages back clears it without
  // writing 2 MiB of zeros over the host's own zero fill.
  if (!platform::zero_pages(ram, sizeof ram)) std::memset(ram, 0, sizeof ram);
  std::memset(scratchpad, 0, sizeof scratchpad);
  ram_size_reg = 0;
  std::memset(mem_ctrl, 0, sizeof mem_ctrl);
  i_stat = 0;
  i_mask = 0;
  dirty_ram_reset_for_boot();
  psx_kernel_bless_reset_for_boot();
  memory_mod_areas_reset();
  // Regular files only, opened without waiting: a FIFO or a device given as
  // the BIOS is refused like a missing file instead of hanging the start.
  u64 file_size = 0;
  // A null path is turned into -1 and takes the same fatal exit as a file that cannot be opened.
  const int fd = bios_path ? platform::open_regular_file(bios_path, &file_size) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", bios_path ? bios_path : "(null)");
    std::exit(1);
  }
  // Size first: a short file is reported without reading it; a longer one
  // contributes only its first 512 KiB.
  size_t got = static_cast<size_t>(std::min<u64>(file_size, kBiosSize));
  // A failed read of a file that is long enough sets the size to 0, so it ends in the fatal
  // message below instead of running with a partly filled ROM.
  if (file_size >= kBiosSize && !platform::read_fully_at(fd, 0, bios_rom, kBiosSize)) got = 0;
  ::close(fd);
  if (got < kBiosSize) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", bios_path, got,
                 static_cast<int>(kBiosSize));
    std::exit(1);
  }
  u32 sum = 0;
  // Sum of the ROM's little-endian words modulo 2^32; unsigned overflow simply wraps.
  for (u32 i = 0; i < kBiosSize; i += 4) sum += load_le(bios_rom, i, kBiosSize - 1, 4);
  s_bios_checksum = sum;
}

u8* memory_get_ram_ptr() { return ram; }
u8* memory_get_scratchpad_ptr() { return scratchpad; }
// Writes the array directly, so it is not subject to the store guard on these same 16 bytes and is
// not reported to dirty tracking.
void memory_clear_low_boot_scratch() { std::memset(ram, 0, 16); }
// The pointer is kept and read again at each store, so a change of the isolate bit applies from
// the next store on. The pointed-to register must outlive its use here.
void memory_set_sr_ptr(u32* sr) { sr_ptr = sr; }
u32 memory_get_sr() { return sr_ptr ? *sr_ptr : 0; }
u32 memory_get_bios_checksum() { return s_bios_checksum; }
u32 memory_get_imask_bit7_set_count() { return imask_bit7_set_count; }
u32 memory_get_imask_bit7_clear_count() { return imask_bit7_clear_count; }

const ImaskTraceEntry* memory_get_imask_trace(s32* next_index, s32* total_count) {
  // The slot the next write will fill; once the count has reached 4096 it is also the oldest
  // entry.
  if (next_index) *next_index = imask_trace_idx;
  if (total_count) *total_count = static_cast<s32>(imask_trace_count);
  return imask_ring();
}

// ---- Mod areas: one bump allocator over two 1 MiB areas ----

static u32 bump_alloc(u8* area, u32* used, u32 guest_base, u32 length, u32 alignment) {
  if (alignment == 0) alignment = 1;
  if (length == 0 || (alignment & (alignment - 1)) != 0 || alignment > 4096) return 0;
  // Rounds up to the alignment: with 0x11 bytes used and alignment 0x10 the start is 0x20. Both
  // guest bases are multiples of 4096, the largest alignment accepted, so the guest address is
  // aligned as well as the offset.
  const u64 start = (u64{*used} + alignment - 1) & ~u64{alignment - 1};
  // The first test keeps the subtraction from going negative. On failure the used mark is
  // untouched and 0 is returned, which cannot be a valid address because both bases are nonzero.
  if (start > kModAreaSize || kModAreaSize - start < length) return 0;
  // Cleared here because a reset only rewinds the marks and leaves the old bytes in place.
  std::memset(area + start, 0, length);
  *used = static_cast<u32>(start + length);
  return guest_base + static_cast<u32>(start);
}

void memory_mod_areas_reset() {
  // There is no freeing of single blocks; this drops all of them at once, and guest addresses
  // handed out earlier stop answering until the space is allocated again.
  mod_memory_used = 0;
  mod_gpu_dma_memory_used = 0;
}

u32 psx_mod_memory_alloc(u32 length, u32 alignment) {
  return bump_alloc(mod_memory, &mod_memory_used, kModGuestBase, length, alignment);
}

u32 psx_mod_gpu_dma_memory_alloc(u32 length, u32 alignment) {
  return bump_alloc(mod_gpu_dma_memory, &mod_gpu_dma_memory_used, kModGpuDmaGuestBase, length,
                    alignment);
}

u32 psx_mod_gpu_dma_resolve_address(u32 address) {
  const u32 a = address & 0xFFFFFC;
  // An address in the allocated part keeps its 24 bits; any other is folded into RAM. With 0x20
  // bytes allocated 0x80F00010 gives 0xF00010, with none it gives 0x100010.
  if (a >= kModGpuDmaLow24 && u64{a - kModGpuDmaLow24} + 4 <= mod_gpu_dma_memory_used) return a;
  return address & 0x1FFFFC;
}
