// BIOS backends, the dispatch loop, and the game image's lookups.
#pragma once
#include "core/cpu_state.h"
#include "core/key_index.h"

struct BiosImage {
  u32 kernel_ram_lo;         // first RAM address of the kernel copied from ROM
  u32 kernel_ram_hi;         // end (exclusive) of that RAM range
  u32 kernel_rom_offset;     // ROM offset of the kernel code's source
  u32 shell_entry;           // shell entry (boot-skip anchor), 0 = none
  u32 deliver_event_anchor;  // return address of natively delivered events, 0 = none
  u32 rom_size;
  u32 expected_crc32;
  u32 expected_word_sum;
  const char* sha256_hex;
  const char* name;
  u32 redistributable;
};

struct BiosDispatchRow {
  u32 key;  // ROM address 0x1FCxxxxx, or kernel-RAM address
  u32 reserved;
  void (*fn)(CPUState*);
};

struct BiosKernelBody {
  u32 entry;
  u32 body_start;
  u32 body_end;
};

struct BiosBackend {
  BiosImage* image;
  void (*dispatch)(CPUState* ctx, u32 pc);
  void (*dispatch_call)(CPUState* ctx, u32 pc, u32 return_pc);
  BiosKernelBody* kernel_bodies;
  u32 kernel_body_count;
  char sha256_hex[65];
  char name[23];
};

// What the image-independent dispatch loop needs of one BIOS image beyond
// its descriptor: its sorted table and its shell copy window.
struct BiosDispatchData {
  const BiosDispatchRow* table;  // sorted by key (unsigned)
  u32 rows;                      // rows in use (without the terminating zero row)
  u32 shell_ram_lo;              // RAM window the shell is copied to
  u32 shell_size;
  u32 shell_rom_src;             // ROM address of the shell's source
};

struct GameDispatchRow {
  u32 mips_addr;    // KSEG0 address
  u32 resume_pc;    // 0 for a function entry; the label's address for a label
  u32 first_range;  // index into the code ranges
  u32 range_count;  // 0 = never dispatch
  void (*fn)(CPUState*);
};

struct GameCodeRange {
  u32 start;
  u32 byte_length;
};

// The game image's dispatch data and its text window [text_lo, text_hi]
// (physical addresses).
struct GameImageData {
  const GameDispatchRow* rows;  // sorted by mips_addr
  u32 row_count;
  const GameCodeRange* ranges;
  u32 range_count;
  u32 text_lo;
  u32 text_hi;
};

// Tables of the linked game image, defined by its generated dispatch file
// (declared here so that its const definitions have external linkage; weak,
// so a build without a game image links and finds none).
extern const GameDispatchRow k_psx_game_dispatch[] __attribute__((weak));
extern const u32 k_psx_game_dispatch_count __attribute__((weak));
extern const GameCodeRange k_psx_game_code_ranges[] __attribute__((weak));
extern const u32 k_psx_game_code_range_count __attribute__((weak));
extern const u32 k_psx_game_text_base __attribute__((weak));
extern const u32 k_psx_game_text_size __attribute__((weak));

// Registry (generated with the linked images; empty without them).
extern BiosBackend* const psx_bios_registry[];
extern const u32 psx_bios_registry_count;

extern BiosBackend* psx_bios_active;
extern BiosImage psx_bios_image;
extern const BiosKernelBody* psx_bios_kernel_bodies;
extern u32 psx_bios_kernel_body_count;
extern const BiosDispatchData* psx_bios_dispatch_data;

extern s32 g_psx_dispatch_depth;  // live dispatch loops
extern s32 g_psx_call_bail;       // a nested call is unwinding
extern u64 g_psx_bail_first, g_psx_bail_resolved, g_psx_bail_flattened;
extern u64 g_dispatch_static_hits;

void psx_dispatch(CPUState* ctx, u32 pc);
void psx_dispatch_call(CPUState* ctx, u32 pc, u32 return_pc);
BiosBackend* psx_bios_find(const char* name);
BiosBackend* psx_bios_bundled();
int psx_bios_has_selectable();
int psx_bios_activate(BiosBackend* b);
// The dispatch data of the image a backend's loop uses. An image's dispatch
// file registers its data for its backend (from a static constructor);
// activation selects it. Setting it directly replaces the active data.
void psx_bios_register_dispatch_data(const BiosBackend* b, const BiosDispatchData* data);
void psx_bios_set_dispatch_data(const BiosDispatchData* data);

// The BIOS dispatch loop over the registered dispatch data.
void psx_dispatch_impl(CPUState* ctx, u32 pc, u32 return_pc);

// The game image: registered explicitly, or else taken from the linked
// game dispatch file's tables (k_psx_game_dispatch and its companions).
void psx_game_image_register(const GameImageData* game);
// The game image's rows in RAM, indexed once per image: most addresses the
// interpreter asks about have no row, and this answers without a search.
constexpr u32 kPsxRamBytes = 0x200000;
extern KeyIndex g_psx_game_rows;
inline bool psx_game_surely_no_row(u32 a) {
  const u32 p = a & 0x1FFFFFFFu;
  return g_psx_game_rows.covers(p) && !g_psx_game_rows.has(p);
}
// The first address after a (same segment) that may have a row, before the
// end of a's 4 KiB page; the page's end when none may. Without an index
// every next word may.
u32 psx_game_next_row_in_page(u32 a);
int psx_game_address_in_text(u32 a);
int psx_game_text_native_ok(u32 a);
int psx_game_text_native_ok_full(u32 a);
int psx_dispatch_game_compiled(CPUState* ctx, u32 a);
int psx_game_is_function_entry(u32 a);
