// Stand-in for the mod runtime's plugin registry until the runtime is built:
// enough for resolution to ask whether a plugin id is available.
#include <map>

#include "mods/mod_rules.h"
#include "mods/mod_runtime.h"

namespace KorvalithV4 {

namespace {

struct RegisteredPlugin {
  ModPluginRoutine activate = nullptr;
  ModPluginRoutine vblank = nullptr;
};

std::map<std::string, RegisteredPlugin>& registered_plugins() {
  static std::map<std::string, RegisteredPlugin> registry;
  return registry;
}

bool fill(const std::string& id, ModPluginRoutine routine, ModPluginRoutine RegisteredPlugin::*slot) {
  if (!routine || !valid_id(id)) return false;
  ModPluginRoutine& s = registered_plugins()[id].*slot;
  if (s) return false;
  s = routine;
  return true;
}

}  // namespace

bool mod_register_activation_plugin(const std::string& id, ModPluginRoutine routine) {
  return fill(id, routine, &RegisteredPlugin::activate);
}

bool mod_register_vblank_plugin(const std::string& id, ModPluginRoutine routine) {
  return fill(id, routine, &RegisteredPlugin::vblank);
}

bool mod_plugin_registered(const std::string& id) {
  auto it = registered_plugins().find(id);
  return it != registered_plugins().end() && (it->second.activate || it->second.vblank);
}

void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

}  // namespace KorvalithV4
