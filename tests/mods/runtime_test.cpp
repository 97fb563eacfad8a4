// The mod runtime: start-up (initialise, commit, netplay clear), sector
// indexes, guarded main-executable writes and disc sector patching.
#include <sys/stat.h>

#include <cstring>

#include "disc/iso_reader.h"
#include "disc/iso_reader_c.h"
#include "mods/mod_archive.h"
#include "platform/file_util.h"
#include "runtime_fixture.h"
#include "tests/disc/chd_fixture.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

using T = ModPatchTarget;

// A legacy package for game "g" that reads.
std::string manifest_text_for_runtime(const std::string& id) {
  return "format_version = 1\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
         "[[target]]\ngame_id = \"g\"\n";
}

class Startup : public RuntimeTest {};

TEST_F(Startup, CommitWithoutInitialisationInstallsNothing) {
  write_text(root / "state.toml", "this is = = not toml");
  std::string error;
  EXPECT_FALSE(mod_runtime_initialize(root, "g", 0, "", &error));
  EXPECT_NE(error.find("state.toml"), std::string::npos) << error;
  install(runtime_package("p"));
  EXPECT_TRUE(mod_runtime_commit("", &error));
  EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
  EXPECT_TRUE(mod_runtime_fingerprint().empty());
  EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
  EXPECT_TRUE(error.empty());
}

TEST_F(Startup, HashesTheExecutableAndTheDiscOnlyWhenItsPathChanges) {
  write_text(root / "game.exe", "abc");
  write_text(root / "disc.iso", "abc");
  ASSERT_TRUE(mod_runtime_initialize(root, "g", 0x80010000, root / "game.exe", nullptr));
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(state().exe_sha256, abc);
  EXPECT_EQ(state().entry_pc, 0x00010000u);
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_user, 4096, {1}, {2})};
  install(p);
  ASSERT_TRUE(mod_runtime_commit("", nullptr));
  EXPECT_TRUE(state().disc_sha256.empty());
  mod_runtime_commit(root / "disc.iso", nullptr);
  EXPECT_EQ(state().disc_sha256, abc);
  write_text(root / "disc.iso", "changed");
  mod_runtime_commit(root / "disc.iso", nullptr);
  EXPECT_EQ(state().disc_sha256, abc);  // same path: not hashed again
  // A missing executable is no failure: its hash is just unknown.
  ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, root / "missing.exe", nullptr));
  EXPECT_TRUE(state().exe_sha256.empty());
}

// A package of the old style: no features, one switch for the whole of it.
ModPackage legacy_package(const std::string& id, const std::string& version = "1.0.0") {
  ModPackage p = runtime_package(id);
  p.version = version;
  ModFeature f;
  f.id = "legacy";
  f.implicit = true;
  p.features = {f};
  return p;
}

// The stock disc is read whole only when a package the player switched on
// can use its digest: one that names it in any of its targets, or whose
// chosen features change the disc (any of its patches on the disc, an
// overlay, a derived disc).
TEST_F(Startup, HashesTheDiscOnlyForAPackageSwitchedOnThatCanUseIt) {
  write_text(root / "disc.iso", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto with = [](ModPackage p, auto change) {
    change(p);
    return p;
  };
  const ModPackage exe_only = with(runtime_package("e"), [](ModPackage& p) {
    p.patches = {patch(T::main_exe, 0x80010000, {1}, {2})};
  });
  const ModPackage names_disc =
      with(runtime_package("t"), [&](ModPackage& p) { p.targets = {{"g", "", abc}}; });
  // Feature f is on by default, h off.
  const auto two_features = [](const char* id, auto change) {
    ModPackage p = runtime_package(id);
    ModFeature h;
    h.id = h.name = "h";
    p.features.push_back(h);
    change(p);
    return p;
  };
  const ModPackage disc_writes_in_h = two_features("w", [](ModPackage& p) {
    ModPatch on_disc = patch(T::disc_user, 4096, {1}, {2});
    on_disc.feature = "h";
    p.patches = {patch(T::main_exe, 0x80010000, {1}, {2}), on_disc};
  });
  const ModPackage overlay_in_h = two_features("o", [](ModPackage& p) {
    ModOverlay o;
    o.feature = "h";
    p.overlays = {o};
  });
  // A checksum no patch file has: the commit stops before any decoder runs.
  ModDerivedDisc derived;
  derived.patch_sha256 = std::string(64, 'e');
  const auto feature = [](bool on) { return ModFeatureSelection{on, true, {}, {}}; };
  const auto switched = [](bool on) {
    ModSelection s;
    s.enabled = on;
    return s;
  };
  ModSelection h_on, pinned_old, f_off;
  h_on.features["h"] = feature(true);
  pinned_old.version = "1.0.0";
  pinned_old.enabled = true;
  f_off.features["f"] = feature(false);
  struct Row {
    const char* name;
    std::vector<ModPackage> packages;
    ModSelectionMap selections;
    bool hashed;
  };
  const Row rows[] = {
      {"no package", {}, {}, false},
      {"executable writes only", {exe_only}, {}, false},
      {"a plugin only",
       {with(runtime_package("g"), [](ModPackage& p) { p.plugins = {ModPlugin{"f", "x", {}, 0}}; })},
       {},
       false},
      {"a target naming the disc", {exe_only, names_disc}, {}, true},
      {"two targets, the second naming the disc",
       {with(runtime_package("t"), [&](ModPackage& p) { p.targets = {{"g", "", ""}, {"g", "", abc}}; })},
       {},
       true},
      {"two targets, neither naming a disc",
       {with(runtime_package("t"), [](ModPackage& p) { p.targets = {{"h", "", ""}, {"g", "", ""}}; })},
       {},
       false},
      {"disc_raw writes",
       {with(runtime_package("r"), [](ModPackage& p) { p.patches = {patch(T::disc_raw, 4704, {1}, {2})}; })},
       {},
       true},
      {"disc_user writes",
       {with(runtime_package("u"), [](ModPackage& p) { p.patches = {patch(T::disc_user, 4096, {1}, {2})}; })},
       {},
       true},
      {"two patches, the second on the disc",
       {with(runtime_package("r"), [](ModPackage& p) {
         p.patches = {patch(T::main_exe, 0x80010000, {1}, {2}), patch(T::disc_raw, 4704, {1}, {2})};
       })},
       {},
       true},
      {"two patches, both in the executable",
       {with(runtime_package("r"), [](ModPackage& p) {
         p.patches = {patch(T::main_exe, 0x80010000, {1}, {2}), patch(T::main_exe, 0x80010010, {1}, {2})};
       })},
       {},
       false},
      {"an overlay",
       {with(runtime_package("o"), [](ModPackage& p) {
         ModOverlay o;
         o.feature = "f";
         p.overlays = {o};
       })},
       {},
       true},
      {"a derived disc",
       {with(legacy_package("d"), [&](ModPackage& p) { p.derived_discs = {derived}; })},
       {{"d", switched(true)}},
       true},
      // What is switched off is not looked at.
      {"a package switched off whose target names the disc", {names_disc}, {{"t", f_off}}, false},
      {"a legacy package never switched on, naming the disc",
       {with(legacy_package("l"), [&](ModPackage& p) { p.targets = {{"g", "", abc}}; })},
       {},
       false},
      {"a legacy package switched off, naming the disc",
       {with(legacy_package("l"), [&](ModPackage& p) { p.targets = {{"g", "", abc}}; })},
       {{"l", switched(false)}},
       false},
      {"a legacy package switched on, naming the disc",
       {with(legacy_package("l"), [&](ModPackage& p) { p.targets = {{"g", "", abc}}; })},
       {{"l", switched(true)}},
       true},
      {"a derived disc of a legacy package switched off",
       {with(legacy_package("d"), [&](ModPackage& p) { p.derived_discs = {derived}; })},
       {{"d", switched(false)}},
       false},
      {"disc writes of a feature switched off", {disc_writes_in_h}, {}, false},
      {"disc writes of the second feature, switched on", {disc_writes_in_h}, {{"w", h_on}}, true},
      {"an overlay of a feature switched off", {overlay_in_h}, {}, false},
      {"an overlay of the second feature, switched on", {overlay_in_h}, {{"o", h_on}}, true},
      {"an older version names the disc, the newer one is used",
       {with(legacy_package("v", "1.0.0"), [&](ModPackage& p) { p.targets = {{"g", "", abc}}; }),
        legacy_package("v", "2.0.0")},
       {{"v", switched(true)}},
       false},
      {"the older version naming the disc is pinned",
       {with(legacy_package("v", "1.0.0"), [&](ModPackage& p) { p.targets = {{"g", "", abc}}; }),
        legacy_package("v", "2.0.0")},
       {{"v", pinned_old}},
       true},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", nullptr)) << r.name;
    for (const ModPackage& p : r.packages) install(p);
    state().manager.selections = r.selections;
    mod_runtime_commit(root / "disc.iso", nullptr);
    ASSERT_EQ(state().disc_sha256, r.hashed ? abc : "") << r.name;
  }
}

namespace {

uint64_t s_fake_ns = 0, s_fake_step_ns = 0;
uint64_t fake_clock() { return s_fake_ns += s_fake_step_ns; }

}  // namespace

// A stock-disc hash that runs more than a second says once what it does;
// one within the second, or a hash of something else, says nothing.
TEST_F(Startup, ALongDiscHashSaysWhatItIsDoingOnce) {
  const fs::path disc = root / "disc.bin";
  write_text(disc, std::string(3 * 1048576 + 5, 'x'));  // four 1 MiB reads
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_raw, 4704, {1}, {2})};
  const std::string line = "korvalith: checking the disc image " + disc.string() +
                           " for the installed mods (SHA-256 of 4 MB)...\n";
  struct Row {
    const char* name;
    uint64_t step_ns;  // clock advance per reading of it
    bool commit;       // through the commit, else a plain file hash
    std::string out;
  } rows[] = {
      {"600 ms per chunk", 600000000, true, line},
      {"exactly one second in all", 250000000, true, ""},
      {"a little over one second", 250000001, true, line},
      {"an instant hash", 0, true, ""},
      {"no purpose: a file hash", 600000000, false, ""},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", nullptr)) << r.name;
    install(p);
    s_fake_ns = 0;
    s_fake_step_ns = r.step_ns;
    mod_hash_set_clock_for_tests(fake_clock);
    testing::internal::CaptureStdout();
    std::string digest;
    if (r.commit) mod_runtime_commit(disc, nullptr);
    else sha256_file(disc, digest, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    mod_hash_set_clock_for_tests(nullptr);
    EXPECT_EQ(out, r.out) << r.name;
    EXPECT_EQ(r.commit ? state().disc_sha256 : digest,
              "a76c39813c8098f2675f62c44590c7b65cda2c909c4b43377c5eea796a9b8414")
        << r.name;
  }
}

// A package that needs the digest but is switched off costs the start no
// read of the disc and no line; switched on, the same one does both.
TEST_F(Startup, APackageSwitchedOffReadsNoDiscAndSaysNothing) {
  const fs::path disc = root / "disc.bin";
  const std::string bytes(3 * 1048576 + 5, 'x');
  write_text(disc, bytes);
  const std::string digest = fingerprint_text(bytes);
  ModPackage p = legacy_package("p");
  p.targets = {{"g", "", digest}};
  p.patches = {patch(T::disc_raw, 4704, {1}, {2})};
  p.patches[0].feature = "legacy";
  const std::string line = "korvalith: checking the disc image " + disc.string() +
                           " for the installed mods (SHA-256 of 4 MB)...\n";
  struct Row {
    const char* name;
    bool on;
    std::string out, digest;
  } rows[] = {
      {"switched off", false, "", ""},
      {"switched on", true, line, digest},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", nullptr)) << r.name;
    install(p);
    state().manager.selections["p"].enabled = r.on;
    s_fake_ns = 0;
    s_fake_step_ns = 600000000;
    mod_hash_set_clock_for_tests(fake_clock);
    testing::internal::CaptureStdout();
    std::string error;
    const bool committed = mod_runtime_commit(disc, &error);
    const std::string said = testing::internal::GetCapturedStdout();
    mod_hash_set_clock_for_tests(nullptr);
    ASSERT_EQ(said.substr(0, said.find('\n') + 1), r.out) << r.name;
    ASSERT_EQ(state().disc_sha256, r.digest) << r.name;
    ASSERT_TRUE(committed) << r.name << ": " << error;
  }
}

// The same disc as a .bin and as a CHD: the same progress line (but for the
// file it names), with the size of the sectors hashed, and the same digest.
TEST_F(Startup, AChdHashSaysWhatItIsDoingAsABinDoes) {
  ASSERT_TRUE(chd_fixture::have_chdman()) << "chdman missing (mame-tools)";
  // 450 sectors: 1.06 MB as 2352-byte sectors, 0.92 MB as 2048-byte ones.
  std::vector<uint8_t> bin(450 * 2352);
  chd_fixture::Rng rng{3};
  for (uint32_t lba = 0; lba < 450; ++lba) chd_fixture::data_sector(lba, &bin[lba * 2352], rng);
  ASSERT_TRUE(chd_fixture::write_file(root / "disc.bin", bin));
  write_text(root / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  ASSERT_TRUE(chd_fixture::make_chd(root / "disc.cue", root / "disc.chd"));
  fs::remove(root / "disc.cue");  // the .bin alone
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_raw, 4704, {1}, {2})};
  const std::string digest =
      fingerprint_text(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
  for (const char* name : {"disc.bin", "disc.chd"}) {
    const fs::path disc = root / name;
    ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", nullptr)) << name;
    install(p);
    s_fake_ns = 0;
    s_fake_step_ns = 600000000;
    mod_hash_set_clock_for_tests(fake_clock);
    testing::internal::CaptureStdout();
    mod_runtime_commit(disc, nullptr);
    const std::string said = testing::internal::GetCapturedStdout();
    mod_hash_set_clock_for_tests(nullptr);
    ASSERT_EQ(said, "korvalith: checking the disc image " + disc.string() +
                        " for the installed mods (SHA-256 of 2 MB)...\n")
        << name;
    ASSERT_EQ(state().disc_sha256, digest) << name;
  }
}

uint64_t be_at(const std::vector<uint8_t>& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[off + size_t(i)];
  return v;
}

// The first LBA the reader cannot give; ~0 when it gives them all.
uint32_t first_unreadable(const fs::path& chd) {
  PS1::ISOReader r;
  uint8_t s[2352];
  if (!r.Open(chd.string())) return 0;
  for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba)
    if (!r.ReadRawSector(lba, s)) return lba;
  return ~0u;
}

// The three-track fixture disc as a CHD whose first damaged sector is the
// first of track 2's pregap: its data track fills whole hunks, and one byte
// is flipped in the stored hunk there (hunks lie in the file in disc order,
// so the offset is found by halving).
struct DamagedChd {
  fs::path chd;
  chd_fixture::Disc disc;
  uint32_t bad = ~0u;
};

DamagedChd damaged_at_track_two(const fs::path& dir) {
  DamagedChd d;
  d.disc = chd_fixture::make_disc(dir, 304);  // 38 hunks of 8 sectors
  if (!chd_fixture::make_chd(d.disc.cue, dir / "good.chd")) return d;
  const std::vector<uint8_t> bytes = chd_fixture::read_file(dir / "good.chd");
  const uint64_t map = be_at(bytes, 40, 8), first = be_at(bytes, size_t(map) + 4, 6);
  const uint32_t want = d.disc.toc[1].pregap_lba;
  d.chd = dir / "damaged.chd";
  testing::internal::CaptureStderr();  // the reader names each damaged hunk
  for (uint64_t lo = first, hi = map; lo < hi && d.bad != want;) {
    const uint64_t mid = lo + (hi - lo) / 2;
    std::vector<uint8_t> b = bytes;
    b[size_t(mid)] ^= 0x5A;
    chd_fixture::write_file(d.chd, b);
    d.bad = first_unreadable(d.chd);
    if (d.bad < want) lo = mid + 1;
    else hi = mid;
  }
  testing::internal::GetCapturedStderr();
  if (d.bad != want) d.bad = ~0u;
  return d;
}

// A disc the image cannot give whole is the disc's fault: the start stops
// naming the image and the sector and track it lost (a pregap is its
// track's), not the package, and says so again at the next try. A start
// that needs no digest does not read the disc and goes on.
TEST_F(Startup, ADamagedImageIsNamedWithItsSectorNotBlamedOnThePackage) {
  const DamagedChd d = damaged_at_track_two(root / "disc");
  ASSERT_NE(d.bad, ~0u) << "no damaged CHD could be made (chdman?)";
  const std::string named = "the disc image " + d.chd.string() + " cannot be read: sector " +
                            std::to_string(d.bad) + " (track 2) is damaged";
  ModPackage targeted = runtime_package("p");
  targeted.targets = {{"g", "", std::string(64, 'd')}};
  ModPackage writes = runtime_package("p");
  writes.patches = {patch(T::disc_user, 4096, {1}, {2})};
  ModPackage exe_only = runtime_package("p");
  exe_only.patches = {patch(T::main_exe, 0x80010000, {1}, {2})};
  struct Row {
    const char* name;
    ModPackage package;
    bool named;  // else the commit goes on without reading the disc
  } rows[] = {
      {"a target naming a disc", targeted, true},
      {"disc writes", writes, true},
      {"executable writes only", exe_only, false},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", nullptr)) << r.name;
    install(r.package);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      testing::internal::CaptureStderr();
      const bool committed = mod_runtime_commit(d.chd, &error);
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(committed, !r.named) << r.name << " " << attempt << ": " << error;
      ASSERT_EQ(error, r.named ? named : "") << r.name << " " << attempt;
      ASSERT_EQ(mod_runtime_fingerprint().empty(), r.named) << r.name << " " << attempt;
    }
  }
}

fs::path s_shrinking;

// A clock whose second reading (after the first 1 MiB chunk) cuts the file
// being hashed short, as a failing medium would stop giving bytes.
uint64_t shrinking_clock() {
  if (++s_fake_ns == 2) fs::resize_file(s_shrinking, 1500000);
  return 0;
}

// A .bin that stops giving bytes part-way is named the same way, with the
// sector where its bytes ran out.
TEST_F(Startup, ABinThatCannotBeReadThroughIsNamedWithItsSector) {
  const fs::path disc = root / "disc.bin";
  write_text(disc, std::string(2352 * 1000, 'x'));
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_raw, 4704, {1}, {2})};
  install(p);
  s_shrinking = disc;
  s_fake_ns = 0;
  mod_hash_set_clock_for_tests(shrinking_clock);
  std::string error;
  const bool committed = mod_runtime_commit(disc, &error);
  mod_hash_set_clock_for_tests(nullptr);
  EXPECT_FALSE(committed);
  EXPECT_EQ(error, "the disc image " + disc.string() + " cannot be read: sector 637 is damaged");
}

TEST_F(Startup, AFailedResolutionKeepsThePlanAndJoinsEveryMessage) {
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::main_exe, 0x80010000, {1}, {2})};
  install(p);
  ASSERT_TRUE(commit());
  const std::string fp = mod_runtime_fingerprint();
  ASSERT_FALSE(fp.empty());
  for (const char* id : {"a", "b", "c"}) {
    ModPackage bad = runtime_package(id);
    bad.targets = {{"other", "", ""}};
    install(bad);
  }
  std::string error;
  EXPECT_FALSE(commit(&error));
  const auto& messages = state().last_resolution.resolver_messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(error, messages[0] + "\n" + messages[1] + "\n" + messages[2]);
  EXPECT_EQ(mod_runtime_fingerprint(), fp);
  EXPECT_FALSE(fs::exists(root / "state.toml.tmp"));
}

TEST_F(Startup, CommitIndexesDiscWritesBySectorAndSavesTheSelection) {
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_raw, 4704, {1}, {2}), patch(T::disc_user, 4096, {3}, {4}),
               patch(T::main_exe, 0x80010000, {5}, {6})};
  install(p);
  state().manager.selections["p"].features["f"] = {true, true, {}, {}};
  ASSERT_TRUE(commit());
  const RuntimeMods& m = state();
  ASSERT_EQ(m.raw_write_sectors.size(), 1u);
  EXPECT_EQ(m.raw_write_sectors.begin()->first, 2u);
  ASSERT_EQ(m.user_write_sectors.size(), 1u);
  EXPECT_EQ(m.user_write_sectors.begin()->first, 2u);
  EXPECT_TRUE(fs::exists(root / "state.toml"));

  // A disc_user overlay of 3000 bytes at 2000 spans sectors 0 to 2.
  RuntimeMods& w = state();
  ModResolution::Overlay o;
  o.target = T::disc_user;
  o.offset = 2000;
  o.data.assign(3000, 7);
  w.active.overlays = {o};
  mod_runtime_index_sectors(w);
  std::vector<uint32_t> sectors;
  for (const auto& [s, list] : w.user_overlay_sectors) sectors.push_back(s);
  EXPECT_EQ(sectors, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(Startup, OverlaysAreCheckedAgainstTheStockRangeTheyReplace) {
  std::string stock(2352 * 2, '\0');
  for (size_t i = 0; i < stock.size(); ++i) stock[i] = char(i * 13);
  write_text(root / "stock.bin", stock);
  write_text(root / "payload.bin", "abc");
  const auto package = [&](const std::string& expected) {
    ModPackage p = runtime_package("p");
    p.targets = {{"g", "", fingerprint_text(stock)}};
    ModOverlay o;
    o.feature = "f";
    o.target = T::disc_raw;
    o.offset = 2352 + 10;
    o.file = root / "payload.bin";
    o.sha256 = fingerprint_text("abc");
    o.size = 3;
    o.expected_sha256 = expected;
    p.overlays = {o};
    return p;
  };
  install(package(fingerprint_text(std::string(64, 'x'))));
  std::string error;
  EXPECT_FALSE(mod_runtime_commit(root / "stock.bin", &error));
  EXPECT_EQ(error, "p/f: stock overlay range checksum failed");
  EXPECT_TRUE(mod_runtime_fingerprint().empty());
  EXPECT_FALSE(fs::exists(root / "state.toml"));  // not rewritten after a failure

  for (const std::string& expected : {fingerprint_text(stock.substr(2352 + 10, 3)), std::string()}) {
    install(package(expected));
    ASSERT_TRUE(mod_runtime_commit(root / "stock.bin", &error)) << error;
    mod_runtime_enable_disc_patches();
    std::vector<uint8_t> sector(stock.begin() + 2352, stock.end());
    mod_runtime_patch_disc_sector(1, 1, sector.data(), 2352);
    EXPECT_EQ(std::string(sector.begin() + 10, sector.begin() + 13), "abc");
  }
}

TEST_F(Startup, NetplayClearLeavesAnInitialisedRecordWithoutPlan) {
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_user, 0, {1}, {2})};
  install(p);
  ASSERT_TRUE(commit());
  mod_runtime_enable_disc_patches();
  testing::internal::CaptureStdout();
  std::string error = "stale";
  EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
  EXPECT_EQ(out(), "korvalith: mods cleared for netplay (vanilla session)\n");
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(mod_runtime_fingerprint().empty());
  EXPECT_TRUE(state().initialized);
  EXPECT_TRUE(state().user_write_sectors.empty());
  uint8_t sector[2048] = {1};
  mod_runtime_patch_disc_sector(0, 0, sector, 2048);
  EXPECT_EQ(sector[0], 1);
}

TEST_F(Startup, ControlBytesInStoredValuesAreRefused) {
  ModPackage p = runtime_package("p");
  ModOption o;
  o.feature = "f";
  o.id = "c";
  o.label = "C";
  o.type = ModOptionType::choice;
  o.default_value = "a";
  o.choices = {{"a", ""}, {"a\nb", ""}};
  p.options = {o};
  install(p);
  state().manager.selections["p"].features["f"].values["c"] = "a\nb";
  std::string error;
  EXPECT_FALSE(commit(&error));
  EXPECT_EQ(error, "p/f: option c value holds a control byte");
}

// A start whose selection did not change writes nothing beside the program,
// so a read-only install starts; a selection that changed is written.
TEST_F(Startup, AnUnchangedSelectionIsNotWritten) {
  install(runtime_package("p"));
  ASSERT_TRUE(commit());
  EXPECT_FALSE(fs::exists(root / "state.toml"));  // nothing selected, nothing to keep

  write_text(root / "state.toml",
             "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\n");
  struct stat before {};
  ASSERT_EQ(::stat((root / "state.toml").c_str(), &before), 0);
  ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", nullptr));
  install(runtime_package("p"));
  ASSERT_TRUE(commit());
  struct stat after {};
  ASSERT_EQ(::stat((root / "state.toml").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a write renames a new file over it

  state().manager.selections["p"].features["f"].enabled = false;
  ASSERT_TRUE(commit());
  EXPECT_NE(read_text(root / "state.toml").find("enabled = false"), std::string::npos);
}

// A selection that cannot be recorded is reported and the game still runs;
// a mods folder that is not a folder makes mods unavailable, nothing more.
TEST_F(Startup, AFailedRecordIsReportedAndTheRunGoesOn) {
  install(runtime_package("p"));
  state().manager.selections["p"].features["f"] = {false, true, {}, {}};
  platform::set_atomic_write_fail_after_for_tests(1);
  testing::internal::CaptureStderr();
  std::string error;
  EXPECT_TRUE(commit(&error)) << error;
  const std::string err = testing::internal::GetCapturedStderr();
  platform::set_atomic_write_fail_after_for_tests(0);
  EXPECT_NE(err.find("korvalith: the mod selection could not be recorded: cannot publish state"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(root / "state.toml"));
  EXPECT_FALSE(state().active.fingerprint.empty());

  const fs::path file = fresh_dir("not_a_folder") / "mods";
  write_text(file, "a file where the mods folder should be");
  ASSERT_TRUE(mod_runtime_initialize(file, "g", 0, "", &error)) << error;
  EXPECT_TRUE(commit(&error)) << error;  // nothing changed: nothing written
  install(runtime_package("p"));
  state().manager.selections["p"].features["f"] = {true, true, {}, {}};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(commit(&error)) << error;
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "the mod selection could not be recorded: cannot create mods directory"),
            std::string::npos);
  EXPECT_EQ(read_text(file), "a file where the mods folder should be");
}

// A manifest that cannot be read hides its package, says why, and costs the
// package none of its saved selection: fixed, the package comes back on.
TEST_F(Startup, AnUnreadableManifestKeepsItsSavedSelection) {
  const fs::path manifest = root / "packages/p/1.0.0/manifest.toml";
  write_text(manifest, "format_version = = 1\n");
  write_text(root / "state.toml",
             "format_version = 2\n[[package]]\nid = \"p\"\nenabled = true\n"
             "[package.values]\nspeed = \"3\"\n");
  testing::internal::CaptureStderr();
  std::string error;
  ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", &error)) << error;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("korvalith: mod package p 1.0.0 skipped: " + manifest.string() + ": "),
            std::string::npos)
      << err;
  // Another change makes the start write the file.
  install(runtime_package("q"));
  state().manager.selections["q"].features["f"] = {true, true, {}, {}};
  ASSERT_TRUE(commit(&error)) << error;

  write_text(manifest, manifest_text_for_runtime("p"));
  ASSERT_TRUE(mod_runtime_initialize(root, "g", 0, "", &error)) << error;
  ASSERT_EQ(state().manager.skipped_manifests.size(), 0u);
  const ModSelection& p = state().manager.selections.at("p");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.values.at("speed"), "3");
}

// ---- main executable writes

class MainWrites : public RuntimeTest {
 protected:
  uint8_t* ram = nullptr;
  void SetUp() override {
    RuntimeTest::SetUp();
    map_guest_memory();
    ram = memory_get_ram_ptr();
    std::memset(ram + 0x10000, 0, 0x100);
    ram[0x10000] = 1, ram[0x10001] = 2;  // first write's guard
    ram[0x10010] = 3;                    // second write's guard
  }
  void plan(uint8_t second_guard) {
    ModPackage p = runtime_package("p");
    p.patches = {patch(T::main_exe, 0x80010000, {1, 2}, {0xA, 0xB}),
                 patch(T::main_exe, 0x80010010, {second_guard}, {0xC})};
    install(p);
    ASSERT_TRUE(commit());
  }
};

TEST_F(MainWrites, AppliedOnceAtTheEntryThroughAnySegment) {
  plan(3);
  mod_runtime_on_dispatch(0x80020000);  // not the entry
  EXPECT_EQ(ram[0x10000], 1);
  testing::internal::CaptureStdout();
  mod_runtime_on_dispatch(0x00010000);
  EXPECT_EQ(out(), "korvalith: applied mod plan " + mod_runtime_fingerprint() + "\n");
  EXPECT_EQ(ram[0x10000], 0xA);
  EXPECT_EQ(ram[0x10001], 0xB);
  EXPECT_EQ(ram[0x10010], 0xC);
  ram[0x10000] = 1;
  mod_runtime_on_dispatch(0x80010000);  // done: never again
  EXPECT_EQ(ram[0x10000], 1);
}

TEST_F(MainWrites, AGuardMismatchInTheSecondWriteWritesNothing) {
  plan(9);
  testing::internal::CaptureStderr();
  mod_runtime_on_dispatch(0x80010000);
  EXPECT_EQ(err(), "korvalith: mod plan " + mod_runtime_fingerprint() +
                       " rejected at 0x80010010 (expected-byte guard failed; booting unmodified)\n");
  EXPECT_EQ(ram[0x10000], 1);
  EXPECT_EQ(ram[0x10010], 3);
  EXPECT_TRUE(state().main_writes_done);
}

TEST_F(MainWrites, DiscOnlyPlanAnnouncesAndNoPlanStaysSilent) {
  testing::internal::CaptureStdout();
  mod_runtime_on_dispatch(0x80010000);  // initialised, no plan
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(state().main_writes_done);
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::disc_user, 0, {1}, {2})};
  install(p);
  ASSERT_TRUE(commit());
  testing::internal::CaptureStdout();
  mod_runtime_on_dispatch(0x80010000);
  EXPECT_EQ(out(), "korvalith: applied mod plan " + mod_runtime_fingerprint() + "\n");
  EXPECT_EQ(ram[0x10000], 1);
}

TEST_F(MainWrites, SaveStateRestoresAreCheckedAndReapplied) {
  plan(3);
  const std::string fp = mod_runtime_fingerprint();
  // A state saved after the mod was applied, restored before the entry ran.
  ram[0x10000] = 0xA, ram[0x10001] = 2, ram[0x10010] = 0xC;
  testing::internal::CaptureStdout();
  mod_runtime_on_savestate_loaded();
  EXPECT_EQ(out(), "korvalith: reapplied mod plan " + fp + " after savestate restore\n");
  EXPECT_EQ(ram[0x10001], 0xB);
  EXPECT_TRUE(state().main_writes_done);

  // RAM that is neither stock nor modded: nothing written, flag kept.
  state().main_writes_done = false;
  ram[0x10000] = 1, ram[0x10001] = 2, ram[0x10010] = 0x55;
  testing::internal::CaptureStderr();
  mod_runtime_on_savestate_loaded();
  EXPECT_EQ(err(), "korvalith: mod plan " + fp +
                       " rejected after savestate restore at 0x80010010 (expected-byte guard "
                       "failed)\n");
  EXPECT_EQ(ram[0x10000], 1);
  EXPECT_FALSE(state().main_writes_done);

  // No plan installed: nothing at all.
  reset_runtime();
  ram[0x10010] = 3;
  mod_runtime_on_savestate_loaded();
  EXPECT_EQ(ram[0x10010], 3);
}

TEST_F(MainWrites, GuardsNeverReadIoPorts) {
  ModPackage p = runtime_package("p");
  p.patches = {patch(T::main_exe, 0x1F801070, {0}, {0})};  // the interrupt status port
  install(p);
  ASSERT_TRUE(commit());
  testing::internal::CaptureStderr();
  mod_runtime_on_dispatch(0x80010000);
  EXPECT_NE(err().find("rejected at 0x1F801070"), std::string::npos);
}

// ---- disc sector patching

class DiscPatch : public RuntimeTest {
 protected:
  RuntimeMods& m = state();
  void SetUp() override {
    RuntimeTest::SetUp();
    m.active.ok = true;
    m.active.fingerprint = "fp";
  }
  void write(T target, uint64_t address, ModBytes expected, ModBytes replacement) {
    ModResolution::Write w;
    w.target = target;
    w.address = address;
    w.expected = std::move(expected);
    w.replacement = std::move(replacement);
    m.active.writes.push_back(w);
  }
  void overlay(T target, uint64_t offset, size_t size, uint8_t value) {
    ModResolution::Overlay o;
    o.target = target;
    o.offset = offset;
    o.data.assign(size, value);
    m.active.overlays.push_back(o);
  }
  void enable() {
    mod_runtime_index_sectors(m);
    mod_runtime_enable_disc_patches();
  }
  static std::vector<uint8_t> raw_sector(uint8_t mode, uint8_t submode) {
    std::vector<uint8_t> s(2352, 0);
    s[15] = mode;
    s[18] = submode;
    return s;
  }
};

TEST_F(DiscPatch, RawReadsOfForm1SectorsAlsoTakeTheUserPatches) {
  write(T::disc_raw, 2352 * 5 + 100, {0}, {0xAA});
  write(T::disc_user, 2048 * 5 + 0, {0}, {0xBB});
  write(T::disc_user, 2048 * 5 + 2047, {0}, {0xCC});
  enable();
  const struct {
    const char* what;
    uint8_t mode, submode;
    bool user;
  } rows[] = {{"mode 2 form 1", 2, 0x08, true},
              {"mode 2 form 2", 2, 0x28, false},
              {"mode 1", 1, 0, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> s = raw_sector(r.mode, r.submode);
    mod_runtime_patch_disc_sector(5, 1, s.data(), 2352);
    EXPECT_EQ(s[100], 0xAA);
    EXPECT_EQ(s[24], r.user ? 0xBB : 0);
    EXPECT_EQ(s[2071], r.user ? 0xCC : 0);
    EXPECT_EQ(s[23], 0);
    EXPECT_EQ(s[2072], 0);
  }
  std::vector<uint8_t> user(2048, 0);
  mod_runtime_patch_disc_sector(5, 0, user.data(), 2048);
  EXPECT_EQ(user[0], 0xBB);
  EXPECT_EQ(user[2047], 0xCC);
}

TEST_F(DiscPatch, UserReadsAndOverlaysSpanningSectors) {
  write(T::disc_user, 204800, {0}, {0x11});  // sector 100, position 0
  overlay(T::disc_user, 2000, 3000, 0x22);
  enable();
  std::vector<uint8_t> s(2048, 0);
  mod_runtime_patch_disc_sector(100, 0, s.data(), 2048);
  EXPECT_EQ(s[0], 0x11);
  std::vector<uint8_t> s0(2048, 0), s1(2048, 0), s2(2048, 0);
  mod_runtime_patch_disc_sector(0, 0, s0.data(), 2048);
  mod_runtime_patch_disc_sector(1, 0, s1.data(), 2048);
  mod_runtime_patch_disc_sector(2, 0, s2.data(), 2048);
  EXPECT_EQ(s0[1999], 0);
  EXPECT_EQ(s0[2000], 0x22);
  EXPECT_EQ(s0[2047], 0x22);
  EXPECT_EQ(std::count(s1.begin(), s1.end(), 0x22), 2048);
  EXPECT_EQ(s2[903], 0x22);
  EXPECT_EQ(s2[904], 0);
}

TEST_F(DiscPatch, AGuardMismatchDisablesPatchingForGood) {
  write(T::disc_user, 0, {0}, {0x11});
  write(T::disc_user, 2048 + 10, {5}, {0x22});  // sector 1 holds 0 there
  enable();
  std::vector<uint8_t> s0(2048, 0), s1(2048, 0), again(2048, 0);
  mod_runtime_patch_disc_sector(0, 0, s0.data(), 2048);
  EXPECT_EQ(s0[0], 0x11);
  testing::internal::CaptureStderr();
  mod_runtime_patch_disc_sector(1, 0, s1.data(), 2048);
  mod_runtime_patch_disc_sector(0, 0, again.data(), 2048);
  EXPECT_EQ(err(), "korvalith: disc mod plan fp rejected at LBA 1+10 (expected-byte guard failed; "
                   "disc overlay disabled)\n");
  EXPECT_EQ(s1[10], 0);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(s0[0], 0x11);  // delivered bytes stay
}

TEST_F(DiscPatch, NothingBeforeEnablingAndShortOrNullBuffersAreSafe) {
  write(T::disc_raw, 2352 * 3 + 2300, {0}, {0x33});
  overlay(T::disc_raw, 2352 * 3, 2352, 0x44);
  mod_runtime_index_sectors(m);
  std::vector<uint8_t> s(2352, 0);
  mod_runtime_patch_disc_sector(3, 1, s.data(), 2352);
  EXPECT_EQ(s[0], 0);
  mod_runtime_enable_disc_patches();
  mod_runtime_patch_disc_sector(3, 1, nullptr, 2352);
  mod_runtime_patch_disc_sector(3, 1, s.data(), 0);
  // A short raw read of sector 3 covers its first 2000 bytes only: the
  // write at 2300 is left out and the overlay stops at the buffer's end.
  std::vector<uint8_t> shorter(2001, 0);
  mod_runtime_patch_disc_sector(3, 1, shorter.data(), 2000);
  EXPECT_EQ(shorter[0], 0x44);
  EXPECT_EQ(shorter[1999], 0x44);
  EXPECT_EQ(shorter[2000], 0);
  mod_runtime_patch_disc_sector(3, 1, s.data(), 2352);
  EXPECT_EQ(s[2300], 0x44);  // the overlay runs after the write
}

}  // namespace

namespace {

// The disc reader's flat interface reaches the real hook (no placeholder
// left to win the link).
TEST_F(DiscPatch, TheFlatDiscReaderLaysThePatchesOver) {
  const fs::path iso = root / "cooked.iso";
  write_text(iso, std::string(2048 * 4, '\0'));
  write(T::disc_user, 2048 * 2 + 7, {0}, {0x5A});
  enable();
  IsoReaderHandle h = iso_open(iso.c_str());
  ASSERT_NE(h, nullptr);
  uint8_t s[2048];
  ASSERT_EQ(iso_read_sector(h, 2, s), 1);
  EXPECT_EQ(s[7], 0x5A);
  iso_close(h);
}

}  // namespace
