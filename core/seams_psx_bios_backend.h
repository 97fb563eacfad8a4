// The active BIOS image's kernel window and kernel-body table, which the
// code-validity checks read. The BIOS backend module defines them;
// core/seams_psx_bios_backend.cpp holds weak placeholders (no image active)
// until it lands.
#pragma once
#include "platform/types.h"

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

struct BiosKernelBody {
  u32 entry;
  u32 body_start;
  u32 body_end;
};

struct GameCodeRange {
  u32 start;
  u32 byte_length;
};

extern BiosImage psx_bios_image;
extern const BiosKernelBody* psx_bios_kernel_bodies;
extern u32 psx_bios_kernel_body_count;
