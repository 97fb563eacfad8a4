// The drive's CD-audio signal path: XA-ADPCM sound groups decoded to PCM,
// resampled to 44,100 Hz, and the guest's CD-to-SPU volume matrix. Pure
// functions over caller buffers; the drive (cdrom.cpp) decides what plays.
#pragma once
#include "platform/types.h"

namespace cdaudio {

constexpr u32 kSoundGroups = 18;
constexpr u32 kMaxDecodedFrames = 4032;  // mono sector: 18 groups x 224
constexpr u32 kMaxOutputFrames = 9408;   // 18,900 Hz mono resampled
constexpr u32 kCddaFrames = 588;         // one raw audio sector

// Decodes the 18 sound groups of a raw 2352-byte sector into interleaved
// stereo frames (mono samples go to both sides). hist_l / hist_r hold the
// last ([0]) and second-last ([1]) sample of each channel and carry on.
// Returns 2016 (stereo) or 4032 (mono).
u32 xa_decode_sector(const u8* raw, bool stereo, s32 hist_l[2], s32 hist_r[2], s16* frames);

// Linear resampling of one sector's frames from `rate` to 44,100 Hz,
// starting at phase 0; at most kMaxOutputFrames. Returns the frames written.
u32 resample_to_44100(const s16* in, u32 n, u32 rate, s16* out);

// LL, LR, RL, RR with 0x80 as unity; the identity matrix leaves frames as
// they are.
bool volume_is_identity(const u8 vol[4]);
void apply_volume(s16* frames, u32 n, const u8 vol[4]);

// Largest |left| of the frames, at most 0x7FFF.
u16 left_peak(const s16* frames, u32 n);

// Reports each run of more than 63 silent frames as audio event 9 with the
// LBA and min(run, 0x3FFF) | start << 14 | flag.
void note_silence(u32 lba, const s16* frames, u32 n, u32 flag);

}  // namespace cdaudio
