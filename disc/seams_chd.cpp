// Weak placeholders for the CHD steps of the disc image reader, used only
// until the CHD reader (disc/chd_mount.cpp) is linked in; its strong
// definitions replace these.
#include "disc/seams_chd.h"

#include <cstdio>

namespace PS1 {

__attribute__((weak)) bool ISOReader::MountCHD(const std::string& path) {
  std::fprintf(stderr, "korvalith: CHD support not built; cannot mount \"%s\"\n", path.c_str());
  return false;
}

// Unreachable while MountCHD always fails: chd stays null.
__attribute__((weak)) bool ISOReader::ReadCHDRaw(uint32_t, uint8_t*, CHDTrackMode*) {
  return false;
}

__attribute__((weak)) uint32_t ISOReader::CHDTotalFrames() const { return 0; }

__attribute__((weak)) void ISOReader::ReleaseCHD() { chd = nullptr; }

}  // namespace PS1
