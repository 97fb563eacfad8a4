/*
 * Wraps ISOReader in C functions: iso_open allocates a reader and returns it as an opaque handle,
 * the queries cast it back, and iso_close frees it. Sector reads fill the caller's buffer first
 * and then pass it to the mod runtime for patching.
 */
#include "disc/iso_reader_c.h"

#include "disc/iso_reader.h"
#include "mods/mod_runtime.h"

#include <new>
#include <string>

namespace {
PS1::ISOReader* reader(IsoReaderHandle h) { return static_cast<PS1::ISOReader*>(h); }
}  // namespace

extern "C" IsoReaderHandle iso_open(const char* path) {
  if (!path) return nullptr;
  auto* r = new (std::nothrow) PS1::ISOReader();
  if (!r) return nullptr;
  if (!r->Open(std::string(path))) {
    delete r;
    return nullptr;
  }
  return r;
}

extern "C" int iso_read_sector(IsoReaderHandle h, int lba, uint8_t* buffer) {
  if (!h) return 0;
  // A negative lba wraps to a huge unsigned one: -1 becomes 4294967295, which no file segment
  // reaches, so the read fails.
  if (!reader(h)->ReadSector(uint32_t(lba), buffer)) return 0;
  mod_runtime_patch_disc_sector(uint32_t(lba), 0, buffer, int(PS1::kUserDataBytes));
  return 1;
}

extern "C" int iso_read_raw_sector(IsoReaderHandle h, int lba, uint8_t* buffer, int length) {
  // The length is checked first because the reader takes no buffer size and writes 2352 bytes.
  if (!h || length < int(PS1::kRawSectorBytes)) return 0;
  if (!reader(h)->ReadRawSector(uint32_t(lba), buffer)) return 0;
  mod_runtime_patch_disc_sector(uint32_t(lba), 1, buffer, int(PS1::kRawSectorBytes));
  return 1;
}

extern "C" int iso_read_subq(IsoReaderHandle h, int lba, uint8_t* buffer, int length,
                             int* from_toc) {
  if (!h || !buffer || length < 12 || !from_toc) return 0;
  bool toc = false;
  if (!reader(h)->ReadSubChannelQ(uint32_t(lba), buffer, &toc)) return 0;
  *from_toc = toc ? 1 : 0;
  return 1;
}

extern "C" int iso_sector_count(IsoReaderHandle h) {
  return h ? int(reader(h)->GetSectorCount()) : 0;
}

// Without a disc the count is 1, unlike the zeros of the other queries.
extern "C" int iso_track_count(IsoReaderHandle h) { return h ? reader(h)->TrackCount() : 1; }

extern "C" int iso_track_start_lba(IsoReaderHandle h, int track) {
  return h ? int(reader(h)->TrackStartLBA(track)) : 0;
}

extern "C" int iso_track_pregap_lba(IsoReaderHandle h, int track) {
  return h ? int(reader(h)->TrackPregapLBA(track)) : 0;
}

extern "C" int iso_track_is_audio(IsoReaderHandle h, int track) {
  return h && reader(h)->TrackIsAudio(track) ? 1 : 0;
}

extern "C" void iso_close(IsoReaderHandle h) {
  if (!h) return;
  // The handle is dangling after this; callers must drop their copies.
  reader(h)->Close();
  delete reader(h);
}
