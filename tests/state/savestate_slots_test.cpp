// Slot files: names, the state folder, the one-time migration, thumbnails
// and atomic writes.
#include "state_fixture.h"

using namespace state_test;
namespace fs = std::filesystem;

namespace {

// Turns a refused path into an empty string, so a test can compare either outcome in one
// expectation.
std::string slot_path(int slot) {
  char buf[600];
  return savestate_slot_path(slot, buf, sizeof buf) ? buf : "";
}

// Plants a file directly, without the atomic writer, so its folder must already exist. A failed
// assertion here leaves only this helper, not the calling test.
void write_bytes(const fs::path& p, const std::vector<u8>& bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::vector<u8> read_bytes(const fs::path& p) {
  std::vector<u8> v;
  platform::read_file_capped(p, 1 << 26, v);
  return v;
}

// The first 12 bytes of a container header with this BIOS checksum.
std::vector<u8> legacy_header(u32 bios) {
  // Three little fields of 32 bits: the magic at 0, version 5 at 4 and the BIOS checksum at 8.
  // Nothing follows, so such a file can be sorted by BIOS but not loaded.
  std::vector<u8> h(12);
  Container::put32(h.data(), kBootStateMagic);
  Container::put32(h.data() + 4, 5);
  Container::put32(h.data() + 8, bios);
  return h;
}

}  // namespace

// Adds no configuration of its own: each test starts unconfigured and calls savestate_configure
// with the root and disc scope it needs.
class SavestateSlots : public MachineTest {};

TEST_F(SavestateSlots, FileNames) {
  EXPECT_EQ(slot_path(0), "") << "not configured";
  const fs::path root = scratch_dir("slots_names");
  // Set before configuring; scope 2 becomes the "_disc2" part of the name, and scope 0 further
  // down leaves that part out.
  savestate_set_disc_scope(2);
  savestate_configure(root.c_str(), kBios, 0x80010000, "scph1001", 0);
  EXPECT_EQ(slot_path(3), (root / "scph1001/state_80010000_disc2_slot03.pst").string());
  EXPECT_TRUE(fs::is_directory(root / "scph1001"));
  // Slots run from 0 to 11, so 12 and -1 are the nearest values outside the range.
  EXPECT_EQ(slot_path(12), "");
  EXPECT_EQ(slot_path(-1), "");
  char tiny[8];
  EXPECT_EQ(savestate_slot_path(3, tiny, sizeof tiny), 0) << "a name that does not fit is refused";

  savestate_set_disc_scope(0);
  savestate_configure((root.string() + "///").c_str(), kBios, 0x80010000, "scph1001", 0);
  EXPECT_EQ(slot_path(3), (root / "scph1001/state_80010000_slot03.pst").string());
  EXPECT_STREQ(savestate_root_dir(), root.c_str()) << "trailing separators go";

  // With an empty root the name has no folder at all, not even the BIOS one. The entry address is
  // written as eight upper-case hex digits.
  savestate_configure("", kBios, 0x8001ABCD, "scph1001", 0);
  EXPECT_EQ(slot_path(0), "state_8001ABCD_slot00.pst");
}

// A path cut to fit could name a different folder, so the whole configuration is refused and no
// slot has a path afterwards. The first root has 525 characters; the second has 505, which
// "/scph1001" would bring to 514.
TEST_F(SavestateSlots, PathsThatDoNotFitAreRefusedNotCut) {
  const std::string root = "/tmp/" + std::string(520, 'r');
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
  EXPECT_EQ(savestate_configured(), 0);
  EXPECT_EQ(slot_path(0), "");
  // A root that fits but leaves no room for the BIOS folder.
  const std::string near = "/tmp/" + std::string(500, 'n');
  savestate_configure(near.c_str(), kBios, kEntry, "scph1001", 0);
  EXPECT_EQ(savestate_configured(), 0);
  savestate_configure("/tmp", kBios, kEntry, "../escape", 0);
  EXPECT_EQ(savestate_configured(), 0) << "a token is one folder name";
}

// The checksum in each header picks the folder: one equal to the configured openbios checksum goes
// to openbios, another one to scph1001. Here slot07 and slot01 move, and slot02 is skipped because
// its target exists, which gives moved=2 and skipped=1.
TEST_F(SavestateSlots, MigrationSortsLegacyStatesOnce) {
  const fs::path root = scratch_dir("slots_migrate");
  const u32 openbios = 0xCAFEF00D;
  write_bytes(root / "state_abc_slot07.pst", legacy_header(openbios));
  write_bytes(root / "state_80010000_slot01.pst", legacy_header(0x11111111));
  write_bytes(root / "state_80010000_slot02.pst", {1, 2});  // too short to read: scph1001
  // A one-digit slot number and a trailing ".bak" do not match the slot file pattern. Both files
  // stay where they are and are not counted as skipped.
  write_bytes(root / "state_80010000_slot7.pst", legacy_header(openbios));
  write_bytes(root / "state_80010000_slot07.pst.bak", legacy_header(openbios));
  fs::create_directories(root / "scph1001");
  write_bytes(root / "scph1001/state_80010000_slot02.pst", {9});  // already there: skipped

  testing::internal::CaptureStdout();
  savestate_configure(root.c_str(), kBios, kEntry, "openbios", openbios);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(root / "openbios/state_abc_slot07.pst"));
  EXPECT_TRUE(fs::exists(root / "scph1001/state_80010000_slot01.pst"));
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot02.pst")) << "skipped, left in place";
  EXPECT_EQ(read_bytes(root / "scph1001/state_80010000_slot02.pst"), std::vector<u8>{9});
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot7.pst"));
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot07.pst.bak"));
  const std::vector<u8> note = read_bytes(root / ".pst_bios_isolated");
  EXPECT_EQ(std::string(note.begin(), note.end()), "korvalith-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");
  EXPECT_EQ(out, "korvalith: savestate BIOS isolate — migrated 2 legacy .pst (skipped 1) under " +
                     root.string() + "\n");

  // A second start does not migrate again, even with new legacy files.
  write_bytes(root / "state_80010000_slot03.pst", legacy_header(openbios));
  // The new file carries a matching checksum and its target is free, so only the earlier migration
  // keeps it in place.
  savestate_configure(root.c_str(), kBios, kEntry, "openbios", openbios);
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot03.pst"));
}

TEST_F(SavestateSlots, EmptyRootWithNothingToMoveStillWritesTheNote) {
  const fs::path root = scratch_dir("slots_note");
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
  const std::vector<u8> note = read_bytes(root / ".pst_bios_isolated");
  EXPECT_EQ(std::string(note.begin(), note.end()), "korvalith-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
}

TEST_F(SavestateSlots, StatesWithoutDiscTokenAreNamedOnce) {
  const fs::path root = scratch_dir("slots_unscoped");
  fs::create_directories(root / "scph1001");
  // The note is planted before configuring, so the root looks like one already migrated.
  write_bytes(root / ".pst_bios_isolated", {});
  write_bytes(root / "scph1001/state_80010000_slot00.pst", {1});
  // The scope must be set before configuring, because the message about files without a disc token
  // is printed during that call. Slot 0 then means the name with "_disc1", which does not exist.
  savestate_set_disc_scope(1);
  testing::internal::CaptureStdout();
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("korvalith: 1 savestate(s) in "),
            std::string::npos);
  EXPECT_EQ(savestate_slot_exists(0), 0) << "the disc-scoped slot 0 is another file";
}

TEST_F(SavestateSlots, ThumbnailOfTheDisplay) {
  const fs::path root = scratch_dir("slots_thumb");
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
  // A 320x240 15-bit display at (0, 0) with a red and blue split.
  gpu_write_gp1(0x08000001);  // 320 wide, 240 lines, display of 15-bit colour
  gpu_write_gp1(0x05000000);
  // The horizontal range runs from 0x260 to 0xC60, 2560 clocks or 320 pixels at 8 clocks each; the
  // vertical range on the next line runs from 16 to 256, 240 lines.
  gpu_write_gp1(0x06C60260);
  gpu_write_gp1(0x07040010);
  gpu_write_gp0(0x020000FF);  // red
  gpu_write_gp0(0x00000000);
  gpu_write_gp0(0x00F000A0);  // 160 x 240
  gpu_write_gp0(0x02FF0000);  // blue
  // The second fill starts at x = 0xA0 = 160, where the red half ends.
  gpu_write_gp0(0x000000A0);
  gpu_write_gp0(0x00F000A0);

  // The picture is already in video memory, so a black thumbnail shows that the capture follows
  // the display switch and not the memory alone.
  gpu_write_gp1(0x03000001);  // display off
  ASSERT_EQ(savestate_capture_thumb(2), 1);
  char path[600];
  ASSERT_EQ(savestate_thumb_path(2, path, sizeof path), 1);
  std::vector<u8> file = read_bytes(path);
  // 12 bytes of header and 128 x 96 pixels of 4 bytes: 12 + 49152 = 49164.
  ASSERT_EQ(file.size(), 49164u);
  EXPECT_EQ(Container::rd32(file.data()), 0x48545350u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "PSTH");
  EXPECT_EQ(Container::rd32(file.data() + 4), 128u);
  EXPECT_EQ(Container::rd32(file.data() + 8), 96u);
  for (size_t i = 12; i < file.size(); i += 4) ASSERT_EQ(Container::rd32(&file[i]), 0xFF000000u) << i;

  gpu_write_gp1(0x03000000);  // display on
  ASSERT_EQ(savestate_capture_thumb(2), 1);
  std::vector<u32> px(128 * 96);
  ASSERT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 1);
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  for (u32 y : {0u, 50u, 95u})
    for (u32 x : {0u, 63u, 64u, 127u})
      EXPECT_EQ(px[y * 128 + x],
                gpu_display_pixel_argb(&info, (x * info.width) >> 7, (y * info.height) / 96) |
                    0xFF000000u)
          << x << "," << y;
  EXPECT_NE(px[0], px[127]) << "both halves of the picture";
  // The caller's size must match the stored one exactly; nothing is scaled on reading.
  EXPECT_EQ(savestate_read_thumb(2, px.data(), 160, 120), 0);
  EXPECT_EQ(savestate_read_thumb(2, nullptr, 128, 96), 0);

  // A thumbnail file whose header says 160 x 120 is refused.
  Container::put32(file.data() + 4, 160);
  // Only the header changes and the file keeps its length, so the refusal comes from the
  // dimensions.
  Container::put32(file.data() + 8, 120);
  write_bytes(path, file);
  EXPECT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 0);
}

TEST_F(SavestateSlots, FailedWritesKeepThePreviousFiles) {
  const fs::path root = scratch_dir("slots_atomic");
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
  const std::vector<u8> first = {1, 2, 3, 4, 5};
  // Five arbitrary bytes are accepted: writing and reading a slot does not check that the data is
  // a state.
  ASSERT_EQ(savestate_write_slot(4, first.data(), first.size()), 1);
  ASSERT_EQ(savestate_capture_thumb(4), 1);
  char thumb[600];
  savestate_thumb_path(4, thumb, sizeof thumb);
  const std::vector<u8> old_thumb = read_bytes(thumb);

  const std::vector<u8> second(100, 7);
  platform::set_atomic_write_fail_after_for_tests(10);
  EXPECT_EQ(savestate_write_slot(4, second.data(), second.size()), 0);
  EXPECT_EQ(read_bytes(slot_path(4)), first);
  // The failure is armed again for the thumbnail, which has a write of its own.
  platform::set_atomic_write_fail_after_for_tests(10);
  EXPECT_EQ(savestate_capture_thumb(4), 0);
  EXPECT_EQ(read_bytes(thumb), old_thumb);

  // The read allocates the buffer and hands it to the caller, who releases it with std::free.
  u8* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(savestate_read_slot(4, &data, &size), 1);
  EXPECT_EQ(std::vector<u8>(data, data + size), first);
  std::free(data);
  EXPECT_EQ(savestate_write_slot(4, nullptr, 5), 0);
  EXPECT_EQ(savestate_write_slot(12, first.data(), first.size()), 0);
}

TEST_F(SavestateSlots, ExistenceAndCompatibility) {
  const fs::path root = scratch_dir("slots_exists");
  char reasons[128];
  // Each refusal leaves its cause as text in the buffer; a missing configuration is reported
  // before any file is looked for.
  EXPECT_EQ(savestate_slot_compatible(0, reasons, sizeof reasons), 0);
  EXPECT_STREQ(reasons, "not_configured");
  savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
  EXPECT_EQ(savestate_slot_compatible(0, reasons, sizeof reasons), 0);
  EXPECT_STREQ(reasons, "missing");

  write_bytes(slot_path(1), {});
  // The 99 shows that a refused query still sets the time to 0.
  s64 t = 99;
  EXPECT_EQ(savestate_slot_exists(1), 0) << "an empty file is no state";
  EXPECT_EQ(savestate_slot_mtime(1, &t), 0);
  EXPECT_EQ(t, 0);

  make_busy(1);
  u8* data = nullptr;
  size_t size = 0;
  // The compatibility check reads the header, so from here on the slot needs a real state in place
  // of the empty file.
  ASSERT_EQ(boot_state_save_buffer(&cpu, kBios, kEntry, &data, &size), 1);
  ASSERT_EQ(savestate_write_slot(1, data, size), 1);
  std::free(data);
  EXPECT_EQ(savestate_slot_exists(1), 1);
  EXPECT_EQ(savestate_slot_mtime(1, &t), 1);
  EXPECT_GT(t, 0);
  EXPECT_EQ(savestate_slot_compatible(1, reasons, sizeof reasons), 1);
  // The folder comes from the token and not from the checksum, so the same file is found again.
  // Its checksum now differs by one, and the reason gives the file's value first, then the wanted
  // one.
  savestate_configure(root.c_str(), kBios + 1, kEntry, "scph1001", 0);
  EXPECT_EQ(savestate_slot_compatible(1, reasons, sizeof reasons), 0);
  EXPECT_STREQ(reasons, "bios=12345678(want 12345679)");
}
