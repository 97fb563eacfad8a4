// The registry of plugins compiled into the program, the runs of the
// installed plan's plugins at start-up and at every vblank, and the four
// built-in plugins.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "frontend/frontend_service.h"
#include "geometry/gte_precision.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "mods/mod_c_api.h"
#include "mods/mod_rules.h"
#include "mods/mod_runtime.h"

namespace KorvalithV4 {

namespace {

// Keeps a process-wide table from plugin id to routines and calls the ones the active plan names.
// Registration fills the table, for the built-in plugins through the static objects at the end;
// the resolver asks mod_plugin_registered before it puts an id into a plan. At activation and at
// vblank the plan is walked, not the table, so the order of calls is the plan's. The built-in
// routines read their options or resource through the C API and hand the result to the loading,
// disc, geometry or bezel settings.
struct RegisteredPlugin {
  ModPluginRoutine activate = nullptr;
  ModPluginRoutine vblank = nullptr;
};

std::map<std::string, RegisteredPlugin>& registered_plugins() {
  // Built on first use, because registration can run during static initialisation, when a plain
  // global defined in another file might not exist yet.
  static std::map<std::string, RegisteredPlugin> registry;
  return registry;
}

bool fill(const std::string& id, ModPluginRoutine routine, ModPluginRoutine RegisteredPlugin::*slot) {
  if (!routine || !valid_id(id)) return false;
  // A new id gets an entry with two null slots. The slots fill separately, so one id can have both
  // an activation and a vblank routine, but a filled slot keeps its first routine and refuses a
  // second.
  ModPluginRoutine& s = registered_plugins()[id].*slot;
  if (s) return false;
  s = routine;
  return true;
}

void invoke(const std::string& id, ModPluginRoutine RegisteredPlugin::*slot) {
  const auto it = registered_plugins().find(id);
  // An unknown id or an empty slot does nothing, which lets a plugin register just one of its two
  // routines.
  if (it != registered_plugins().end() && it->second.*slot) (it->second.*slot)();
}

void run_plan_plugins(ModPluginRoutine RegisteredPlugin::*slot) {
  RuntimeMods& m = state();
  // Nothing runs before the runtime is initialised or under a refused plan.
  if (!m.initialized || !m.active.ok) return;
  for (const ModResolution::Plugin& p : m.active.plugins) {
    // Set only for the length of the call, so code reached from the routine can tell which entry
    // is running. It points into m.active.plugins, so a routine must not alter that list.
    m.current_plugin = &p;
    invoke(p.id, slot);
    m.current_plugin = nullptr;
  }
}

}  // namespace

bool mod_register_activation_plugin(const std::string& id, ModPluginRoutine routine) {
  return fill(id, routine, &RegisteredPlugin::activate);
}

bool mod_register_vblank_plugin(const std::string& id, ModPluginRoutine routine) {
  return fill(id, routine, &RegisteredPlugin::vblank);
}

bool mod_plugin_registered(const std::string& id) {
  const auto it = registered_plugins().find(id);
  return it != registered_plugins().end() && (it->second.activate || it->second.vblank);
}

void mod_invoke_activation_plugin(const std::string& id) { invoke(id, &RegisteredPlugin::activate); }

void mod_invoke_vblank_plugin(const std::string& id) { invoke(id, &RegisteredPlugin::vblank); }

// Removes the built-in plugins as well, and their static registration does not run a second time.
void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

}  // namespace KorvalithV4

using namespace KorvalithV4;

extern "C" void mod_runtime_activate_plugins() { run_plan_plugins(&RegisteredPlugin::activate); }

extern "C" void mod_runtime_on_vblank() { run_plan_plugins(&RegisteredPlugin::vblank); }

extern "C" int psx_mod_register_activation_plugin(const char* id, PsxModPluginRoutine routine) {
  // The null test must come first, because building a std::string from a null pointer is
  // undefined. A null routine is refused later, in fill.
  return id && mod_register_activation_plugin(id, routine) ? 1 : 0;
}

extern "C" int psx_mod_register_vblank_plugin(const char* id, PsxModPluginRoutine routine) {
  return id && mod_register_vblank_plugin(id, routine) ? 1 : 0;
}

// ---- built-in plugins

namespace {

bool option_is(const char* package, const char* feature, const char* option, const char* want) {
  char value[16];
  return psx_mod_option_value(package, feature, option, value, sizeof value) &&
         std::strcmp(value, want) == 0;
}

// A base-10 number the whole text spells, above 0.
bool positive_option(const char* package, const char* feature, const char* option, uint32_t& out) {
  char value[32];
  if (!psx_mod_option_value(package, feature, option, value, sizeof value)) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  const unsigned long long v = std::strtoull(value, &end, 10);
  // Refuses an empty text, trailing characters as in "4x", a number too big for strtoull, a
  // leading minus (which strtoull accepts and wraps), zero, and values beyond 32 bits. `out` then
  // keeps its old value.
  if (end == value || *end || errno || value[0] == '-' || v == 0 || v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

constexpr const char* kFastPackage = "psx.enhancement.fast-loading";
constexpr const char* kCdPackage = "psx.enhancement.cd-speed";
constexpr const char* kPgxpPackage = "psx.enhancement.pgxp";

void builtin_fast_loading_activate() {
  uint32_t multiplier = 0;
  // "uncapped" wins over a stored multiplier. A zero multiplier is passed on this path alone,
  // since positive_option refuses 0.
  if (option_is(kFastPackage, "fast-loading", "uncapped", "true"))
    psx_mod_set_load_acceleration(0, 0);
  else if (positive_option(kFastPackage, "fast-loading", "multiplier", multiplier))
    psx_mod_set_load_acceleration(multiplier, 0);
  else
    psx_mod_set_load_acceleration(4, 0);
}

void builtin_cd_speed_activate() {
  uint32_t value = 0;
  // Instant mode passes 0 first and the budget second, 32 when the option gives no usable number;
  // otherwise the multiplier goes first, 4 by default, and the budget is 0.
  if (option_is(kCdPackage, "cd-speed", "instant", "true")) {
    if (positive_option(kCdPackage, "cd-speed", "instant_budget", value))
      psx_mod_set_disc_speed(0, value);
    else
      psx_mod_set_disc_speed(0, 32);
  } else if (positive_option(kCdPackage, "cd-speed", "multiplier", value)) {
    psx_mod_set_disc_speed(value, 0);
  } else {
    psx_mod_set_disc_speed(4, 0);
  }
}

void builtin_pgxp_activate() {
  gte_geometry_correction_set(1);
  gpu_texture_correction_set(1);
  // Set in both cases, so an earlier 1 does not outlive the option.
  pgxp_set_cpu_mode(option_is(kPgxpPackage, "pgxp", "cpu_mode", "true") ? 1 : 0);
}

void builtin_bezel_activate() {
  char path[1024];
  if (psx_mod_current_resource_path("artwork", path, sizeof path))
    psx_mod_set_bezel_artwork(path);
  else
    std::printf("korvalith: bezel artwork enabled with no image selected\n");
}

struct RegisterLoading {
  // Runs while register_loading is constructed; a plan resolved before that would find these ids
  // unavailable.
  RegisterLoading() {
    mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
  }
} register_loading;

struct RegisterPgxp {
  RegisterPgxp() { mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }
} register_pgxp;

struct RegisterBezel {
  RegisterBezel() { mod_register_activation_plugin("psx.bezel", builtin_bezel_activate); }
} register_bezel;

}  // namespace
