// Audio taps, the audio event ring and the WAV dump.
#include "audio/audio_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/file_util.h"

namespace {

// Records what passes along the audio path: running counters and a ring of recent frames for each
// of four taps, plus a ring of typed events. audio_trace_pcm and audio_trace_event update their
// counters whether or not the rings exist, and store contents once audio_trace_arm_rings has
// allocated them. A dump goes through audio_trace_wav_begin, which picks the frames and writes the
// header, then audio_trace_wav_copy and audio_trace_wav_write. Frame positions are running totals
// rather than pointers, so a dump can tell when its frames have been overwritten between parts.
constexpr u32 kTapMask = kAudioTapFrames - 1;
constexpr s32 kAudibleAbove = 256;
// Starts at the largest u32 so the first pump's std::min takes its value; audio_trace_get_stats
// reports it as 0 while no pump was seen.
constexpr u32 kNoLowWater = 0xFFFFFFFFu;
constexpr u32 kWavHeaderBytes = 44;

// Frame number k of a tap lives at ring slot k & kTapMask and stays there until total exceeds k +
// kAudioTapFrames. The append, the WAV selection and the WAV copy all rely on this.
struct Tap {
  s16* ring;  // kAudioTapFrames stereo frames
  u64 total;
  u64 nonsilent;
  u64 audible;
  s32 peak;
};

// 64 MiB of taps and 16 MiB of events, taken from the heap when the debug
// server (their only reader) starts; until then only the counters run.
Tap s_taps[4];
AudioTraceEvent* s_events = nullptr;
int s_tap_rate[4] = {44100, 44100, 44100, 44100};

// Tap 2 is written from the SDL audio thread in ring mode.
std::mutex s_host_tap_lock;

u64 s_event_head = 0;
u32 s_noted_frame = 0;
u64 s_pump_calls = 0, s_pump_skips = 0, s_underruns = 0, s_mutes = 0, s_unmutes = 0;
u32 s_high_water = 0, s_low_water = kNoLowWater;

// Holds the host tap's lock for tap 2; nothing for the main-thread taps.
class TapGuard {
 public:
  explicit TapGuard(u32 tap) : locked_(tap == 2) {
    if (locked_) s_host_tap_lock.lock();
  }
  ~TapGuard() {
    if (locked_) s_host_tap_lock.unlock();
  }
  TapGuard(const TapGuard&) = delete;
  TapGuard& operator=(const TapGuard&) = delete;

 private:
  bool locked_;
};

// Least significant byte first, whatever the host's byte order: 44100 (0xAC44) in 4 bytes becomes
// 44 AC 00 00.
void put_le(std::vector<u8>& out, u32 value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<u8>(value >> (8 * k)));
}
// Takes exactly four characters; the terminator is not written.
void put_tag(std::vector<u8>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

// May be called again, since existing rings are kept. A failed allocation leaves a null pointer,
// which the append and read paths check. Zeroed memory matters because tap totals run before
// arming: frames counted earlier then read as silence.
void audio_trace_arm_rings() {
  for (u32 t = 0; t < 4; ++t) {
    TapGuard g(t);
    if (!s_taps[t].ring) s_taps[t].ring = static_cast<s16*>(std::calloc(size_t{kAudioTapFrames} * 2, sizeof(s16)));
  }
  if (!s_events) s_events = static_cast<AudioTraceEvent*>(std::calloc(kAudioEventRingSize, sizeof(AudioTraceEvent)));
}

// Each tap's lock is held across the free so that the audio thread cannot be copying into tap 2's
// ring at that moment. The counters stay as they are.
void audio_trace_release_rings_for_tests() {
  for (u32 t = 0; t < 4; ++t) {
    TapGuard g(t);
    std::free(s_taps[t].ring);
    s_taps[t].ring = nullptr;
  }
  std::free(s_events);
  s_events = nullptr;
}

void audio_trace_init() {
  for (u32 t = 0; t < 4; ++t) {
    TapGuard g(t);
    // With total at 0 the old ring contents can no longer be reached, which is why they need no
    // clearing.
    s_taps[t].total = s_taps[t].nonsilent = s_taps[t].audible = 0;
    s_taps[t].peak = 0;
  }
  s_event_head = 0;
  s_noted_frame = 0;
  s_pump_calls = s_pump_skips = s_underruns = s_mutes = s_unmutes = 0;
  s_high_water = 0;
  s_low_water = kNoLowWater;
}

void audio_trace_pcm(u32 tap, const s16* frames, s32 count) {
  if (frames == nullptr || count <= 0 || tap > 3) return;
  TapGuard g(tap);
  Tap& t = s_taps[tap];
  const u32 n = static_cast<u32>(count);
  u64 nonsilent = 0, audible = 0;
  s32 peak = t.peak;
  for (u32 i = 0; i < n; ++i) {
    // Widening to s32 first lets -32768 give 32768, so a peak can be one above the largest s16.
    const s32 m = std::max(std::abs(s32{frames[2 * i]}), std::abs(s32{frames[2 * i + 1]}));
    nonsilent += m > 0;
    audible += m > kAudibleAbove;
    peak = std::max(peak, m);
  }
  // Only the newest kAudioTapFrames of a huge append can stay; without the
  // ring (no debug server) only the counters move.
  const u32 keep = t.ring ? std::min(n, kAudioTapFrames) : 0;
  const s16* src = frames + 2 * static_cast<size_t>(n - keep);
  // The slot comes from the total before this append, counting skipped frames as if they had been
  // stored. With total 4,194,300 and 10 frames, the loop copies 4 frames at the end of the ring
  // and 6 from slot 0.
  u32 slot = static_cast<u32>((t.total + (n - keep)) & kTapMask);
  for (u32 left = keep; left > 0;) {
    const u32 run = std::min(left, kAudioTapFrames - slot);
    std::memcpy(t.ring + 2 * static_cast<size_t>(slot), src, static_cast<size_t>(run) * 4);
    src += 2 * static_cast<size_t>(run);
    left -= run;
    slot = (slot + run) & kTapMask;
  }
  t.nonsilent += nonsilent;
  t.audible += audible;
  t.peak = peak;
  // Advanced after the copy, since the slot above is computed from the old total.
  t.total += n;
}

void audio_trace_event(u32 kind, u32 a, u32 b) {
  switch (kind) {
    case kAudioEvPump:
      ++s_pump_calls;
      s_high_water = std::max(s_high_water, b);
      s_low_water = std::min(s_low_water, b);
      break;
    case kAudioEvPumpSkip:
      ++s_pump_skips;
      break;
    case kAudioEvUnderrun:
      ++s_underruns;
      break;
    case kAudioEvMute:
      ++s_mutes;
      break;
    case kAudioEvUnmute:
      ++s_unmutes;
      break;
    default:
      break;
  }
  // Without the ring the head does not move either, so sequence numbers count stored events only,
  // while the counters above include the others.
  if (s_events == nullptr) return;
  AudioTraceEvent& e = s_events[s_event_head & (kAudioEventRingSize - 1)];
  e.seq = s_event_head++;
  // Read without a lock because tap 0 and the events both belong to the main thread.
  e.tap0_total = s_taps[0].total;
  e.frame = s_noted_frame;
  e.type = static_cast<u16>(kind);
  e.zero = 0;
  e.value = static_cast<s32>(a);
  e.extra = b;
}

void audio_trace_note_frame(u64 frame) { s_noted_frame = static_cast<u32>(frame); }

void audio_trace_set_tap_rate(int tap, int rate) {
  if (tap >= 0 && tap <= 3 && rate != 0) s_tap_rate[tap] = rate;
}

int audio_trace_tap_rate(int tap) { return tap >= 0 && tap <= 3 ? s_tap_rate[tap] : 44100; }

u64 audio_trace_tap_total(int tap) {
  if (tap < 0 || tap > 3) return 0;
  TapGuard g(static_cast<u32>(tap));
  return s_taps[tap].total;
}

u64 audio_trace_events_total() { return s_event_head; }

u32 audio_trace_events_get(AudioTraceEvent* out, u32 n) {
  if (out == nullptr || n == 0 || s_events == nullptr) return 0;
  const u32 k = static_cast<u32>(std::min<u64>({n, s_event_head, kAudioEventRingSize}));
  // With 600,000 events recorded and a large n, k is 524,288 and the copy starts at sequence
  // 75,712.
  const u64 first = s_event_head - k;
  for (u32 j = 0; j < k; ++j) out[j] = s_events[(first + j) & (kAudioEventRingSize - 1)];
  return k;
}

void audio_trace_get_stats(AudioTraceStats* out) {
  if (out == nullptr) return;
  *out = AudioTraceStats{};
  // The taps are locked one after another, so tap 2's figures may be from a slightly later moment
  // than tap 0's.
  for (u32 t = 0; t < 4; ++t) {
    TapGuard g(t);
    out->tap_total[t] = s_taps[t].total;
    out->tap_nonsilent[t] = s_taps[t].nonsilent;
    out->tap_audible[t] = s_taps[t].audible;
    out->tap_peak[t] = s_taps[t].peak;
  }
  out->pump_calls = s_pump_calls;
  out->pump_skips = s_pump_skips;
  out->underruns = s_underruns;
  out->queue_high_water = s_high_water;
  out->queue_low_water = s_low_water == kNoLowWater ? 0 : s_low_water;
  out->mute_events = s_mutes;
  out->unmute_events = s_unmutes;
  out->event_head = s_event_head;
}

s64 audio_trace_wav_begin(int tap, s64 start, s64 count, AudioWavImage* img) {
  if (tap < 0 || tap > 3 || img == nullptr) return -1;
  TapGuard g(static_cast<u32>(tap));
  const Tap& t = s_taps[tap];
  if (t.total == 0 || t.ring == nullptr) return -1;
  // With a total of 5,000,000 frames, 4,194,304 are held and the oldest is number 805,696. A start
  // of 100 is moved up to that frame; a start of 4,999,000 with a count of 5,000 yields the 1,000
  // frames there are.
  const u64 held = std::min<u64>(t.total, kAudioTapFrames);
  const u64 oldest = t.total - held;
  u64 first, n;
  if (start < 0) {
    first = oldest;
    n = count >= 1 && static_cast<u64>(count) <= held ? static_cast<u64>(count) : held;
  } else {
    first = std::max(static_cast<u64>(start), oldest);
    if (first >= t.total) return -1;
    const u64 avail = t.total - first;
    n = count >= 1 && static_cast<u64>(count) <= avail ? static_cast<u64>(count) : avail;
  }
  const u32 data_bytes = static_cast<u32>(n * 4);
  const u32 rate = static_cast<u32>(s_tap_rate[tap]);
  std::vector<u8>& file = img->bytes;
  file.clear();
  try {
    // Reserving the full size here means the inserts in audio_trace_wav_copy need no reallocation,
    // and running out of memory shows up before any frame is copied.
    file.reserve(kWavHeaderBytes + static_cast<size_t>(data_bytes));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "korvalith: audio WAV dump: out of memory\n");
    return -1;
  }
  put_tag(file, "RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 44 header bytes minus 8 gives 36.
  put_le(file, data_bytes + 36, 4);
  put_tag(file, "WAVE");
  put_tag(file, "fmt ");
  put_le(file, 16, 4);
  put_le(file, 1, 2);  // PCM
  put_le(file, 2, 2);  // channels
  put_le(file, rate, 4);
  put_le(file, rate * 4, 4);
  put_le(file, 4, 2);   // block align
  put_le(file, 16, 2);  // bits per sample
  put_tag(file, "data");
  put_le(file, data_bytes, 4);
  img->tap = tap;
  img->next = first;
  img->end = first + n;
  return static_cast<s64>(n);
}

bool audio_trace_wav_copy(AudioWavImage* img, u64 max_frames) {
  if (img == nullptr || img->tap < 0 || img->tap > 3) return false;
  TapGuard g(static_cast<u32>(img->tap));
  const Tap& t = s_taps[img->tap];
  // Oldest first: the tap overwrites its oldest frames, so those are taken
  // before it can reach them; a tap that did reach them fails the image.
  if (t.ring == nullptr || t.total > img->next + kAudioTapFrames) return false;
  // Asking for more than remains is allowed; once next reaches end, a call adds nothing and still
  // returns true.
  u64 left = std::min(max_frames, img->end - img->next);
  u32 slot = static_cast<u32>(img->next & kTapMask);
  // Moved on after slot was taken from it, so the next call resumes right behind these frames. The
  // lock is held for the whole copy, so for tap 2 max_frames also limits how long the audio thread
  // may wait.
  img->next += left;
  while (left > 0) {
    const u32 run = static_cast<u32>(std::min<u64>(left, kAudioTapFrames - slot));
    const u8* src = reinterpret_cast<const u8*>(t.ring + 2 * static_cast<size_t>(slot));
    img->bytes.insert(img->bytes.end(), src, src + static_cast<size_t>(run) * 4);
    left -= run;
    slot = (slot + run) & kTapMask;
  }
  return true;
}

bool audio_trace_wav_write(const char* name, const std::vector<u8>& bytes) {
  std::string err;
  if (!platform::write_file_atomic(name, bytes.data(), bytes.size(), &err)) {
    std::fprintf(stderr, "korvalith: audio WAV dump failed: %s\n", err.c_str());
    return false;
  }
  return true;
}

bool audio_trace_wav_name_ok(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  // Only a bare name: the dump never leaves the diagnostics folder.
  if (!platform::is_safe_file_name(name)) {
    std::fprintf(stderr, "korvalith: audio WAV dump refused: \"%s\" is not a bare file name\n", name);
    return false;
  }
  return true;
}

s64 audio_trace_dump_wav(int tap, const char* name, s64 start, s64 count) {
  // The name is checked before any frames are gathered, so a refused name costs no large copy.
  if (tap < 0 || tap > 3 || !audio_trace_wav_name_ok(name)) return -1;
  AudioWavImage img;
  const s64 n = audio_trace_wav_begin(tap, start, count, &img);
  if (n < 0 || !audio_trace_wav_copy(&img, static_cast<u64>(n)) || !audio_trace_wav_write(name, img.bytes)) return -1;
  return n;
}
