// The mod C interface: option values and resources of the running plugin's
// package, guest memory, the mod memory areas, display queries and the
// function-entry hooks.
#include "mods/mod_c_api.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "mods/mod_runtime.h"

namespace {

using KorvalithV4::RuntimeMods;
using KorvalithV4::state;

// One registration: the routine to run when the guest enters pc. The id is held as a copy, so the
// caller's string may go away after registering, but the routine must stay callable until the list
// is cleared.
struct FunctionEntryPlugin {
  std::string id;
  uint32_t pc;
  PsxModFunctionEntryRoutine callback;
};

// The list is built on the first call, so a registration made while other static objects are still
// being constructed finds it ready.
std::vector<FunctionEntryPlugin>& function_entry_plugins() {
  static std::vector<FunctionEntryPlugin> plugins;
  return plugins;
}

}  // namespace

// Must not run from inside a callback: psx_mod_function_entry is then still iterating over this
// vector.
void KorvalithV4::mod_clear_function_entry_plugins() { function_entry_plugins().clear(); }

namespace {

bool plan_ready() {
  const RuntimeMods& m = state();
  return m.initialized && m.active.ok;
}

// The size counts the terminator: "abc" needs 4, and with size 3 nothing is written and 0 comes
// back. An empty text also gives 0, so callers cannot tell it from a missing one.
int copy_text(const std::string& text, char* out, uint32_t size) {
  if (text.empty() || text.size() + 1 > size) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

}  // namespace

extern "C" int psx_mod_option_value(const char* package_id, const char* feature_id,
                                    const char* option_id, char* out, uint32_t size) {
  // Done before the argument checks, so even a refused call leaves a terminated string in a usable
  // buffer.
  if (out && size) out[0] = 0;
  if (!package_id || !feature_id || !option_id || !out || !size || !plan_ready()) return 0;
  return copy_text(state().manager.feature_option_value(package_id, feature_id, option_id), out,
                   size);
}

extern "C" int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size) {
  if (out && size) out[0] = 0;
  if (!resource_id || !*resource_id || !out || !size || !plan_ready()) return 0;
  const RuntimeMods& m = state();
  if (!m.current_plugin) return 0;
  // Package and feature come from the running plugin, so the caller can name only its own
  // feature's resources. The first match decides, even when its path does not fit.
  for (const auto& r : m.active.resources) {
    if (r.package_id == m.current_plugin->package_id &&
        r.feature_id == m.current_plugin->feature_id && r.resource_id == resource_id)
      return copy_text(r.path.string(), out, size);
  }
  return 0;
}

extern "C" int psx_mod_game_started(void) { return fntrace_is_game_started(); }

extern "C" uint32_t psx_mod_read_byte(uint32_t address) { return psx_read_byte(address) & 0xFFu; }
extern "C" uint32_t psx_mod_read_half(uint32_t address) { return psx_read_half(address) & 0xFFFFu; }
extern "C" uint32_t psx_mod_read_word(uint32_t address) { return psx_read_word(address); }
extern "C" void psx_mod_write_byte(uint32_t address, uint8_t value) { psx_write_byte(address, value); }
extern "C" void psx_mod_write_half(uint32_t address, uint16_t value) { psx_write_half(address, value); }
extern "C" void psx_mod_write_word(uint32_t address, uint32_t value) { psx_write_word(address, value); }

extern "C" void psx_mod_write_code_word(uint32_t address, uint32_t value) {
  psx_write_word(address, value);
  // The mask drops the top three address bits, so 0x80010000 and 0xA0010000 both mark 0x00010000.
  dirty_ram_mark_executable_range(address & 0x1FFFFFFFu, 4);
}

extern "C" uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment) {
  return psx_mod_memory_alloc(size, alignment);
}

extern "C" uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment) {
  return psx_mod_gpu_dma_memory_alloc(size, alignment);
}

extern "C" int psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }

extern "C" uint32_t psx_mod_display_width(void) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return uint32_t(info.width);
}

extern "C" uint32_t psx_mod_display_height(void) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return uint32_t(info.height);
}

extern "C" int psx_mod_register_function_entry_plugin(const char* id, uint32_t pc,
                                                      PsxModFunctionEntryRoutine routine) {
  if (!id || !*id || !pc || !routine) return 0;
  // Only the pair of id and pc must be unique: one id may hook several functions, and several ids
  // may share one.
  for (const FunctionEntryPlugin& p : function_entry_plugins())
    if (p.id == id && p.pc == pc) return 0;
  function_entry_plugins().push_back({id, pc, routine});
  return 1;
}

extern "C" void psx_mod_function_entry(CPUState* cpu, uint32_t pc) {
  if (!cpu) return;
  // Every match runs, in registration order. The compare is exact: a hook on 0x80010000 does not
  // fire for 0x00010000.
  for (const FunctionEntryPlugin& p : function_entry_plugins())
    if (p.pc == pc) p.callback(cpu, pc);
}
