// Random bytes as input.ini, keybinds.ini and the [Keymap] section of
// config.ini, parsed from memory: every reader ends cleanly and leaves
// tables the rest of the input code can use.
#include <SDL.h>

#include <cstdint>
#include <string_view>

#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/psx_keybinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  controller_maps_by_guid.clear();
  input_config_apply_text(text);
  for (const auto& [guid, table] : controller_maps_by_guid)
    for (const PsxButtonMap& row : table)
      for (const InputSource& s : row.sources)
        if (s.kind < 1 || s.kind > 3 || s.number < 0 || s.number > 14) __builtin_trap();
  if (controller_deadzone < 0 || controller_deadzone > 32767) __builtin_trap();

  psx_keybinds_apply_text(text);
  u8 keys[SDL_NUM_SCANCODES];
  for (size_t i = 0; i < sizeof keys; ++i) keys[i] = 1;
  for (int p = 1; p <= 5; ++p) {
    u8 s[4];
    (void)psx_keybinds_pad_word(keys, p);
    psx_keybinds_sticks(keys, p, &s[0], &s[1], &s[2], &s[3]);
  }

  host_keymap_load(nullptr);
  host_keymap_apply_text(text);
  char label[32];
  for (int a = 0; a < kHostKeyActionCount; ++a) {
    (void)host_keymap_down(a, keys, 0);
    (void)host_keymap_label(a, label, sizeof label);
  }
  return 0;
}
