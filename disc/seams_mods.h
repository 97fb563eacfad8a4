// The mod runtime (mods/) patches disc sectors read through the flat disc
// interface. Until it is built, disc/seams_mods.cpp holds a weak placeholder.
#pragma once
#include <cstdint>

extern "C" {
// Lays the active mod plan's disc patches over a sector just read: raw 0 =
// the 2048 user-data bytes, raw 1 = the whole 2352-byte sector.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* data, int length);
}
