// Window size from the display and aspect, where the icon is found, and
// which bezel files a mod may hand the renderer.
#include <sys/stat.h>

#include "frontend/bezel_artwork.h"
#include "frontend/host_window.h"
#include "frontend/psx_window_icon.h"
#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;

namespace {

TEST(WindowSize, FitsTheUsableAreaAtTheAspect) {
  // A win_w of 0 lets the function choose the width. In the first row 1920 wide would need 1440
  // lines, so the height decides: 1040 * 4 / 3 = 1386, then 1386 * 3 / 4 = 1039, both rounded
  // down. Without a known display the width falls back to 1280, but a requested width is still
  // raised to 640.
  struct Row {
    bool known;
    int usable_w, usable_h, win_w, num, den;
    int w, h;
  } rows[] = {
      {true, 1920, 1040, 0, 4, 3, 1386, 1039},  // 1440 high does not fit: refit
      {true, 1920, 1200, 0, 4, 3, 1600, 1200},
      {true, 1920, 1040, 800, 4, 3, 800, 600},
      {true, 1920, 1040, 300, 4, 3, 640, 480},   // raised to 640
      {true, 1024, 1040, 3000, 4, 3, 1024, 768},  // capped at the usable width
      {false, 0, 0, 0, 4, 3, 1280, 960},
      {false, 0, 0, 300, 4, 3, 640, 480},
      {true, 2560, 1440, 0, 16, 9, 2560, 1440},
  };
  for (const Row& r : rows) {
    const WindowSize s = window_size_for(r.known, r.usable_w, r.usable_h, r.win_w, r.num, r.den);
    EXPECT_EQ(s.width, r.w) << r.usable_w << "x" << r.usable_h << " w=" << r.win_w;
    EXPECT_EQ(s.height, r.h) << r.usable_w << "x" << r.usable_h << " w=" << r.win_w;
  }
}

class Icon : public FrontendTest {};

TEST_F(Icon, AssetsFolderFirstThenBesideThenOneUp) {
  // The fixture has already created this folder, which matters because a path through ".."
  // resolves only if the folder before it exists.
  const fs::path base = root / "app";
  EXPECT_TRUE(window_icon_search(base).empty());
  // The files appear from the lowest priority to the highest, so each new one must win over those
  // already there.
  write_text(root / "assets" / "korvalith.png", "up");
  // Paths compare by their text, so the ".." must still be in the result; a normalised path would
  // not be equal.
  EXPECT_EQ(window_icon_search(base), base / ".." / "assets" / "korvalith.png");
  write_text(base / "korvalith.png", "beside");
  EXPECT_EQ(window_icon_search(base), base / "korvalith.png");
  write_text(base / "assets" / "korvalith.png", "assets");
  EXPECT_EQ(window_icon_search(base), base / "assets" / "korvalith.png");
}

TEST_F(Icon, AFolderWithTheIconsNameDoesNotCount) {
  // A folder takes the first place in the search order, so a plain existence test would return it
  // instead of the real file beside the executable.
  fs::create_directories(exe_dir / "assets" / "korvalith.png");
  write_text(exe_dir / "korvalith.png", "x");
  EXPECT_EQ(window_icon_search(exe_dir), exe_dir / "korvalith.png");
}

TEST_F(Icon, TheFirstAnswerIsKeptForTheProcess) {
  write_text(exe_dir / "assets" / "korvalith.png", "x");
  // The answer is kept for the whole process, so this must be the first call of
  // psx_window_icon_path there. An earlier call would have fixed the path of another test's
  // folder.
  const std::string first = psx_window_icon_path("whatever");
  EXPECT_EQ(first, (exe_dir / "assets" / "korvalith.png").string());
  ::setenv("APPIMAGE", "/somewhere/else.AppImage", 1);
  // The executable folder, the environment and the argument have now all changed, and the first
  // path must still come back.
  exe_dir_override_for_tests(root / "elsewhere");
  EXPECT_EQ(std::string(psx_window_icon_path("other")), first);
  ::unsetenv("APPIMAGE");
  // Empty or undecodable icons are ignored without a word; a null window
  // is no error either.
  testing::internal::CaptureStderr();
  psx_apply_window_icon(nullptr, "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

class Bezel : public FrontendTest {
 protected:
  fs::path mods() { return exe_dir / "mods"; }
  // A package's files live under packages, then its id, then its version; artwork is accepted only
  // below that version folder.
  fs::path package() { return mods() / "packages" / "psx.bezel" / "1.0.0"; }
  // Copies a real picture from the source tree, since the loader decodes it. The folders are
  // created first because copy_file does not make them.
  void put_png(const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::path(KORVALITH_SOURCE_DIR) / "assets" / "korvalith.png", p,
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(Bezel, ArtworkInsideItsPackageLoads) {
  put_png(package() / "art" / "frame.png");
  BezelImage img;
  std::string why;
  ASSERT_TRUE(bezel_artwork_load(package() / "art" / "frame.png", mods(), img, why)) << why;
  EXPECT_EQ(img.width, 64);
  EXPECT_EQ(img.height, 64);
  // Four bytes for each pixel: 64 * 64 * 4 = 16384.
  EXPECT_EQ(img.rgba.size(), 64u * 64u * 4u);
}

TEST_F(Bezel, PathsLeavingThePackagesAreRefused) {
  put_png(root / "outside.png");
  put_png(mods() / "packages" / "loose.png");  // not inside a package version folder
  put_png(package() / "ok.png");
  fs::create_symlink(root / "outside.png", package() / "link.png");
  // Every row names an existing, valid picture, so only its place can be the reason for refusal.
  // The second climbs from the version folder through psx.bezel, packages, mods and app to root,
  // and so reaches outside.png although it begins inside the package.
  const fs::path rows[] = {
      root / "outside.png",
      package() / ".." / ".." / ".." / ".." / ".." / "outside.png",
      package() / "link.png",  // a link out of the package
      mods() / "packages" / "loose.png",
  };
  for (const fs::path& p : rows) {
    BezelImage img;
    std::string why;
    EXPECT_FALSE(bezel_artwork_load(p, mods(), img, why)) << p;
    EXPECT_EQ(why, "not inside a mod package folder") << p;
  }
}

TEST_F(Bezel, SizeCapsAndBadFiles) {
  // The image and the reason are reused by all the cases, so each check of the reason also shows
  // that it was replaced.
  BezelImage img;
  std::string why;
  write_text(package() / "empty.png", "");
  EXPECT_FALSE(bezel_artwork_load(package() / "empty.png", mods(), img, why));
  EXPECT_EQ(why, "empty file");
  write_text(package() / "text.png", "not a picture at all");
  EXPECT_FALSE(bezel_artwork_load(package() / "text.png", mods(), img, why));
  EXPECT_EQ(why, "not a picture");
  EXPECT_FALSE(bezel_artwork_load(package() / "missing.png", mods(), img, why));
  EXPECT_EQ(why, "cannot be opened");

  // A header claiming 9000 x 9000 pixels is refused before decoding.
  std::string png = read_text(fs::path(KORVALITH_SOURCE_DIR) / "assets" / "korvalith.png");
  for (int at : {16, 20}) {  // IHDR width and height, big-endian
    // The width starts at byte 16, after the 8-byte signature and the chunk's 4-byte length and
    // type, and the height follows at 20. The bytes 0x23 0x28 make 0x2328 = 9000.
    png[at] = 0, png[at + 1] = 0, png[at + 2] = char(0x23), png[at + 3] = char(0x28);
  }
  write_text(package() / "huge.png", png);
  EXPECT_FALSE(bezel_artwork_load(package() / "huge.png", mods(), img, why));
  EXPECT_EQ(why, "picture too large (9000x9000)");

  // A file past the byte cap is never read.
  const fs::path big = package() / "big.png";
  { std::ofstream(big).put('x'); }
  // Extends the one-byte file without writing its content; one byte over the cap is the smallest
  // size that must be refused.
  fs::resize_file(big, kBezelMaxFileBytes + 1);
  EXPECT_FALSE(bezel_artwork_load(big, mods(), img, why));
  EXPECT_NE(why.find(big.string()), std::string::npos) << why;
}

}  // namespace
