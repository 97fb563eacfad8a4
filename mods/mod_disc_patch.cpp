// Disc sector patching: the plan's disc writes and overlays laid over every
// sector the disc reader returns, looked up by sector number.
#include <cstdio>
#include <cstring>

#include "mods/mod_runtime.h"

namespace KorvalithV4 {

namespace {

// One pass over a buffer for one address space; false when a guard failed
// (then nothing of this stage was changed and patching is off for good).
// The sector starts at lba x its sector size; a short read covers only its
// first n bytes.
bool patch_stage(RuntimeMods& m, ModPatchTarget target, const ModSectorIndex& writes,
                 const ModSectorIndex& overlays, uint32_t lba, uint8_t* b, uint64_t n,
                 uint64_t sector_bytes) {
  const uint64_t start = uint64_t(lba) * sector_bytes;
  const uint64_t end = start + (n < sector_bytes ? n : sector_bytes);
  const auto wit = writes.find(lba);
  if (wit != writes.end()) {
    const auto takes_part = [&](const ModResolution::Write& w) {
      return w.target == target && w.address >= start && w.address + w.expected.size() <= end;
    };
    for (uint64_t i : wit->second) {
      const ModResolution::Write& w = m.active.writes[i];
      if (!takes_part(w)) continue;
      const uint64_t at = w.address - start;
      if (std::memcmp(b + at, w.expected.data(), w.expected.size()) != 0) {
        std::fprintf(stderr,
                     "korvalith: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard "
                     "failed; disc overlay disabled)\n",
                     m.active.fingerprint.c_str(), lba, size_t(at));
        m.disc_patches_rejected = true;
        return false;
      }
    }
    for (uint64_t i : wit->second) {
      const ModResolution::Write& w = m.active.writes[i];
      if (!takes_part(w)) continue;
      const uint64_t at = w.address - start;
      if (w.fields.empty()) {
        std::memcpy(b + at, w.replacement.data(), w.replacement.size());
        continue;
      }
      // Fields lie inside the guard span, which lies inside the sector.
      for (const ModResolution::Write::Field& f : w.fields)
        std::memcpy(b + at + f.offset, f.bytes.data(), f.bytes.size());
    }
  }
  const auto oit = overlays.find(lba);
  if (oit != overlays.end()) {
    for (uint64_t i : oit->second) {
      const ModResolution::Overlay& o = m.active.overlays[i];
      const uint64_t from = o.offset > start ? o.offset : start;
      const uint64_t o_end = o.offset + o.data.size();
      const uint64_t to = o_end < end ? o_end : end;
      if (from >= to) continue;
      std::memcpy(b + (from - start), o.data.data() + (from - o.offset), size_t(to - from));
    }
  }
  return true;
}

}  // namespace

}  // namespace KorvalithV4

using namespace KorvalithV4;

extern "C" void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* data, int length) {
  RuntimeMods& m = state();
  if (!m.initialized || !m.disc_patches_enabled || m.disc_patches_rejected) return;
  if (!data || length <= 0) return;
  const uint64_t n = uint64_t(length);
  if (!raw) {
    patch_stage(m, ModPatchTarget::disc_user, m.user_write_sectors, m.user_overlay_sectors, lba,
                data, n, 2048);
    return;
  }
  if (!patch_stage(m, ModPatchTarget::disc_raw, m.raw_write_sectors, m.raw_overlay_sectors, lba,
                   data, n, 2352))
    return;
  // Mode 2 Form 1: the user-data bytes 24..2071 take the disc_user patches.
  if (n > 2071 && data[15] == 2 && (data[18] & 0x20) == 0)
    patch_stage(m, ModPatchTarget::disc_user, m.user_write_sectors, m.user_overlay_sectors, lba,
                data + 24, 2048, 2048);
}
