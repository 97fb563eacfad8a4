// Mod runtime: the per-dispatch hook the machine core calls, and the
// registry of plugins compiled into the program.
#pragma once
#include <string>

#include "platform/types.h"

void mod_runtime_on_dispatch(u32 pc);
// After a state load: guard bytes checked and the plan's writes applied again.
void mod_runtime_on_savestate_loaded();

namespace KorvalithV4 {

using ModPluginRoutine = void (*)();

// Registration never replaces a routine: the first one of a slot wins.
bool mod_register_activation_plugin(const std::string& id, ModPluginRoutine routine);
bool mod_register_vblank_plugin(const std::string& id, ModPluginRoutine routine);
// The id has an entry with at least one routine.
bool mod_plugin_registered(const std::string& id);
void mod_clear_plugins_for_tests();

}  // namespace KorvalithV4
