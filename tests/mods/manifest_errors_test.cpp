// Every manifest fault, each produced by one changed key of a valid package,
// with its exact message after the manifest path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod_fixture.h"

using namespace KorvalithV4;
using namespace mod_test;

namespace {

// Checks how the manifest reader words its refusals. The small builders assemble TOML tables that
// are complete apart from what a caller adds or overrides, and rows() pairs the resulting snippets
// with the expected text. The first test wraps each row in a whole manifest, reads it against one
// prepared package folder and compares the entire error string. The second covers failures worded
// by the TOML library or the file system, so it checks the path prefix and that some text follows.
// Both share the constants below and rely on the reader stopping at the first fault, since a
// message holds just one.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The digest of zero bytes, paired with empty.bin. With a correct hash, that row can fail on the
// emptiness of the payload and not on a checksum mismatch.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Has the form of a lowercase SHA-256, so it gets past the format check, but it is not the digest
// of data.bin. The overlay checksum row depends on both properties; derived() uses it where just
// the form matters.
const std::string kA64(64, 'a');

// Rows are filled by position, so the order of these members is part of the table. A new member
// belongs at the end with a default; inserted earlier, it would shift the values of every row that
// spells out the later ones.
struct Row {
  const char* what;
  // The expected text without the manifest path, which the test puts in front. A placeholder is
  // needed because the folder is known only at run time.
  std::string message;  // "{dir}" stands for the package folder
  std::string tables;   // after the [[target]]
  // Keys for the top level of the manifest. They cannot go into `tables`, because in TOML a bare
  // key after a table header belongs to that table.
  std::string top = "";
  // Rows about version limits lower this to one below the version a feature needs, for example 3
  // for sparse fields, which need 4. The unsupported cases use 6 and 0.
  int format_version = 5;
  // False gives a package without [[feature]] tables, which the derived_disc rows need because
  // feature-style packages are refused first. It is also needed when `top` holds `feature = []`,
  // since TOML does not allow [[feature]] to extend an array written inline.
  bool features = true;  // kFeatures before `tables`
  // A row that changes a later one of these must repeat the earlier defaults. An empty target
  // removes the [[target]] table altogether, while the row about the missing disc hash supplies
  // its own table with just a game_id.
  std::string id = "p", version = "1.0.0", name = "P", target = kTarget;
};

// `head` is separate so that a row can name an unknown feature and keep the rest valid. `rest`
// comes last and lands inside the [[patch]] table; left empty, it produces the row with no
// replacement at all.
std::string patch(const std::string& rest, const std::string& head = "feature = \"f\"\n") {
  // The guard is four bytes, so a matching literal needs eight hex digits: "01020304" fits, while
  // "0102" is two bytes and triggers the equal-length message. The address, 65536, is a multiple
  // of four, so alignment is not what fails in rows built here; the unaligned row writes its own
  // table with 65538.
  return "[[patch]]\n" + head + "target = \"main_exe\"\naddress = 65536\nexpected = \"00000000\"\n" +
         rest + "\n";
}
// `inner` is the body of an inline table, so it must stay on one line with its keys separated by
// commas.
std::string replace_from(const std::string& inner) {
  // Offsets count within the four guard bytes. A u32le at offset 1 would cover bytes 1 to 4, but
  // the last one is byte 3, hence the range message. With u8 the addend counts too: 250 plus the
  // largest value of the option must stay within 255, and the row expects that it does not.
  return patch("replace_from = { " + inner + " }");
}
// Takes one or more inline tables separated by commas; an empty string gives an empty array, which
// has its own message. Against the four-byte guard, a two-byte literal at offset 3 ends at 5 and
// is too long, and a u16le at the start covers bytes 0 and 1, so a literal at offset 1 overlaps
// it. The offset 9223372036854775807 is the largest signed 64-bit value, so the bounds check must
// give its message even where adding the width would overflow.
std::string fields(const std::string& inner) { return patch("fields = [ " + inner + " ]"); }
// The defaults describe a payload that exists and matches its hash, so a row can spoil the path,
// the hash or an extra key by itself. To change the hash, the file name must be passed as well.
std::string overlay(const std::string& rest, const std::string& file = "data.bin",
                    const std::string& sha = kAbcSha) {
  // The file name is pasted into a TOML basic string unescaped, so it is unescaped twice on the
  // way to the reader. The backslash row writes four backslashes in C++, which become two in the
  // TOML and one in the path that is checked.
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"" + file +
         "\"\nsha256 = \"" + sha + "\"\n" + rest + "\n";
}
// Both hashes are well-formed but made up, so rows built here must fail before or apart from any
// comparison of contents. Used in a package with features, even the plain form is refused, which
// is a row of its own.
std::string derived(const std::string& rest, const std::string& patch_name = "d.vcdiff") {
  return "[[derived_disc]]\npatch = \"" + patch_name + "\"\npatch_sha256 = \"" + kA64 +
         "\"\noutput_size = 10\noutput_sha256 = \"" + kA64 + "\"\n" + rest + "\n";
}
// Leaves out the kind, so `rest` must supply it along with the keys that kind needs. The snippet
// ends in a line break, as the other builders do, so that another table can follow it directly.
std::string constraint(const std::string& rest) {
  return "[[constraint]]\nfeature = \"f\"\n" + rest + "\n";
}
// Several rows join two snippets: the grid row declares an integer option s here and then appends
// a patch that refers to it. The declaration itself must be valid, or its own message would hide
// the one under test.
std::string option(const std::string& rest) { return "[[option]]\nfeature = \"f\"\n" + rest + "\n"; }
// Two calls with the same id and different labels make the duplicate row, which shows that the id
// alone decides what counts as a repeat.
std::string resource(const std::string& rest) {
  return "[[resource]]\nfeature = \"f\"\n" + rest + "\n";
}

// Some rows hold a second fault on purpose and so fix the order of checks. The MIPS row at version
// 2 names the unknown option zz yet expects the version message, and the replace_from row with
// both zeta and bogus expects bogus, although zeta is written first. Reordering checks in the
// reader can therefore break rows whose own rule still holds.
std::vector<Row> rows() {
  // Callers append the options list. Order in that list matters: with m before n, the rule asks
  // for M <= N, and the defaults in kFeatures are expected to break it.
  const std::string nd = "kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n";
  // Callers append the required feature and, for an option condition, the option and value
  // together; giving the value alone is a row of its own.
  const std::string rf = "kind = \"requires_feature\"\n";
  // Limits are probed just past the edge. A minimum of 0 with step 3 allows 0, 3, 6 and 9, so a
  // default of 10 is within the maximum of 10 but off the grid. Four bytes at 4294967293 end at
  // 4294967297, one beyond 4 GiB. Three bytes at raw offset 2350 end at 2353, across the 2352-byte
  // sector boundary. User offset 8796093022208 divided by 2048 is 4294967296, one more than 32
  // bits can hold.
  return {
      // Header, author links, targets, dependencies, conflicts.
      {"empty author link", "empty or duplicate author link name", "",
       "author_link = [{ name = \"\", url = \"https://a\" }]"},
      {"repeated author link", "empty or duplicate author link name", "",
       "author_link = [{ name = \"a\", url = \"https://a\" }, { name = \"a\", url = \"http://b\" }]"},
      {"upper-case scheme", "author link URL must use http or https", "",
       "author_link = [{ name = \"a\", url = \"HTTPS://a\" }]"},
      {"source url", "source URL must use http or https", "", "source_url = \"ftp://x\""},
      {"format 6", "unsupported format_version", "", "", 6},
      {"format 0", "unsupported format_version", "", "", 0},
      {"upper-case id", "invalid package id", "", "", 5, true, "Mod"},
      {"two-part version", "invalid semantic version", "", "", 5, true, "p", "1.0"},
      {"version leaves its folder", "invalid semantic version", "", "", 5, true, "p",
       "1.0.0-x/../../../y"},
      {"empty name", "package name is empty", "", "", 5, true, "p", "1.0.0", ""},
      {"resolver", "resolver must be declarative or builtin:<id>", "", "resolver = \"magic\""},
      {"save compatibility", "save_compatibility must be shared or isolated", "",
       "save_compatibility = \"x\""},
      {"empty game id", "target game_id is empty", "[[target]]\ngame_id = \"\"\n"},
      {"no target", "package has no [[target]] entries", "", "", 5, true, "p", "1.0.0", "P", ""},
      {"dependency id", "invalid dependency id", "[[dependency]]\nid = \"Bad\"\n"},
      {"conflict id", "invalid conflict id", "", "conflicts = [\"a/b\"]"},
      // Features, options, resources, constraints.
      {"repeated feature", "invalid or duplicate feature id", "[[feature]]\nid = \"f\"\nname = \"X\"\n"},
      {"feature name", "feature name is empty", "[[feature]]\nid = \"h\"\nname = \"\"\n"},
      {"empty feature array", "package has no [[feature]] entries", "", "feature = []", 5, false},
      {"option feature", "option references unknown feature",
       "[[option]]\nfeature = \"zz\"\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n"},
      {"repeated option", "invalid or duplicate option id",
       option("id = \"n\"\nlabel = \"X\"\ntype = \"boolean\"")},
      {"boolean default", "boolean default must be true or false",
       option("id = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\ndefault = \"yes\"")},
      {"choice default", "choice default is not declared",
       option("id = \"x\"\nlabel = \"X\"\ntype = \"choice\"\ndefault = \"mid\"\n"
              "choice = [{ value = \"lo\", label = \"Lo\" }]")},
      {"choice value with a line break", "choice value contains a control byte",
       option("id = \"x\"\nlabel = \"X\"\ntype = \"choice\"\ndefault = \"a\"\n"
              "choice = [{ value = \"a\", label = \"A\" }, { value = \"b\\nfeature:f=enabled\", label = \"B\" }]")},
      {"integer off grid", "invalid integer bounds/default",
       option("id = \"x\"\nlabel = \"X\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 10")},
      {"option type", "unknown option type", option("id = \"x\"\nlabel = \"X\"\ntype = \"float\"")},
      {"disabled_by itself", "option disabled_by references itself",
       option("id = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\ndisabled_by = \"x\"")},
      {"disabled_by integer", "option disabled_by must name a boolean option in the same feature",
       option("id = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\ndisabled_by = \"n\"")},
      {"resource below 5", "resources require format_version 5", "", "resource = []", 4},
      {"resource feature", "resource references unknown feature",
       "[[resource]]\nfeature = \"zz\"\nid = \"r\"\nlabel = \"R\"\n"},
      {"repeated resource", "invalid or duplicate resource id",
       resource("id = \"r\"\nlabel = \"R\"") + resource("id = \"r\"\nlabel = \"S\"")},
      {"resource label", "resource label is empty", resource("id = \"r\"\nlabel = \"\"")},
      {"resource format", "resource format must be file or directory",
       resource("id = \"r\"\nlabel = \"R\"\nformat = \"blob\"")},
      {"constraint below 3", "constraints require format_version 3", constraint(nd), "", 2},
      {"constraint feature", "constraint references unknown feature",
       "[[constraint]]\nfeature = \"zz\"\nkind = \"x\"\n"},
      {"direction", "ordered_integer direction must be nondecreasing or nonincreasing",
       constraint("kind = \"ordered_integer\"\ndirection = \"up\"\noptions = [\"n\", \"m\"]")},
      {"one option", "ordered_integer requires at least two options",
       constraint(nd + "options = [\"n\"]")},
      {"boolean in order", "ordered_integer must reference same-feature integer options",
       constraint(nd + "options = [\"n\", \"b\"]")},
      {"repeated in order", "ordered_integer contains a duplicate option",
       constraint(nd + "options = [\"n\", \"n\"]")},
      {"defaults out of order", "constraint defaults are invalid: M must be less than or equal to N",
       constraint(nd + "options = [\"m\", \"n\"]")},
      {"requires below 4", "requires_feature constraints require format_version 4",
       constraint(rf + "requires_feature = \"g\""), "", 3},
      {"requires unknown feature", "requires_feature references unknown feature",
       constraint(rf + "requires_feature = \"zz\"")},
      {"requires value only",
       "requires_feature option constraint requires both requires_option and requires_value",
       constraint(rf + "requires_feature = \"f\"\nrequires_value = \"1\"")},
      {"requires unknown option", "requires_feature references unknown option",
       constraint(rf + "requires_feature = \"f\"\nrequires_option = \"zz\"\nrequires_value = \"1\"")},
      {"requires bad value", "requires_feature references invalid option value",
       constraint(rf + "requires_feature = \"f\"\nrequires_option = \"n\"\nrequires_value = \"11\"")},
      {"constraint kind", "unknown constraint kind", constraint("kind = \"magic\"")},
      // Patches.
      {"patch feature", "patch references unknown feature",
       patch("replace = \"01020304\"", "feature = \"zz\"\n")},
      {"negative address", "patch address is negative",
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = -1\nexpected = \"00\"\n"
       "replace = \"01\"\n"},
      {"negative offset", "patch offset is negative",
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\nexpected = \"00\"\n"
       "replace = \"01\"\n"},
      {"patch target", "patch target must be main_exe, disc_raw, or disc_user",
       "[[patch]]\nfeature = \"f\"\ntarget = \"ram\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n"},
      {"0x prefix", "patch expected must be non-empty hex",
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"0x00\"\n"
       "replace = \"01\"\n"},
      {"odd digits", "patch expected must be non-empty hex",
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"000\"\n"
       "replace = \"01\"\n"},
      {"no replacement", "patch requires exactly one of replace, replace_from, or fields", patch("")},
      {"two replacements", "patch requires exactly one of replace, replace_from, or fields",
       patch("replace = \"01020304\"\nfields = [{ replace = \"01\" }]")},
      {"short replace", "patch expected/replace must be equal-length non-empty hex",
       patch("replace = \"0102\"")},
      {"replace_from below 2", "replace_from requires format_version 2",
       replace_from("option = \"n\", encoding = \"u8\""), "", 1},
      {"replace_from key", "replace_from has unknown field: bogus",
       replace_from("option = \"n\", encoding = \"u8\", zeta = 1, bogus = 1")},
      {"replace_from offset", "replace_from offset must not be negative",
       replace_from("option = \"n\", encoding = \"u8\", offset = -1")},
      {"replace_from encoding", "replace_from encoding is unsupported",
       replace_from("option = \"n\", encoding = \"u24\"")},
      {"mips below 3", "typed MIPS encodings and omit_when_default require format_version 3",
       replace_from("option = \"zz\", encoding = \"mips_lui_ori_u32\""), "", 2},
      {"omit below 3", "typed MIPS encodings and omit_when_default require format_version 3",
       replace_from("option = \"n\", encoding = \"u8\", omit_when_default = true"), "", 2},
      {"replace_from boolean", "replace_from must reference a same-feature integer option",
       replace_from("option = \"b\", encoding = \"u8\"")},
      {"replace_from range", "replace_from value exceeds expected byte range",
       replace_from("option = \"n\", encoding = \"u32le\", offset = 1")},
      {"replace_from fit", "replace_from option range/addend does not fit encoding",
       replace_from("option = \"n\", encoding = \"u8\", addend = 250")},
      {"mips unaligned",
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at "
       "offset zero without an addend",
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 65538\n"
       "expected = \"0000043C00008434\"\n"
       "replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"},
      {"mips unlinked", "typed MIPS encoding guard is not a linked LUI/ORI register pair",
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 65536\n"
       "expected = \"0000043C00008534\"\n"
       "replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"},
      {"fields below 4", "sparse patch fields require format_version 4",
       fields("{ replace = \"01\" }"), "", 3},
      {"no fields", "sparse patch fields must not be empty", fields("")},
      {"field key", "sparse patch field has unknown field: bogus",
       fields("{ replace = \"01\", bogus = 1 }")},
      {"field offset", "sparse patch field offset must not be negative",
       fields("{ offset = -1, replace = \"01\" }")},
      {"field both kinds", "sparse patch field requires exactly one of literal replace or option encoding",
       fields("{ replace = \"01\", addend = 1 }")},
      {"field neither kind",
       "sparse patch field requires exactly one of literal replace or option encoding",
       fields("{ offset = 1 }")},
      {"field option only", "sparse dynamic field requires option and encoding",
       fields("{ option = \"n\" }")},
      {"field encoding", "sparse dynamic field encoding is unsupported",
       fields("{ option = \"n\", encoding = \"u24\" }")},
      {"field boolean", "sparse dynamic field must reference a same-feature integer option",
       fields("{ option = \"b\", encoding = \"u8\" }")},
      {"field fit", "sparse dynamic field option range/addend does not fit encoding",
       fields("{ option = \"n\", encoding = \"u8\", addend = -1 }")},
      {"field mips short guard",
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend",
       fields("{ option = \"n\", encoding = \"mips_lui_ori_u32\" }")},
      {"field empty literal", "sparse patch literal field must be non-empty hex",
       fields("{ replace = \"\" }")},
      {"field past guard", "sparse patch field exceeds expected guard",
       fields("{ offset = 3, replace = \"0102\" }")},
      {"dynamic past guard", "sparse patch field exceeds expected guard",
       fields("{ offset = 9223372036854775807, option = \"n\", encoding = \"u16le\" }")},
      {"fields overlap", "sparse patch fields overlap",
       fields("{ option = \"n\", encoding = \"u16le\" }, { offset = 1, replace = \"01\" }")},
      {"past 4 GiB", "main_exe patch exceeds 32-bit guest address space",
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 4294967293\n"
       "expected = \"00000000\"\nreplace = \"01020304\"\n"},
      {"sector crossing", "disc patch may not cross a sector boundary",
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 2350\nexpected = \"000000\"\n"
       "replace = \"010203\"\n"},
      {"lba", "disc patch LBA exceeds runtime index range",
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 8796093022208\n"
       "expected = \"00\"\nreplace = \"01\"\n"},
      {"half condition", "patch condition requires both when_option and when_value",
       patch("replace = \"01020304\"\nwhen_option = \"b\"")},
      {"conflicting conditions", "patch has conflicting conditions for b",
       patch("replace = \"01020304\"\nwhen_option = \"b\"\nwhen_value = \"true\"\n"
             "when = { b = \"false\" }")},
      {"condition option", "patch references unknown option",
       patch("replace = \"01020304\"\nwhen = { zz = \"1\" }")},
      {"condition value", "patch condition has invalid option value",
       patch("replace = \"01020304\"\nwhen = { b = \"maybe\" }")},
      {"when_integer below 4", "when_integer requires format_version 4",
       patch("replace = \"01020304\"\nwhen_integer = { option = \"n\", op = \"eq\", value = 1 }"),
       "", 3},
      {"when_integer key", "when_integer has unknown field: x",
       patch("replace = \"01020304\"\nwhen_integer = { option = \"n\", op = \"eq\", value = 1, x = 1 }")},
      {"when_integer op", "when_integer op must be eq, ne, lt, le, gt, or ge",
       patch("replace = \"01020304\"\nwhen_integer = { option = \"n\", op = \"is\", value = 1 }")},
      {"when_integer boolean", "when_integer must reference a same-feature integer option",
       patch("replace = \"01020304\"\nwhen_integer = { option = \"b\", op = \"eq\", value = 1 }")},
      {"when_integer bounds", "when_integer value is outside option bounds",
       patch("replace = \"01020304\"\nwhen_integer = { option = \"n\", op = \"lt\", value = 11 }")},
      {"when_integer grid", "when_integer equality value is not selectable",
       option("id = \"s\"\nlabel = \"S\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 2\ndefault = 0") +
           patch("replace = \"01020304\"\nwhen_integer = { option = \"s\", op = \"ne\", value = 3 }")},
      // Overlays, plugins, derived discs.
      {"overlay in legacy package", "disc overlays require explicit [[feature]] ownership",
       overlay(""), "", 5, false},
      {"overlay feature", "overlay references unknown feature",
       "[[overlay]]\nfeature = \"zz\"\n"},
      {"overlay target", "overlay target must be disc_raw or disc_user",
       "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n"},
      {"overlay offset", "overlay offset is negative",
       "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = -1\n"},
      {"overlay parent", "overlay file path is unsafe", overlay("", "../data.bin")},
      {"overlay backslash", "overlay file path is unsafe", overlay("", "\\\\data.bin")},
      {"overlay drive", "overlay file path is unsafe", overlay("", "C:data.bin")},
      {"overlay trailing slash", "overlay file path is unsafe", overlay("", "sub/")},
      {"overlay folder itself", "overlay file path is unsafe", overlay("", "sub/..")},
      {"overlay upper-case hash", "overlay hashes must be lowercase SHA-256",
       overlay("", "data.bin", std::string(64, 'A'))},
      {"overlay expected hash", "overlay hashes must be lowercase SHA-256",
       overlay("expected_sha256 = \"abc\"")},
      {"overlay missing file", "cannot open {dir}/none.bin", overlay("", "none.bin")},
      {"overlay empty file", "overlay payload is empty", overlay("", "empty.bin", kEmptySha)},
      {"overlay checksum", "overlay payload checksum failed", overlay("", "data.bin", kA64)},
      {"overlay condition", "overlay condition requires both when_option and when_value",
       overlay("when_value = \"true\"")},
      {"when_feature below 4", "overlay when_feature requires format_version 4",
       overlay("when_feature = { package = \"p\", feature = \"f\", enabled = true }"), "", 3},
      {"when_feature key", "overlay when_feature has unknown field: x",
       overlay("when_feature = { package = \"p\", feature = \"f\", enabled = true, x = 1 }")},
      {"when_feature id", "overlay when_feature references an invalid id",
       overlay("when_feature = { package = \"P\", feature = \"f\", enabled = true }")},
      {"overlay without disc hash",
       "feature disc overlays require an exact disc_sha256 on every [[target]]", overlay(""), "", 5,
       true, "p", "1.0.0", "P", "[[target]]\ngame_id = \"g\"\n"},
      {"plugin in legacy package", "plugins require explicit [[feature]] ownership",
       "[[plugin]]\nfeature = \"legacy\"\nid = \"x\"\n", "", 4, false},
      {"plugin below 5", "plugins require format_version 5",
       "[[plugin]]\nfeature = \"f\"\nid = \"x\"\n", "", 4},
      {"plugin feature", "plugin references unknown feature",
       "[[plugin]]\nfeature = \"zz\"\nid = \"x\"\n"},
      {"plugin id", "invalid plugin id", "[[plugin]]\nfeature = \"f\"\nid = \"X\"\n"},
      {"plugin condition", "plugin condition has invalid option value",
       "[[plugin]]\nfeature = \"f\"\nid = \"x\"\nwhen = { c = \"mid\" }\n"},
      {"derived disc with features",
       "derived_disc is a legacy conversion artifact and may not be used by feature-style packages",
       derived("")},
      {"derived kind", "derived_disc kind must be vcdiff", derived("kind = \"bsdiff\""), "", 5, false},
      {"derived path", "derived_disc patch path is unsafe", derived("", "../d.vcdiff"), "", 5,
       false},
      {"derived hash", "derived_disc hashes must be lowercase SHA-256",
       "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'A') +
           "\"\noutput_size = 10\noutput_sha256 = \"" + kA64 + "\"\n",
       "", 5, false},
      {"derived size", "derived_disc output_size must be positive",
       "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + kA64 +
           "\"\noutput_size = 0\noutput_sha256 = \"" + kA64 + "\"\n",
       "", 5, false},
      {"derived condition", "derived_disc references unknown option",
       derived("when = { zz = \"1\" }"), "", 5, false},
      {"derived asset", "derived_disc patch asset is missing: missing.vcdiff",
       derived("", "missing.vcdiff"), "", 5, false},
      {"derived asset is a folder", "derived_disc patch asset is missing: sub",
       derived("", "sub"), "", 5, false},
  };
}

}  // namespace

TEST(ManifestErrors, EachFaultGivesItsMessageAfterThePath) {
  // One folder serves the whole table. Rows differ in manifest text alone, so the asset files are
  // prepared once, before the loop.
  const auto dir = fresh_dir("pkg");
  // These three bytes must stay in step with kAbcSha; otherwise rows that use the default overlay
  // could stop at the checksum instead of their own fault.
  write_text(dir / "data.bin", "abc");
  write_text(dir / "empty.bin", "");
  write_text(dir / "d.vcdiff", "patch");
  // A real folder, so the rows naming "sub/" and "sub/.." are refused for the form of the path and
  // not for absence. The derived disc row naming "sub" shows that a folder does not count as a
  // patch asset, even though the path exists.
  std::filesystem::create_directories(dir / "sub");
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    // The line break between the features and the row's tables keeps the first header on a line of
    // its own, as TOML requires.
    const std::string text = manifest(r.format_version, r.top,
                                      (r.features ? kFeatures : "") + "\n" + r.tables, r.id,
                                      r.version, r.name, r.target);
    // Declared inside the loop so that neither a partly filled package nor an old message carries
    // over from the previous row.
    ModPackage p;
    std::string error;
    // An expectation, not an assertion, so one wrong row does not keep the later ones from
    // running; the trace above names the row in the output.
    EXPECT_FALSE(read_in(dir, text, p, &error));
    std::string want = r.message;
    // The 5 is the length of "{dir}", and just the first occurrence is replaced. For the missing
    // file, "cannot open {dir}/none.bin" becomes the full path inside the package folder.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    // Equality over the whole string also catches a path added twice or extra text at the end,
    // which a search for the message would let through.
    EXPECT_EQ(error, (dir / "manifest.toml").string() + ": " + want);
  }
}

// The wording after the path belongs to the library and may differ between its releases, so it is
// not compared here.
TEST(ManifestErrors, LibraryFaultsCarryThePathAndKeepTheirOwnText) {
  const auto dir = fresh_dir("pkg");
  const std::string path = (dir / "manifest.toml").string() + ": ";
  struct {
    const char* what;
    // Cases written without manifest() are the ones that need a broken or incomplete header. In
    // the UTF-8 case, the byte 0xFF can never occur in valid UTF-8.
    std::string text;
  } cases[] = {
      {"syntax", "format_version = = 1\n"},
      {"name missing, reported before the version check",
       "format_version = 9\nid = \"p\"\nversion = \"1.0.0\"\n"},
      {"description of another type", manifest(1, "description = 5", "")},
      {"conflicts not strings", manifest(1, "conflicts = [1]", "")},
      {"not UTF-8", manifest(1, "description = \"\xff\"", "")},
      {"nested too deep", manifest(1, "x = " + std::string(200, '[') + std::string(200, ']'), "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModPackage p;
    std::string error;
    EXPECT_FALSE(read_in(dir, c.text, p, &error));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    // A message made of the prefix alone would pass the check above but tell the user nothing.
    EXPECT_GT(error.size(), path.size());
  }
  // The remaining case has no text to parse, so it calls read_manifest directly on a path that was
  // never written. The message must name the path that was asked for, not manifest.toml.
  ModPackage p;
  std::string error;
  EXPECT_FALSE(ModPackageManager::read_manifest(dir / "absent.toml", p, &error));
  EXPECT_EQ(error.rfind((dir / "absent.toml").string() + ": ", 0), 0u) << error;
  // The error argument is optional: with a null pointer the reader must still return false and
  // must not write through it.
  EXPECT_FALSE(ModPackageManager::read_manifest(dir / "absent.toml", p, nullptr));
}
