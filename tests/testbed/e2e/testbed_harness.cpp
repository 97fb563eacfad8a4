#include "tests/testbed/e2e/testbed_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/testbed/e2e/weak_runtime.h"
#include "guest/include/testbed.h"

// Runtime entries the harness drives. Weak references: a piece that is not
// built yet reads as null, and the run is reported as waiting for it.
struct BiosBackend;
int psx_scheduler_run(CPUState* ctx) __attribute__((weak));
int psx_bios_activate(BiosBackend* b) __attribute__((weak));
void psx_request_return_to_lobby() __attribute__((weak));
void psx_set_midframe_audio_pump(void (*pump)()) __attribute__((weak));
void memory_init(const char* bios_path) __attribute__((weak));
u8* memory_get_ram_ptr() __attribute__((weak));
void memory_set_sr_ptr(u32* sr) __attribute__((weak));
void psx_irq_set_cause_ptr(u32* cause) __attribute__((weak));
void psx_cycles_reset_for_boot() __attribute__((weak));
void interrupts_init() __attribute__((weak));
void dma_init() __attribute__((weak));
void timers_init() __attribute__((weak));
void dirty_ram_register_text_image(u32 offset, u8* image, u32 size) __attribute__((weak));
int exec_one_fetched(CPUState* ctx, u32 pc, u32 word, u32* next) __attribute__((weak));
u32 psx_read_word(u32 address) __attribute__((weak));
extern u64 g_dirty_ram_insns_run __attribute__((weak));
extern u64 g_dispatch_static_hits __attribute__((weak));
u32 psx_read_half(u32 address) __attribute__((weak));
u32 psx_read_byte(u32 address) __attribute__((weak));
void psx_write_word(u32 address, u32 value) __attribute__((weak));
void psx_write_half(u32 address, u32 value) __attribute__((weak));
void psx_write_byte(u32 address, u32 value) __attribute__((weak));

#ifdef KORVALITH_TESTBED_HAS_DISPATCH
extern BiosBackend TESTBIOS_psx_bios_backend;
extern u8 k_psx_game_text_image[];
extern const u32 k_psx_game_text_base;
extern const u32 k_psx_game_text_size;
#endif

namespace {

struct Piece {
  const char* name;
  bool present;
};

// Everything a translated run of the test bed calls.
std::vector<Piece> core_pieces() {
  std::vector<Piece> p = {
      {"psx_scheduler_run", psx_scheduler_run != nullptr},
      {"psx_bios_activate", psx_bios_activate != nullptr},
      {"psx_request_return_to_lobby", psx_request_return_to_lobby != nullptr},
      {"psx_set_midframe_audio_pump", psx_set_midframe_audio_pump != nullptr},
      {"memory_init", memory_init != nullptr},
      {"memory_get_ram_ptr", memory_get_ram_ptr != nullptr},
      {"memory_set_sr_ptr", memory_set_sr_ptr != nullptr},
      {"psx_irq_set_cause_ptr", psx_irq_set_cause_ptr != nullptr},
      {"psx_cycles_reset_for_boot", psx_cycles_reset_for_boot != nullptr},
      {"interrupts_init", interrupts_init != nullptr},
      {"dirty_ram_register_text_image", dirty_ram_register_text_image != nullptr},
      {"psx_read_word", psx_read_word != nullptr},
  };
#define KORVALITH_TESTBED_WEAK(ret, name, ...) p.push_back({#name, name != nullptr})
#include "tests/testbed/e2e/runtime_entries.inc"
#undef KORVALITH_TESTBED_WEAK
#ifndef KORVALITH_TESTBED_HAS_DISPATCH
  p.push_back({"BiosBackend/GameDispatchRow tables in core/psx_bios_backend.h", false});
#endif
  return p;
}

std::string missing_pieces(const TestbedRequest& rq) {
  std::string out;
  auto add = [&](const char* n) { out += out.empty() ? n : std::string(", ") + n; };
  for (const Piece& p : core_pieces())
    if (!p.present) add(p.name);
  const std::string needs = rq.needs;
  if (needs.find("timers") != std::string::npos && timers_init == nullptr)
    add("root counters (timers_init)");
  if (needs.find("dma") != std::string::npos && dma_init == nullptr)
    add("DMA controller (dma_init)");
  // Game code reaches its translated functions through the dirty-RAM
  // dispatcher, which comes with the interpreter.
  if (rq.program != 0 && exec_one_fetched == nullptr)
    add("dirty_ram_dispatch with the MIPS interpreter (exec_one_fetched)");
  return out;
}

// What a child sends back ahead of the console text and RAM.
struct Wire {
  s32 kind;
  u32 pad;
  u64 cycles;
  u64 interp_insns;
  u64 bios_table_hits;
  u32 result[8];
  u32 gpr[32];
  u32 hi, lo, pc;
  u32 console_len;
  u32 ram_len;
};

u64 s_cycle_limit;

[[maybe_unused]] void limit_pump() {
  if (psx_cycle_count >= s_cycle_limit) psx_request_return_to_lobby();
}

[[maybe_unused]] u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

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

// The child: a fresh runtime, the boot, the run, the report. Frames here
// own nothing with a destructor: the scheduler's escapes may cross them.
[[noreturn]] void child_run(const TestbedRequest& rq, int fd, const char* dir) {
  if (chdir(dir) != 0) _exit(90);
  alarm(300);  // a host-side bound on top of the guest cycle limit
  if (rq.force_interpreter) setenv("PSX_FORCE_INTERP", "1", 1);
  // A boot-only run (program 0) ends where the BIOS leaves for the program.
  if (rq.program == 0) setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
#ifdef KORVALITH_TESTBED_HAS_DISPATCH
  psx_cycles_reset_for_boot();
  if (!psx_bios_activate(&TESTBIOS_psx_bios_backend)) _exit(91);
  memory_init(KORVALITH_TESTBED_ROM);
  if (dma_init) dma_init();
  if (timers_init) timers_init();
  interrupts_init();
  static CPUState ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.pending_load_target = 32;
  ctx.prev_load_target = 32;
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.read_half = psx_read_half;
  ctx.write_half = psx_write_half;
  ctx.read_byte = psx_read_byte;
  ctx.write_byte = psx_write_byte;
  ctx.pc = 0xBFC00000u;
  ctx.cop0[kCop0Sr] = 0x00400000u;
  memory_set_sr_ptr(&ctx.cop0[kCop0Sr]);
  psx_irq_set_cause_ptr(&ctx.cop0[kCop0Cause]);
  // The forced run registers no text image: no translated game function can
  // then prove its code intact, so every game instruction is interpreted.
  if (!rq.force_interpreter)
    dirty_ram_register_text_image(k_psx_game_text_base, k_psx_game_text_image,
                                  k_psx_game_text_size);
  u8* ram = memory_get_ram_ptr();
  const u32 sel = rq.program;
  std::memcpy(ram + TB_MAILBOX_PHYS + TB_SELECT_OFF, &sel, 4);
  s_cycle_limit = rq.cycle_limit;
  psx_set_midframe_audio_pump(limit_pump);
  const int kind = psx_scheduler_run(&ctx);

  static Wire w;
  w.kind = kind;
  w.cycles = psx_cycle_count;
  w.interp_insns = &g_dirty_ram_insns_run ? g_dirty_ram_insns_run : 0;
  w.bios_table_hits = &g_dispatch_static_hits ? g_dispatch_static_hits : 0;
  const u8* res = ram + TB_MAILBOX_PHYS + TB_RESULT_OFF;
  for (int i = 0; i < 8; i++) w.result[i] = rd32(res + 4 * i);
  std::memcpy(w.gpr, ctx.gpr, sizeof w.gpr);
  w.hi = ctx.hi;
  w.lo = ctx.lo;
  w.pc = ctx.pc;
  u32 clen = rd32(ram + TB_CONSOLE_PHYS);
  if (clen > TB_CONSOLE_CAP) clen = TB_CONSOLE_CAP;
  w.console_len = clen;
  w.ram_len = rq.keep_ram ? (2u << 20) : 0;
  bool ok = write_all(fd, &w, sizeof w) &&
            write_all(fd, ram + TB_CONSOLE_PHYS + 4, clen) &&
            write_all(fd, ram, w.ram_len);
  _exit(ok ? 0 : 92);
#else
  (void)fd;
  _exit(93);
#endif
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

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
  r.missing = missing_pieces(rq);
  if (!r.missing.empty()) return r;

  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) /
                       ("run_" + std::to_string(rq.program) +
                        (rq.force_interpreter ? "_interp" : "_translated"));
  fs::create_directories(dir);
  fs::remove(dir / "psx_crash.txt");

  int fds[2];
  if (pipe(fds) != 0) {
    r.failure = "pipe failed";
    return r;
  }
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
  close(fds[1]);
  std::vector<u8> data;
  u8 chunk[65536];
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
  if (data.size() != sizeof w + w.console_len + w.ram_len) {
    r.failure = "malformed report from the guest run";
    return r;
  }
  r.scheduler_kind = w.kind;
  r.cycles = w.cycles;
  r.interp_insns = w.interp_insns;
  r.bios_table_hits = w.bios_table_hits;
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
  const u8* p = data.data() + sizeof w;
  r.console.assign(reinterpret_cast<const char*>(p), w.console_len);
  r.ram.assign(p + w.console_len, p + w.console_len + w.ram_len);
  return r;
}

std::string testbed_first_difference(const TestbedRun& a, const TestbedRun& b) {
  char buf[160];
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
