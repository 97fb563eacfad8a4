// Save-state container: a 36-byte header tying the state to one build,
// BIOS and game, then tagged sections (optionally zlib-compressed), one per
// piece of machine state. The writer turns the running machine into one;
// the loader checks a container whole before it changes anything, and puts
// the machine back exactly as it was when a device refuses its section.
// Callers choose when to save or load (at the guest's safe point) and
// resynchronise the clock and devices after a load. Main thread only.
#pragma once
#include <cstddef>

#include "core/cpu_state.h"

constexpr u32 kBootStateMagic = 0x50535842;  // "BXSP"
constexpr u32 kBootStateVersion = 5;
constexpr u32 kBootStateAbiTag = 21;
constexpr u32 kBootStateCodegenVersion = 10;
constexpr u32 kBootStateSectionCount = 16;
constexpr size_t kBootStateHeaderBytes = 36;
constexpr size_t kBootStateSectionHeaderBytes = 16;
constexpr u64 kBootStateMaxBytes = 64ull << 20;  // container, section payload and raw section
constexpr u32 kBootStateCompressMin = 256;

struct BootStateHeader {
  u32 magic;
  u32 version;
  u32 bios_checksum;
  u32 entry_pc;
  u32 codegen_hash;
  u32 abi_tag;
  u32 codegen_version;
  u32 section_count;
  u32 reserved;
};
static_assert(sizeof(BootStateHeader) == kBootStateHeaderBytes, "36-byte header");

// Followed directly by `length` payload bytes; a compressed payload is a u32
// raw length and a zlib stream.
struct BootStateSectionHeader {
  u32 id;
  u32 compressed;  // 0 raw, 1 compressed
  u64 length;
};
static_assert(sizeof(BootStateSectionHeader) == kBootStateSectionHeaderBytes, "16-byte header");

enum BootStateSectionId : u32 {
  kSectionCpu = 1,
  kSectionRam = 2,
  kSectionScratchpad = 3,
  kSectionInterrupts = 4,
  kSectionTimers = 5,
  kSectionCycles = 6,
  kSectionGpu = 7,
  kSectionVram = 8,
  kSectionSpu = 9,
  kSectionSpuRam = 10,
  kSectionCdrom = 11,
  kSectionDma = 12,
  kSectionSio = 13,
  kSectionDirtyRam = 14,
  kSectionMdec = 15,
  kSectionIcache = 16,
};

// The generated-code hash of the build: the translated image's constant, 0
// in a build without translated code.
u32 boot_state_codegen_hash();

// 1 when the header suits this build, BIOS and game. `reasons` (may be
// null) gets the comma-joined reasons, cut to fit; it is always terminated.
int boot_state_check_buffer(const void* buffer, size_t size, u32 bios_checksum, u32 entry_pc,
                            char* reasons, size_t reasons_size);

// A compressed-mode container written atomically to `path`: the file there
// before stays untouched unless the new one is complete. 1 = ok.
int boot_state_save(const CPUState* cpu, u32 bios_checksum, u32 entry_pc, const char* path);
// A container in a new malloc'd block the caller frees; outputs stay
// null/0 on failure. Raw mode skips zlib and takes VRAM from the mirror of
// the last raw save, refreshed from the rows changed since.
int boot_state_save_buffer(const CPUState* cpu, u32 bios_checksum, u32 entry_pc, u8** out_data,
                           size_t* out_size);
int boot_state_save_buffer_raw(const CPUState* cpu, u32 bios_checksum, u32 entry_pc,
                               u8** out_data, size_t* out_size);

// A resume-pc rule a load must meet before anything is applied (null: none).
using BootStateResumePcCheck = int (*)(u32 pc);

// Reads, checks and applies a container. Nothing changes unless every
// section frame is sound, every section inflates and has its size, ids 1-15
// are present and the resume pc passes; a device refusing its section puts
// the machine back as it was. 1 = applied. boot_state_last_error() says why
// not (also printed on stderr).
int boot_state_load(const char* path, u32 bios_checksum, u32 entry_pc, CPUState* cpu);
int boot_state_load_buffer(const u8* data, size_t size, u32 bios_checksum, u32 entry_pc,
                           CPUState* cpu);
int boot_state_load_checked(const char* path, u32 bios_checksum, u32 entry_pc, CPUState* cpu,
                            BootStateResumePcCheck resume_pc_ok);
int boot_state_load_buffer_checked(const u8* data, size_t size, u32 bios_checksum, u32 entry_pc,
                                   CPUState* cpu, BootStateResumePcCheck resume_pc_ok);
// Why the last save or load failed ("" after a success).
const char* boot_state_last_error();

// The kind of that failure, for telling the player what to do about it.
enum class BootStateFailure : u8 {
  kNone,
  kNoSpace,        // the disk (or the user's quota) is full
  kNotWritable,    // a read-only disk, or no permission for the folder
  kWriteFailed,    // any other failure writing the file
  kOutOfMemory,
  kMissing,        // no file of that name
  kUnreadable,     // a file there that cannot be read whole
  kDamaged,        // not a whole, well-formed container
  kOtherBuild,     // a container of another version or other translated code
  kOtherBios,
  kOtherGame,
  kCannotResume,   // it would resume at an address the guest cannot continue at
  kInternal,       // the running machine could not be read or put back
};
BootStateFailure boot_state_last_failure();

// The VRAM mirror of raw saves.
int boot_state_last_vram_dirty_rows();
int boot_state_last_vram_incremental();
void boot_state_vram_mirror_reset();

// One-shot capture at game start: armed with a path (refused, not cut, when
// longer than 511 characters), written at most once.
void boot_state_set_capture(const char* path, u32 bios_checksum, u32 entry_pc);
void boot_state_trigger_capture(CPUState* ctx);
