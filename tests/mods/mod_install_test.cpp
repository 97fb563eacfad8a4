// The ZIP package installer: what installs, what is refused, and that a
// refused archive leaves no staging folder and publishes nothing.
#include <gtest/gtest.h>
#include <limits.h>

#include <fstream>
#include <string>

#include "mod_fixture.h"
#include "zip_builder.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Without top-level extras or tables this is about the smallest manifest the fixture builds. The
// text is kept as a constant so that the installed copy can be compared with it byte for byte.
const std::string kManifest = manifest(1, "", "", "p", "1.0.0");

// The manifest stays at index 0, because the version 2.0.0 test swaps it through v2[0]. The other
// entries bring a folder entry, a file stored without compression (the false), a name with a ".."
// that stays inside the package and resolves to b.txt, and an empty file.
std::vector<ZipEntry> good_entries() {
  return {{"manifest.toml", kManifest},
          {"data/", ""},
          {"data/x.bin", std::string(3000, 'x'), false},
          {"a/../b.txt", "b"},
          {"empty.txt", ""}};
}

// Members are built in the order declared, so root has to stand before m, which takes it.
// GoogleTest makes a new fixture object for each test, so packages held in m do not carry over
// from one test to the next.
struct InstallFixture : ::testing::Test {
  fs::path root = fresh_dir("mods");
  ModPackageManager m{root};
  std::string id, version, error;

  bool install(const std::vector<uint8_t>& zip) {
    // The archive lies beside root, not in it, so the checks on root see nothing but the
    // installer's own work.
    const fs::path file = root.parent_path() / "package.zip";
    // The stream is a temporary that dies at the end of this statement. That flushes and closes
    // the file before install_archive opens it; a named stream would still be open, perhaps with
    // bytes in its buffer.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
    error.clear();
    return m.install_archive(file, &id, &version, &error);
  }
  // Nothing under .staging but what the test put there.
  bool staging_clean() const {
    // With an error code is_empty does not throw but returns false on failure, so a staging path
    // that cannot be read counts as not clean.
    std::error_code ec;
    return !fs::exists(root / ".staging") || fs::is_empty(root / ".staging", ec);
  }
};

}  // namespace

TEST_F(InstallFixture, ZipBuiltWithZlibInstallsAndSecondInstallIsRefused) {
  ASSERT_TRUE(install(make_zip(good_entries()))) << error;
  EXPECT_EQ(id, "p");
  EXPECT_EQ(version, "1.0.0");
  const fs::path dest = root / "packages/p/1.0.0";
  EXPECT_EQ(read_text(dest / "manifest.toml"), kManifest);
  EXPECT_EQ(read_text(dest / "data/x.bin"), std::string(3000, 'x'));
  EXPECT_EQ(read_text(dest / "b.txt"), "b");
  EXPECT_TRUE(fs::is_regular_file(dest / "empty.txt"));
  // The recorded folder must be the final one, not the staging folder the files passed through.
  EXPECT_EQ(m.packages.at("p").at("1.0.0").directory, dest);
  // Installing makes a package known but does not select it.
  EXPECT_TRUE(m.selections.empty());
  EXPECT_TRUE(staging_clean());

  EXPECT_FALSE(install(make_zip(good_entries())));
  EXPECT_EQ(error, "package version is already installed");
  EXPECT_TRUE(staging_clean());

  auto v2 = good_entries();
  v2[0].data = manifest(1, "", "", "p", "2.0.0");
  // A ZIP end record is 22 bytes, so with a 1000-byte comment it starts 1022 bytes before the end
  // of the file and has to be searched for backwards.
  ASSERT_TRUE(install(make_zip(v2, std::string(1000, 'c')))) << error;  // end record behind a comment
  EXPECT_EQ(m.packages.at("p").size(), 2u);
  // A second manager on the same root knows nothing but what is on disk, so finding two versions
  // proves that both folders were really published.
  ModPackageManager rescan(root);
  ASSERT_TRUE(rescan.scan(&error)) << error;
  EXPECT_EQ(rescan.packages.at("p").size(), 2u);
}

// A version too long to be a folder name is refused for what it is, not as
// a version that is already there, and leaves no staging folder. Another
// version of the package is installed first: with its folder there, the
// look-up of the new version's folder reaches the overlong name and fails
// with "File name too long" (without it, it stops at the missing package
// folder and says "not found").
TEST_F(InstallFixture, OverlongVersionIsNotTakenForAnInstalledOne) {
  ASSERT_TRUE(install(make_zip(good_entries()))) << error;
  // Six characters plus 294 make 300. This local hides the fixture's member of the same name,
  // which install() still passes to the installer.
  const std::string version = "1.0.0-" + std::string(294, 'a');
  ASSERT_EQ(version.size(), 300u);
  ASSERT_GT(version.size(), size_t(NAME_MAX));
  EXPECT_FALSE(install(make_zip({{"manifest.toml", manifest(1, "", "", "p", version)}})));
  EXPECT_EQ(error, "cannot check package folder " + (root / "packages/p" / version).string() +
                       ": File name too long");
  EXPECT_TRUE(staging_clean());
  // A 200-character name would fit in a folder name, so this catches a version that was cut short
  // instead of refused.
  EXPECT_FALSE(fs::exists(root / "packages/p" / version.substr(0, 200)));
  // The version already there stays, alone.
  ASSERT_EQ(m.packages.at("p").size(), 1u);
  EXPECT_EQ(read_text(root / "packages/p/1.0.0/manifest.toml"), kManifest);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "packages/p"), fs::directory_iterator()), 1);
}

TEST_F(InstallFixture, PayloadPathsFollowThePackageIntoPlace) {
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The overlay names its file with a backslash: four in the C++ literal are two in the TOML text
  // and one in the parsed value. The archive entry uses the same spelling, and both must end up as
  // sub/data.bin.
  const std::string text = manifest(5, "",
                                    "[[feature]]\nid = \"f\"\nname = \"F\"\n[[overlay]]\n"
                                    "feature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\n"
                                    "file = \"sub\\\\data.bin\"\nsha256 = \"" + sha + "\"\n");
  ASSERT_TRUE(install(make_zip({{"manifest.toml", text}, {"sub\\data.bin", "abc"}}))) << error;
  const ModOverlay& o = m.packages.at("p").at("1.0.0").overlays.at(0);
  // The manifest is read before the package is in its final place, so the overlay path has to be
  // moved along with it; a path into .staging would point at nothing after the install.
  EXPECT_EQ(o.file, root / "packages/p/1.0.0/sub/data.bin");
  EXPECT_TRUE(fs::is_regular_file(o.file));
}

TEST_F(InstallFixture, UnsafeNamesAreRefusedBeforeAnyFolderExists) {
  // The last literal is split because a hex escape takes every hex digit that follows, and "\x01b"
  // would be one character.
  for (const std::string& name : {std::string("..\\evil.txt"), std::string("C:/x"),
                                  std::string("/abs"), std::string("a\x01" "b")}) {
    SCOPED_TRACE(name);
    auto entries = good_entries();
    // The bad name comes after five good entries. That no .staging folder exists afterwards shows
    // that names are checked before the first file is written.
    entries.push_back({name, "evil"});
    EXPECT_FALSE(install(make_zip(entries)));
    std::string shown = name;
    for (char& c : shown)
      if (c == '\\') c = '/';
    EXPECT_EQ(error, "unsafe ZIP path: " + shown);
    EXPECT_FALSE(fs::exists(root / ".staging"));
    EXPECT_FALSE(fs::exists(root / "packages"));
  }
  EXPECT_FALSE(fs::exists(root.parent_path() / "evil.txt"));
}

TEST_F(InstallFixture, HostileArchivesLeaveNoStagingFolder) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> extra;
    std::string message;
    bool manifest_crc_broken = false;
  };
  // Eight MiB of zeros deflate to very little, so the stream runs far past the 100 bytes declared
  // and has to be stopped while inflating.
  ZipEntry bomb{"big.bin", std::string(8 << 20, '\0')};
  bomb.declared_size = 100;  // small claim, huge stream
  ZipEntry huge{"huge.bin", "x"};
  huge.declared_size = 0x10000000;  // plus the other entries: past the limit
  ZipEntry link{"link", "/etc/passwd", false};
  link.symlink = true;
  ZipEntry bad_crc{"c.bin", "data"};
  bad_crc.crc_delta = 1;
  // Nothing is compressed in a stored entry, so its two sizes must agree; here four bytes are
  // stored and five declared.
  ZipEntry stored_mismatch{"s.bin", "abcd", false};
  stored_mismatch.declared_size = 5;
  ZipEntry encrypted{"e.bin", "x"};
  // Bit 0 of the flags marks encryption and method 12 is bzip2. Both are refused, so the expected
  // message fixes which check comes first.
  encrypted.flags = 1;
  encrypted.method = 12;
  ZipEntry bzip{"z.bin", "x"};
  bzip.method = 12;
  ZipEntry overlong{"o.bin", "x"};
  overlong.stored_size = 1 << 20;
  const Case cases[] = {
      {"bad CRC", {bad_crc}, "ZIP entry checksum failed: c.bin"},
      {"zip bomb: inflates past its size", {bomb}, "cannot inflate ZIP entry: big.bin"},
      {"zip bomb: declares too much", {huge}, "expanded archive exceeds the size limit"},
      {"symbolic link", {link}, "ZIP symbolic link entries are not supported: link"},
      {"stored size mismatch", {stored_mismatch}, "stored ZIP entry has inconsistent size"},
      {"encrypted before method", {encrypted}, "encrypted ZIP entries are not supported"},
      {"bzip2", {bzip}, "ZIP compression method is not supported"},
      {"payload past the end", {overlong}, "ZIP entry payload is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entries = good_entries();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    EXPECT_FALSE(install(make_zip(entries)));
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(staging_clean());
    EXPECT_FALSE(fs::exists(root / "packages/p"));
  }
}

TEST_F(InstallFixture, StructuralFaults) {
  EXPECT_FALSE(install(std::vector<uint8_t>(21, 0)));
  EXPECT_EQ(error, "not a ZIP archive");
  EXPECT_FALSE(install(std::vector<uint8_t>(100, 0)));
  EXPECT_EQ(error, "ZIP end record is missing");
  EXPECT_FALSE(install(make_zip(good_entries(), "", 4097)));
  EXPECT_EQ(error, (root.parent_path() / "package.zip").string() +
                       ": ZIP archive has 4097 entries, more than the 4096 a package may have");
  auto beyond = make_zip(good_entries());
  // Without an archive comment the end record is the last 22 bytes, and its directory offset takes
  // bytes 16 to 19, low byte first. Size minus 3 is byte 19, the highest one, so the offset
  // becomes at least 0xFF000000. With a comment this index would hit something else.
  beyond[beyond.size() - 3] = 0xFF;  // the directory's offset points past the end
  EXPECT_FALSE(install(beyond));
  EXPECT_EQ(error, "ZIP central directory is invalid");
  EXPECT_FALSE(install(make_zip({})));
  EXPECT_EQ(error, "archive root does not contain manifest.toml");
  EXPECT_FALSE(install(make_zip({{"mod/manifest.toml", kManifest}})));
  EXPECT_EQ(error, "archive root does not contain manifest.toml");
  auto truncated = make_zip(good_entries(), "", 6);  // one header more than written
  EXPECT_FALSE(install(truncated));
  EXPECT_EQ(error, "ZIP entry record is invalid");

  EXPECT_FALSE(install(make_zip({{"manifest.toml", "format_version = 9\n"}})));
  EXPECT_NE(error.find("manifest.toml: "), std::string::npos) << error;
  EXPECT_TRUE(staging_clean());

  // A version that could leave its folder never gets that far.
  EXPECT_FALSE(install(make_zip({{"manifest.toml", manifest(1, "", "", "p", "1.0.0-a/../../x")}})));
  EXPECT_NE(error.find("invalid semantic version"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(root / "packages"));
  EXPECT_TRUE(staging_clean());
}

TEST_F(InstallFixture, LeftOverStagingFolderIsNamedAndLeftAlone) {
  const auto zip = make_zip(good_entries());
  // The folder name comes from the CRC-32 of the whole archive, so the test can work out
  // beforehand where this very archive will be staged.
  const fs::path staging =
      root / ".staging" / ("install-" + std::to_string(crc32(0, zip.data(), uInt(zip.size()))));
  write_text(staging / "keep.txt", "mine");
  EXPECT_FALSE(install(zip));
  EXPECT_EQ(error, "install staging path already exists; remove " + staging.string());
  EXPECT_EQ(read_text(staging / "keep.txt"), "mine");
}
