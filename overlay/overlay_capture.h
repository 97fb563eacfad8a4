// Overlay capture: turns what the interpreter executed (the executed and
// dispatch bitmaps, one bit per RAM word) into capture snapshots written as
// JSON windows into the capture store "overlay_captures.json", which the
// external generator reads. Every committed store is also kept as a history
// file named by its content signature. Writing runs on background threads;
// the emulation thread only copies RAM and bitmaps.
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"

// ---- set-up (start-up step)
// 1, or 0 when the path is longer than 767 bytes; null or empty means
// "overlay_captures.json". Starts the preserve writer.
int overlay_capture_set_path(const char* path);
void overlay_capture_set_out_dir(const char* dir);
void overlay_capture_init(const char* dir);
void overlay_capture_set_enabled(int on);  // the DMA capture switch
// 0 when disabled, else the length of the message printed.
int overlay_capture_configure_history(int enabled, const char* immutable_dir, const char* game_id);
const char* overlay_capture_path();

// ---- the DMA controller, around each CD-ROM DMA block into RAM
void overlay_capture_before_dma(u32 address, u32 length);
void overlay_capture_on_dma(u32 address, u32 length, const u8* bytes);

// ---- explicit write (shutdown, debug command) and shutdown
void overlay_capture_write_json();
void overlay_capture_wait_pending();

int overlay_capture_count();  // DMA block records kept
u32 overlay_capture_get_region_crc(u32 address, u32 size);
int overlay_capture_armed();
// Hook called after each DMA block record change (nothing to do here).
void overlay_loader_check_cache();

// ---- snapshots, shared with the autocapture
constexpr u32 kCapturePageWords = 16;          // 512 pages of 4 KiB
constexpr u32 kCaptureBitmapWords = 16384;     // one bit per RAM word

struct OverlayCaptureSnapshot {
  u8* ram;
  u32* dispatch_bitmap;
  u32* executed_bitmap;
  u32 page_bitmap[kCapturePageWords];
  u32 page_words;
  u64 result;    // signature of the committed store, 0 until written
  u64 sequence;
  u32 retries;
  u64 retry_frame;
  OverlayCaptureSnapshot* next;
};

// Copies RAM and bitmaps; pages of [first, end) with executed words, each
// widened by one page. Null when memory runs out.
OverlayCaptureSnapshot* capture_snapshot_create(u32 first, u32 end);
void capture_snapshot_free(OverlayCaptureSnapshot* snapshot);
// Marks the pages of [first, end) holding executed words into pages
// (kCapturePageWords words, cleared first), optionally widened.
void capture_executed_pages(u32 first, u32 end, int widen, const u32* executed_bitmap,
                            u32* pages);
// Writes the store from the given state and commits it; signature or 0.
u64 write_and_commit_snapshot(u32 page_words, const u32* page_bitmap, const u32* dispatch_bitmap,
                              const u32* executed_bitmap, const u8* ram, const char* reason,
                              u64 sequence);
u64 capture_commit_temp(const char* temp_path, const char* reason, u64 sequence);
u64 capture_next_sequence();
// Hands a snapshot to the preserve writer; 0 when it cannot run (the caller
// keeps the snapshot).
int capture_preserve_enqueue(OverlayCaptureSnapshot* snapshot);
// Stops the preserve writer after it drained its queue (at most 5 tries
// each snapshot).
void capture_preserve_drain_and_stop();

// The capture signature of a byte string: FNV-1a 64 from the capture seed.
u64 capture_signature(const u8* bytes, size_t size);
// The store text for the given state (the writer threads' work).
void capture_store_text(u32 page_words, const u32* page_bitmap, const u32* dispatch_bitmap,
                        const u32* executed_bitmap, const u8* ram, std::string* out);

// Tests: forget path, records, history state and counters (joins threads).
void overlay_capture_reset_for_tests();
void overlay_capture_arm_for_tests();

// ---- autocapture: once per guest vblank, emulation thread
void overlay_autocapture_tick();
void overlay_autocapture_set_enabled(int on);
void overlay_autocapture_shutdown();
// Readers for the runtime performance line and the debug server; null
// pointers are skipped.
void overlay_autocapture_get_status(int* enabled, u32* triggers, u64* last_dispatch_delta);
u64 overlay_autocapture_last_insns_delta();
void overlay_autocapture_get_futility(u32* backoff, u32* futile);
const char* overlay_autocapture_gate_name();
u64 overlay_autocapture_ms_since_sample();
void overlay_autocapture_get_gates(int* armed, int* writer_state, int* job_present,
                                   u32* job_retries, int* provider_pending,
                                   u32* provider_attempts);
// Tests: back to the start values (joins a running writer).
void overlay_autocapture_reset_for_tests();
