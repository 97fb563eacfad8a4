// The flat disc interface the CD-ROM drive holds: one mounted reader behind
// an opaque handle, null-safe answers with no disc, and the mod runtime's
// disc patches laid over every sector read through it.
#pragma once
#include <cstdint>

extern "C" {

typedef void* IsoReaderHandle;  // a mounted PS1::ISOReader; null = no disc

// A new handle on the mounted image, or null when it cannot be mounted.
IsoReaderHandle iso_open(const char* path);
int iso_read_sector(IsoReaderHandle h, int lba, uint8_t* buffer);
int iso_read_raw_sector(IsoReaderHandle h, int lba, uint8_t* buffer, int length);
int iso_read_subq(IsoReaderHandle h, int lba, uint8_t* buffer, int length, int* from_toc);
int iso_sector_count(IsoReaderHandle h);
int iso_track_count(IsoReaderHandle h);
int iso_track_start_lba(IsoReaderHandle h, int track);
int iso_track_pregap_lba(IsoReaderHandle h, int track);
int iso_track_is_audio(IsoReaderHandle h, int track);
void iso_close(IsoReaderHandle h);

}
