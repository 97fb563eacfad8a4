// Shared test data: the command numbers, and arbitrary but fixed register
// words for tests that must hold for any register contents.
#pragma once

#include "platform/types.h"

inline void gte_test_fill_words(u32 seed, u32* data, u32* ctrl) {
  u32 x = seed;
  for (int i = 0; i < 32; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = x;
    x = x * 1664525u + 1013904223u;
    ctrl[i] = x;
  }
}

inline constexpr u8 kGteCommandNumbers[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14,
                                            0x16, 0x1B, 0x1C, 0x1E, 0x20, 0x28, 0x29, 0x2A,
                                            0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};
