// The memory map's byte read, used by the game options to read option
// values from guest RAM.
#pragma once
#include <cstdint>

uint8_t psx_read_byte(uint32_t address);
