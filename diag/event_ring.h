// Event ring: an always-on flight recorder of the moments where guest-visible
// timing is decided (interrupt delivery and gating, I_STAT changes, DMA and
// device event queueing). Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct EventRingRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t pc;    // guest PC of the last store
  uint32_t func;  // guest function being executed
  uint32_t ovl;   // native overlay function in progress, 0 when none
  uint32_t istat, imask;
  uint32_t aux;
  uint16_t kind;
  uint8_t mode;
  uint8_t detail;
};

constexpr uint32_t kEventRingSlots = 65536;

// Appends one record; returns the execution mode stored (1 translated,
// 2 native overlay, 3 interpreter).
int event_ring_record_aux(int kind, int detail, uint32_t aux);
int event_ring_record(int kind, int detail);
void event_ring_clear();
// Writes the held records, oldest first, as a JSON array (null path:
// "event_ring.json"); returns the number written or -1 when the file cannot
// be made.
int event_ring_dump_file(const char* path);
// The same file from records copied out earlier (any thread).
int event_ring_write_file(const char* path, const EventRingRecord* recs, size_t count);
// {"total":N,"events":[...]} with the newest `last` records (<= 0: 256),
// keeping 600 bytes of headroom; returns the length.
int event_ring_dump_json(char* buf, int size, int last);
uint64_t event_ring_total();
// Copies record seq while it is held; false otherwise.
bool event_ring_get(uint64_t seq, EventRingRecord* out);

const char* event_ring_kind_name(int kind);
const char* event_ring_mode_name(int mode);
