/*
 * Reduces the machine's state to CRC-32 values, so that two machines can be compared by a few
 * numbers. Device state is written as a snapshot into a reused scratch buffer and hashed, while
 * registers and bitmaps are fed in word by word. Part digests are then hashed together as words,
 * so their order and selection are part of the result and must match on both sides. The buffers
 * are static and unguarded, so digests must not run concurrently.
 */
#include "state/netplay_state_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/spu.h"
#include "core/dirty_ram.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "disc/crc32.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "input/sio.h"

namespace {

// Scratch buffers keep the largest section seen, so a digest allocates only
// until its section reached full size.
std::vector<u8> s_shared_buf, s_cdrom_buf, s_gpu_buf, s_sio_buf, s_sio_parts_buf;
// -1 means the environment has not been read yet.
int s_spu_regs_only = -1;

// The section in the buffer; n = 0 when the section is empty or the buffer
// cannot grow.
template <typename Write>
const u8* section(std::vector<u8>& buf, u32 bytes, Write write, u32* n) {
  *n = 0;
  if (bytes == 0) return nullptr;
  // The buffer never shrinks, so it can be longer than the section; callers must hash n bytes, not
  // its size. The returned pointer holds good only until the same buffer is used again.
  if (buf.size() < bytes) {
    try {
      buf.resize(bytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  write(buf.data());
  *n = bytes;
  return buf.data();
}

// An empty section and one that could not be buffered both give 0.
u32 crc_of_section(std::vector<u8>& buf, u32 bytes, auto write) {
  u32 n = 0;
  const u8* p = section(buf, bytes, write, &n);
  return n != 0 ? crc32_compute(p, n) : 0;
}

// The byte order is spelled out so that the host's does not matter: 0x11223344 is fed as 44 33 22
// 11.
u32 update_u32(u32 state, u32 v) {
  const u8 b[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
                   static_cast<u8>(v >> 24)};
  return crc32_update(state, b, 4);
}

// CRC of 32-bit values, each as its 4 little-endian bytes.
u32 crc_of_words(std::initializer_list<u32> words) {
  // The running CRC starts at all ones and is inverted at the end; the update calls in between do
  // neither.
  u32 s = 0xFFFFFFFF;
  for (u32 w : words) s = update_u32(s, w);
  return ~s;
}

u32 update_words(u32 s, const u32* words, u32 n) {
  for (u32 i = 0; i < n; ++i) s = update_u32(s, words[i]);
  return s;
}

bool spu_regs_only() {
  if (s_spu_regs_only < 0) {
    const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
    s_spu_regs_only = v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
    if (s_spu_regs_only) {
      std::fprintf(stderr,
                   "korvalith: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM "
                   "in spu/aux)\n");
      std::fflush(stderr);
    }
  }
  return s_spu_regs_only == 1;
}

// Of the COP0 registers only SR, Cause and EPC count, so a difference in another one does not show
// here.
u32 cpu_digest(const CPUState* c) {
  u32 s = update_words(0xFFFFFFFF, c->gpr, 32);
  for (u32 v : {c->pc, c->hi, c->lo, c->cop0[kCop0Sr], c->cop0[kCop0Cause], c->cop0[kCop0Epc]})
    s = update_u32(s, v);
  s = update_words(s, c->gte_data, 32);
  s = update_words(s, c->gte_ctrl, 32);
  return ~s;
}

u32 clk_digest() {
  u8 cycles[8];
  for (int i = 0; i < 8; ++i) cycles[i] = static_cast<u8>(psx_cycle_count >> (8 * i));
  u32 s = crc32_update(0xFFFFFFFF, cycles, 8);
  for (u32 v : {i_stat, i_mask, interrupts_get_cycles_since_vblank()}) s = update_u32(s, v);
  s = update_words(s, g_psx_icache_tv, 1024);
  return ~s;
}

u32 tim_digest() {
  u8 bytes[48];
  static_assert(sizeof bytes >= 48, "the timers' section");
  // Checked before writing because the stack buffer is fixed: a section of another size gives 0
  // instead of overrunning it.
  if (timers_snapshot_bytes() != sizeof bytes) return 0;
  timers_snapshot_write(bytes);
  return crc32_compute(bytes, sizeof bytes);
}

u32 dirty_digest() {
  const u32 n = dirty_ram_get_bitmap_word_count();
  // 0 is also what the CRC of no bytes comes to, the inverse of 0xFFFFFFFF.
  if (n == 0) return 0;
  u32 s = 0xFFFFFFFF;
  for (u32 i = 0; i < n; ++i) s = update_u32(s, dirty_ram_get_bitmap_word(i));
  return ~s;
}

// The SIO section's ends are usable when they close the section in order.
bool sio_ends_sound(const SioSnapshotSectionEnds& e, u32 size, bool full) {
  // One cut at the pacing end needs only that end to lie inside the section. Splitting into parts
  // needs all ends in order, or a length taken as a difference would be wrong.
  if (e.section != size) return false;
  if (!full) return e.pacing <= e.section;
  return e.header <= e.pads && e.pads <= e.card && e.card <= e.pacing && e.pacing <= e.section;
}

}  // namespace

// The parts are cleared first, so a null CPU leaves them all 0. The core value is computed last
// because it hashes the other five.
void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out) {
  if (out == nullptr) return;
  *out = CoreDigestParts{};
  if (cpu == nullptr) return;
  out->cpu = cpu_digest(cpu);
  out->clk = clk_digest();
  out->tim = tim_digest();
  const u8* ram = memory_get_ram_ptr();
  out->ram = ram != nullptr ? crc32_compute(ram, kRamSize) : 0;
  out->dirty = dirty_digest();
  out->core = crc_of_words({out->cpu, out->clk, out->tim, out->ram, out->dirty});
}

u32 netplay_core_digest(const CPUState* cpu) {
  if (cpu == nullptr) return 0;
  CoreDigestParts p;
  netplay_core_digest_parts(cpu, &p);
  return p.core;
}

u32 netplay_master_digest(const CPUState* cpu) {
  if (cpu == nullptr) return 0;
  return crc_of_words({netplay_core_digest(cpu), netplay_cdrom_digest()});
}

u32 netplay_cdrom_digest() {
  return crc_of_section(s_cdrom_buf, cdrom_snapshot_bytes(), cdrom_snapshot_write);
}

u32 netplay_av_digest() {
  u32 n = 0;
  const u8* p = section(s_gpu_buf, gpu_snapshot_bytes(), gpu_snapshot_write, &n);
  u32 s = 0xFFFFFFFF;
  if (n != 0) s = crc32_update(s, p, n);
  // VRAM continues the same running CRC, 1,048,576 bytes of it, and is left out when there is
  // none.
  if (const u16* vram = gpu_get_vram()) s = crc32_update(s, vram, 1024 * 512 * 2);
  return ~s;
}

u32 netplay_spu_regs_digest() {
  return crc_of_section(s_shared_buf, spu_snapshot_bytes(), spu_snapshot_write);
}

u32 netplay_spu_digest() {
  u32 s = update_u32(0xFFFFFFFF, netplay_spu_regs_digest());
  // The setting changes this digest and those built on it, so both sides must use the same one or
  // equal machines will differ.
  if (!spu_regs_only()) {
    const u8* ram = spu_get_ram_ptr();
    const u32 n = spu_get_ram_bytes();
    if (ram != nullptr && n != 0) s = crc32_update(s, ram, n);
  }
  return ~s;
}

u32 netplay_mdec_digest() {
  return crc_of_section(s_shared_buf, mdec_snapshot_bytes(), mdec_snapshot_write);
}

// The braced list is evaluated left to right and each digest is finished before the next, so both
// can use the shared buffer.
u32 netplay_aux_digest() { return crc_of_words({netplay_spu_digest(), netplay_mdec_digest()}); }

u32 netplay_spad_digest() {
  const u8* spad = memory_get_scratchpad_ptr();
  return spad != nullptr ? crc32_compute(spad, kScratchpadSize) : 0;
}

u32 netplay_dma_digest() {
  return crc_of_section(s_shared_buf, dma_snapshot_bytes(), dma_snapshot_write);
}

// If the section ends do not fit the size, the whole section is hashed, pacing state included.
u32 netplay_sio_digest() {
  u32 n = 0;
  const u8* p = section(s_sio_buf, sio_snapshot_bytes(), sio_snapshot_write, &n);
  if (n == 0) return 0;
  SioSnapshotSectionEnds e{};
  sio_snapshot_section_ends(&e);
  // The byte-pace state after the pace end is host timing, not game state.
  return crc32_compute(p, sio_ends_sound(e, n, false) ? e.pacing : n);
}

u32 netplay_sio_digest_parts(SioDigestParts* out) {
  // Without an output this returns the section's size in bytes, not a digest.
  if (out == nullptr) return sio_snapshot_bytes();
  *out = SioDigestParts{};
  u32 n = 0;
  const u8* p = section(s_sio_parts_buf, sio_snapshot_bytes(), sio_snapshot_write, &n);
  if (n == 0) return 0;
  SioSnapshotSectionEnds e{};
  sio_snapshot_section_ends(&e);
  // Unsound ends leave every part 0, unlike the single digest, which falls back to the whole
  // section.
  if (!sio_ends_sound(e, n, true)) return 0;
  // The parts are adjoining ranges: ends of 16, 40, 90, 100 and 120 give lengths of 16, 24, 50, 10
  // and 20.
  out->sioR = crc32_compute(p, e.header);
  out->sioP = crc32_compute(p + e.header, e.pads - e.header);
  out->sioM = crc32_compute(p + e.pads, e.card - e.pads);
  out->sioT = crc32_compute(p + e.card, e.pacing - e.card);
  out->tail = crc32_compute(p + e.pacing, e.section - e.pacing);
  // The tail is the part that the single SIO digest leaves out when the ends are sound, so it can
  // differ while that digest agrees.
  return out->tail;
}

// GPU state and VRAM are not covered here; they have their own digest.
u32 netplay_baseline_ext_digest() {
  return crc_of_words({netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(),
                       netplay_dma_digest(), netplay_sio_digest()});
}

// Makes the next SPU digest read the environment again; the scratch buffers stay.
void netplay_digest_reset_for_tests() { s_spu_regs_only = -1; }
