// A whole machine for save-state tests: every device initialised, RAM and
// VRAM cleared, a fresh CPU record, the save-state module unconfigured.
// Also a byte-exact picture of the machine to compare before and after,
// and a small editor for containers.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/spu.h"
#include "core/dirty_ram.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "core/timers.h"
#include "disc/cdrom.h"
#include "geometry/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "platform/env.h"
#include "platform/file_util.h"
#include "state/boot_state.h"
#include "state/savestate.h"
#include "tests/core/fresh_cpu.h"
#include "tests/state/power_on.h"

namespace state_test {

// Given to both save and load, so a container made by this fixture is loaded under the same two
// values it was saved with.
constexpr u32 kBios = 0x12345678, kEntry = 0x80010000;

// Asks the device for its size first, then lets it fill a buffer of exactly that size, so a writer
// must not produce more than its size function reports.
inline std::vector<u8> device_section(u32 (*bytes)(), void (*write)(u8*)) {
  std::vector<u8> s(bytes());
  write(s.data());
  return s;
}

// Takes writers of another type, such as the serial port's, which returns a status; the result is
// dropped. For a plain void writer the overload above is the better match.
template <typename W>
std::vector<u8> device_section(u32 (*bytes)(), W write) {
  std::vector<u8> s(bytes());
  write(s.data());
  return s;
}

// Everything a save state holds, read without changing anything.
struct Machine {
  std::vector<u8> ram, scratchpad, vram, timers, gpu, spu, spu_ram, cdrom, dma, sio, mdec;
  CPUState cpu;
  u32 istat, imask, since_vblank;
  u64 cycles;
  u32 dirty[16];
  u32 icache[1024];

  static Machine read(const CPUState& cpu) {
    Machine m;
    std::memset(&m.cpu, 0, sizeof m.cpu);
    m.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
    m.scratchpad.assign(memory_get_scratchpad_ptr(), memory_get_scratchpad_ptr() + kScratchpadSize);
    // 1024 by 512 pixels of 16 bits, 1,048,576 bytes. It is read through the renderer's transfer,
    // not from a pointer as RAM is.
    m.vram.resize(1024 * 512 * 2);
    gr_vram_transfer_out(0, 0, 1024, 512, reinterpret_cast<u16*>(m.vram.data()));
    m.timers = device_section(timers_snapshot_bytes, timers_snapshot_write);
    m.gpu = device_section(gpu_snapshot_bytes, gpu_snapshot_write);
    m.spu = device_section(spu_snapshot_bytes, spu_snapshot_write);
    m.spu_ram.assign(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
    m.cdrom = device_section(cdrom_snapshot_bytes, cdrom_snapshot_write);
    m.dma = device_section(dma_snapshot_bytes, dma_snapshot_write);
    m.sio = device_section(sio_snapshot_bytes, sio_snapshot_write);
    m.mdec = device_section(mdec_snapshot_bytes, mdec_snapshot_write);
    std::memcpy(&m.cpu, &cpu, sizeof cpu);  // padding included
    m.istat = i_stat;
    m.imask = i_mask;
    m.since_vblank = interrupts_get_cycles_since_vblank();
    m.cycles = psx_cycle_count;
    for (u32 i = 0; i < 16; ++i) m.dirty[i] = dirty_ram_get_bitmap_word(i);
    std::memcpy(m.icache, g_psx_icache_tv, sizeof m.icache);
    return m;
  }

  // The first part that differs, or "" when the machines are the same.
  std::string difference(const Machine& o) const {
    // References, so the large buffers are not copied for the comparison.
    const struct {
      const char* name;
      const std::vector<u8>& a;
      const std::vector<u8>& b;
    } parts[] = {{"RAM", ram, o.ram},       {"scratchpad", scratchpad, o.scratchpad},
                 {"VRAM", vram, o.vram},    {"root counters", timers, o.timers},
                 {"GPU", gpu, o.gpu},       {"SPU", spu, o.spu},
                 {"SPU RAM", spu_ram, o.spu_ram}, {"CD-ROM", cdrom, o.cdrom},
                 {"DMA", dma, o.dma},       {"serial port", sio, o.sio},
                 {"MDEC", mdec, o.mdec}};
    for (const auto& p : parts) {
      // Checked before the bytes, so the loop cannot run past the shorter buffer.
      if (p.a.size() != p.b.size()) return std::string(p.name) + " size";
      for (size_t i = 0; i < p.a.size(); ++i)
        if (p.a[i] != p.b[i]) return std::string(p.name) + " byte " + std::to_string(i);
    }
    // Compares the raw record, padding too, which works because read() copies it whole with
    // memcpy. The index reported is a byte offset into CPUState, not a register number.
    const u8* ca = reinterpret_cast<const u8*>(&cpu);
    const u8* cb = reinterpret_cast<const u8*>(&o.cpu);
    for (size_t i = 0; i < sizeof cpu; ++i)
      if (ca[i] != cb[i]) return "CPU record byte " + std::to_string(i);
    if (istat != o.istat || imask != o.imask || since_vblank != o.since_vblank)
      return "interrupt controller";
    if (cycles != o.cycles) return "cycle count";
    if (std::memcmp(dirty, o.dirty, sizeof dirty) != 0) return "dirty-RAM bitmap";
    if (std::memcmp(icache, o.icache, sizeof icache) != 0) return "instruction-cache tags";
    return "";
  }
};

// A container taken apart into its sections and put back together.
struct Container {
  // length_field is kept apart from the payload so that a test can write a length that disagrees
  // with the bytes that follow.
  struct Section {
    u32 id, compressed;
    std::vector<u8> payload;
    u64 length_field;  // written as is (usually payload.size())
  };
  // The first 36 bytes, kept as they are; the section count sits at offset 28.
  std::vector<u8> header;
  std::vector<Section> sections;
  std::vector<u8> trailer;  // bytes after the last section

  // Little-endian. The top byte is widened before its shift, because 0x80 or more shifted by 24
  // would not fit in an int.
  static u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24; }
  static void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
  }

  // Expects a complete container, since the count and lengths are used as read. Each section is a
  // 16-byte head (id, compressed, 64-bit length) and its payload, so 100 payload bytes move the
  // position on by 116. The trailer is left empty for a test to fill.
  static Container parse(const u8* data, size_t size) {
    Container c;
    c.header.assign(data, data + 36);
    const u32 n = rd32(data + 28);
    size_t at = 36;
    for (u32 k = 0; k < n; ++k) {
      Section s;
      s.id = rd32(data + at);
      s.compressed = rd32(data + at + 4);
      u64 len = rd32(data + at + 8) | u64{rd32(data + at + 12)} << 32;
      s.length_field = len;
      s.payload.assign(data + at + 16, data + at + 16 + len);
      at += 16 + len;
      c.sections.push_back(std::move(s));
    }
    return c;
  }
  static Container parse(const std::vector<u8>& v) { return parse(v.data(), v.size()); }

  // Writes the given count into a copy of the header, so a test can claim more or fewer sections
  // than follow while the container itself stays unchanged.
  std::vector<u8> bytes(u32 count_field) const {
    std::vector<u8> out = header;
    put32(out.data() + 28, count_field);
    for (const Section& s : sections) {
      u8 h[16];
      put32(h, s.id);
      put32(h + 4, s.compressed);
      put32(h + 8, static_cast<u32>(s.length_field));
      put32(h + 12, static_cast<u32>(s.length_field >> 32));
      out.insert(out.end(), h, h + 16);
      out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }
  std::vector<u8> bytes() const { return bytes(static_cast<u32>(sections.size())); }

  // Returns the first section with this id, or null. The pointer goes into the vector, so adding
  // or removing sections can invalidate it.
  Section* find(u32 id) {
    for (Section& s : sections)
      if (s.id == id) return &s;
    return nullptr;
  }
  const Section* find(u32 id) const { return const_cast<Container*>(this)->find(id); }
  // The id must be present. The length is taken after the move, from the section's new payload,
  // and the compressed field keeps its old value, so the new bytes must be in that same form.
  void set(u32 id, std::vector<u8> payload) {
    Section* s = find(id);
    s->payload = std::move(payload);
    s->length_field = s->payload.size();
  }
  void remove(u32 id) {
    for (size_t i = 0; i < sections.size(); ++i)
      if (sections[i].id == id) sections.erase(sections.begin() + static_cast<long>(i));
  }
};

// Device state is global and shared by the tests of a process, so SetUp rebuilds it for each test.
// A derived fixture with its own TearDown does its cleanup first and then calls this one.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::env_reset_cache_for_tests();
    savestate_reset_for_tests();
    psx_cycles_reset_for_boot();
    state_test_power_on();
    gpu_vram_dirty_set_tracking(0);
    // The clears come after power-on, so tests start from zeros whatever power-on put there.
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
    std::memset(memory_get_scratchpad_ptr(), 0, kScratchpadSize);
    std::memset(spu_get_ram_ptr(), 0, spu_get_ram_bytes());
    std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
    const u32 zero[16] = {};
    dirty_ram_set_bitmap_words(zero, 16);
    i_stat = i_mask = 0;
    core_fresh_cpu(&cpu);
    // Has to follow core_fresh_cpu, since it works on the record that call has just set up.
    gte_canonicalize_cpu_state(&cpu);  // GTE words as the machine keeps them
    boot_state_vram_mirror_reset();
  }
  void TearDown() override {
    gpu_vram_dirty_set_tracking(0);
    savestate_reset_for_tests();
  }

  // A machine that differs from power-on in every section.
  void make_busy(u32 seed) {
    u8* ram = memory_get_ram_ptr();
    // The step is a little under 4096, so no 4 KB page of RAM is skipped. With seed 7, offset 4093
    // gets 4100 cut to a byte, 0x04.
    for (u32 i = 0; i < kRamSize; i += 4093) ram[i] = static_cast<u8>(seed + i);
    memory_get_scratchpad_ptr()[17] = static_cast<u8>(seed);
    for (u32 r = 0; r < 32; ++r) cpu.gpr[r] = seed * 31 + r;
    // The loop also wrote register 0, which reads as zero on this CPU.
    cpu.gpr[0] = 0;
    // A word-aligned address from 0x80010000 to 0x800103FC; seed 7 gives 0x8001001C.
    cpu.pc = 0x80010000 + 4 * (seed & 0xFF);
    cpu.hi = seed;
    cpu.cop0[12] = 0x401;
    // A fill takes three words: colour, corner (16,16) and size, here 64 wide and 32 high.
    gpu_write_gp0(0x02000000 | (seed & 0xFFFFFF));  // fill
    gpu_write_gp0(0x00100010);
    gpu_write_gp0(0x00200040);
    gpu_write_gp0(0xE5000000 | ((seed & 0x3FF) << 11) | (seed & 0x3FF));  // draw offset
    // The XOR changes only the low half of the usual reset value, so a seed with nonzero low 16
    // bits is needed to make it differ; seed 7 gives 0x07654326.
    dma_write(0x1F8010F0, 0x07654321 ^ (seed & 0xFFFF));
    timers_write(0x1F801108, seed & 0xFFFF);
    // Selects register bank 0, in which the next write goes to the parameter queue.
    cdrom_write(0x1F801800, 0);
    cdrom_write(0x1F801802, seed & 0xFF);  // one parameter waiting
    spu_write(0x1F801D80, seed & 0x3FFF);  // main volume left
    spu_get_ram_ptr()[0x1000] = static_cast<u8>(seed);
    sio_write(0x1F80104E, 0x88 + (seed & 0xFF));  // JOY_BAUD
    i_mask = 0x0D;
    interrupts_set_cycles_since_vblank(1000 + seed);
    g_psx_icache_tv[5] = 0x80010000 + seed;
    const u32 words[16] = {seed, 0, 0xFFFF0000u};
    dirty_ram_set_bitmap_words(words, 16);
    psx_cycle_count += 12345 + seed;
  }

  // A container of the running machine, raw (uncompressed) or compressed.
  std::vector<u8> save(bool raw) {
    u8* data = nullptr;
    size_t size = 0;
    auto fn = raw ? boot_state_save_buffer_raw : boot_state_save_buffer;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a vector.
    EXPECT_EQ(fn(&cpu, kBios, kEntry, &data, &size), 1);
    std::vector<u8> v(data, data + size);
    // The buffer belongs to the caller and is released with free, once its bytes are copied.
    std::free(data);
    return v;
  }
  std::vector<u8> save_raw() { return save(true); }
  std::vector<u8> save_compressed() { return save(false); }
  int load(const std::vector<u8>& c) {
    return boot_state_load_buffer(c.data(), c.size(), kBios, kEntry, &cpu);
  }

  CPUState cpu;
};

// A scratch folder of its own for each test.
inline std::filesystem::path scratch_dir(const char* name) {
  // The process id keeps test processes that run at the same time apart. A second call with the
  // same name in one process empties the folder again.
  auto d = std::filesystem::path(KORVALITH_TEST_TMP) /
           (std::string(name) + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace state_test
