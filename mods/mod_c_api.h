// The flat interface plugins compiled into the program use to reach the mod
// runtime and the guest. Text queries empty the caller's buffer first and
// answer 1 only when a whole non-empty text was copied.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"

extern "C" {

typedef void (*PsxModPluginRoutine)(void);
typedef void (*PsxModFunctionEntryRoutine)(CPUState* cpu, uint32_t pc);

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id,
                         char* out, uint32_t size);
int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size);
int psx_mod_game_started(void);
uint32_t psx_mod_read_byte(uint32_t address);
uint32_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint8_t value);
void psx_mod_write_half(uint32_t address, uint16_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
// A word store that also flags the word as code written at run time.
void psx_mod_write_code_word(uint32_t address, uint32_t value);
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment);
int psx_mod_widescreen_x_margin(void);
uint32_t psx_mod_display_width(void);
uint32_t psx_mod_display_height(void);
int psx_mod_register_function_entry_plugin(const char* id, uint32_t pc,
                                           PsxModFunctionEntryRoutine routine);
// The dispatcher calls this before the interpreter runs a guest function.
void psx_mod_function_entry(CPUState* cpu, uint32_t pc);
int psx_mod_register_activation_plugin(const char* id, PsxModPluginRoutine routine);
int psx_mod_register_vblank_plugin(const char* id, PsxModPluginRoutine routine);
}
