// Where the program lives and where it keeps its files.
#pragma once
#include <filesystem>
#include <string_view>

namespace platform {

// Full path of the running executable (/proc/self/exe); empty when unknown.
std::filesystem::path executable_path();
// The folder holding the executable; the current directory when unknown.
std::filesystem::path executable_dir();
// A folder beside the executable ("mods", "translations", ...). Not created.
std::filesystem::path beside_executable(std::string_view name);
// The per-user data folder: $XDG_DATA_HOME/korvalith, else
// $HOME/.local/share/korvalith; created (mode 0700) when missing. Empty
// when neither variable gives an absolute path or the folder cannot be made.
std::filesystem::path user_data_dir();
// The same folder's path, without creating anything (empty as above when
// neither variable gives an absolute path).
std::filesystem::path user_data_dir_path();

}  // namespace platform
