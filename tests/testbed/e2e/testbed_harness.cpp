/*
 * Runs a guest test program in a forked child and brings the outcome back to the test process. The
 * child boots the machine, lets the scheduler run to its end, then writes a fixed-size Wire record
 * followed by console text, RAM, VRAM and audio into a pipe. The parent reads to end of file,
 * collects the exit status, checks the length and unpacks the bytes into a TestbedRun. Writer and
 * reader must agree on the order of those sections. Runtime globals changed by a run stay in the
 * child, so the next run starts clean.
 */
#include "tests/testbed/e2e/testbed_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/spu_shadow.h"
#include "core/dma.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "guest/include/testbed.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "state/savestate.h"
#include "tests/testbed/e2e/testbed_boot.h"
#include "tests/support/audio_device.h"
#include "tests/testbed/e2e/weak_runtime.h"

// Weak references link even when nothing defines them and are then null, so testbed_run asks
// testbed_missing_pieces before it forks.
int psx_scheduler_run(CPUState* ctx) __attribute__((weak));
u8* memory_get_ram_ptr() __attribute__((weak));

namespace {

// Caps the entries sent, not the count: after 40 transfers cd_dma_count is 40 and cd_dma holds the
// first 32.
constexpr u32 kCdDmaReported = 32;
constexpr u32 kAudioFrames = 8 * 44100;

// What a child sends back ahead of the console text and RAM.
struct Wire {
  // The record crosses the pipe as raw bytes. Both ends are the same program image, so layout and
  // padding agree, but a field must hold its data inline: a pointer would mean nothing in the
  // parent.
  s32 kind;
  u32 pad;
  u64 cycles;
  u64 interp_insns;
  u64 bios_table_hits;
  u32 result[8];
  u32 gpr[32];
  u32 hi, lo, pc;
  u32 cd_dma_count;
  TestbedRun::CdDma cd_dma[kCdDmaReported];
  u32 saved_pc;
  u32 loaded;
  SpuShadowInfo shadow;
  TestbedRun::AudioRing ring;
  // Byte lengths of the sections that follow the record, in sending order; zero means the section
  // is absent.
  u32 console_len;
  u32 ram_len;
  u32 vram_len;
  u32 audio_bytes;
};

// Save states of the test bed: the test BIOS, an entry pc of our choosing.
constexpr u32 kStateEntryPc = 0x80010000;
s16 s_audio[2 * kAudioFrames];

// Assembles a little-endian word: bytes 78 56 34 12 give 0x12345678. The cast keeps a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
[[maybe_unused]] u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

// A pipe may accept only part of a large buffer, so this advances and retries until all is
// written. With n of 0 it succeeds without a call, which lets unrequested sections be passed too.
[[maybe_unused]] bool write_all(int fd, const void* data, size_t n) {
  const u8* p = static_cast<const u8*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Starts at 1 and is only ever cleared, so a single stall marks the whole run.
int s_ring_paced = 1;

// The guest waits for the audio device whenever the ring is well past its
// target, so a fast guest cannot overflow it and a slow one (the lock is
// held while it runs) cannot starve it.
void pace_ring() {
  if (!testsupport::pace_to_consumer(20.0, 10000)) s_ring_paced = 0;
}

// SDL's dummy device with the ring, the lock held while the guest runs.
bool start_ring() {
  // SDL picks its driver when audio starts up, so the variable must be set before the device is
  // opened.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (!testsupport::open_ring_device(kSpuOutputRate)) return false;
  // Locking before the resume keeps the device callback from pulling frames before the guest has
  // run. The matching unlock is in finish_ring.
  psx_sdl_audio_lock(sdl_audio_device);
  psx_sdl_audio_resume(sdl_audio_device);
  testbed_after_pump(pace_ring);
  return true;
}

// Expects the device lock to be held still, so the counters stand still while they are copied.
// Only then is the device unlocked and closed.
void finish_ring(TestbedRun::AudioRing* out) {
  RabStats st{};
  rab_get_stats(&s_drc, &st);
  AudioTraceStats at{};
  audio_trace_get_stats(&at);
  out->started = s_drc.started.load();
  out->paced = s_ring_paced;
  out->host_rate = g_audio_host_rate;
  out->pushed = st.pushed_frames;
  out->pulled = st.pulled_frames;
  out->underruns = st.underrun_frames;
  out->dropped = st.dropped_frames;
  out->host_audible = at.tap_audible[2];
  psx_sdl_audio_unlock(sdl_audio_device);
  testsupport::close_audio_device();
}

// The child: a fresh runtime, the boot, the run, the report. Frames here
// own nothing with a destructor: the scheduler's escapes may cross them.
[[noreturn]] void child_run(const TestbedRequest& rq, int fd, const char* dir) {
  // Exits use distinct codes (90 here, 93 for a refused state load, 92 for a broken report) that
  // the parent quotes. _exit skips the exit handlers and stdio buffers inherited from the test
  // process.
  if (chdir(dir) != 0) _exit(90);
  alarm(300);  // a host-side bound on top of the guest cycle limit
  if (rq.force_interpreter) setenv("PSX_FORCE_INTERP", "1", 1);
  // A boot-only run (program 0) ends where the BIOS leaves for the program.
  if (rq.program == 0) setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
  if (rq.spu_shadow) {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(true);
  }
  // Static storage starts zeroed, so fields that are not filled in reach the parent as zero.
  static Wire w;
  w.ring.opened = rq.audio_ring && start_ring();
  static CPUState ctx;
  testbed_boot(&ctx, rq.program, !rq.force_interpreter, rq.cycle_limit, rq.disc);
  if (rq.state_dir != nullptr) {
    savestate_configure(rq.state_dir, memory_get_bios_checksum(), kStateEntryPc, "testbed", 0);
    if (rq.save_at_cycle != 0) testbed_save_at(rq.save_at_cycle);
    if (rq.load_state && !savestate_request_load(0)) _exit(93);
  }
  testbed_capture_audio(rq.capture_audio ? s_audio : nullptr, kAudioFrames);
  // The serial port: a digital pad in port 1, memory card 1 in the run folder.
  sio_init();
  sio_set_pad_connected(0, 1);
  sio_set_pad_state_slot(0, TB_PAD0_BUTTONS);
  memcard_init_slots(dir, nullptr);
  // Comes last before the run, so it can override the pad and card settings made above.
  if (rq.host_setup) rq.host_setup();
  u8* ram = memory_get_ram_ptr();
  const int kind = psx_scheduler_run(&ctx);

  if (w.ring.opened) finish_ring(&w.ring);
  spu_shadow_get_info(&w.shadow);
  w.kind = kind;
  w.cycles = psx_cycle_count;
  w.interp_insns = testbed_interpreted_instructions();
  w.bios_table_hits = testbed_bios_table_hits();
  const u8* res = ram + TB_MAILBOX_PHYS + TB_RESULT_OFF;
  for (int i = 0; i < 8; i++) w.result[i] = rd32(res + 4 * i);
  std::memcpy(w.gpr, ctx.gpr, sizeof w.gpr);
  w.hi = ctx.hi;
  w.lo = ctx.lo;
  w.pc = ctx.pc;
  w.saved_pc = savestate_last_save_pc();
  w.loaded = static_cast<u32>(savestate_take_load_completed());
  w.cd_dma_count = cd_dma_log_get_total();
  for (u32 i = 0; i < kCdDmaReported && i < w.cd_dma_count; i++)
    cd_dma_log_get_entry(i, &w.cd_dma[i].setloc_lba, &w.cd_dma[i].dest, &w.cd_dma[i].bytes);
  // The console area is a length word followed by text. The guest writes that word, so it is
  // clamped before it decides how many bytes are read.
  u32 clen = rd32(ram + TB_CONSOLE_PHYS);
  if (clen > TB_CONSOLE_CAP) clen = TB_CONSOLE_CAP;
  w.console_len = clen;
  w.ram_len = rq.keep_ram ? (2u << 20) : 0;
  w.vram_len = rq.keep_vram ? gpu_get_vram_bytes() : 0;
  w.audio_bytes = 4 * testbed_captured_frames();
  // The chain stops at the first failed write, and its order is the one testbed_run unpacks.
  bool ok = write_all(fd, &w, sizeof w) &&
            write_all(fd, ram + TB_CONSOLE_PHYS + 4, clen) &&
            write_all(fd, ram, w.ram_len) && write_all(fd, gpu_get_vram(), w.vram_len) &&
            write_all(fd, s_audio, w.audio_bytes);
  _exit(ok ? 0 : 92);
}

// A file that cannot be opened yields an empty string, which the callers treat as nothing to
// report.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// A PASS in the mailbox is not enough: a run stopped by the cycle limit returns kind 4 and does
// not count.
bool TestbedRun::passed() const {
  return missing.empty() && failure.empty() && scheduler_kind == 3 && magic == TB_MAGIC &&
         verdict == TB_PASS;
}

std::string TestbedRun::describe() const {
  char buf[512];
  std::string s;
  if (!failure.empty()) s += "run failed: " + failure + "\n";
  if (scheduler_kind == 4) s += "cycle limit reached before the program finished\n";
  else if (scheduler_kind != 3 && failure.empty())
    s += "scheduler returned " + std::to_string(scheduler_kind) + "\n";
  if (magic != TB_MAGIC) {
    s += "no verdict written (the program did not finish)\n";
  } else {
    std::snprintf(buf, sizeof buf, "program %u: %s after %u checks", program,
                  verdict == TB_PASS ? "PASS" : "FAIL", checks);
    s += buf;
    if (verdict != TB_PASS) {
      std::snprintf(buf, sizeof buf, "; check %u: expected 0x%08X, got 0x%08X", failed_check,
                    expected, actual);
      s += buf;
    }
    s += "\n";
  }
  std::snprintf(buf, sizeof buf, "guest cycles %llu, final pc 0x%08X\n",
                static_cast<unsigned long long>(cycles), pc);
  s += buf;
  if (!console.empty()) s += "guest console:\n" + console;
  return s;
}

TestbedRun testbed_run(const TestbedRequest& rq) {
  TestbedRun r;
  const std::string needs = rq.needs;
  r.missing = testbed_missing_pieces(rq.program, needs.find("timers") != std::string::npos,
                                     needs.find("dma") != std::string::npos, rq.force_interpreter);
  if (!r.missing.empty()) return r;

  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) /
                       ("run_" + std::to_string(rq.program) +
                        (rq.force_interpreter ? "_interp" : "_translated") + "_" +
                        std::to_string(getpid()));  // test cases run side by side
  fs::create_directories(dir);
  // A failed run leaves its folder behind, and the same program and mode in this process reuse the
  // name. An old crash report would otherwise be blamed on this run.
  fs::remove(dir / "psx_crash.txt");

  int fds[2];
  if (pipe(fds) != 0) {
    r.failure = "pipe failed";
    return r;
  }
  // Buffered output would be copied into the child by fork and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    r.failure = "fork failed";
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    child_run(rq, fds[1], dir.c_str());
  }
  // Until the parent closes its own write end, read never reports end of file and the loop below
  // would hang.
  close(fds[1]);
  std::vector<u8> data;
  u8 chunk[65536];
  // Drain before waitpid: a report with RAM is over 2 MiB, more than a pipe normally holds, so a
  // child still writing would never exit.
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    r.failure = std::string("guest run killed by signal ") + strsignal(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    r.failure = "guest run ended with exit code " + std::to_string(WEXITSTATUS(status));
  }
  if (!r.failure.empty()) {
    const std::string crash = read_file(dir / "psx_crash.txt");
    if (!crash.empty()) r.failure += "; psx_crash.txt: " + crash;
    return r;
  }
  Wire w;
  if (data.size() < sizeof w) {
    r.failure = "short report from the guest run";
    return r;
  }
  std::memcpy(&w, data.data(), sizeof w);
  // Requires an exact match, so the pointer steps below stay inside data.
  if (data.size() != sizeof w + w.console_len + w.ram_len + w.vram_len + w.audio_bytes) {
    r.failure = "malformed report from the guest run";
    return r;
  }
  r.scheduler_kind = w.kind;
  r.cycles = w.cycles;
  r.interp_insns = w.interp_insns;
  r.bios_table_hits = w.bios_table_hits;
  // The TBR_ constants are byte offsets into the mailbox result; dividing by 4 gives the word
  // index.
  r.magic = w.result[TBR_MAGIC / 4];
  r.verdict = w.result[TBR_VERDICT / 4];
  r.failed_check = w.result[TBR_FAILED_CHECK / 4];
  r.expected = w.result[TBR_EXPECTED / 4];
  r.actual = w.result[TBR_ACTUAL / 4];
  r.checks = w.result[TBR_CHECKS / 4];
  r.program = w.result[TBR_PROGRAM / 4];
  std::memcpy(r.gpr, w.gpr, sizeof r.gpr);
  r.hi = w.hi;
  r.lo = w.lo;
  r.pc = w.pc;
  r.saved_pc = w.saved_pc;
  r.loaded = w.loaded != 0;
  r.cd_dma_count = w.cd_dma_count;
  r.cd_dma.assign(w.cd_dma, w.cd_dma + std::min(w.cd_dma_count, kCdDmaReported));
  r.shadow = w.shadow;
  r.ring = w.ring;
  const u8* p = data.data() + sizeof w;
  r.console.assign(reinterpret_cast<const char*>(p), w.console_len);
  r.ram.assign(p + w.console_len, p + w.console_len + w.ram_len);
  p += w.console_len + w.ram_len;
  // Bytes to 16-bit units: 1024 x 512 pixels arrive as 1048576 bytes and become 524288 entries.
  // The length test avoids handing memcpy the possibly null pointer of an empty vector.
  r.vram.resize(w.vram_len / 2);
  if (w.vram_len) std::memcpy(r.vram.data(), p, w.vram_len);
  p += w.vram_len;
  r.audio.resize(w.audio_bytes / 2);
  if (w.audio_bytes) std::memcpy(r.audio.data(), p, w.audio_bytes);
  // Must be read before the folder is removed.
  const std::string card1 = read_file(dir / "card1.mcd");
  r.card1.assign(card1.begin(), card1.end());
  // With an error code, a failed clean-up does not throw and the result is still returned.
  std::error_code ec;
  fs::remove_all(dir, ec);  // kept only when the run failed
  return r;
}

std::string testbed_first_difference(const TestbedRun& a, const TestbedRun& b) {
  char buf[160];
  // Starts at 1 because r0 is hardwired to zero on MIPS.
  for (int i = 1; i < 32; i++) {
    if (i == 26 || i == 27) continue;  // k0/k1: kernel scratch
    if (a.gpr[i] != b.gpr[i]) {
      std::snprintf(buf, sizeof buf, "r%d: 0x%08X vs 0x%08X", i, a.gpr[i], b.gpr[i]);
      return buf;
    }
  }
  if (a.hi != b.hi) return "hi differs";
  if (a.lo != b.lo) return "lo differs";
  if (a.pc != b.pc) return "pc differs";
  // If neither run kept its RAM, both sizes are 0 and only registers are compared.
  if (a.ram.size() != b.ram.size()) return "RAM sizes differ";
  for (size_t i = 0; i < a.ram.size(); i++) {
    if (i >= K_VOLATILE_PHYS && i < K_VOLATILE_PHYS + K_VOLATILE_SIZE) continue;
    if (a.ram[i] != b.ram[i]) {
      std::snprintf(buf, sizeof buf, "RAM[0x%06zX]: 0x%02X vs 0x%02X", i, a.ram[i], b.ram[i]);
      return buf;
    }
  }
  return "";
}
