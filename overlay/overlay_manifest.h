// Overlay cache file names, `.ranges` manifests and the delay-slot rule a
// native function's ranges must satisfy. Pure functions of their inputs.
#pragma once
#include <cstdlib>

#include "platform/types.h"

constexpr int kOverlayMaxRanges = 16;

struct OverlayManifestEntry {
  u32 entry;  // KSEG0 form
  u32 crc;
  u32 present;
  u32 start[kOverlayMaxRanges];
  u32 length[kOverlayMaxRanges];
  u32 nranges;
};

// The reader's whole result; entries is malloc'd (caller frees).
struct OverlayRangesManifest {
  OverlayManifestEntry* entries;
  int count;
  u64 pair_id;
  int has_pair;
  int provenance;  // 0 none, 1 hosted, 2 orphan, -1 unknown
};

// Entry array (free with std::free) or null; every output is zeroed first.
OverlayManifestEntry* parse_manifest(const char* path, int* out_count, u64* out_pair_id,
                                     int* out_has_pair, int* out_provenance);
// The same over text in memory (the fuzz target reads through it).
OverlayManifestEntry* parse_manifest_text(const char* text, size_t size, int* out_count,
                                          u64* out_pair_id, int* out_has_pair,
                                          int* out_provenance);
int man_structurally_valid(const OverlayManifestEntry* e);

// "XXXXXXXX_YYYYYYYY.so" or "XXXXXXXX_YYYYYYYY_ZZZZZZZZ.so".
int psx_overlay_cache_name_parse(const char* name, u32* out_region, u32* out_second);
constexpr size_t kOverlayNameShort = 20, kOverlayNameLong = 29;

// 1 when every branch's delay slot lies in the same set of ranges and is
// not itself a branch; ram is 2 MiB of guest RAM.
int ranges_delay_slots_hashed_in(const u8* ram, const u32* starts, const u32* lengths, int count);
// CRC-32 of the ranges in RAM, in order; starts are RAM offsets.
u32 overlay_ranges_crc(const u8* ram, const u32* starts, const u32* lengths, int count);
