/*
 * Keeps the pad inputs as rows of names, button bits and default bindings, and turns a name into
 * its row number. That number is what the rest of the input code indexes mapping tables with, so a
 * moved row changes which input an entry belongs to.
 */
#include "input/pad_inputs.h"

// Each group of four directions runs up, down, left, right; players.cpp reaches the sticks by the
// fixed rows 16 and 20 and relies on this order.
const PadInput kPadInputs[kPadInputCount] = {
    {"up", "Up", 0x0010, 0, "dpup", 82},
    {"down", "Down", 0x0040, 0, "dpdown", 81},
    {"left", "Left", 0x0080, 0, "dpleft", 80},
    {"right", "Right", 0x0020, 0, "dpright", 79},
    {"cross", "Cross (X)", 0x4000, 0, "a", 27},
    {"circle", "Circle (O)", 0x2000, 0, "b", 22},
    {"square", "Square", 0x8000, 0, "x", 29},
    {"triangle", "Triangle", 0x1000, 0, "y", 4},
    {"l1", "L1", 0x0400, 0, "leftshoulder", 20},
    {"r1", "R1", 0x0800, 0, "rightshoulder", 26},
    {"l2", "L2", 0x0100, 0, "lefttrigger", 8},
    {"r2", "R2", 0x0200, 0, "righttrigger", 21},
    {"l3", "L3 (stick)", 0x0002, 0, "leftstick", 23},
    {"r3", "R3 (stick)", 0x0004, 0, "rightstick", 28},
    {"start", "Start", 0x0008, 0, "start", 40},
    {"select", "Select", 0x0001, 0, "back", 229},
    {"ls_up", "L-Stick Up", 0, 0x0010, "lefty-", 82},
    {"ls_down", "L-Stick Down", 0, 0x0040, "lefty+", 81},
    {"ls_left", "L-Stick Left", 0, 0x0080, "leftx-", 80},
    {"ls_right", "L-Stick Right", 0, 0x0020, "leftx+", 79},
    {"rs_up", "R-Stick Up", 0, 0, "righty-", 0},
    {"rs_down", "R-Stick Down", 0, 0, "righty+", 0},
    {"rs_left", "R-Stick Left", 0, 0, "rightx-", 0},
    {"rs_right", "R-Stick Right", 0, 0, "rightx+", 0},
};

int pad_input_index(std::string_view name) {
  // The match is exact and case-sensitive: "cross" gives 4, while "Cross" gives -1.
  for (int i = 0; i < kPadInputCount; ++i)
    if (name == kPadInputs[i].name) return i;
  return -1;
}
