// Manifests that read: defaults, the implicit feature, and the limits of
// every check that must still pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mod_fixture.h"

using namespace KorvalithV4;
using namespace mod_test;

namespace {

// Failure is recorded with EXPECT_TRUE because gtest's ASSERT macros only compile in functions
// returning void. A failed read therefore still hands p back to the caller, and the reader's own
// message appears in the log.
ModPackage read_ok(const std::string& text) {
  const auto dir = fresh_dir("pkg");
  // Overlay cases name this file, and its three bytes are what their size and hash refer to.
  write_text(dir / "data.bin", "abc");
  ModPackage p;
  std::string error;
  EXPECT_TRUE(read_in(dir, text, p, &error)) << error;
  return p;
}

// SHA-256 of the text "abc", the content read_ok writes to data.bin. Changing that content means
// changing this value too.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(ManifestRead, MinimalManifestGetsTheLegacyFeatureAndDefaults) {
  const auto dir = fresh_dir("pkg");
  ModPackage p;
  std::string error;
  // Fatal on failure, since the checks below index into features and targets.
  ASSERT_TRUE(read_in(dir,
                      "format_version = 1\nid = \"my-mod_2.1\"\nversion = \"1.2.3-rc.1\"\n"
                      "name = \"My Mod\"\nauthor = \"Ann\"\ndescription = \"Does things\"\n"
                      "[[target]]\ngame_id = \"g\"\n",
                      p, &error))
      << error;
  EXPECT_EQ(p.format_version, 1);
  EXPECT_EQ(p.resolver, "declarative");
  EXPECT_EQ(p.save_compatibility, "shared");
  EXPECT_EQ(p.directory, dir);
  // The text has no feature table, so the reader builds one feature and fills its name, author and
  // description from the package's own fields.
  ASSERT_EQ(p.features.size(), 1u);
  const ModFeature& f = p.features[0];
  EXPECT_EQ(f.id, "legacy");
  EXPECT_EQ(f.name, "My Mod");
  EXPECT_EQ(f.author, "Ann");
  EXPECT_EQ(f.description, "Does things");
  EXPECT_EQ(f.group, "General");
  EXPECT_TRUE(f.implicit);
  // The implicit feature starts switched off, so installing such a package turns nothing on by
  // itself.
  EXPECT_FALSE(f.default_enabled);
  // A target without an executable hash reads as an empty string rather than an error.
  EXPECT_TRUE(p.targets[0].exe_sha256.empty());
}

TEST(ManifestRead, AcceptedEdgesReadAsWritten) {
  struct Case {
    const char* what;
    std::string text;
    // Runs on the package that read_ok returns, so each row keeps its manifest text and its
    // expectations together.
    std::function<void(const ModPackage&)> check;
  };
  // An eight-byte guard shared by the two cases that use the mips_lui_ori_u32 encoding.
  const std::string mips_guard = "expected = \"0000043C00008434\"\n";
  const Case cases[] = {
      {"source link, builtin resolver, dependency default",
       manifest(1, "source_url = \"https://x\"\nresolver = \"builtin:\"",
                "[[dependency]]\nid = \"b\"\n"),
       [](const ModPackage& p) {
         EXPECT_EQ(p.source_name, "Project page");
         EXPECT_EQ(p.resolver, "builtin:");
         // The dependency table gives only an id, and the missing version becomes the wildcard.
         EXPECT_EQ(p.dependencies[0].version, "*");
       }},
      {"legacy options belong to legacy whatever they say",
       manifest(1, "",
                "[[option]]\nfeature = \"other\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                "default = true\n"
                "[[option]]\nid = \"i\"\nlabel = \"I\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
                "step = 3\ndefault = 9\n"
                "[[option]]\nid = \"j\"\nlabel = \"J\"\ntype = \"integer\"\nmin = -5\nmax = 5\n"
                "default = -5\n"),
       [](const ModPackage& p) {
         // The manifest says "other", a feature it never declares; in this format the name is
         // replaced instead of refused.
         EXPECT_EQ(p.options[0].feature, "legacy");
         EXPECT_EQ(p.options[0].default_value, "false");  // a TOML boolean is not a string
         // With min 0 and step 3 the allowed values are 0, 3, 6 and 9, so 9 is the last one on the
         // grid even though max is 10.
         EXPECT_EQ(p.options[1].default_value, "9");
         EXPECT_EQ(p.options[1].step, 3);
         // No step was written, so it becomes 1. The default of -5 equals min, which shows the
         // lower bound is inclusive.
         EXPECT_EQ(p.options[2].step, 1);
       }},
      {"hex with spaces and underscores, disc alias, sector ends, order by index",
       manifest(1, "",
                "[[patch]]\ntarget = \"main_exe\"\naddress = 4294967292\n"
                "expected = \"DE AD_be ef\"\nreplace = \"01020304\"\n"
                "[[patch]]\ntarget = \"disc\"\noffset = 2350\nexpected = \"0000\"\nreplace = \"0101\"\n"
                "[[patch]]\ntarget = \"disc_user\"\noffset = 2046\nexpected = \"0000\"\n"
                "replace = \"0101\"\n"),
       [](const ModPackage& p) {
         // Separators are dropped before the digits are paired. The address also sits at its
         // limit: 4294967292 plus 4 bytes ends exactly at 2^32.
         EXPECT_EQ(p.patches[0].expected, (ModBytes{0xDE, 0xAD, 0xBE, 0xEF}));
         // The short name "disc" means the raw image. Offset 2350 plus 2 bytes ends exactly at
         // 2352, the size of a raw CD sector.
         EXPECT_EQ(p.patches[1].target, ModPatchTarget::disc_raw);
         // User data has 2048 bytes per sector, so 2046 plus 2 bytes just fits.
         EXPECT_EQ(p.patches[2].target, ModPatchTarget::disc_user);
         // Without an order key a patch takes its zero-based position in the list, here the third
         // entry.
         EXPECT_EQ(p.patches[2].order, 2);
       }},
      {"replace_from limits and the linked pair",
       manifest(3, "",
                kFeatures +
                    "[[option]]\nfeature = \"f\"\nid = \"s\"\nlabel = \"S\"\ntype = \"integer\"\n"
                    "min = -5\nmax = 5\ndefault = 0\n"
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\n"
                    "expected = \"00\"\nreplace_from = { option = \"s\", encoding = \"u8\", "
                    "addend = 5 }\norder = -3\n"
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 65536\n" +
                    mips_guard +
                    "replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\", "
                    "omit_when_default = true }\n"),
       [](const ModPackage& p) {
         // The addend moves the option's range of -5 to 5 up to 0 to 10, which fits an unsigned
         // byte. An addend of 4 would let -5 become -1.
         EXPECT_EQ(p.patches[0].addend, 5);
         // A written order wins over the list position and may be negative.
         EXPECT_EQ(p.patches[0].order, -3);
         EXPECT_EQ(p.patches[1].encoding, ModValueEncoding::mips_lui_ori_u32);
         EXPECT_TRUE(p.patches[1].omit_when_default);
       }},
      {"sparse fields that only touch, and a mips field leaving its opcode bytes",
       manifest(4, "",
                kFeatures +
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 65536\n"
                    "expected = \"00000000\"\nfields = [{ option = \"n\", encoding = \"u16le\" }, "
                    "{ offset = 2, replace = \"01\" }]\n"
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 65536\n" +
                    mips_guard +
                    "fields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\" }, "
                    "{ offset = 2, replace = \"0102\" }]\n"),
       [](const ModPackage& p) {
         ASSERT_EQ(p.patches[0].fields.size(), 2u);
         // The u16le field covers bytes 0 and 1 and this one starts at 2, so they touch without
         // overlapping. Byte 3 belongs to neither field, which is allowed.
         EXPECT_EQ(p.patches[0].fields[1].offset, 2u);
         EXPECT_EQ(p.patches[0].fields[1].replace, (ModBytes{1}));
         EXPECT_EQ(p.patches[1].fields[0].option, "n");
         // A field driven by an option carries no fixed bytes. In this patch the fixed field at
         // offset 2 shares the eight-byte span with the mips field, because that encoding leaves
         // bytes 2 and 3 alone.
         EXPECT_TRUE(p.patches[1].fields[0].replace.empty());
       }},
      {"conditions: repeated pair, lowest key first, when_integer lt off the grid",
       manifest(4, "",
                kFeatures +
                    "[[option]]\nfeature = \"f\"\nid = \"s\"\nlabel = \"S\"\ntype = \"integer\"\n"
                    "min = 0\nmax = 10\nstep = 2\ndefault = 0\n"
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\n"
                    "expected = \"00\"\nreplace = \"01\"\nwhen_option = \"n\"\nwhen_value = \"1\"\n"
                    "when = { n = \"1\", c = \"hi\" }\n"
                    "when_integer = { option = \"s\", op = \"lt\", value = 3 }\n"),
       [](const ModPackage& p) {
         const ModPatch& q = p.patches[0];
         // The pair n = 1 arrives twice, through when_option and through the when table, and is
         // kept once. The result is ordered by key, so c precedes n.
         EXPECT_EQ(q.conditions, (ModConditions{{"c", "hi"}, {"n", "1"}}));
         // The single-condition fields mirror the first entry after sorting, so the manifest's own
         // when_option of "n" is replaced by "c".
         EXPECT_EQ(q.when_option, "c");
         EXPECT_EQ(q.when_value, "hi");
         EXPECT_TRUE(q.has_when_integer);
         // The option steps through 0, 2, 4 and so on, never reaching 3, yet "less than 3" still
         // has a meaning: it holds for 0 and 2.
         EXPECT_EQ(q.when_integer_op, ModIntegerPredicateOp::lt);
       }},
      {"overlays: normalised names, orders by index, when_feature",
       manifest(5, "",
                kFeatures + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\n"
                            "file = \"sub/../data.bin\"\nsha256 = \"" + kAbcSha + "\"\n" +
                    "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 16\n"
                    "file = \"./data.bin\"\nsha256 = \"" + kAbcSha + "\"\n" +
                    "when_feature = { package = \"other\", feature = \"x\", enabled = false }\n" +
                    "[[overlay]]\nfeature = \"g\"\ntarget = \"disc_user\"\noffset = 32\n"
                    "file = \"data.bin\"\nsha256 = \"" + kAbcSha + "\"\n"),
       [](const ModPackage& p) {
         ASSERT_EQ(p.overlays.size(), 3u);
         // The path is normalised by name, so "sub/.." cancels out although read_ok creates no
         // such folder.
         EXPECT_EQ(p.overlays[0].file, p.directory / "data.bin");
         EXPECT_EQ(p.overlays[1].file, p.directory / "data.bin");
         EXPECT_EQ(p.overlays[2].order, 2);
         EXPECT_EQ(p.overlays[0].size, 3u);
         EXPECT_TRUE(p.overlays[1].has_when_feature);
         // Presence has its own flag, so a condition asking for a disabled feature is not mistaken
         // for no condition.
         EXPECT_FALSE(p.overlays[1].when_feature_enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(read_ok(c.text));
  }
}

TEST(ManifestRead, DerivedDiscDefaultsToVcdiffAndKeepsItsFirstCondition) {
  const auto dir = fresh_dir("pkg");
  write_text(dir / "d.vcdiff", "x");
  // Well-formed as a hash but not the hash of "x", so a successful read shows that the patch
  // content is not compared with it at this stage.
  const std::string a64(64, 'a');
  ModPackage p;
  std::string error;
  ASSERT_TRUE(read_in(dir,
                      manifest(1, "",
                               "[[option]]\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                               "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" +
                                   a64 + "\"\noutput_size = 734003200\noutput_sha256 = \"" + a64 +
                                   "\"\nwhen = { o = \"true\" }\n"),
                      p, &error))
      << error;
  ASSERT_EQ(p.derived_discs.size(), 1u);
  // The manifest names no kind, so this is the default.
  EXPECT_EQ(p.derived_discs[0].kind, "vcdiff");
  EXPECT_EQ(p.derived_discs[0].patch, dir / "d.vcdiff");
  EXPECT_EQ(p.derived_discs[0].output_size, 734003200u);
  // The one pair in the when table is also copied to the single-condition fields.
  EXPECT_EQ(p.derived_discs[0].when_option, "o");
  EXPECT_EQ(p.derived_discs[0].when_value, "true");
}

TEST(ManifestRead, TextReaderNeverThrowsOnGarbage) {
  ModPackage p;
  std::string error;
  // An unfinished table header is a TOML syntax error, which must come back as false with a
  // message.
  EXPECT_FALSE(read_manifest_text("[[", "m.toml", p, &error));
  // Searching backwards from position 0 can match only at the start, so this checks the file name
  // prefix and leaves the parser's wording free.
  EXPECT_EQ(error.rfind("m.toml: ", 0), 0u);
}

// The disc-hash rule binds overlay offsets to one image; an empty overlay
// list binds nothing, so a target without a disc hash still reads.
TEST(ManifestRead, EmptyOverlayListNeedsNoDiscHash) {
  const std::string features = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
  // The last argument supplies a target with only a game id, so no disc hash is present.
  const ModPackage p = read_ok(manifest(5, "overlay = []", features, "p", "1.0.0", "P",
                                        "[[target]]\ngame_id = \"g\"\n"));
  EXPECT_TRUE(p.overlays.empty());
  EXPECT_TRUE(p.targets.at(0).disc_sha256.empty());
}
