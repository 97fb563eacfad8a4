/*
 * Turns one TOML profile into a filled BiosProfileConfig, stopping at the first fault with an
 * exception, so a caller gets a whole result or none. The loader parses the file and finds the
 * project root before anything else, because the image, seeds and output paths are built on that
 * root. It then reads the program table and hands the recompiler table to helpers that append to
 * the same config object. Small readers for optional keys supply defaults where a key is absent.
 */
#include "config/bios_profile.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "config/bios_rom.h"
#include "config/project_root.h"
#include "config/toml_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

// The default applies only when the key is absent; a key that is present goes through hex_key, and
// the label goes with it.
uint32_t hex_opt(const toml::value& t, const char* key, const char* label, uint32_t def) {
  return t.contains(key) ? hex_key(t, key, label) : def;
}

// An optional key: absent gives the default, a wrong type still throws.
template <typename T>
T opt(const toml::value& t, const char* key, T def) {
  return t.contains(key) ? toml::find<T>(t, key) : def;
}

// TOML integers are signed 64-bit and the cast keeps the low 32 bits, so -1 reads as 0xFFFFFFFF.
// The key is required.
uint32_t low32(const toml::value& t, const char* key) {
  return static_cast<uint32_t>(toml::find<int64_t>(t, key));
}

// Array-of-tables under `key`, or none.
const toml::array* array_of(const toml::value& t, const char* key) {
  // The pointer refers into the parsed document, so it is valid only while that document lives. A
  // key that holds something other than an array throws.
  return t.contains(key) ? &toml::find(t, key).as_array() : nullptr;
}

// The named file, else a file with the same model token nearby.
fs::path resolve_image(const fs::path& root, const std::string& value) {
  // An absolute value replaces the root when joined, so a profile may name an image outside the
  // project.
  const fs::path p = fs::absolute(root / value);
  // With an error code, a failed lookup counts as "not there" and leads to the search instead of
  // throwing. A directory also goes to the search.
  std::error_code ec;
  if (p.empty() || (fs::exists(p, ec) && !fs::is_directory(p, ec))) return p;
  return resolve_bios_rom(p);
}

void read_copies(const toml::value& rec, const std::string& where, BiosProfileConfig& c) {
  if (!rec.contains("address_model")) return;
  const toml::value& am = toml::find(rec, "address_model");
  // The mask may be left out, but no other value is accepted, and it isn't stored. It folds the
  // MIPS segment mirrors onto one physical address: 0xBFC00000 & 0x1FFFFFFF gives 0x1FC00000.
  if (am.contains("normalize_mask") &&
      hex_key(am, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
    throw std::runtime_error(
        fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", where));
  if (const toml::array* copies = array_of(am, "copy")) {
    for (const toml::value& e : *copies) {
      AddressCopySpec s;
      s.name = toml::find<std::string>(e, "name");
      s.rom_lo = hex_key(e, "rom_lo", "address_model.copy.rom_lo");
      s.rom_hi = hex_key(e, "rom_hi", "address_model.copy.rom_hi");
      s.ram_lo = hex_key(e, "ram_lo", "address_model.copy.ram_lo");
      s.runtime_base = hex_key(e, "runtime_base", "address_model.copy.runtime_base");
      // Required, with no default: each copy has to say which of its two addresses is the dispatch
      // key.
      const std::string key = toml::find<std::string>(e, "dispatch_key");
      if (key != "ram" && key != "rom")
        throw std::runtime_error(fmt::format(
            "{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", where,
            s.name, key));
      s.dispatch_from_ram = key == "ram";
      s.kernel_bless = opt<bool>(e, "kernel_bless", false);
      c.address_copies.push_back(std::move(s));
    }
  }
}

void read_recompiler(const toml::value& rec, const std::string& where, const std::string& image,
                     BiosProfileConfig& c) {
  if (!rec.contains("seeds"))
    throw std::runtime_error(fmt::format("{}: [recompiler] missing 'seeds' field", where));
  // Needs project_root to be set already; relative paths in the profile count from there, not from
  // the working directory.
  c.seeds = fs::absolute(c.project_root / toml::find<std::string>(rec, "seeds"));
  c.out_dir = fs::absolute(c.project_root / (rec.contains("out_dir")
                                                 ? toml::find<std::string>(rec, "out_dir")
                                                 : std::string("generated")));
  c.strict = opt<bool>(rec, "strict", true);
  // The default stem comes from the file name written in the profile, not from the resolved c.rom,
  // so a substitute image found nearby leaves the output names unchanged.
  c.out_stem = rec.contains("out_stem") ? toml::find<std::string>(rec, "out_stem")
                                        : derive_out_stem(fs::path(image).filename().string());
  if (const toml::array* a = array_of(rec, "bios_vectors")) {
    for (const toml::value& e : *a) {
      BiosVectorSpec v;
      v.ram_addr = hex_key(e, "ram_addr", "bios_vectors.ram_addr");
      v.index_reg = low32(e, "index_reg");
      v.table_rom_addr = hex_key(e, "table_rom_addr", "bios_vectors.table_rom_addr");
      v.table_count = low32(e, "table_count");
      // Zero stands for a table with no RAM address given.
      v.table_ram_addr = hex_opt(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
      c.bios_vectors.push_back(v);
    }
  }
  if (const toml::array* a = array_of(rec, "bios_aliases")) {
    for (const toml::value& e : *a)
      c.bios_aliases.push_back({hex_key(e, "ram_addr", "bios_aliases.ram_addr"),
                                hex_key(e, "target_key", "bios_aliases.target_key")});
  }
  read_copies(rec, where, c);
  if (const toml::array* a = array_of(rec, "install_slots")) {
    for (const toml::value& e : *a)
      c.install_slots.push_back(hex_key(e, "ram_addr", "install_slots.ram_addr"));
  }
  if (rec.contains("runtime_exports")) {
    const toml::value& ex = toml::find(rec, "runtime_exports");
    // Both exports stay 0 when their key, or the whole table, is absent.
    c.shell_entry_phys = hex_opt(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
    c.deliver_event_ret = hex_opt(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
  }
}

}  // namespace

BiosProfileConfig load_bios_config(const fs::path& path) {
  BiosProfileConfig c;
  // Made absolute first because every later message names the file through this path.
  c.config_path = fs::absolute(path);
  const std::string where = c.config_path.string();
  std::error_code ec;
  if (!fs::exists(c.config_path, ec))
    throw std::runtime_error(fmt::format("config file not found: {}", where));
  toml::value root;
  // Only these two errors are rethrown with the file's path added; others from the parser pass
  // through as they are.
  try {
    root = parse_toml_file(c.config_path);
  } catch (const toml::syntax_error& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", where, e.what()));
  } catch (const TomlTooLarge& e) {
    throw std::runtime_error(fmt::format("{}: {}", where, e.what()));
  }
  c.project_root = find_project_root(c.config_path);
  if (root.contains("runtime"))
    throw std::runtime_error(fmt::format(
        "{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. "
        "Runtime options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is "
        "expressed by [recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, "
        "deliver_event_ret enables the kernel-call HLE tier.)",
        where));
  // If both tables exist, "program" wins and "game" is not read.
  const char* table = root.contains("program") ? "program"
                      : root.contains("game")  ? "game"
                                               : nullptr;
  if (!table)
    throw std::runtime_error(fmt::format("{}: missing [program] (or [game]) block", where));
  const toml::value& prog = toml::find(root, table);
  c.name = toml::find<std::string>(prog, "name");
  c.id = opt<std::string>(prog, "id", {});
  // Likewise "rom" wins over "exe".
  const char* image_key = prog.contains("rom") ? "rom" : prog.contains("exe") ? "exe" : nullptr;
  if (!image_key)
    throw std::runtime_error(fmt::format("{}: [program] missing 'rom' or 'exe' field", where));
  const std::string image = toml::find<std::string>(prog, image_key);
  c.rom = resolve_image(c.project_root, image);
  c.load_address = hex_key(prog, "load_address", "program.load_address");
  // Read after load_address, which is its default: an image loaded at 0xBFC00000 with no entry_pc
  // starts at 0xBFC00000.
  c.entry_pc = hex_opt(prog, "entry_pc", "program.entry_pc", c.load_address);
  c.text_size = hex_key(prog, "text_size", "program.text_size");
  if (prog.contains("image")) {
    const toml::value& img = toml::find(prog, "image");
    // The hash is only recorded here, not compared with the image; empty means the profile gives
    // none.
    c.image_sha256 = opt<std::string>(img, "sha256", {});
    c.redistributable = opt<bool>(img, "redistributable", false);
  }
  if (!root.contains("recompiler"))
    throw std::runtime_error(fmt::format("{}: missing [recompiler] block", where));
  read_recompiler(toml::find(root, "recompiler"), where, image, c);
  return c;
}

}  // namespace KorvalithV4
