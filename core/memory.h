// Guest memory map: RAM, scratchpad, BIOS ROM, mod areas, system registers
// and the decoder every guest load and store goes through.
#pragma once
#include "platform/types.h"

constexpr u32 kRamSize = 2u << 20;
constexpr u32 kScratchpadSize = 1024;
constexpr u32 kBiosSize = 512u << 10;
constexpr u32 kModAreaSize = 1u << 20;

struct ImaskTraceEntry {
  u32 old_mask;
  u32 new_mask;
  u32 func_addr;
  u32 store_pc;
  u8 width_bits;
  u8 bit7_on;
  u8 bit7_off;
  u8 in_exception;
};

struct D44StoreRecord {
  u64 seq;
  u32 new_value;
  u32 old_value;
  u32 store_pc;
  u32 dma_depth;
  u32 dma_ch;
  u32 dma_madr;
  u32 dma_bcr;
  u32 frame;
};

extern u64 g_mmio_access_count;
extern s32 g_shadow_mmio_watch;
extern u64 g_shadow_mmio_hits;
extern u64 g_io_openbus_reads, g_io_openbus_writes;
extern u64 g_kseg2_ignored_reads, g_kseg2_ignored_writes;
extern u64 g_vblank_ack_count;
extern u64 g_guest_store_count;
extern D44StoreRecord g_d44_ring[32];
extern u64 g_d44_seq;

// Non-zero while a RAM store watch is armed (the debug server's write
// check, the parity trace, the card-data watch): whoever arms one sets it.
// While it is 0, plain RAM stores take the fast path and skip those calls.
extern u32 g_ram_store_hooks_armed;

// Bus entry points (the CPUState callbacks point here). Half and byte
// values travel in the low bits of a u32.
u32 psx_read_word(u32 address);
u32 psx_read_half(u32 address);
u32 psx_read_byte(u32 address);
void psx_write_word(u32 address, u32 value);
void psx_write_half(u32 address, u32 value);
void psx_write_byte(u32 address, u32 value);
u32 psx_guest_read_word(u32 address);
u32 psx_guest_read_half(u32 address);
u32 psx_guest_read_byte(u32 address);

// Decoders for addresses below 0xC0000000 (no hooks, no counting of stores).
u32 psx_read_word_raw(u32 address);
u32 psx_read_half_raw(u32 address);
u32 psx_read_byte_raw(u32 address);
void psx_write_word_raw(u32 address, u32 value);
void psx_write_half_raw(u32 address, u32 value);
void psx_write_byte_raw(u32 address, u32 value);

u32 mmio_read32(u32 physical);
void interrupt_write_mask_masked(u32 value, u32 lane_mask, u8 width_bits);

// Reset memory and load the BIOS; ends the process when that fails.
void memory_init(const char* bios_path);
u8* memory_get_ram_ptr();
u8* memory_get_scratchpad_ptr();
void memory_clear_low_boot_scratch();
void memory_set_sr_ptr(u32* sr);
u32 memory_get_sr();
u32 memory_get_bios_checksum();
u32 memory_get_imask_bit7_set_count();
u32 memory_get_imask_bit7_clear_count();
const ImaskTraceEntry* memory_get_imask_trace(s32* next_index, s32* total_count);

// Empties both mod areas (a new machine: nothing allocated yet).
void memory_mod_areas_reset();
u32 psx_mod_memory_alloc(u32 length, u32 alignment);
u32 psx_mod_gpu_dma_memory_alloc(u32 length, u32 alignment);
u32 psx_mod_gpu_dma_resolve_address(u32 address);
