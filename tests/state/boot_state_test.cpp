// The container: header check, writer and loader, the VRAM mirror of raw
// saves, and corrupt containers that must leave the machine untouched.
#include <zlib.h>

#include "state_fixture.h"

using namespace state_test;

namespace {

// Builds the 36-byte header as nine 32-bit words. The tests vary only the first four; the codegen
// hash and the four numbers after it stay at values the check accepts, so a refusal can come only
// from magic, version, bios or entry.
std::vector<u8> header(u32 magic, u32 version, u32 bios, u32 entry) {
  std::vector<u8> h(36, 0);
  const u32 f[9] = {magic, version, bios, entry, boot_state_codegen_hash(), 21, 10, 16, 0};
  for (int i = 0; i < 9; ++i) Container::put32(h.data() + 4 * i, f[i]);
  return h;
}

// The buffer starts full of 'x' and is read back up to its first zero byte, so a missing
// terminator would show in the compared text, even for an accepted header whose reasons must be
// empty. The verdict is dropped; tests that need it call the check directly.
std::string reasons_of(const std::vector<u8>& buf, size_t size, size_t cap = 256) {
  std::vector<char> r(cap, 'x');
  boot_state_check_buffer(buf.data(), size, kBios, kEntry, r.data(), cap);
  return r.data();
}

// Changes a copy of the payload and hands it back through set, so the section keeps its size and
// differs in one byte. The section must be present and the offset must lie inside it, as neither
// is tested here.
void set_byte(Container& c, u32 id, size_t at, u8 v) {
  std::vector<u8> p = c.find(id)->payload;
  p[at] = v;
  c.set(id, p);
}

}  // namespace

TEST(BootStateHeader, ReasonsInOrder) {
  const std::vector<u8> good = header(kBootStateMagic, 5, kBios, kEntry);
  EXPECT_EQ(boot_state_check_buffer(good.data(), 36, kBios, kEntry, nullptr, 0), 1);
  EXPECT_EQ(reasons_of(good, 36), "");
  // The vector still holds 36 good bytes; only the size passed in is one short of a header.
  EXPECT_EQ(reasons_of(good, 35), "missing_or_truncated");
  EXPECT_EQ(boot_state_check_buffer(nullptr, 100, kBios, kEntry, nullptr, 0), 0);

  // Magic and entry are wrong while version and bios match, so the reasons name just those two, in
  // header order, joined by a comma without a space.
  const std::vector<u8> two = header(0x11223344, 5, kBios, 0x80020000);
  EXPECT_EQ(reasons_of(two, 36), "magic=11223344(want 50535842),entry=80020000(want 80010000)");
  EXPECT_EQ(boot_state_check_buffer(two.data(), 36, kBios, kEntry, nullptr, 0), 0)
      << "the verdict does not need a reasons buffer";
  EXPECT_EQ(reasons_of(header(kBootStateMagic, 4, kBios, kEntry), 36), "version=4(want 5..5)");
  EXPECT_EQ(reasons_of(header(kBootStateMagic, 6, 1, kEntry), 36),
            "version=6(want 5..5),bios=00000001(want 12345678)");
  // A full buffer keeps what fits of the reasons, terminated.
  EXPECT_EQ(reasons_of(two, 36, 12), "magic=11223");
}

// The limit is inclusive: one byte over is refused, and the same buffer passed at exactly the
// limit is accepted. The zeros behind the header do not matter, since this check does not need
// valid sections.
TEST(BootStateHeader, SizeLimits) {
  std::vector<u8> big(kBootStateMaxBytes + 1, 0);
  const std::vector<u8> h = header(kBootStateMagic, 5, kBios, kEntry);
  std::copy(h.begin(), h.end(), big.begin());
  EXPECT_EQ(reasons_of(big, big.size()), "too_large");
  EXPECT_EQ(boot_state_check_buffer(big.data(), kBootStateMaxBytes, kBios, kEntry, nullptr, 0), 1);
}

class BootState : public MachineTest {};

TEST_F(BootState, SaveMutateLoadRestoresEveryPart) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "compressed");
    // GoogleTest has already run SetUp once. Running it again for each pass keeps the raw pass
    // from building on what the compressed pass loaded.
    SetUp();
    make_busy(1);
    const std::vector<u8> saved = raw ? save_raw() : save_compressed();
    const Machine before = Machine::read(cpu);  // after the save's own clock fold
    make_busy(2);
    // If the second busy state matched the first, a load that did nothing would still pass the
    // comparison below.
    ASSERT_NE("", before.difference(Machine::read(cpu)));
    ASSERT_EQ(load(saved), 1) << boot_state_last_error();
    EXPECT_EQ("", before.difference(Machine::read(cpu)));
    EXPECT_STREQ(boot_state_last_error(), "");
  }
}

TEST_F(BootState, CompressedContainerIsSmallerAndTagsItsSections) {
  make_busy(3);
  const Container c = Container::parse(save_compressed());
  const Container r = Container::parse(save_raw());
  // Section 14 is written last, after 15 and 16, so from index 13 on a section's position no
  // longer gives its id.
  const u32 order[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
  ASSERT_EQ(c.sections.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(c.sections[i].id, order[i]);
    EXPECT_EQ(r.sections[i].compressed, 0u);
    // The size before compression decides: 256 bytes or more are compressed. The DMA section with
    // 249 bytes stays raw, the CPU section with 524 does not.
    EXPECT_EQ(c.sections[i].compressed, r.sections[i].payload.size() >= 256 ? 1u : 0u)
        << "section " << order[i];
  }
  // Exact sizes pin the layout. A field added to one of these sections fails here, and the byte
  // offsets used in the corruption table below would need checking too.
  EXPECT_EQ(r.find(kSectionCpu)->payload.size(), 524u);
  EXPECT_EQ(r.find(kSectionDma)->payload.size(), 249u);
  EXPECT_EQ(r.find(kSectionCdrom)->payload.size(), 4931u);
  EXPECT_EQ(r.find(kSectionDirtyRam)->payload.size(), 64u);
}

TEST_F(BootState, TwoRawSavesInARowCopyNoRows) {
  // Tracking must be on before the saves: the mirror is brought up to date from the rows marked
  // dirty since the save before.
  gpu_vram_dirty_set_tracking(1);
  make_busy(4);
  const Container first = Container::parse(save_raw());
  EXPECT_EQ(boot_state_last_vram_incremental(), 0) << "nothing in the mirror yet";
  const Container second = Container::parse(save_raw());
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0);
  EXPECT_EQ(first.sections[7].payload, second.sections[7].payload);

  // A fill of rows 100..109 is copied row by row into the mirror.
  gpu_write_gp0(0x02123456);
  // The high half is the top row, 0x64 = 100, and the low half is x = 0. The next word gives
  // height 0x0A = 10 and width 0x40 = 64, hence the 10 dirty rows expected below.
  gpu_write_gp0(0x00640000);
  gpu_write_gp0(0x000A0040);
  Container third = Container::parse(save_raw());
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 10);
  // Index 7 holds section 8, the VRAM. Comparing it with the live VRAM shows that the ten copied
  // rows landed in the right place and the others were still current.
  EXPECT_EQ(third.sections[7].payload, Machine::read(cpu).vram);

  // With everything marked, the save falls back to a full copy and reports 512 rows.
  gpu_vram_dirty_mark_all();
  save_raw();
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512);
}

TEST_F(BootState, OptionalAndUnknownSections) {
  make_busy(5);
  Container c = Container::parse(save_raw());
  const Machine saved = Machine::read(cpu);

  Container no_icache = c;
  no_icache.remove(kSectionIcache);
  make_busy(6);
  EXPECT_EQ(load(no_icache.bytes()), 1) << "section 16 is optional";

  Container extra = c;
  // Id 40, not compressed, three payload bytes and a matching length. The same section is refused
  // in the corruption test, where the header count stays at 16 and does not cover it.
  extra.sections.push_back({40, 0, {1, 2, 3}, 3});
  make_busy(7);
  ASSERT_EQ(load(extra.bytes()), 1) << "an unknown section is skipped";
  EXPECT_EQ("", saved.difference(Machine::read(cpu)));

  Container short_irq = c;
  std::vector<u8> irq = c.find(kSectionInterrupts)->payload;
  // Eight bytes still carry the interrupt mask, but not the cycles since vblank, which must then
  // read 0 and not keep the value from before the load.
  irq.resize(8);
  short_irq.set(kSectionInterrupts, irq);
  ASSERT_EQ(load(short_irq.bytes()), 1);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
  EXPECT_EQ(i_mask, saved.imask);
}

// Each row breaks one thing; the load is refused and the machine stays
// byte for byte as it was, whether the fault is found while parsing or by
// a device after other sections were applied.
TEST_F(BootState, CorruptContainersLeaveTheMachineAsItWas) {
  struct Row {
    const char* what;
    // An edit that adds or removes a section also adjusts the count, unless the wrong count is the
    // fault under test. Otherwise the load could be refused for the count and prove nothing about
    // the row.
    void (*edit)(Container&, u32& count);
  };
  const Row rows[] = {
      {"section 12 one byte short",
       [](Container& c, u32&) {
         std::vector<u8> p = c.find(kSectionDma)->payload;
         p.pop_back();
         c.set(kSectionDma, p);
       }},
      {"section 14 missing", [](Container& c, u32& n) { c.remove(kSectionDirtyRam), --n; }},
      {"compressed section with raw length 0",
       [](Container& c, u32&) {
         // The flag, the payload and the length field are set by hand so that they agree with each
         // other. That leaves the zero raw length inside the eight bytes as the only fault.
         Container::Section* s = c.find(kSectionRam);
         s->compressed = 1;
         s->payload.assign(8, 0);
         s->length_field = 8;
       }},
      {"compressed flag 2", [](Container& c, u32&) { c.find(kSectionScratchpad)->compressed = 2; }},
      {"header counts a section more than there are", [](Container&, u32& n) { ++n; }},
      {"length past the end", [](Container& c, u32&) { c.sections.back().length_field += 1; }},
      {"section 2 twice", [](Container& c, u32& n) { c.sections.push_back(*c.find(kSectionRam)), ++n; }},
      {"RAM one byte short",
       [](Container& c, u32&) {
         std::vector<u8> p = c.find(kSectionRam)->payload;
         p.pop_back();
         c.set(kSectionRam, p);
       }},
      {"root counter mode out of range", [](Container& c, u32&) { set_byte(c, kSectionTimers, 9, 0xFF); }},
      {"GPU port state out of range", [](Container& c, u32&) { set_byte(c, kSectionGpu, 140, 99); }},
      {"CD-ROM with 17 parameters", [](Container& c, u32&) { set_byte(c, kSectionCdrom, 37, 17); }},
      {"DMA walker phase 4", [](Container& c, u32&) { set_byte(c, kSectionDma, 147, 4); }},
      {"serial-port pad engine state 3", [](Container& c, u32&) { set_byte(c, kSectionSio, 13, 3); }},
      {"SPU interrupt flag 2", [](Container& c, u32&) { set_byte(c, kSectionSpu, 3076, 2); }},
      {"MDEC version 2", [](Container& c, u32&) { set_byte(c, kSectionMdec, 0, 2); }},
      {"dirty-RAM section of length 0", [](Container& c, u32&) { c.set(kSectionDirtyRam, {}); }},
      {"dirty-RAM section one word short",
       [](Container& c, u32&) {
         std::vector<u8> p = c.find(kSectionDirtyRam)->payload;
         // Dropping a whole 4-byte word keeps the size a multiple of four, so a check for
         // alignment alone would not catch it.
         p.resize(p.size() - 4);
         c.set(kSectionDirtyRam, p);
       }},
      {"dirty-RAM section one word long",
       [](Container& c, u32&) {
         std::vector<u8> p = c.find(kSectionDirtyRam)->payload;
         p.resize(p.size() + 4);
         c.set(kSectionDirtyRam, p);
       }},
      {"one byte after the last section", [](Container& c, u32&) { c.trailer.assign(1, 0); }},
      {"a section past the counted ones",
       [](Container& c, u32&) { c.sections.push_back({40, 0, {1, 2, 3}, 3}); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    // The container holds state 8 while the machine is moved on to state 9 before the load. Had
    // both been the same, a partly applied container could go unnoticed.
    make_busy(8);
    Container c = Container::parse(save_raw());
    // Matches the 16 sections of a full save; an edit may change it before it goes into the
    // header.
    u32 count = 16;
    r.edit(c, count);
    make_busy(9);
    const Machine before = Machine::read(cpu);
    EXPECT_EQ(load(c.bytes(count)), 0);
    EXPECT_NE(std::string(boot_state_last_error()), "");
    EXPECT_EQ("", before.difference(Machine::read(cpu)));
  }
  // Every device section cut short by one byte.
  for (u32 id : {kSectionGpu, kSectionSpu, kSectionCdrom, kSectionDma, kSectionSio, kSectionMdec}) {
    // Here the container stays well formed and only the section's content is too short.
    SCOPED_TRACE("device section " + std::to_string(id) + " one byte short");
    SetUp();
    make_busy(10);
    Container c = Container::parse(save_raw());
    std::vector<u8> p = c.find(id)->payload;
    p.pop_back();
    c.set(id, p);
    make_busy(11);
    const Machine before = Machine::read(cpu);
    EXPECT_EQ(load(c.bytes()), 0);
    EXPECT_EQ("", before.difference(Machine::read(cpu)));
  }
}

TEST_F(BootState, ResumePcIsCheckedBeforeAnythingApplies) {
  make_busy(12);
  // This pc goes into the container, and the callback below answers 0 for it alone, so the refusal
  // comes from the callback.
  cpu.pc = 0xBFC00180;
  const std::vector<u8> c = save_raw();
  make_busy(13);
  const Machine before = Machine::read(cpu);
  EXPECT_EQ(boot_state_load_buffer_checked(c.data(), c.size(), kBios, kEntry, &cpu,
                                           [](u32 pc) { return pc == 0xBFC00180 ? 0 : 1; }),
            0);
  EXPECT_EQ("", before.difference(Machine::read(cpu)));
  EXPECT_NE(std::string(boot_state_last_error()).find("resume pc=0xBFC00180"), std::string::npos);
}

TEST_F(BootState, FileSaveKeepsThePreviousFileWhenTheWriteFails) {
  const auto dir = scratch_dir("boot_state_file");
  const std::string path = (dir / "a.pst").string();
  make_busy(14);
  ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path.c_str()), 1);
  // Read after the save, as the save itself may move the machine's clock.
  const Machine saved = Machine::read(cpu);
  std::vector<u8> first;
  ASSERT_TRUE(platform::read_file_capped(path, kBootStateMaxBytes, first));
  make_busy(15);
  // Makes the second save fail. The file from the first must keep its bytes, and the failed
  // attempt must clean up after itself.
  platform::set_atomic_write_fail_after_for_tests(100);
  EXPECT_EQ(boot_state_save(&cpu, kBios, kEntry, path.c_str()), 0);
  std::vector<u8> after;
  ASSERT_TRUE(platform::read_file_capped(path, kBootStateMaxBytes, after));
  EXPECT_EQ(first, after);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary left";
  // The machine is in state 15 by now, so matching state 14 shows that the kept file still loads
  // in full.
  ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &cpu), 1);
  EXPECT_EQ("", saved.difference(Machine::read(cpu)));

  // Files the loader refuses before reading them.
  std::FILE* f = std::fopen((dir / "short.pst").c_str(), "wb");
  // The bytes are the start of a good file, one short of the 36-byte header, so only the size can
  // be at fault.
  std::fwrite(first.data(), 1, 35, f);
  std::fclose(f);
  EXPECT_EQ(boot_state_load((dir / "short.pst").c_str(), kBios, kEntry, &cpu), 0);
  EXPECT_STREQ(boot_state_last_error(), ("bad size 35 for " + (dir / "short.pst").string()).c_str());
  EXPECT_EQ(boot_state_load((dir / "none.pst").c_str(), kBios, kEntry, &cpu), 0);
  EXPECT_EQ(boot_state_load(dir.c_str(), kBios, kEntry, &cpu), 0) << "a folder";
}

TEST_F(BootState, CaptureFiresOnceAndRefusesAPathTooLong) {
  const auto dir = scratch_dir("boot_state_capture");
  const std::string path = (dir / "boot.pst").string();
  boot_state_trigger_capture(&cpu);  // nothing armed
  // A path of 600 characters is refused, and the trigger after it must find nothing armed.
  boot_state_set_capture(std::string(600, 'a').c_str(), kBios, kEntry);
  boot_state_trigger_capture(&cpu);
  boot_state_set_capture(path.c_str(), kBios, kEntry);
  boot_state_trigger_capture(&cpu);
  ASSERT_TRUE(std::filesystem::exists(path));
  // With the file gone, a second capture would show by creating it again.
  std::filesystem::remove(path);
  boot_state_trigger_capture(&cpu);
  EXPECT_FALSE(std::filesystem::exists(path)) << "disarmed after one capture";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);
}
