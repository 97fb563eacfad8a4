/*
 * Checks how start-up picks a BIOS file and what it tells the user when it cannot. The program
 * supplies the BIOS registry itself, with one image whose size and CRC match a generated file, so
 * a test makes a good or bad BIOS just by choosing a byte seed. A test first marks the image as
 * selectable by the user or as shipped with the build, then puts files under root or exe_dir,
 * calls the resolver and compares the returned path, psx_bios_active and the captured output. The
 * images, the backends and the active pointer are globals shared by the tests, so the fixture
 * resets them before each one.
 */
#include "frontend/bios_resolve.h"

#include <cstdio>

#include "disc/crc32.h"
#include "frontend/launcher.h"
#include "tests/frontend/frontend_fixture.h"
#include "tests/support/fifo.h"

using namespace frontend_fixture;
using testing::HasSubstr;

// This test program links two BIOS images; the second has a descriptor
// only where a test gives it one.
static BiosImage s_image_a, s_image_b;
static BiosBackend s_backend_a = {}, s_backend_b = {};
// A const object at namespace scope has internal linkage by default; extern makes these two
// definitions visible to the other object files that refer to them.
extern BiosBackend* const psx_bios_registry[2] = {&s_backend_a, &s_backend_b};
// The count stays 2 even while the second backend's image is null, so code that walks the registry
// meets a null image in nearly every test here.
extern const u32 psx_bios_registry_count = 2;

namespace {

// 512 << 10 is 524288, the byte count the mismatch message prints, and it is shown as "512 KB" in
// the lists of accepted images.
constexpr size_t kRom = 512 << 10;

// Seed 1 gives the bytes the registered image was built from. The tests use seeds 2 and 3 for
// files of the right size with the wrong contents, which relies on their CRCs differing from that
// of seed 1.
std::vector<uint8_t> rom_bytes(uint8_t seed) { return disc_fixture::pattern(kRom, seed); }

std::string hex8(uint32_t v) {
  // Eight hex digits plus the terminating zero. The padding and upper case have to match the
  // message text, so 0xABC becomes "00000ABC".
  char b[9];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// One image built from rom_bytes(1); the tests choose whether it is
// redistributable.
class Bios : public FrontendTest {
 protected:
  void SetUp() override {
    FrontendTest::SetUp();
    const auto rom = rom_bytes(1);
    // The image is a static that outlives the fixture object, so without this a redistributable
    // flag set by one test would carry over into the next.
    image = {};
    image.rom_size = uint32_t(kRom);
    image.expected_crc32 = crc32_compute(rom.data(), rom.size());
    image.name = "TESTBIOS";
    s_backend_a.image = &s_image_a;
    s_backend_b.image = nullptr;
    // Cleared so that a test expecting a backend here sees the result of its own call, and a test
    // expecting null is not upset by an earlier activation.
    psx_bios_active = nullptr;
  }
  void TearDown() override {
    // AcceptedImagesListsOnlySelectableOnes points this backend at the second image; the other
    // tests count on there being just one.
    s_backend_b.image = nullptr;
    FrontendTest::TearDown();
  }
  // With 0 the user has to supply the file; with 1 the build counts as shipping its own and looks
  // for bios/openbios.bin. Call one of the two before resolving, since the flag decides which path
  // the resolver takes.
  void selectable() { image.redistributable = 0; }
  void redistributable() { image.redistributable = 1; }
  fs::path write_rom(const fs::path& p, uint8_t seed) {
    write_file(p, rom_bytes(seed));
    return p;
  }

  // References to the globals, not copies: a change made through them is what the registry sees.
  BiosImage& image = s_image_a;
  BiosBackend& backend = s_backend_a;
};

// The rejected file has exactly the expected size, so the refusal can come only from the CRC
// comparison. The whole of stderr is compared, so extra output fails the test too.
TEST_F(Bios, WrongCrcIsAMismatchNamingSizeAndCrc) {
  selectable();
  const auto other = rom_bytes(2);
  const fs::path p = write_rom(root / "other.bin", 2);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_bios_for_runtime(p.string(), "x", true).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 " +
                     hex8(crc32_compute(other.data(), other.size())) +
                     ") is not an image this build was compiled from.\n\nThis build accepts: "
                     "TESTBIOS (512 KB)\n\nThe compiled-in code would execute against "
                     "mismatched data and crash.\n");
  EXPECT_EQ(psx_bios_active, nullptr);
}

// The core's registry queries see the images this program links, not the
// empty default registry.
TEST_F(Bios, CoreRegistryQueriesSeeTheLinkedImages) {
  selectable();
  // With a single image the two queries swap answers: a selectable image means no bundled backend,
  // a redistributable one means nothing to select.
  EXPECT_EQ(psx_bios_bundled(), nullptr);
  EXPECT_EQ(psx_bios_has_selectable(), 1);
  EXPECT_EQ(psx_bios_find("TESTBIOS"), &backend);
  redistributable();
  EXPECT_EQ(psx_bios_bundled(), &backend);
  EXPECT_EQ(psx_bios_has_selectable(), 0);
}

TEST_F(Bios, ExplicitMatchingFileIsActivated) {
  selectable();
  const fs::path p = write_rom(root / "good.bin", 1);
  EXPECT_EQ(resolve_bios_for_runtime(p.string(), "x", true), fs::absolute(p));
  EXPECT_EQ(psx_bios_active, &backend);
  EXPECT_FALSE(fs::exists(exe_dir / "bios.cfg"));  // only a dialog pick is remembered
}

TEST_F(Bios, SizeIsComparedBeforeReading) {
  selectable();
  write_file(root / "disc.bin", std::vector<uint8_t>(kRom + 2352, 7));
  // Both outputs start at a nonzero value, so a zero found later was really written by the call.
  // The first file is 524288 + 2352 = 526640 bytes: its size is reported, while the CRC comes back
  // as 0 because the contents were not hashed.
  uint32_t crc = 1;
  uint64_t size = 1;
  EXPECT_EQ(bios_backend_for_file(root / "disc.bin", &crc, &size), nullptr);
  EXPECT_EQ(size, kRom + 2352);
  EXPECT_EQ(crc, 0u);
  write_file(root / "empty.bin", {});
  EXPECT_EQ(bios_backend_for_file(root / "empty.bin", &crc, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // Both output pointers may be null when the caller wants just the backend.
  EXPECT_EQ(bios_backend_for_file(root / "missing.bin", nullptr, nullptr), nullptr);
}

TEST_F(Bios, OwnImageBesideTheExecutableWinsOverBiosArgument) {
  redistributable();
  write_rom(exe_dir / "bios/openbios.bin", 1);
  // Seed 2 would fail validation if it were the file chosen, so success also shows that the
  // explicit argument does not block the bundled image.
  const fs::path other = write_rom(root / "other.bin", 2);
  EXPECT_EQ(resolve_bios_for_runtime(other.string(), "x", true), exe_dir / "bios/openbios.bin");
  EXPECT_EQ(psx_bios_active, &backend);
}

TEST_F(Bios, OwnImageInAParentFolderIsFound) {
  redistributable();
  // The executable now appears to be in build/release, so the image written below is two levels
  // above it and the search has to climb.
  exe_dir_override_for_tests(exe_dir / "build" / "release");
  fs::create_directories(exe_dir / "build" / "release");
  write_rom(exe_dir / "bios/openbios.bin", 1);
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false),
            exe_dir / "bios/openbios.bin");
}

TEST_F(Bios, OwnImageMissingOrDifferent) {
  redistributable();
  // The first pass has no file, the second has one of the right size with the wrong CRC; both must
  // give the same message. The order matters, because the file written in the second pass stays
  // there.
  for (bool present : {false, true}) {
    if (present) write_rom(exe_dir / "bios/openbios.bin", 3);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(resolve_bios_for_runtime("", "x", false).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bundled BIOS Missing: This build ships its own BIOS (TESTBIOS), but the bundled "
              "image is missing or does not match.\n\nExpected next to the executable:\n"
              "bios/openbios.bin\n\nReinstall or rebuild.\n");
  }
}

TEST_F(Bios, HeadlessWithNoBiosNamesTheOption) {
  selectable();
  for (bool explicit_missing : {false, true}) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(
        resolve_bios_for_runtime((root / "missing.bin").string(), "x", explicit_missing).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    // A substring match, because an explicit missing file puts a "BIOS Not Usable" note ahead of
    // this text and a default one does not.
    EXPECT_THAT(err, HasSubstr("Korvalith — PlayStation BIOS needed: Korvalith requires a "
                               "PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS"));
    EXPECT_THAT(err, HasSubstr("korvalith: headless — cannot prompt for 'Korvalith — Step 1 of "
                               "2: select PlayStation BIOS (TESTBIOS (512 KB))'.\n  Supply it on "
                               "the command line:  --bios <path>"));
  }
}

TEST_F(Bios, RememberedBiosIsUsedAndADeletedOneAsksAgain) {
  selectable();
  const fs::path good = write_rom(root / "mine.bin", 1);
  // Stands in for an earlier dialog pick. The entry still names the file after it is deleted
  // below, so the second call has to notice that the target is gone and fall back to the prompt.
  write_cached_path("x", "bios.cfg", good);
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false), good);
  fs::remove(good);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false).empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Step 1 of 2"));
}

TEST_F(Bios, DialogPickIsValidatedAndRemembered) {
  selectable();
  const fs::path good = write_rom(root / "picked.bin", 1);
  use_fake_dialog(good);
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false), good);
  EXPECT_THAT(dialog_args(), HasSubstr("--title=Korvalith — Step 1 of 2: select PlayStation "
                                       "BIOS (TESTBIOS (512 KB))\n"));
  EXPECT_EQ(read_cached_path("x", "bios.cfg"), good);
  // The next run takes it from bios.cfg without a dialog.
  fs::remove(root / "dialog_args.txt");
  // The fake dialog is still installed, and it would recreate dialog_args.txt if it ran. That is
  // why the file is removed first and its absence checked afterwards.
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false), good);
  EXPECT_FALSE(fs::exists(root / "dialog_args.txt"));
}

TEST_F(Bios, OpenbiosOffValidatesAnExplicitFile) {
  redistributable();
  s_openbios_allowed = false;
  // A matching bundled image is present on purpose: with s_openbios_allowed off it must be passed
  // over, both for the explicit file and when nothing is given.
  write_rom(exe_dir / "bios/openbios.bin", 1);
  const fs::path p = write_rom(root / "mine.bin", 1);
  EXPECT_EQ(resolve_bios_for_runtime(p.string(), "x", true), fs::absolute(p));
  // Nothing usable: the registry is not empty, so the dialog is offered.
  testing::internal::CaptureStderr();
  // The only image is redistributable, so the accepted list is its bracketed placeholder text,
  // which the dialog title wraps in a second pair of brackets.
  EXPECT_TRUE(resolve_bios_for_runtime("", "x", false).empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("select PlayStation BIOS ((this build ships its own BIOS))"));
}

TEST_F(Bios, AcceptedImagesListsOnlySelectableOnes) {
  BiosImage& second = s_image_b;
  // Copied while the flag is still 0 from SetUp, so the second image stays selectable when
  // redistributable() below changes just the first. The size is copied too, hence "512 KB" for
  // both.
  second = image;
  second.name = "SCPH1001";
  s_backend_b.image = &second;
  redistributable();
  EXPECT_EQ(bios_accepted_images(), "SCPH1001 (512 KB)");
  selectable();
  // Entries come out in registry order, joined by a comma and a space.
  EXPECT_EQ(bios_accepted_images(), "TESTBIOS (512 KB), SCPH1001 (512 KB)");
  second.redistributable = image.redistributable = 1;
  EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
}

TEST_F(Bios, BiosTextIsFoundByModelTokenBesideTheExecutable) {
  // One byte is enough, because resolve_bios_path goes by name and does not validate contents.
  // Asking for SCPH1001.BIN finds scph1001.rom despite the different case and extension, until a
  // file with the exact name exists and takes precedence.
  write_file(exe_dir / "bios" / "scph1001.rom", {1});
  EXPECT_EQ(resolve_bios_path("bios/SCPH1001.BIN", "x"), exe_dir / "bios" / "scph1001.rom");
  write_file(exe_dir / "bios" / "SCPH1001.BIN", {1});
  EXPECT_EQ(resolve_bios_path("bios/SCPH1001.BIN", "x"), exe_dir / "bios" / "SCPH1001.BIN");
  // An absolute path is handed back even though nothing exists there; refusing it is left to the
  // later validation.
  EXPECT_EQ(resolve_bios_path("/nowhere/x.bin", "x"), fs::path("/nowhere/x.bin"));
  EXPECT_TRUE(resolve_bios_path("", "x").empty());
}

TEST_F(Bios, RuntimeFileBesideOrAboveTheExecutable) {
  exe_dir_override_for_tests(exe_dir / "bin");
  fs::create_directories(exe_dir / "bin");
  write_text(exe_dir / "game.toml", "");
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", "x"), exe_dir / "game.toml");
  // find_upward returns the folder that holds the file, not the path of the file itself.
  EXPECT_EQ(find_upward(exe_dir / "bin", "game.toml"), exe_dir);
  EXPECT_TRUE(resolve_existing_runtime_path("nothing.toml", "x").empty());
  // Unlike resolve_bios_path, this function gives an empty path for an absolute name that does not
  // exist.
  EXPECT_TRUE(resolve_existing_runtime_path((root / "no.toml").string(), "x").empty());
}

// What follows the message about a BIOS the user named: the fallback (here
// the first-run dialog) that a missing file gets too.
static std::string after_unusable_note(const std::string& err) {
  const size_t at = err.find("Korvalith — PlayStation BIOS needed");
  // If the heading is absent the whole text is returned, so a comparison with the reference fails
  // and shows everything that was printed.
  return at == std::string::npos ? err : err.substr(at);
}

// A BIOS named on the command line (or by [bios] path in settings.toml,
// which start-up treats as explicit the same way) that cannot be read is
// named with the reason before the fallback, not left to the generic
// "supply it on the command line".
TEST_F(Bios, UnusableExplicitBiosIsNamedWithItsReason) {
  selectable();
  const fs::path fifo = root / "pipe.bin";
  ASSERT_TRUE(testsupport::make_fifo(fifo));
  fs::create_directories(root / "dir.bin");
  struct Row {
    fs::path given;
    const char* why;
  } rows[] = {
      {root / "missing.bin", "no such file."},
      {root / "dir.bin", "it is a folder, not a file."},
      {fifo, "it is a FIFO (named pipe), not a file."},
      {"/dev/zero", "it is a device, not a file."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.given.string());
    testing::internal::CaptureStderr();
    // The call runs under a watch on the FIFO; rescued tells whether it had to be freed from
    // waiting there, so a regression shows up as a failed check and not as a hung test run.
    auto [chosen, rescued] = testsupport::FifoWatch::run(
        fifo, [&] { return resolve_bios_for_runtime(r.given.string(), "x", true); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rescued) << "waited on the FIFO";
    EXPECT_TRUE(chosen.empty());
    // rfind with position 0 tests for a prefix: the result is 0 only if stderr starts with this
    // text, so the note must come before the fallback.
    EXPECT_EQ(err.rfind("BIOS Not Usable: The BIOS given cannot be used: " + r.given.string() +
                            "\n\n" + r.why + "\n",
                        0),
              0u)
        << err;
    EXPECT_THAT(err, HasSubstr("Supply it on the command line:  --bios <path>"));
  }
  // Nothing named: no such note, only the dialog's text.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false).empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("BIOS Not Usable")));
}

// A FIFO or a folder given as the BIOS, or named in bios.cfg, or a FIFO in
// bios.cfg's place, is no image: refused at once, with the fallback a
// missing file gets, and never opened for reading (that would wait for a
// writer for ever).
TEST_F(Bios, SpecialFilesAreRefusedLikeMissingOnes) {
  selectable();
  const fs::path missing = root / "missing.bin";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve_bios_for_runtime(missing.string(), "x", true).empty());
  const std::string reference = after_unusable_note(testing::internal::GetCapturedStderr());
  // Stops the test if the reference is not the prompt text, since every row below is judged
  // against it.
  ASSERT_THAT(reference, HasSubstr("cannot prompt for"));

  const fs::path fifo = root / "fifo.bin";
  ASSERT_TRUE(testsupport::make_fifo(fifo));
  fs::create_directories(root / "folder.bin");
  struct Row {
    const char* what;
    fs::path given;    // explicit BIOS text; empty: none
    fs::path in_cfg;   // path written to bios.cfg; empty: none
    bool cfg_is_fifo;
  } rows[] = {
      {"FIFO as --bios", fifo, {}, false},
      {"folder as --bios", root / "folder.bin", {}, false},
      {"FIFO named in bios.cfg", {}, fifo, false},
      {"FIFO in place of bios.cfg", {}, {}, true},
  };
  for (const Row& r : rows) {
    // Each row needs its own bios.cfg: the third row leaves a regular file there, and making a
    // FIFO at the same path for the fourth would fail.
    fs::remove(exe_dir / "bios.cfg");
    if (!r.in_cfg.empty()) write_cached_path("x", "bios.cfg", r.in_cfg);
    if (r.cfg_is_fifo) ASSERT_TRUE(testsupport::make_fifo(exe_dir / "bios.cfg"));
    // Watch the FIFO this row could block on: bios.cfg itself in the last row, the BIOS candidate
    // in the others.
    const fs::path watched = r.cfg_is_fifo ? exe_dir / "bios.cfg" : fifo;
    testing::internal::CaptureStderr();
    auto [chosen, rescued] = testsupport::FifoWatch::run(watched, [&] {
      // The explicit flag is set only for rows that give a path, so the bios.cfg rows behave like
      // a start with no BIOS option.
      return resolve_bios_for_runtime(r.given.string(), "x", !r.given.empty());
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rescued) << r.what << ": waited on the FIFO";
    EXPECT_TRUE(chosen.empty()) << r.what;
    // Text ahead of the heading may differ from row to row, so it is cut off and just the fallback
    // is compared.
    EXPECT_EQ(after_unusable_note(err), reference) << r.what;
  }
  fs::remove(exe_dir / "bios.cfg");
  uint64_t size = 1;
  EXPECT_EQ(bios_backend_for_file(root / "folder.bin", nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u) << "a folder has no size to report";
}

// The bundled image is the installed one beside the executable: a
// "bios/openbios.bin" in the working folder neither replaces it nor hides
// that it is missing.
TEST_F(Bios, OwnImageIsNeverTakenFromTheWorkingFolder) {
  redistributable();
  const fs::path work = root / "work";
  write_rom(work / "bios/openbios.bin", 1);  // even a matching image
  // The working folder belongs to the whole process, so it is saved here and restored before the
  // results are checked. Both calls run while it points at the decoy.
  const fs::path old = fs::current_path();
  fs::current_path(work);
  testing::internal::CaptureStderr();
  const fs::path missing_case = resolve_bios_for_runtime("", "x", false);
  const std::string err = testing::internal::GetCapturedStderr();
  write_rom(exe_dir / "bios/openbios.bin", 1);
  // Seed 2 does not match, so a lookup that went to the working folder would now fail instead of
  // returning the installed image.
  write_rom(work / "bios/openbios.bin", 2);  // a different one shadowing it
  const fs::path installed_case = resolve_bios_for_runtime("", "x", false);
  fs::current_path(old);
  EXPECT_TRUE(missing_case.empty());
  EXPECT_THAT(err, HasSubstr("Bundled BIOS Missing"));
  EXPECT_EQ(installed_case, exe_dir / "bios/openbios.bin");
  EXPECT_EQ(psx_bios_active, &backend);
}

TEST_F(Bios, IgnoredBiosArgumentIsSaidOnce) {
  redistributable();
  write_rom(exe_dir / "bios/openbios.bin", 1);
  const fs::path other = write_rom(root / "other.bin", 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(resolve_bios_for_runtime(other.string(), "x", true), exe_dir / "bios/openbios.bin");
  // The notice goes to stdout, and the full output is compared, so printing it twice would fail.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "korvalith: this build uses its bundled BIOS (TESTBIOS); the BIOS given (" +
                other.string() + ") is ignored\n");
  testing::internal::CaptureStdout();
  // The BIOS text is not empty here, but the flag says the user did not name it, so there is no
  // choice to report as ignored.
  EXPECT_EQ(resolve_bios_for_runtime("bios/SCPH1001.BIN", "x", false),
            exe_dir / "bios/openbios.bin");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing given, nothing to say";
}

}  // namespace
