#include "tests/testbed/e2e/testbed_boot.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/psx_sdl_audio.h"
#include "audio/spu.h"
#include "disc/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/mdec.h"
#include "guest/include/testbed.h"
#include "state/savestate.h"
#include "tests/testbed/e2e/weak_runtime.h"
#include "frontend/startup.h"

// Runtime entries a run drives. Weak references: a piece that is not built
// yet reads as null, and the run is reported as waiting for it.
struct BiosBackend;
struct BiosDispatchData;
int psx_scheduler_run(CPUState* ctx) __attribute__((weak));
int psx_bios_activate(BiosBackend* b) __attribute__((weak));
BiosBackend* psx_bios_bundled() __attribute__((weak));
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
void psx_bios_register_dispatch_data(const BiosBackend* b, const BiosDispatchData* data)
    __attribute__((weak));
u32 psx_read_word(u32 address) __attribute__((weak));
u32 psx_read_half(u32 address) __attribute__((weak));
u32 psx_read_byte(u32 address) __attribute__((weak));
void psx_write_word(u32 address, u32 value) __attribute__((weak));
void psx_write_half(u32 address, u32 value) __attribute__((weak));
void psx_write_byte(u32 address, u32 value) __attribute__((weak));
extern u64 g_dirty_ram_insns_run __attribute__((weak));
extern u64 g_dispatch_static_hits __attribute__((weak));

#ifdef KORVALITH_TESTBED_HAS_DISPATCH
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
      {"psx_bios_bundled", psx_bios_bundled != nullptr},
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

u64 s_cycle_limit;
u64 s_save_at;
s16* s_audio = nullptr;
u32 s_audio_capacity = 0, s_audio_frames = 0;
void (*s_after_pump)() = nullptr;

// What the host audio pump does with guest time, into the capture buffer.
void capture_audio() {
  constexpr u32 kCyclesPerFrame = 768, kChunk = 2048;
  const u64 due = psx_cycle_count / kCyclesPerFrame;
  while (s_audio_frames < due && s_audio_frames < s_audio_capacity) {
    const u64 left = std::min<u64>(due, s_audio_capacity) - s_audio_frames;
    const u32 n = static_cast<u32>(std::min<u64>(left, kChunk));
    spu_render(s_audio + 2 * static_cast<size_t>(s_audio_frames), static_cast<s32>(n));
    s_audio_frames += n;
  }
}

// Once per frame: a save asked for mid-run; the SPU on the guest clock as in
// a real run (through the runtime's pump, or into the capture buffer when a
// test listens); the run's cycle limit.
void limit_pump() {
  if (s_save_at != 0 && psx_cycle_count >= s_save_at) {
    savestate_request_save(0);
    s_save_at = 0;
  }
  if (s_audio) {
    capture_audio();
  } else {
    sdl_audio_pump_midframe();
    if (s_after_pump) s_after_pump();
  }
  if (psx_cycle_count >= s_cycle_limit) psx_request_return_to_lobby();
}

}  // namespace

std::string testbed_missing_pieces(u32 program, bool needs_timers, bool needs_dma,
                                   bool needs_interpreter) {
  std::string out;
  auto add = [&](const char* n) { out += out.empty() ? n : std::string(", ") + n; };
  for (const Piece& p : core_pieces())
    if (!p.present) add(p.name);
  if (needs_timers && timers_init == nullptr) add("root counters (timers_init)");
  if (needs_dma && dma_init == nullptr) add("DMA controller (dma_init)");
  // Game code reaches its translated functions through the dirty-RAM
  // dispatcher: the one that comes with the interpreter, or the core's own
  // (which came with per-backend dispatch data). The placeholder before
  // them runs nothing.
  const bool game_dispatch = exec_one_fetched != nullptr || psx_bios_register_dispatch_data != nullptr;
  if (program != 0 && !game_dispatch) add("dirty_ram_dispatch that runs translated game code");
  if (needs_interpreter && exec_one_fetched == nullptr)
    add("the MIPS interpreter (exec_one_fetched) for the forced run");
  return out;
}

void testbed_boot(CPUState* ctx, u32 program, bool register_text_image, u64 cycle_limit,
                  const char* disc) {
#ifdef KORVALITH_TESTBED_HAS_DISPATCH
  psx_cycles_reset_for_boot();
  // The registry holds the one linked image, marked redistributable.
  if (!psx_bios_activate(psx_bios_bundled())) std::abort();
  memory_init(KORVALITH_TESTBED_ROM);
  // Software rasteriser, as the start-up selects it without OpenGL.
  gr_set_backend(0);
  gpu_init();
  // The BIOS finds its boot executable on this disc, nowhere else.
  cdrom_init(disc ? disc : KORVALITH_TESTBED_DISC);
  if (dma_init) dma_init();
  mdec_init();
  spu_init();
  s_audio_frames = 0;
  g_audio_cycle_resync = 1;
  if (timers_init) timers_init();
  interrupts_init();
  startup_fresh_cpu(ctx);
  ctx->prev_load_target = 32;
  ctx->pc = 0xBFC00000u;
  ctx->cop0[kCop0Sr] = 0x00400000u;
  memory_set_sr_ptr(&ctx->cop0[kCop0Sr]);
  psx_irq_set_cause_ptr(&ctx->cop0[kCop0Cause]);
  if (register_text_image)
    dirty_ram_register_text_image(k_psx_game_text_base, k_psx_game_text_image,
                                  k_psx_game_text_size);
  u8* ram = memory_get_ram_ptr();
  std::memcpy(ram + TB_MAILBOX_PHYS + TB_SELECT_OFF, &program, 4);
  s_cycle_limit = cycle_limit;
  s_save_at = 0;
  psx_set_midframe_audio_pump(limit_pump);
#else
  (void)ctx, (void)program, (void)register_text_image, (void)cycle_limit, (void)disc;
  std::abort();
#endif
}

void testbed_save_at(u64 cycle) { s_save_at = cycle; }

void testbed_capture_audio(s16* frames, u32 capacity) {
  s_audio = frames;
  s_audio_capacity = frames ? capacity : 0;
  s_audio_frames = 0;
}
u32 testbed_captured_frames() { return s_audio_frames; }
void testbed_after_pump(void (*fn)()) { s_after_pump = fn; }

u64 testbed_interpreted_instructions() { return &g_dirty_ram_insns_run ? g_dirty_ram_insns_run : 0; }
u64 testbed_bios_table_hits() { return &g_dispatch_static_hits ? g_dispatch_static_hits : 0; }
