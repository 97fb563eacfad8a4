// Memory cards as files: two raw 128 KiB images in memory, each bound to a
// file ("<dir>/card1.mcd", "<dir>/card2.mcd" or an explicit path). A card
// file is rewritten whole, atomically, after every completed guest write.
#pragma once
#include "platform/types.h"

constexpr u32 kMemcardBytes = 131072;
constexpr u32 kMemcardSectors = 1024;
constexpr u32 kMemcardSectorBytes = 128;
// Longest card path or directory accepted; a longer one is refused.
constexpr u32 kMemcardPathMax = 511;

struct MemcardSlotConfig {
  const char* path;  // null or empty: "<dir>/card<n>.mcd"
  int enabled;
};

struct MemcardSummary {
  int opened;
  int valid;          // 131072 bytes read, starting with "MC"
  int used_entries;
  int total_entries;  // 15
  int entry_used[15];
  s64 mtime;
  s64 bytes_read;
};

// Binds both slots (slots may be null: both enabled, default names).
// Creates the directory; loads each card or writes a fresh one when its
// file does not exist.
void memcard_init_slots(const char* dir, const MemcardSlotConfig* slots);
void memcard_init(const char* dir);
int memcard_is_present(int slot);
// 0, or -1 for a bad slot, an empty slot or a sector above 1023.
int memcard_read_sector(int slot, int sector, u8* out128);
int memcard_write_sector(int slot, int sector, const u8* in128);
// Rewrites the file of a dirty slot; a failed write keeps it dirty (retried
// by the next flush) and is reported once.
void memcard_flush(int slot);
void memcard_flush_all();
void memcard_format(u8* image);
// Creates a directory and its missing parents; false for a path that is
// empty or too long (reported).
bool memcard_ensure_dir(const char* path);
int memcard_debug_info(int slot, const char** path, u8* first_two, int* present, int* dirty);
u32 memcard_debug_read_buffer(int slot, u32 offset, u32 length, u8* dest);
int memcard_format_file(const char* path);
int memcard_summary_path(const char* path, MemcardSummary* out);
// The summary of an image already in memory (size as read from the file).
void memcard_summary_bytes(const u8* data, u64 size, MemcardSummary* out);
int memcard_export_raw(int slot, u8* dest);
int memcard_import_raw(int slot, const u8* src);
int memcard_rebind_dir(const char* dir);
void memcard_rebind_paths(const char* path1, const char* path2);
void memcard_reload_bound();

// Test and fuzzing hook: puts an image into a slot without any file (the
// size rule of a card file applies). 0 when accepted.
int memcard_set_image_for_tests(int slot, const u8* data, u64 size);
