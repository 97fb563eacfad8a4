// Mod runtime: the one process-wide record of the installed plan, the
// start-up calls that fill it, the hooks the core, the disc reader and the
// GPU call, the derived-disc builder and the registry of plugins compiled
// into the program.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_packages.h"
#include "mods/mod_resolution.h"
#include "platform/types.h"

namespace KorvalithV4 {

using ModSectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

struct RuntimeMods {
  ModPackageManager manager{std::filesystem::path()};
  ModResolution active;
  ModResolution last_resolution;
  ModSectorIndex raw_write_sectors;
  ModSectorIndex user_write_sectors;
  ModSectorIndex raw_overlay_sectors;
  ModSectorIndex user_overlay_sectors;
  std::string game_id;
  std::string error;
  std::string exe_sha256;
  std::string disc_sha256;
  std::filesystem::path disc_path;
  std::filesystem::path derived_disc_path;
  uint32_t entry_pc = 0;
  bool initialized = false;
  bool main_writes_done = false;
  bool disc_patches_enabled = false;
  bool disc_patches_rejected = false;
  const ModResolution::Plugin* current_plugin = nullptr;
};

// Built on first use; lives until process exit.
RuntimeMods& state();

// Start-up, in this order: initialize, then commit (or the netplay clear).
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id,
                            uint32_t entry_pc, const std::filesystem::path& exe_path,
                            std::string* error);
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error);
bool mod_runtime_clear_for_netplay(std::string* error);
const std::string& mod_runtime_fingerprint();
// Empty when the plan has no derived disc: the caller mounts its own.
const std::filesystem::path& mod_runtime_effective_disc_path();

// Rebuilds the four sector maps from `active` (done at every install).
void mod_runtime_index_sectors(RuntimeMods& m);

// Writes one main_exe write into guest memory and flags it as new code.
void apply_main_write(const ModResolution::Write& write);

// ---- derived disc and image hashing
bool materialize_derived_disc(RuntimeMods& state, const ModResolution& plan,
                              std::filesystem::path& out, std::string* error);
// With a `purpose` (as "for the installed mods"), a hash still running after
// kHashNoticeNs says once on stdout what it is checking and why. `damaged`
// (when given) tells a failure after the image opened (a sector it cannot
// give, named in the error) from a file that is not there at all.
bool sha256_file(const std::filesystem::path& image, std::string& digest, std::string* error,
                 const char* purpose = nullptr, bool* damaged = nullptr);
constexpr uint64_t kHashNoticeNs = 1000000000;
// Test hook: the clock the notice is timed with (null: the program's clock).
void mod_hash_set_clock_for_tests(uint64_t (*now_ns)());
bool sha256_disc_range(const std::filesystem::path& image, ModPatchTarget target, uint64_t offset,
                       uint64_t length, std::string& digest, std::string* error);
// The file holding a cue sheet's raw sectors; other paths come back as given.
std::filesystem::path raw_image_path(const std::filesystem::path& image, std::string* error);

// ---- plugin registry
using ModPluginRoutine = void (*)();

// Registration never replaces a routine: the first one of a slot wins.
bool mod_register_activation_plugin(const std::string& id, ModPluginRoutine routine);
bool mod_register_vblank_plugin(const std::string& id, ModPluginRoutine routine);
// The id has an entry with at least one routine.
bool mod_plugin_registered(const std::string& id);
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
void mod_clear_plugins_for_tests();
// Forgets every function-entry routine (registered by plugins at activation).
void mod_clear_function_entry_plugins();

}  // namespace KorvalithV4

extern "C" {
void mod_runtime_enable_disc_patches();
void mod_runtime_on_dispatch(u32 pc);
void mod_runtime_on_savestate_loaded();
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* data, int length);
void mod_runtime_activate_plugins();
void mod_runtime_on_vblank();
}
