// Debug commands: SPU registers, voices, sound RAM and events, and the host
// audio path's taps, counters and events. This family's failures carry the
// key "err" rather than "error".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "audio/audio_trace.h"
#include "audio/psx_sdl_audio.h"
#include "audio/spu.h"
#include "diag/debug_args.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server_steps.h"

namespace {

using ull = unsigned long long;

// Sends the failure reply under "err". The text goes between the quotes unescaped, so a caller
// must pass one with no quote or backslash; the callers here pass fixed literals. It returns
// nothing, which lets a handler write `return send_err(...)` and a coroutine `co_return
// send_err(...)`.
void send_err(int id, const char* text) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, text); }

// Kinds count from 1: kind 1 reads names[0], "KEYON", and kind 5 reads names[4], "IRQ". Zero or
// anything above 5 gives "?". A name added to the table stays unseen until the bound 5 is raised
// with it.
const char* spu_kind_name(unsigned kind) {
  static const char* const names[] = {"KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  return kind >= 1 && kind <= 5 ? names[kind - 1] : "?";
}

// Same 1-based lookup as spu_kind_name, here with ten names: kind 7 is "CD_PUSH", and 0 or 11
// gives "?". Table and bound must change together.
const char* audio_kind_name(unsigned kind) {
  static const char* const names[] = {"REG", "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                      "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO",  "SINK_DROP"};
  return kind >= 1 && kind <= 10 ? names[kind - 1] : "?";
}

}  // namespace

// Builds one reply from two snapshots: volumes, peaks and the frame and CD counters come from
// SpuDebugInfo, the voice masks, IRQ, reverb, noise and sweep state from SpuGlobalState. Masks are
// cut to 24 bits, one per voice, to fit their six hex digits. The arguments follow the format
// string strictly by position, so a new key needs its value at the same place in the list.
DEBUG_HANDLER(spu_status) {
  (void)request;
  // Both structs start zeroed, so a field that its getter leaves alone prints as 0 rather than as
  // stack contents.
  SpuDebugInfo d{};
  SpuGlobalState g{};
  spu_debug_info(&d);
  spu_get_global_state(&g);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
      "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
      "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
      "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
      "\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\","
      "\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\","
      "\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
      id, d.spucnt & 0xFFFFu, d.active_mask & 0xFFFFFFu, d.main_vol_left, d.main_vol_right, d.cd_vol_left,
      d.cd_vol_right, d.key_on_count, ull(d.frames_rendered), ull(d.nonzero_frames), d.last_peak, d.peak,
      d.cd_frames_queued, ull(d.cd_push_frames), ull(d.cd_overflow_frames), ull(d.cd_underflow_frames),
      g.pmon_mask & 0xFFFFFFu, g.noise_mask & 0xFFFFFFu, g.reverb_mask & 0xFFFFFFu, g.endx & 0xFFFFFFu,
      unsigned{g.irq_flag}, g.irq_addr, unsigned{g.reverb_write_enable}, g.reverb_start, g.reverb_current,
      g.capture_pos, unsigned{g.noise}, g.sweep_left_mask & 0xFFFFFFu, g.sweep_right_mask & 0xFFFFFFu,
      g.main_sweep_flags);
}

// Writes the global registers and all 24 voices as one reply, with no pause between reading the
// first voice and the last. A voice entry comes to roughly 300 characters, so 24 of them take
// about 7.3 KB and fit the 16384-byte buffer with room to spare; keep that sum in mind when adding
// keys.
DEBUG_HANDLER(spu_voices) {
  (void)request;
  DebugReplyBuf out(16384);
  if (!out.ok()) return send_err(id, "alloc");
  SpuGlobalState g{};
  spu_get_global_state(&g);
  out.add(0,
          "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
          "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
          "\"active_mask\":\"0x%06X\",\"voices\":[",
          id, u16(g.spucnt), u16(g.main_vol_left), u16(g.main_vol_right), g.kon_latch & 0xFFFFFFu,
          g.koff_latch & 0xFFFFFFu, g.pmon_mask & 0xFFFFFFu, g.noise_mask & 0xFFFFFFu, g.reverb_mask & 0xFFFFFFu,
          g.endx & 0xFFFFFFu, g.active_mask & 0xFFFFFFu);
  // The comma is printed before every voice but voice 0, which keeps the array valid without a
  // trailing one.
  for (u32 v = 0; v < 24; ++v) {
    SpuVoiceState s{};
    spu_get_voice_state(v, &s);
    // Start and loop registers are in 8-byte units; addresses print as bytes.
    out.add(8,
            "%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
            "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
            "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,"
            "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
            v ? "," : "", v, s.active, s.vol_left, s.vol_right, s.pitch, u32{s.start_addr} * 8,
            u32{s.repeat_reg} * 8, s.adsr_low, s.adsr_high, u32(s.current_addr), u32(s.repeat_addr),
            unsigned{s.block_flags}, unsigned{s.sample_index}, s.pitch_counter, s.env_level,
            unsigned{s.adsr_phase}, s.eff_vol_left, s.eff_vol_right);
  }
  out.close("]}");
  out.send();
}

// Reads a stretch of sound RAM as hex text. The address follows the integer rule with base
// detection, so "0x1000" and 4096 name the same byte, while a leading zero means octal: "010" is
// 8. An odd length is not refused but held to 1..4096, so neither buffer below can have size zero.
DEBUG_HANDLER(spu_ram) {
  DebugArgs args(id, request);
  const u32 addr = static_cast<u32>(args.integer("addr", 0));
  const int len = args.clamped("len", 16, 1, 4096);
  if (args.refused()) return;
  // The nothrow form gives null instead of an exception, so a failed allocation becomes an "alloc"
  // reply. The text buffer holds two digits per byte and the terminator: 8193 characters for 4096
  // bytes.
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[size_t(len)]);
  std::unique_ptr<char[]> hex(new (std::nothrow) char[size_t(len) * 2 + 1]);
  if (!bytes || !hex) return send_err(id, "alloc");
  // From here on n, the count the peek returned, is what is printed and reported as "len", not the
  // length asked for.
  const u32 n = spu_ram_peek(addr, bytes.get(), u32(len));
  // Each call writes two digits and a terminator, and the next byte's digits overwrite that
  // terminator: byte 0 fills positions 0 to 2, byte 1 starts at 2. Hence the size of 3.
  for (u32 i = 0; i < n; ++i) std::snprintf(hex.get() + 2 * i, 3, "%02X", bytes[i]);
  // Needed when n is 0: the loop has then written nothing, and the text would be uninitialised.
  hex[2 * n] = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"%s\"}", id, addr, n,
                        hex.get());
}

// Copies the events into its own array before the first pause, then sends them one by one, giving
// way between entries. Events recorded while the reply is going out therefore do not change what
// it lists. The arguments are taken by value because the handler has returned by the time later
// steps run.
DEBUG_STEPS spu_events_steps(int id, int count) {
  std::unique_ptr<SpuEvent[]> ev(new (std::nothrow) SpuEvent[size_t(count)]);
  if (!ev) co_return send_err(id, "alloc");
  // May be less than count. The header states n before any entry goes out, so if the stream stops
  // early the list is shorter than the "count" it announced.
  const u32 n = spu_event_get(ev.get(), u32(count));
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, ull(spu_event_total()), n);
  for (u32 i = 0; i < n; ++i) {
    co_await debug_pace();
    const SpuEvent& e = ev[i];
    // A false result ends the loop, but the list is still closed after it. The envelope word is
    // split into its two 16-bit halves: 0x12345678 prints adsr_lo 0x5678 and adsr_hi 0x1234.
    if (!s.entry("{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
                 "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
                 ull(e.seq), e.frame, spu_kind_name(e.type), unsigned{e.voice}, unsigned{e.pitch}, u32(e.value),
                 e.adsr & 0xFFFFu, e.adsr >> 16, unsigned{u16(e.vol_left)}, unsigned{u16(e.vol_right)}))
      break;
  }
  s.close_list();
}

// The clamp has to come before the steps start, since count sizes their array: 0 or a negative
// number becomes 1, 100000 becomes 4096, and an absent field gives 256.
DEBUG_HANDLER(spu_events) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 256, 1, 4096);
  if (args.refused()) return;
  debug_reply_in_steps(spu_events_steps(id, count));
}

DEBUG_HANDLER(spu_events_reset) {
  (void)request;
  spu_event_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Joins two sources: the trace's own counters and the state of the host output. "underruns"
// appears twice for that reason: the outer one is the trace's count, the one inside "out" is
// reported by psx_audio_out_stats, and the two need not agree.
DEBUG_HANDLER(audio_stats) {
  (void)request;
  AudioTraceStats st{};
  audio_trace_get_stats(&st);
  double fill = 0, target = 0, correction = 0;
  u64 underruns = 0, drops = 0;
  int legacy = 0, host_rate = 0;
  const int active = psx_audio_out_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &host_rate);
  static const char* const names[3] = {"spu_out", "cd_in", "host"};
  // Room for 160 characters per tap. The fixed text takes at most 67, three 64-bit counts up to 20
  // digits each and two ints up to 11, so 149 at the very most.
  char taps[3 * 160];
  size_t tp = 0;
  // snprintf returns the length it wanted to write, not what fitted, so tp stays inside the buffer
  // only because no entry can pass its 160-byte share. Longer names or extra keys need a larger
  // share.
  for (int t = 0; t < 3; ++t)
    tp += size_t(std::snprintf(taps + tp, sizeof taps - tp,
                               "%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,"
                               "\"rate\":%d}",
                               t ? "," : "", names[t], ull(st.tap_total[t]), ull(st.tap_nonsilent[t]),
                               ull(st.tap_audible[t]), st.tap_peak[t], audio_trace_tap_rate(t)));
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"taps\":[%s],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,"
      "\"queue_hiwater\":%u,\"queue_lowater\":%u,\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,"
      "\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,"
      "\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f}}",
      id, taps, ull(st.pump_calls), ull(st.pump_skips), ull(st.underruns), st.queue_high_water, st.queue_low_water,
      ull(st.mute_events), ull(st.unmute_events), ull(st.event_head), active, legacy ? "legacy-push" : "bridge-pull",
      host_rate, fill, target, ull(underruns), ull(drops), correction);
}

namespace {

// A tap holds 16 MiB of frames: copied in parts, then written off the
// emulation thread; the reply goes out once the file is there.
DEBUG_STEPS audio_wav_steps(int id, int tap, std::string path, s64 start, s64 count) {
  // Holds the copy while it is being gathered; next and end mark how far it has come.
  AudioWavImage img;
  // A negative result means there is nothing to dump; otherwise it is the frame count the final
  // reply reports. The failures of this coroutine share one text, so a client cannot tell from it
  // which step failed.
  const s64 frames = audio_trace_wav_begin(tap, start, count, &img);
  if (frames < 0) co_return send_err(id, "dump failed (bad tap/path or empty ring)");
  // Copies one part per pass and gives way to the game in between. A part that fails ends the dump
  // before the writer is started, so no partial file comes from it.
  while (img.next < img.end) {
    if (!audio_trace_wav_copy(&img, 8192)) co_return send_err(id, "dump failed (bad tap/path or empty ring)");
    co_await debug_pace();
  }
  // A synced write of megabytes would hold the game: a helper thread writes.
  auto bytes = std::make_shared<std::vector<u8>>(std::move(img.bytes));
  // The lambda takes its own copy of the path and a share in the bytes, so the helper thread never
  // reaches into this coroutine's locals, and the megabytes are not copied again. img.bytes has
  // been moved from by now and must not be read.
  const DebugHelper write([path, bytes] { return audio_trace_wav_write(path.c_str(), *bytes) ? 1 : 0; });
  while (!write.done()) co_await debug_next_poll();
  // Read only after done() has turned true in the loop above; 1 is the lambda's value for a
  // written file.
  if (write.result() != 1) co_return send_err(id, "dump failed (bad tap/path or empty ring)");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%d,\"tap_total\":%llu}", id, tap,
                        static_cast<long long>(frames), audio_trace_tap_rate(tap), ull(audio_trace_tap_total(tap)));
}

}  // namespace

// Checks the request, then hands the dump to audio_wav_steps. An absent path is answered at once
// with this family's "err" reply. A path of the wrong type still counts as present and comes back
// empty, so it passes that first test and is caught by refused(), which must stay ahead of the
// name check.
DEBUG_HANDLER(audio_wav) {
  // One byte more than the longest path taken, to see a longer one and
  // refuse it rather than write a file under a cut name.
  char path[513];
  DebugArgs args(id, request);
  if (!args.text("path", path, 512)) return send_err(id, "missing path");
  const int tap = args.integer("tap", 0);
  // Only the type and width of tap, start and count are checked here. Their values, including the
  // defaults -1 and 0, go on to audio_trace_wav_begin, which reports a failure with a negative
  // result.
  const s64 start = args.integer64("start", -1);
  const s64 count = args.integer64("count", 0);
  if (args.refused()) return;
  // The dump itself keeps the file in the diagnostics folder (bare names only).
  if (std::strlen(path) > 511 || !audio_trace_wav_name_ok(path))
    return send_err(id, "dump failed (bad tap/path or empty ring)");
  // The path becomes a std::string parameter here, so the coroutine owns its copy; the char array
  // above is gone once this handler returns.
  debug_reply_in_steps(audio_wav_steps(id, tap, path, start, count));
}

// Follows the same pattern as spu_events_steps: copy first, then send entry by entry with a pause
// before each, and close the list even after an early stop.
DEBUG_STEPS audio_events_steps(int id, int count) {
  std::unique_ptr<AudioTraceEvent[]> ev(new (std::nothrow) AudioTraceEvent[size_t(count)]);
  if (!ev) co_return send_err(id, "alloc");
  const u32 n = audio_trace_events_get(ev.get(), u32(count));
  DebugLineStream s;
  s.line("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, ull(audio_trace_events_total()), n);
  for (u32 i = 0; i < n; ++i) {
    co_await debug_pace();
    const AudioTraceEvent& e = ev[i];
    if (!s.entry("{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
                 ull(e.seq), ull(e.tap0_total), e.frame, audio_kind_name(e.type), u32(e.value), e.extra))
      break;
  }
  s.close_list();
}

// The upper limit is 8192 events, twice that of spu_events; it also bounds the array the steps
// allocate.
DEBUG_HANDLER(audio_events) {
  DebugArgs args(id, request);
  const int count = args.clamped("count", 256, 1, 8192);
  if (args.refused()) return;
  debug_reply_in_steps(audio_events_steps(id, count));
}
