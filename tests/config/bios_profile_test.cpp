/*
 * Checks load_bios_config by writing small TOML profiles to a fresh folder, loading them and
 * comparing the fields or the error text. The input is built from a program part and a shared
 * recompiler part, so a case can leave out or break one piece while the rest stays valid. The
 * files have to be on disk before the load, because paths are resolved against the folder that
 * holds .git and the ROM search looks at real directory entries.
 */
#include "config/bios_profile.h"

#include <gtest/gtest.h>

#include "config/bios_rom.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace KorvalithV4;
using config_test::fresh_dir;
using config_test::write_text;

namespace {

// Addresses are hex strings, with or without 0x ("0xA0", "B0"), while table_count is a TOML
// integer: 0x1_0000_0005 is 2^32 + 5, so a 32-bit field keeps 5.
const char* kRecompiler =
    "[recompiler]\nseeds = \"seeds.txt\"\n"
    "[[recompiler.bios_vectors]]\nram_addr = \"0xA0\"\nindex_reg = 9\ntable_rom_addr = "
    "\"BFC10000\"\ntable_count = 0x1_0000_0005\n"
    "[[recompiler.bios_aliases]]\nram_addr = \"B0\"\ntarget_key = \"0xBFC00100\"\n"
    "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n"
    "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"BFC10000\"\nrom_hi = "
    "\"BFC18000\"\nram_lo = \"500\"\nruntime_base = \"0\"\ndispatch_key = \"ram\"\n"
    "[[recompiler.install_slots]]\nram_addr = \"0x200\"\n"
    "[recompiler.runtime_exports]\nshell_entry_phys = \"0x30000\"\n";

// The program text has to end in a newline, or the [recompiler] header would land on its last line
// and break the TOML.
std::string profile(const std::string& program) { return program + kRecompiler; }

// A load that succeeds gives "(no error)", so a refusal that goes missing shows up as a failed
// comparison of two strings.
std::string error_of(const fs::path& p) {
  try {
    load_bios_config(p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(BiosProfile, ReadsEveryTable) {
  const fs::path d = fresh_dir("profile");
  write_text(d / ".git", "");
  write_text(d / "bios/openbios.bin", "x");
  // The profile lies one folder below .git, so the expected paths tell apart the project root d
  // and the profile's own folder d/profiles.
  write_text(d / "profiles/p.toml",
             profile("[program]\nname = \"Open\"\nrom = \"bios/openbios.bin\"\nexe = \"x.exe\"\n"
                     "load_address = \"0xBFC00000\"\ntext_size = \"80000\"\n"
                     "[program.image]\nsha256 = \"ab\"\nredistributable = true\n"));
  const BiosProfileConfig c = load_bios_config(d / "profiles/p.toml");
  EXPECT_EQ(c.project_root, d);
  EXPECT_EQ(c.rom, d / "bios/openbios.bin");
  EXPECT_EQ(c.entry_pc, 0xBFC00000u);  // defaults to the load address
  EXPECT_EQ(c.text_size, 0x80000u);
  EXPECT_TRUE(c.redistributable);
  EXPECT_EQ(c.seeds, d / "seeds.txt");
  EXPECT_EQ(c.out_dir, d / "generated");
  EXPECT_TRUE(c.strict);
  // Taken from the ROM's file name without .bin; the exe key would have given "x" and the name key
  // "Open".
  EXPECT_EQ(c.out_stem, "openbios");
  ASSERT_EQ(c.bios_vectors.size(), 1u);
  EXPECT_EQ(c.bios_vectors[0].table_count, 5u);  // low 32 bits
  EXPECT_EQ(c.bios_vectors[0].index_reg, 9u);
  ASSERT_EQ(c.bios_aliases.size(), 1u);
  EXPECT_EQ(c.bios_aliases[0].target_key, 0xBFC00100u);
  ASSERT_EQ(c.address_copies.size(), 1u);
  EXPECT_TRUE(c.address_copies[0].dispatch_from_ram);
  EXPECT_EQ(c.install_slots, std::vector<uint32_t>{0x200});
  EXPECT_EQ(c.shell_entry_phys, 0x30000u);
  // The profile leaves this export out, and an absent one reads as 0.
  EXPECT_EQ(c.deliver_event_ret, 0u);
}

TEST(BiosProfile, RomFoundByModelToken) {
  const fs::path d = fresh_dir("token");
  write_text(d / ".git", "");
  // Differs from the profile's SCPH1001.BIN in case and extension, so only the model token can
  // link the two.
  write_text(d / "bios/scph1001.rom", "x");
  write_text(d / "p.toml", profile("[game]\nname = \"B\"\nrom = \"bios/SCPH1001.BIN\"\n"
                                   "load_address = \"BFC00000\"\ntext_size = \"80000\"\n"));
  EXPECT_EQ(load_bios_config(d / "p.toml").rom, d / "bios/scph1001.rom");
  EXPECT_EQ(bios_model_token("my-scph5501.BIN"), "SCPH5501");
  // A folder at the named path is searched the same way.
  fs::create_directories(d / "bios/SCPH1001.BIN");
  // The folder just made is empty, so the match comes from the directory around it.
  EXPECT_EQ(resolve_bios_rom(d / "bios/SCPH1001.BIN"), d / "bios/scph1001.rom");
  // The "bios" subfolder of the folder is searched after it.
  EXPECT_EQ(resolve_bios_rom(d / "SCPH1001.BIN"), d / "bios/scph1001.rom");
}

TEST(BiosProfile, RefusedProfilesAndTheirMessages) {
  const fs::path d = fresh_dir("refused");
  write_text(d / ".git", "");
  // b.bin is never written, yet the last load in this test succeeds: reading a profile does not
  // need the ROM to exist.
  const std::string ok_prog =
      "[program]\nname = \"B\"\nrom = \"b.bin\"\nload_address = \"BFC00000\"\ntext_size = \"1\"\n";
  const std::string p = (d / "p.toml").string();
  struct Row { std::string text; std::string message; };
  const Row rows[] = {
      {"[runtime]\nx = 1\n" + profile(ok_prog),
       p + ": a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. "
           "Runtime options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating "
           "is expressed by [recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, "
           "deliver_event_ret enables the kernel-call HLE tier.)"},
      {kRecompiler, p + ": missing [program] (or [game]) block"},
      {profile("[program]\nname = \"B\"\nload_address = \"0\"\ntext_size = \"1\"\n"),
       p + ": [program] missing 'rom' or 'exe' field"},
      {profile("[game]\nname = \"B\"\nrom = \"b.bin\"\nload_address = \"q\"\ntext_size = \"1\"\n"),
       "config field 'program.load_address': expected hex string, got 'q' (stoul)"},
      {ok_prog, p + ": missing [recompiler] block"},
      {ok_prog + "[recompiler]\nout_dir = \"x\"\n", p + ": [recompiler] missing 'seeds' field"},
      {ok_prog + "[recompiler]\nseeds = \"s\"\n[recompiler.address_model]\nnormalize_mask = \"FFFFFFFF\"\n",
       p + ": address_model.normalize_mask must be 0x1FFFFFFF"},
      {ok_prog + "[recompiler]\nseeds = \"s\"\n[[recompiler.address_model.copy]]\nname = \"k\"\n"
                 "rom_lo = \"0\"\nrom_hi = \"0\"\nram_lo = \"0\"\nruntime_base = \"0\"\n"
                 "dispatch_key = \"RAM\"\n",
       p + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {"[program\n", "TOML syntax error in " + p + ": "},
  };
  for (const Row& r : rows) {
    write_text(d / "p.toml", r.text);
    const std::string got = error_of(d / "p.toml");
    // Only the start is compared, because the parser's own details follow the syntax error prefix.
    // A message shorter than expected still fails, as substr then returns all of it.
    EXPECT_EQ(got.substr(0, r.message.size()), r.message) << r.text;
  }
  EXPECT_EQ(error_of(d / "none.toml"), "config file not found: " + (d / "none.toml").string());
  // Wrong TOML types are toml11's own errors.
  write_text(d / "p.toml", ok_prog + "[recompiler]\nseeds = \"s\"\nstrict = \"yes\"\n");
  EXPECT_NE(error_of(d / "p.toml"), "(no error)");
  write_text(d / "p.toml", ok_prog + "[recompiler]\nseeds = \"s\"\nout_stem = \"st\"\nstrict = false\n");
  const BiosProfileConfig c = load_bios_config(d / "p.toml");
  EXPECT_EQ(c.out_stem, "st");
  EXPECT_FALSE(c.strict);
}
