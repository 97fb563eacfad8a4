// The CHD reader is built in disc/chd*; the disc image reader reaches it
// through four PS1::ISOReader members declared in disc/iso_reader.h:
//   bool     PS1::ISOReader::MountCHD(const std::string& path);
//   bool     PS1::ISOReader::ReadCHDRaw(uint32_t lba, uint8_t* out, PS1::CHDTrackMode* mode);
//   uint32_t PS1::ISOReader::CHDTotalFrames() const;
//   void     PS1::ISOReader::ReleaseCHD();
// Their real definitions go in disc/chd_mount.cpp (with PS1::CHDState);
// disc/seams_chd.cpp holds weak placeholders until then.
#pragma once
#include "disc/iso_reader.h"
