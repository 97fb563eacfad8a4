// Weak placeholders for seams_input.h, until the frontend's start-up and
// service interface provide the real ones.
#include "input/seams_input.h"

__attribute__((weak)) ModControllerPolicy g_mod_controller_policy[2] = {{nullptr, 1, 0},
                                                                         {nullptr, 1, 0}};
