// Save-state container writer and loader.
//
// A save folds pending cycle charges first (it may service devices, so it
// runs before anything is captured), then walks sections 1-13, 15, 16, 14.
// A load parses and checks the whole container into section views, then
// applies the sections a device may refuse first, with an in-memory copy of
// the running machine's own sections to put back when one is refused, and
// the rest (which cannot be refused once their sizes were checked) after. Every function here returns to its caller before anything can
// long-jump, so objects with destructors are fine.
#include "state/boot_state.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/spu.h"
#include "core/dirty_ram.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "geometry/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"

// Emitted with the translated code; absent in a build without it.
extern const u32 k_psx_codegen_hash __attribute__((weak));

namespace {

constexpr u32 kVramW = 1024, kVramH = 512;
constexpr size_t kVramBytes = size_t{kVramW} * kVramH * 2;
constexpr size_t kRowBytes = size_t{kVramW} * 2;
constexpr u32 kCpuWords = 131;  // gpr, pc, hi, lo, cop0, gte_data, gte_ctrl
constexpr u32 kIcacheWords = 1024;
constexpr u32 kSectionIds = 16;
constexpr u64 kLength40 = (u64{1} << 40) - 1;
constexpr size_t kFirstCapacityCompressed = 2097152;
constexpr size_t kFirstCapacityRaw = 5242880;
constexpr u32 kCpuBytes = kCpuWords * 4;
static_assert(kCpuBytes <= kCpuStateSavedBytes, "section 1 is the leading words of CPUState");

// ---- Messages ----

char s_error[320];
BootStateFailure s_failure = BootStateFailure::kNone;

// A failure: the word stderr leads with, and its kind.
struct Why {
  const char* what;
  BootStateFailure kind;
};
constexpr const char* kReject = "reject";
constexpr const char* kSaveFailed = "save failed";
constexpr Why kDamaged{kReject, BootStateFailure::kDamaged};
constexpr Why kNoMemoryToLoad{kReject, BootStateFailure::kOutOfMemory};
constexpr Why kCannotLoad{kReject, BootStateFailure::kInternal};
constexpr Why kNoFile{kReject, BootStateFailure::kMissing};
constexpr Why kUnreadableFile{kReject, BootStateFailure::kUnreadable};
constexpr Why kWouldNotResume{kReject, BootStateFailure::kCannotResume};
constexpr Why kNoMemoryToSave{kSaveFailed, BootStateFailure::kOutOfMemory};
constexpr Why kCannotSave{kSaveFailed, BootStateFailure::kInternal};

// Records why a load was refused or a save failed and says so on stderr;
// returns 0.
__attribute__((format(printf, 2, 3))) int fail(Why why, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s_error, sizeof s_error, fmt, ap);
  va_end(ap);
  s_failure = why.kind;
  std::fprintf(stderr, "boot_state: %s — %s\n", why.what, s_error);
  return 0;
}

void clear_failure() {
  s_error[0] = 0;
  s_failure = BootStateFailure::kNone;
}

// What the writer's errno means to the player.
BootStateFailure write_failure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return BootStateFailure::kNoSpace;
    case EROFS:
    case EACCES:
    case EPERM:
      return BootStateFailure::kNotWritable;
    default:
      return BootStateFailure::kWriteFailed;
  }
}

double ms_since(u64 t0_ns) { return static_cast<double>(platform::mono_ns() - t0_ns) / 1e6; }

// ---- Little-endian helpers ----

u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24; }
u64 rd64(const u8* p) { return rd32(p) | u64{rd32(p + 4)} << 32; }
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put64(u8* p, u64 v) {
  put32(p, static_cast<u32>(v));
  put32(p + 4, static_cast<u32>(v >> 32));
}

// ---- Device hooks ----

struct DeviceSnapshotHooks {
  u32 id;
  const char* name;
  u32 (*bytes)();
  bool (*write)(u8* dst);
  bool (*read)(const u8* src, u32 size);
};

const DeviceSnapshotHooks kDevices[] = {
    {kSectionGpu, "GPU", gpu_snapshot_bytes, [](u8* p) { return gpu_snapshot_write(p) != 0; },
     [](const u8* p, u32 n) { return gpu_snapshot_read(p, n) != 0; }},
    {kSectionSpu, "SPU", spu_snapshot_bytes, [](u8* p) { return spu_snapshot_write(p), true; },
     [](const u8* p, u32 n) { return spu_snapshot_read(p, n) != 0; }},
    {kSectionCdrom, "CD-ROM", cdrom_snapshot_bytes,
     [](u8* p) { return cdrom_snapshot_write(p), true; },
     [](const u8* p, u32 n) { return cdrom_snapshot_read(p, n) != 0; }},
    {kSectionDma, "DMA", dma_snapshot_bytes, [](u8* p) { return dma_snapshot_write(p), true; },
     [](const u8* p, u32 n) { return dma_snapshot_read(p, n) != 0; }},
    {kSectionSio, "serial port", sio_snapshot_bytes,
     [](u8* p) { return sio_snapshot_write(p) != 0; },
     [](const u8* p, u32 n) { return sio_snapshot_read(p, n) != 0; }},
    {kSectionMdec, "MDEC", mdec_snapshot_bytes, [](u8* p) { return mdec_snapshot_write(p), true; },
     [](const u8* p, u32 n) { return mdec_snapshot_read(p, n) != 0; }},
};

const DeviceSnapshotHooks* device_for(u32 id) {
  for (const DeviceSnapshotHooks& d : kDevices)
    if (d.id == id) return &d;
  return nullptr;
}

// ---- VRAM mirror of raw saves ----

u16* s_mirror = nullptr;  // 1 MiB, allocated on first use
int s_mirror_valid = 0;
int s_last_dirty_rows = 0;
int s_last_incremental = 0;

bool mirror_ready() {
  if (s_mirror == nullptr) s_mirror = static_cast<u16*>(std::malloc(kVramBytes));
  return s_mirror != nullptr;
}

// Raw mode with dirty tracking: bring the mirror up to date with the rows
// changed since the last clear and hand it out.
bool vram_from_mirror() {
  if (!mirror_ready()) return false;
  const u16* live = gpu_get_vram();
  const unsigned rows = gpu_vram_dirty_row_count();
  s_last_dirty_rows = static_cast<int>(rows);
  if (live == nullptr) {
    gr_vram_transfer_out(0, 0, kVramW, kVramH, s_mirror);
    s_mirror_valid = 1;
    s_last_incremental = 0;
    s_last_dirty_rows = kVramH;
    gpu_vram_dirty_clear();
    return true;
  }
  if (!s_mirror_valid || rows > kVramH - 1) {
    std::memcpy(s_mirror, live, kVramBytes);
    s_mirror_valid = 1;
    s_last_incremental = 0;
  } else {
    const u64* mask = gpu_vram_dirty_mask();
    for (u32 r = 0; r < kVramH; ++r)
      if ((mask[r / 64] >> (r % 64)) & 1)
        std::memcpy(s_mirror + size_t{r} * kVramW, live + size_t{r} * kVramW, kRowBytes);
    s_last_incremental = 1;
  }
  if (gpu_vram_dirty_verify_enabled()) {
    if (u16* check = static_cast<u16*>(std::malloc(kVramBytes))) {
      gr_vram_transfer_out(0, 0, kVramW, kVramH, check);
      if (std::memcmp(check, s_mirror, kVramBytes) != 0) {
        std::fprintf(stderr,
                     "korvalith: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full "
                     "mirror\n",
                     rows, s_last_incremental);
        std::memcpy(s_mirror, check, kVramBytes);
        s_last_dirty_rows = kVramH;
        s_last_incremental = 0;
      }
      std::free(check);
    }
  }
  gpu_vram_dirty_clear();
  return true;
}

// ---- Sections of the running machine ----

struct View {
  const u8* p;
  u64 n;
};

// How section 8 is read: for a compressed save (whole, through the
// renderer), a raw save (from the mirror while dirty tracking runs) or a
// load's copy of the running machine (whole, leaving the save statistics).
enum class VramRead { kSave, kRawSave, kCopy };

// One section's raw bytes: a view of live memory, or bytes produced into
// `hold`. Reading never changes the machine, except that the mirror road
// refreshes the mirror and clears the dirty rows.
bool produce(u32 id, const CPUState* cpu, VramRead vram, std::vector<u8>& hold, View* v) {
  auto own = [&](u64 n) {
    hold.assign(std::max<u64>(n, 1), 0);
    *v = View{hold.data(), n};
    return hold.data();
  };
  switch (id) {
    case kSectionCpu: {
      u8* p = own(kCpuBytes);
      u32 words[kCpuWords];  // gpr .. gte_ctrl, the record's leading words
      std::memcpy(words, cpu, kCpuBytes);
      for (u32 i = 0; i < kCpuWords; ++i) put32(p + 4 * i, words[i]);
      return true;
    }
    case kSectionRam:
      if (memory_get_ram_ptr() == nullptr) return fail(kCannotSave, "no guest RAM"), false;
      *v = View{memory_get_ram_ptr(), kRamSize};
      return true;
    case kSectionScratchpad:
      if (memory_get_scratchpad_ptr() == nullptr) return fail(kCannotSave, "no scratchpad"), false;
      *v = View{memory_get_scratchpad_ptr(), kScratchpadSize};
      return true;
    case kSectionInterrupts: {
      u8* p = own(12);
      put32(p, i_stat);
      put32(p + 4, i_mask);
      put32(p + 8, interrupts_get_cycles_since_vblank());
      return true;
    }
    case kSectionTimers:
      timers_snapshot_write(own(timers_snapshot_bytes()));
      return true;
    case kSectionCycles:
      put64(own(8), psx_cycle_count);
      return true;
    case kSectionVram:
      if (vram == VramRead::kRawSave && gpu_vram_dirty_tracking()) {
        if (!vram_from_mirror()) return fail(kNoMemoryToSave, "no memory for the VRAM mirror"), false;
        *v = View{reinterpret_cast<const u8*>(s_mirror), kVramBytes};
        return true;
      }
      gr_vram_transfer_out(0, 0, kVramW, kVramH, reinterpret_cast<u16*>(own(kVramBytes)));
      if (vram != VramRead::kCopy) s_last_incremental = 0, s_last_dirty_rows = kVramH;
      return true;
    case kSectionSpuRam: {
      const u32 n = spu_get_ram_bytes();
      if (spu_get_ram_ptr() == nullptr && n != 0) return fail(kCannotSave, "no SPU RAM"), false;
      *v = View{spu_get_ram_ptr(), n};
      return true;
    }
    case kSectionDirtyRam: {
      const u32 n = dirty_ram_get_bitmap_word_count();
      u8* p = own(u64{n} * 4);
      for (u32 i = 0; i < n; ++i) put32(p + 4 * i, dirty_ram_get_bitmap_word(i));
      return true;
    }
    case kSectionIcache: {
      u8* p = own(kIcacheWords * 4);
      SnapshotCursor c{p, p + kIcacheWords * 4, 0};
      for (u32 w : g_psx_icache_tv) pst_w_u32(&c, w);
      return true;
    }
    default: {
      const DeviceSnapshotHooks* d = device_for(id);
      if (d == nullptr) return false;
      const u32 n = d->bytes();
      if (!d->write(own(n))) return fail(kCannotSave, "the %s section could not be written", d->name), false;
      return true;
    }
  }
}

// ---- Byte sink (a growable malloc'd block, as callers free it) ----

struct BootStateWriter {
  u8* data;
  size_t length;
  size_t capacity;
  int raw;
};

bool sink(BootStateWriter* w, const void* src, size_t n) {
  if (n > SIZE_MAX - w->length) return false;
  const size_t need = w->length + n;
  if (need > w->capacity) {
    if (w->capacity > SIZE_MAX / 2) return false;
    size_t cap = w->capacity ? w->capacity * 2 : 262144;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    u8* grown = static_cast<u8*>(std::realloc(w->data, cap));
    if (grown == nullptr) return false;
    w->data = grown;
    w->capacity = cap;
  }
  if (n != 0) std::memcpy(w->data + w->length, src, n);
  w->length = need;
  return true;
}

bool sink_section_header(BootStateWriter* w, u32 id, u32 compressed, u64 length) {
  u8 h[kBootStateSectionHeaderBytes];
  put32(h, id & 0xFF);
  put32(h + 4, compressed);
  put64(h + 8, length & kLength40);
  return sink(w, h, sizeof h);
}

// Compressed when the writer is in compressed mode and the section is big
// enough; raw otherwise and whenever compression cannot be done.
bool write_section(BootStateWriter* w, u32 id, View v) {
  if (!w->raw && v.n >= kBootStateCompressMin && v.n < (u64{1} << 32)) {
    uLongf zlen = compressBound(static_cast<uLong>(v.n));
    if (u8* z = static_cast<u8*>(std::malloc(zlen + 4))) {
      const int rc = compress2(z + 4, &zlen, v.p, static_cast<uLong>(v.n), 1);
      if (rc == Z_OK) {
        put32(z, static_cast<u32>(v.n));
        const bool ok = sink_section_header(w, id, 1, u64{zlen} + 4) && sink(w, z, zlen + 4);
        std::free(z);
        return ok;
      }
      std::free(z);
    }
  }
  return sink_section_header(w, id, 0, v.n) && sink(w, v.p, v.n);
}

// The order sections are written in.
constexpr u32 kWriteOrder[kSectionIds] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};

bool write_container(BootStateWriter* w, const CPUState* cpu, u32 bios_checksum, u32 entry_pc) {
  const u32 fields[9] = {kBootStateMagic,          kBootStateVersion, bios_checksum,
                         entry_pc,                 boot_state_codegen_hash(), kBootStateAbiTag,
                         kBootStateCodegenVersion, kBootStateSectionCount,    0};
  u8 h[kBootStateHeaderBytes];
  for (int i = 0; i < 9; ++i) put32(h + 4 * i, fields[i]);
  if (!sink(w, h, sizeof h)) return fail(kNoMemoryToSave, "out of memory for the container");
  std::vector<u8> hold;
  for (u32 id : kWriteOrder) {
    View v{};
    if (!produce(id, cpu, w->raw ? VramRead::kRawSave : VramRead::kSave, hold, &v)) return false;
    if (!write_section(w, id, v)) return fail(kNoMemoryToSave, "out of memory for section %u", id);
  }
  return true;
}

// Builds a whole container; the block is the caller's on success.
bool build(const CPUState* cpu, u32 bios_checksum, u32 entry_pc, int raw, BootStateWriter* w) {
  clear_failure();
  *w = BootStateWriter{nullptr, 0, 0, raw};
  if (cpu == nullptr) return fail(kCannotSave, "no CPU record");
  w->data = static_cast<u8*>(std::malloc(raw ? kFirstCapacityRaw : kFirstCapacityCompressed));
  if (w->data != nullptr) w->capacity = raw ? kFirstCapacityRaw : kFirstCapacityCompressed;
  bool ok = false;
  try {
    ok = write_container(w, cpu, bios_checksum, entry_pc);
  } catch (const std::bad_alloc&) {
    fail(kNoMemoryToSave, "out of memory");
  }
  if (!ok) {
    std::free(w->data);
    *w = BootStateWriter{};
  }
  return ok;
}

// Pending cycle charges go into psx_cycle_count, exactly as a block end
// does, and the devices are brought up to that count before anything is
// captured: a load resumes them at the saved count, so time they were still
// owed would be lost (the next vblank would land late). Catching up early
// fires nothing: no event falls before the service deadline.
void fold_pending_cycles() {
  psx_cyc_batch_flush();
  if (!psx_in_device_service) psx_devices_service_to_now();
}

int save_to_buffer(const CPUState* cpu, u32 bios_checksum, u32 entry_pc, u8** out_data,
                   size_t* out_size, int raw) {
  if (out_data == nullptr || out_size == nullptr) return 0;
  *out_data = nullptr;
  *out_size = 0;
  fold_pending_cycles();
  BootStateWriter w{};
  if (!build(cpu, bios_checksum, entry_pc, raw, &w)) return 0;
  *out_data = w.data;
  *out_size = w.length;
  return 1;
}

// ---- Loading: parse and check everything first ----

struct Parsed {
  View s[kSectionIds + 1];
  bool present[kSectionIds + 1];
  std::unique_ptr<u8[]> inflated[kSectionIds + 1];  // not zeroed: inflate fills them
  double inflate_ms;
};

// Raw size a section must have, 0 when its owner decides (devices) or the
// rule is not a single size.
u64 fixed_size(u32 id) {
  switch (id) {
    case kSectionCpu: return kCpuBytes;
    case kSectionRam: return kRamSize;
    case kSectionScratchpad: return kScratchpadSize;
    case kSectionTimers: return timers_snapshot_bytes();
    case kSectionCycles: return 8;
    case kSectionVram: return kVramBytes;
    case kSectionSpuRam: return spu_get_ram_bytes();
    case kSectionIcache: return kIcacheWords * 4;
    // The whole bitmap: a shorter one would load as clean pages.
    case kSectionDirtyRam: return u64{dirty_ram_get_bitmap_word_count()} * 4;
    default: return 0;
  }
}

bool size_ok(u32 id, u64 n) {
  if (const u64 want = fixed_size(id); want != 0 || id == kSectionSpuRam || id == kSectionDirtyRam)
    return n == want;
  if (id == kSectionInterrupts) return n == 12 || n == 8;
  return true;
}

const char* size_rule(u32 id) {
  if (id == kSectionInterrupts) return "12 or 8 bytes";
  return nullptr;
}

bool reject_size(u32 id, u64 n) {
  if (const char* rule = size_rule(id))
    return fail(kDamaged, "section %u holds %llu bytes, wants %s", id, static_cast<unsigned long long>(n),
                  rule);
  return fail(kDamaged, "section %u holds %llu bytes, wants %llu", id, static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(fixed_size(id)));
}

// Which kind of container a header the check refused belongs to. A wrong
// magic means nothing else in it can be trusted; a wrong version or build
// tells more than the BIOS or game it names.
BootStateFailure header_failure(const u8* p, size_t size, u32 bios_checksum, u32 entry_pc) {
  if (p == nullptr || size < kBootStateHeaderBytes || size > kBootStateMaxBytes ||
      rd32(p) != kBootStateMagic)
    return BootStateFailure::kDamaged;
  if (rd32(p + 4) != kBootStateVersion || rd32(p + 16) != boot_state_codegen_hash() ||
      rd32(p + 20) != kBootStateAbiTag || rd32(p + 24) != kBootStateCodegenVersion)
    return BootStateFailure::kOtherBuild;
  if (rd32(p + 8) != bios_checksum) return BootStateFailure::kOtherBios;
  return rd32(p + 12) != entry_pc ? BootStateFailure::kOtherGame : BootStateFailure::kDamaged;
}

bool parse(const u8* data, size_t size, u32 bios_checksum, u32 entry_pc, Parsed& out) {
  char reasons[256];
  if (!boot_state_check_buffer(data, size, bios_checksum, entry_pc, reasons, sizeof reasons))
    return fail(Why{kReject, header_failure(data, size, bios_checksum, entry_pc)}, "%s",
                reasons[0] ? reasons : "unknown");
  const u32 count = rd32(data + 28);
  u64 at = kBootStateHeaderBytes;
  for (u32 k = 0; k < count; ++k) {
    if (size - at < kBootStateSectionHeaderBytes)
      return fail(kDamaged, "section %u of %u: the container ends at byte %zu", k + 1, count, size);
    const u32 id = rd32(data + at), flag = rd32(data + at + 4);
    const u64 len = rd64(data + at + 8);
    at += kBootStateSectionHeaderBytes;
    if (len > kBootStateMaxBytes)
      return fail(kDamaged, "section %u: length %llu is above 64 MiB", id, static_cast<unsigned long long>(len));
    if (len > size - at)
      return fail(kDamaged, "section %u: length %llu runs past the end of the container", id,
                    static_cast<unsigned long long>(len));
    const u8* payload = data + at;
    at += len;
    if (flag > 1) return fail(kDamaged, "section %u: compressed flag %u", id, flag);
    const bool known = id >= 1 && id <= kSectionIds;
    if (!known) continue;  // sections of later versions are skipped
    if (out.present[id]) return fail(kDamaged, "section %u appears twice", id);
    out.present[id] = true;
    if (flag == 0) {
      out.s[id] = View{payload, len};
      continue;
    }
    if (len < 4) return fail(kDamaged, "section %u: compressed payload of %llu bytes", id, static_cast<unsigned long long>(len));
    const u32 raw_len = rd32(payload);
    if (raw_len == 0 || raw_len > kBootStateMaxBytes)
      return fail(kDamaged, "section %u: raw length %u out of range", id, raw_len);
    // A wrong size is refused before any inflating.
    if (!size_ok(id, raw_len)) return reject_size(id, raw_len);
    const u64 t0 = platform::mono_ns();
    out.inflated[id].reset(new u8[raw_len]);
    u8* dst = out.inflated[id].get();
    uLongf got = raw_len;
    const int rc = uncompress(dst, &got, payload + 4, static_cast<uLong>(len - 4));
    out.inflate_ms += ms_since(t0);
    if (rc != Z_OK || got != raw_len)
      return fail(kDamaged, "section %u does not inflate to its %u bytes (zlib %d)", id, raw_len, rc);
    out.s[id] = View{dst, raw_len};
  }
  // Bytes past the last counted section mean a damaged or spliced file.
  if (at != size)
    return fail(kDamaged, "%llu bytes follow the last of %u sections",
                static_cast<unsigned long long>(size - at), count);
  for (u32 id = 1; id <= kSectionIds; ++id) {
    if (!out.present[id]) {
      if (id == kSectionIcache) continue;  // optional
      return fail(kDamaged, "section %u is missing", id);
    }
    if (!size_ok(id, out.s[id].n)) return reject_size(id, out.s[id].n);
  }
  if (out.s[kSectionSpuRam].n != 0 && spu_get_ram_ptr() == nullptr)
    return fail(kCannotLoad, "no SPU RAM to load section 10 into");
  return true;
}

// ---- Loading: apply ----

struct ApplyTiming {
  double ram, vram, spuram, other;
};

// Applies one section of checked size; false when the machine refuses it
// (a device hook, or the root counters' range checks).
bool apply(u32 id, View v, CPUState* cpu, ApplyTiming& t) {
  const u64 t0 = platform::mono_ns();
  double* bucket = &t.other;
  bool ok = true;
  switch (id) {
    case kSectionCpu: {
      u32 words[kCpuWords];
      for (u32 i = 0; i < kCpuWords; ++i) words[i] = rd32(v.p + 4 * i);
      std::memcpy(cpu, words, kCpuBytes);
      gte_canonicalize_cpu_state(cpu);
      break;
    }
    case kSectionRam:
      std::memcpy(memory_get_ram_ptr(), v.p, kRamSize);
      psx_kernel_bless_note_range(0, kRamSize);
      bucket = &t.ram;
      break;
    case kSectionScratchpad:
      std::memcpy(memory_get_scratchpad_ptr(), v.p, kScratchpadSize);
      break;
    case kSectionInterrupts:
      i_stat = rd32(v.p);
      i_mask = rd32(v.p + 4);
      interrupts_set_cycles_since_vblank(v.n == 12 ? rd32(v.p + 8) : 0);
      break;
    case kSectionTimers:
      ok = timers_snapshot_read(v.p, static_cast<u32>(v.n)) != 0;
      break;
    case kSectionCycles:
      psx_cycle_count = rd64(v.p);
      break;
    case kSectionVram: {
      // The renderer takes aligned pixels.
      static std::vector<u16> pixels;
      pixels.resize(kVramW * kVramH);
      std::memcpy(pixels.data(), v.p, kVramBytes);
      gr_vram_transfer_in(0, 0, kVramW, kVramH, pixels.data());
      bucket = &t.vram;
      break;
    }
    case kSectionSpuRam:
      if (v.n != 0) std::memcpy(spu_get_ram_ptr(), v.p, v.n);  // pointer checked by the parse
      bucket = &t.spuram;
      break;
    case kSectionDirtyRam: {
      // The parse checked the section holds exactly the bitmap's words.
      const u32 n = static_cast<u32>(std::min<u64>(v.n / 4, 16));
      u32 words[16];
      for (u32 i = 0; i < n; ++i) words[i] = rd32(v.p + 4 * i);
      dirty_ram_set_bitmap_words(words, n);
      break;
    }
    case kSectionIcache:
      for (u32 i = 0; i < kIcacheWords; ++i) g_psx_icache_tv[i] = rd32(v.p + 4 * i);
      break;
    default: {
      const DeviceSnapshotHooks* d = device_for(id);
      ok = d != nullptr && d->read(v.p, static_cast<u32>(v.n));
      break;
    }
  }
  *bucket += ms_since(t0);
  return ok;
}

const char* section_name(u32 id) {
  if (const DeviceSnapshotHooks* d = device_for(id)) return d->name;
  return id == kSectionTimers ? "root counter" : "machine";
}

// The order a load applies sections in. The clock first: devices rebase
// their relative times on it. Then every section a device can refuse, each
// checked whole by its reader before it changes anything, so that a refusal
// is undone by putting back the few sections before it. The drive last of
// those: its reader rebuilds its sector ring, which its own section cannot
// put back. Then the sections that cannot be refused once their sizes were
// checked.
constexpr u32 kApplyOrder[kSectionIds] = {6, 5, 7, 9, 12, 13, 15, 11, 1, 2, 3, 4, 8, 10, 14, 16};
constexpr int kRefusable = 8;  // leading entries of kApplyOrder

// The running machine's sections that a refusal may have to put back.
struct Rollback {
  std::vector<u8> section[kRefusable - 1];  // the drive, last, never needs putting back
};

bool take_rollback(const CPUState* cpu, Rollback& rb) {
  std::vector<u8> hold;
  for (int i = 0; i < kRefusable - 1; ++i) {
    View v{};
    if (!produce(kApplyOrder[i], cpu, VramRead::kCopy, hold, &v)) return false;
    rb.section[i].assign(v.p, v.p + v.n);
  }
  return true;
}

// Puts back the sections applied before entry `failed` of kApplyOrder.
void restore_rollback(const Rollback& rb, int failed, CPUState* cpu) {
  ApplyTiming ignored{};
  for (int i = 0; i < failed; ++i) {
    const std::vector<u8>& s = rb.section[i];
    if (!apply(kApplyOrder[i], View{s.data(), s.size()}, cpu, ignored))
      std::fprintf(stderr, "boot_state: the running %s state could not be put back\n",
                   section_name(kApplyOrder[i]));
  }
}

// A loaded VRAM becomes the mirror while dirty tracking runs.
void commit_vram_mirror(View vram) {
  if (gpu_vram_dirty_tracking() && mirror_ready()) {
    std::memcpy(s_mirror, vram.p, kVramBytes);
    s_mirror_valid = 1;
    gpu_vram_dirty_clear();
  } else {
    s_mirror_valid = 0;
  }
}

int load_parsed(Parsed& parsed, size_t size, CPUState* cpu, BootStateResumePcCheck resume_pc_ok,
                u64 t0) {
  const u32 resume_pc = rd32(parsed.s[kSectionCpu].p + 4 * 32);
  if (resume_pc_ok != nullptr && !resume_pc_ok(resume_pc))
    return fail(kWouldNotResume, "resume pc=0x%08X (null/undispatchable)", resume_pc);
  Rollback rb;
  if (!take_rollback(cpu, rb)) return fail(kCannotLoad, "the running machine could not be copied");
  ApplyTiming t{};
  for (int i = 0; i < static_cast<int>(kSectionIds); ++i) {
    const u32 id = kApplyOrder[i];
    if (!parsed.present[id]) continue;
    if (!apply(id, parsed.s[id], cpu, t)) {
      restore_rollback(rb, i, cpu);
      return fail(kDamaged, "the %s section %u was refused; the machine is as it was", section_name(id), id);
    }
  }
  commit_vram_mirror(parsed.s[kSectionVram]);
  overlay_watch_invalidate_after_ram_restore();
  std::fprintf(stderr,
               "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f "
               "apply_spuram=%.1f apply_other=%.1f total=%.1f ms (file=%zu)\n",
               parsed.inflate_ms, t.ram, t.vram, t.spuram, t.other, ms_since(t0), size);
  return 1;
}

// Reads a whole state file of 36 bytes to 64 MiB.
bool read_state_file(const char* path, std::vector<u8>& data) {
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0)
    return fail(kNoFile, "missing %s", path ? path : "(null)");
  if (!S_ISREG(st.st_mode)) return fail(kUnreadableFile, "not a regular file: %s", path);
  if (st.st_size < static_cast<off_t>(kBootStateHeaderBytes) ||
      static_cast<u64>(st.st_size) > kBootStateMaxBytes)
    return fail(kDamaged, "bad size %ld for %s", static_cast<long>(st.st_size), path);
  std::string err;
  if (!platform::read_file_capped(path, kBootStateMaxBytes, data, &err))
    return fail(kUnreadableFile, "%s", err.c_str());
  if (data.size() < kBootStateHeaderBytes)
    return fail(kDamaged, "bad size %ld for %s", static_cast<long>(data.size()), path);
  return true;
}

// ---- Capture hook ----

char s_capture_path[512];
u32 s_capture_bios = 0, s_capture_entry = 0;

}  // namespace

u32 boot_state_codegen_hash() { return &k_psx_codegen_hash != nullptr ? k_psx_codegen_hash : 0; }

int boot_state_check_buffer(const void* buffer, size_t size, u32 bios_checksum, u32 entry_pc,
                            char* reasons, size_t reasons_size) {
  platform::TextBuf out(reasons, reasons ? reasons_size : 0);
  int n = 0;
  auto reason = [&](const char* text) {
    if (reasons != nullptr) out.add_cut(n++ ? ",%s" : "%s", text);
  };
  if (buffer == nullptr || size < kBootStateHeaderBytes) {
    reason("missing_or_truncated");
    return 0;
  }
  if (size > kBootStateMaxBytes) {
    reason("too_large");
    return 0;
  }
  const u8* p = static_cast<const u8*>(buffer);
  const u32 magic = rd32(p), version = rd32(p + 4), bios = rd32(p + 8), entry = rd32(p + 12),
            hash = rd32(p + 16), abi = rd32(p + 20), cgv = rd32(p + 24);
  const u32 want_hash = boot_state_codegen_hash();
  char t[96];
  bool ok = true;
  auto check = [&](bool good, const char* fmt, auto... args) {
    if (good) return;
    ok = false;
    std::snprintf(t, sizeof t, fmt, args...);
    reason(t);
  };
  check(magic == kBootStateMagic, "magic=%08X(want %08X)", magic, kBootStateMagic);
  check(version == kBootStateVersion, "version=%u(want %u..%u)", version, kBootStateVersion,
        kBootStateVersion);
  check(bios == bios_checksum, "bios=%08X(want %08X)", bios, bios_checksum);
  check(entry == entry_pc, "entry=%08X(want %08X)", entry, entry_pc);
  check(hash == want_hash, "codegen_hash=%08X(want %08X)", hash, want_hash);
  check(abi == kBootStateAbiTag, "abi_tag=%d(want %d)", static_cast<int>(abi),
        static_cast<int>(kBootStateAbiTag));
  check(cgv == kBootStateCodegenVersion, "codegen_ver=%u(want %u)", cgv, kBootStateCodegenVersion);
  return ok ? 1 : 0;
}

int boot_state_save(const CPUState* cpu, u32 bios_checksum, u32 entry_pc, const char* path) {
  fold_pending_cycles();
  if (path == nullptr || *path == 0) return fail(kCannotSave, "no file name");
  BootStateWriter w{};
  if (!build(cpu, bios_checksum, entry_pc, 0, &w)) return 0;
  std::string err;
  const bool ok = platform::write_file_atomic(path, w.data, w.length, &err);
  const int error = errno;
  std::free(w.data);
  if (!ok) return fail(Why{kSaveFailed, write_failure(error)}, "%s (the previous file is kept)", err.c_str());
  return 1;
}

int boot_state_save_buffer(const CPUState* cpu, u32 bios_checksum, u32 entry_pc, u8** out_data,
                           size_t* out_size) {
  return save_to_buffer(cpu, bios_checksum, entry_pc, out_data, out_size, 0);
}

int boot_state_save_buffer_raw(const CPUState* cpu, u32 bios_checksum, u32 entry_pc,
                               u8** out_data, size_t* out_size) {
  return save_to_buffer(cpu, bios_checksum, entry_pc, out_data, out_size, 1);
}

int boot_state_load_buffer_checked(const u8* data, size_t size, u32 bios_checksum, u32 entry_pc,
                                   CPUState* cpu, BootStateResumePcCheck resume_pc_ok) {
  clear_failure();
  const u64 t0 = platform::mono_ns();
  if (cpu == nullptr) return fail(kCannotLoad, "no CPU record");
  try {
    Parsed parsed{};
    return parse(data, size, bios_checksum, entry_pc, parsed) &&
           load_parsed(parsed, size, cpu, resume_pc_ok, t0);
  } catch (const std::bad_alloc&) {
    return fail(kNoMemoryToLoad, "out of memory");
  }
}

int boot_state_load_buffer(const u8* data, size_t size, u32 bios_checksum, u32 entry_pc,
                           CPUState* cpu) {
  return boot_state_load_buffer_checked(data, size, bios_checksum, entry_pc, cpu, nullptr);
}

int boot_state_load_checked(const char* path, u32 bios_checksum, u32 entry_pc, CPUState* cpu,
                            BootStateResumePcCheck resume_pc_ok) {
  clear_failure();
  std::vector<u8> data;
  if (!read_state_file(path, data)) return 0;
  return boot_state_load_buffer_checked(data.data(), data.size(), bios_checksum, entry_pc, cpu,
                                        resume_pc_ok);
}

int boot_state_load(const char* path, u32 bios_checksum, u32 entry_pc, CPUState* cpu) {
  return boot_state_load_checked(path, bios_checksum, entry_pc, cpu, nullptr);
}

const char* boot_state_last_error() { return s_error; }
BootStateFailure boot_state_last_failure() { return s_failure; }

int boot_state_last_vram_dirty_rows() { return s_last_dirty_rows; }
int boot_state_last_vram_incremental() { return s_last_incremental; }

void boot_state_vram_mirror_reset() {
  s_mirror_valid = 0;
  s_last_dirty_rows = kVramH;
  s_last_incremental = 0;
}

void boot_state_set_capture(const char* path, u32 bios_checksum, u32 entry_pc) {
  s_capture_path[0] = 0;
  if (path == nullptr) return;
  if (std::strlen(path) >= sizeof s_capture_path) {
    std::fprintf(stderr, "boot_state: capture path of %zu characters refused (at most %zu)\n",
                 std::strlen(path), sizeof s_capture_path - 1);
    return;
  }
  std::strcpy(s_capture_path, path);
  s_capture_bios = bios_checksum;
  s_capture_entry = entry_pc;
}

void boot_state_trigger_capture(CPUState* ctx) {
  if (s_capture_path[0] == 0) return;
  boot_state_save(ctx, s_capture_bios, s_capture_entry, s_capture_path);
  s_capture_path[0] = 0;
}
