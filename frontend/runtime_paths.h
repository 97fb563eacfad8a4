// Where the program's own files are: the executable's folder, the search
// upward from it, and the files start-up looks for there.
#pragma once
#include <filesystem>
#include <string>

// The executable's folder (/proc/self/exe, else $APPIMAGE, else argv[0]);
// "." when none is known.
std::filesystem::path exe_dir_from_argv(const char* argv0);
// Tests place "the executable's folder" in a scratch folder; empty restores.
void exe_dir_override_for_tests(const std::filesystem::path& dir);

// The first folder, from start upward, that holds rel; empty when none.
std::filesystem::path find_upward(const std::filesystem::path& start,
                                  const std::filesystem::path& rel);

// The absolute path of an existing runtime file named by text: as given,
// beside the executable, or in a folder above it; empty when none exists.
std::filesystem::path resolve_existing_runtime_path(const std::string& text, const char* argv0);

// Where a BIOS named by text is found: as given, by its model token, beside
// or above the executable, or under a "korvalith-v4" folder above it.
std::filesystem::path resolve_bios_path(const std::string& text, const char* argv0);
// The same search without the first two steps, which look in the current
// folder: only beside or above the executable. A relative path that is not
// found there comes back unchanged.
std::filesystem::path resolve_bios_path_beside_exe(const std::filesystem::path& rel,
                                                   const char* argv0);
