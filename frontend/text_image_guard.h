// Registers the game's executable text, once at start-up, as the baseline
// the code-validity tracking compares guest RAM with.
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"

// From the local PS-X EXE, else the disc's file of the same name, else the
// disc's SYSTEM.CNF boot line; a warning line when none is usable.
void arm_text_image_guard(const std::string& exe_path, u32 load_address,
                          const std::string& disc_path);

// The boot path in SYSTEM.CNF text: what follows "cdrom:" (any case), leading
// separators dropped, up to the first NUL, blank, line end or ';', at most 65
// characters; empty when there is no "cdrom:".
std::string boot_path_from_system_cnf(const char* text, size_t size);
