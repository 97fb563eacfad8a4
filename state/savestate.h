// Save-state slots: twelve per game, BIOS and disc, each a container file
// and a 128x96 thumbnail in a state folder per BIOS; and the save and load
// requests, carried out at the guest's interrupt check where the CPU state
// is consistent and execution can resume at a known address. Main thread
// only; the configuration is set once at start-up.
#pragma once
#include <cstddef>

#include "core/cpu_state.h"

constexpr int kSavestateSlots = 12;
constexpr u32 kThumbMagic = 0x48545350;  // "PSTH"
constexpr int kThumbWidth = 128;
constexpr int kThumbHeight = 96;
constexpr size_t kThumbFileBytes = 12 + size_t{kThumbWidth} * kThumbHeight * 4;  // 49,164

// ---- Configuration, files and thumbnails ----

// disc > 0 names files with "_disc<n>"; call before savestate_configure.
void savestate_set_disc_scope(int disc);
// State folder root/bios_token (created), moving older states out of the
// root once. A root, token or folder name too long for its field is
// refused (save states stay off), never cut.
void savestate_configure(const char* root, u32 bios_checksum, u32 entry_pc, const char* bios_token,
                         u32 openbios_checksum);
int savestate_configured();
// Why save states cannot be used in this run, in the player's words; ""
// once configured. A refused configuration says what was refused; the
// frontend tells why it configured none (set before the guest runs).
const char* savestate_unavailable_reason();
void savestate_set_unavailable_reason(const char* text);
const char* savestate_dir();
const char* savestate_root_dir();
const char* savestate_bios_token();
u32 savestate_openbios_wordsum();
void savestate_get_integrity(u32* out_bios_checksum, u32* out_entry_pc);
// The slot's container file name; 0 when not configured, no room (never
// cut) or a slot outside 0..11.
int savestate_slot_path(int slot, char* buffer, size_t size);
int savestate_thumb_path(int slot, char* buffer, size_t size);
// The container file exists and is not empty.
int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, s64* out_time);
// Writes the current display as the slot's thumbnail (black when the
// display is off); 1 when the file was written whole.
int savestate_capture_thumb(int slot);
// 128x96 only; the file's header must say "PSTH", 128, 96.
int savestate_read_thumb(int slot, u32* pixels, int width, int height);
// The whole container file (1 to 8 MiB) in a malloc'd block the caller frees.
int savestate_read_slot(int slot, u8** out_data, size_t* out_size);
// A caller's container as the slot's file, written atomically.
int savestate_write_slot(int slot, const u8* data, size_t length);
// The header check of the slot's file; reasons get "not_configured" or
// "missing" when there is nothing to check.
int savestate_slot_compatible(int slot, char* reasons, size_t reasons_size);

// ---- Requests at the safe point ----

int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
// Queues a copy of a caller's container (loaded as slot 0).
int savestate_request_load_blob_protocol(const u8* data, size_t size);
int savestate_pending();
// At an interrupt check point: performs a queued save, then a queued load.
// A good load does not return: the guest resumes at the restored pc.
void savestate_poll(CPUState* ctx, u32 resume_pc);
// JSON members without braces: generation, pending, last_ok, last_op,
// last_slot. Nothing for a null buffer or size 0; empty when it does not fit.
void savestate_status_json(char* buffer, size_t size);
int savestate_take_load_completed();
int savestate_take_load_failed();
int savestate_take_save_failed();
u32 savestate_last_save_pc();
// Why the last save or load that ended failed, in the player's words ("no
// space left on the disk"); "" after a success.
const char* savestate_last_failure_reason();
// Start-up: stages the load PSX_LOAD_SLOT names (0..11). The frontend calls
// it right after savestate_configure when the game has an entry pc.
void savestate_stage_startup_load();

// The millisecond clock the deferral of a save is measured on (tests).
void savestate_set_clock_for_tests(u64 (*now_ms)());
// Back to power-on: nothing queued, no configuration (tests).
void savestate_reset_for_tests();
void savestate_slots_reset_for_tests();
