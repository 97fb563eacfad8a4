// Audio diagnostics: four PCM taps keep the newest 4,194,304 stereo frames
// each (0 SPU output, 1 CD audio into the SPU, 2 what goes to the host
// device, 3 the SPU's voice-only mix) with their counters, and a typed event
// ring logs what happens on the audio path. Any tap can be written to a WAV
// file. The counters always run; the rings, read only by the debug server,
// exist once it starts (audio_trace_arm_rings).
//
// Taps 0, 1, 3 and the events come from the main thread. Tap 2 is written
// by the SDL audio thread in ring mode, so it is guarded by its own lock;
// everything else belongs to the main thread.
#pragma once
#include <vector>

#include "platform/types.h"

// Event types (value, extra).
enum AudioTraceEventType : u16 {
  kAudioEvRegWrite = 1,   // SPU register write (address, halfword)
  kAudioEvPump = 2,       // pump (frames, host fill: ms in ring mode, bytes in legacy)
  kAudioEvPumpSkip = 3,   // legacy queue too full (queued bytes, 0)
  kAudioEvUnderrun = 4,   // (0, 0) legacy; (growth of the underrun count, 1) ring
  kAudioEvMute = 5,       // (1764 or 0, 0 or 2 for the turbo sink)
  kAudioEvUnmute = 6,     // (1764, 0 or 2)
  kAudioEvCdPush = 7,     // (guest cycle low 32 bits, frames queued after)
  kAudioEvDmaToSpu = 8,   // (words, RAM address)
  kAudioEvCdSilence = 9,  // (LBA, run length | run start << 14)
  kAudioEvSinkDrop = 10,  // turbo-sink render (frames, 0)
  kAudioEvDmaFromSpu = 11,
};

struct AudioTraceEvent {
  u64 seq;
  u64 tap0_total;  // tap 0's frame total at that moment
  u32 frame;       // the last value given to audio_trace_note_frame
  u16 type;
  u16 zero;
  s32 value;
  u32 extra;
};
static_assert(sizeof(AudioTraceEvent) == 32);

struct AudioTraceStats {
  u64 tap_total[4];
  u64 tap_nonsilent[4];  // frames whose larger |channel| is above 0
  u64 tap_audible[4];    // ... above 256
  s32 tap_peak[4];
  u64 pump_calls, pump_skips, underruns;
  u32 queue_high_water, queue_low_water;  // low water 0 when none was seen
  u64 mute_events, unmute_events;
  u64 event_head;
};
static_assert(sizeof(AudioTraceStats) == 168);

constexpr u32 kAudioTapFrames = 1u << 22;     // 4,194,304 per tap (~95 s)
constexpr u32 kAudioEventRingSize = 1u << 19;  // 524,288

// Allocates the tap rings and the event ring (80 MiB); the program calls it
// when the debug server starts. Main thread.
void audio_trace_arm_rings();
// Tests: the rings back to their start-up state (none).
void audio_trace_release_rings_for_tests();
// Zeroes every tap's counters (not the ring contents), the event head, the
// noted frame and the event counters; tap rates are kept.
void audio_trace_init();
// Appends count interleaved stereo frames to a tap (nothing for null,
// count <= 0 or a tap above 3).
void audio_trace_pcm(u32 tap, const s16* frames, s32 count);
// Appends an event: kind 2 counts a pump and moves the queue high/low water
// to include b; 3 a pump skip; 4 an underrun; 5 a mute; 6 an unmute.
void audio_trace_event(u32 kind, u32 a, u32 b);
// The frame number stamped into later events.
void audio_trace_note_frame(u64 frame);
void audio_trace_set_tap_rate(int tap, int rate);  // tap 0..3, rate non-zero
int audio_trace_tap_rate(int tap);                 // 44100 for a tap above 3
u64 audio_trace_tap_total(int tap);                // 0 for a tap above 3
u64 audio_trace_events_total();
// Copies the newest min(n, recorded, ring size) events, oldest first.
u32 audio_trace_events_get(AudioTraceEvent* out, u32 n);
void audio_trace_get_stats(AudioTraceStats* out);

// Writes frames of a tap as a 16-bit stereo PCM WAV file named `name` in
// the diagnostics folder (the working folder, beside the run's other
// diagnostic files). start < 0: from the oldest frame held, count frames
// when 1 <= count <= held, else all; start >= 0: from max(start, oldest
// held), count frames when 1 <= count <= what is there, else all. Returns
// the frames written, or -1 (a tap above 3, an empty tap, nothing to
// write, a name that is not a bare file name, a failed write; a failed
// write leaves no file and an older file of that name as it was).
s64 audio_trace_dump_wav(int tap, const char* name, s64 start, s64 count);

// The same dump in parts, so that no part keeps the caller long: begin
// picks the frames as above and writes the header (the frame count, or -1);
// each copy adds up to max_frames of them, oldest first (false when the tap
// has overwritten frames still to be copied); write stores the image
// through the atomic writer. The name rule is the one above.
struct AudioWavImage {
  int tap = -1;
  u64 next = 0, end = 0;  // tap sequence of the next frame to copy, and the end
  std::vector<u8> bytes;
};
bool audio_trace_wav_name_ok(const char* name);
s64 audio_trace_wav_begin(int tap, s64 start, s64 count, AudioWavImage* img);
bool audio_trace_wav_copy(AudioWavImage* img, u64 max_frames);
bool audio_trace_wav_write(const char* name, const std::vector<u8>& bytes);
