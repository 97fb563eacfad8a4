// BIOS backend registry, as the machine core will provide it. Placeholder
// declarations until core/psx_bios_backend.h carries them; the layouts are
// the generated code's contract and must match it field for field.
#pragma once
#include "core/cpu_state.h"
#include "platform/types.h"

struct BiosKernelBody;

struct BiosImage {
  u32 kernel_ram_lo;
  u32 kernel_ram_hi;
  u32 kernel_rom_offset;
  u32 shell_entry;
  u32 deliver_event_anchor;
  u32 rom_size;
  u32 expected_crc32;
  u32 expected_word_sum;
  const char* sha256_hex;
  const char* name;
  u32 redistributable;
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

// The images compiled into this build; empty in the setup host.
extern BiosBackend* const psx_bios_registry[];
extern u32 psx_bios_registry_count;
extern BiosBackend* psx_bios_active;
extern BiosImage psx_bios_image;

// Makes b the running BIOS; 0 for null or a backend without descriptor.
int psx_bios_activate(BiosBackend* b);
