// BIOS profiles: a TOML description of one BIOS image for the code
// generator (where it is, where it loads, the tables the translation needs).
// Read strictly: the first fault throws.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KorvalithV4 {

struct BiosVectorSpec {
  uint32_t ram_addr = 0;
  uint32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  uint32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAliasSpec {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct AddressCopySpec {
  std::string name;
  uint32_t rom_lo = 0;
  uint32_t rom_hi = 0;
  uint32_t ram_lo = 0;
  uint32_t runtime_base = 0;
  bool dispatch_from_ram = false;  // dispatch_key "ram" (else "rom")
  bool kernel_bless = false;
};

struct BiosProfileConfig {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  std::string name;
  std::string id;
  std::filesystem::path rom;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  std::string image_sha256;
  bool redistributable = false;
  std::filesystem::path seeds;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVectorSpec> bios_vectors;
  std::vector<BiosAliasSpec> bios_aliases;
  std::vector<AddressCopySpec> address_copies;
  std::vector<uint32_t> install_slots;
  uint32_t shell_entry_phys = 0;
  uint32_t deliver_event_ret = 0;
};

// Throws std::runtime_error (or toml11's own error for a missing key or a
// wrong type) on the first fault.
BiosProfileConfig load_bios_config(const std::filesystem::path& path);

}  // namespace KorvalithV4
