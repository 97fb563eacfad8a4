// First-run services: the one-line files beside the executable that remember
// the chosen BIOS and disc, the file picker, and start-up warnings.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/message_box.h"

// One row of a picker filter: a description and Windows-style patterns
// separated by ';' ("*.cue;*.bin"; "*.*" means every file).
struct PickerFilter {
  const char* description;
  const char* patterns;
};

// The path remembered in <exe dir>/<file_name>; empty when the file is
// missing, unreadable or its first line is empty. Anything but a missing
// file (a folder, a FIFO, no access) is said on stderr, naming the file.
std::filesystem::path read_cached_path(const char* argv0, const char* file_name);
// Remembers path in <exe dir>/<file_name>; a failed write is not reported.
void write_cached_path(const char* argv0, const char* file_name, const std::filesystem::path& path);

// Asks the user for an existing file with the desktop's dialog tool (zenity,
// else kdialog). False when cancelled; when headless, without a display or
// without a dialog tool, says on stderr which option supplies it instead.
bool pick_runtime_file(const std::string& title, const std::vector<PickerFilter>& filter,
                       std::filesystem::path& out, const char* option_name);

// "caption: text" on stderr, and a box of that kind unless headless.
void launcher_message(platform::MessageKind kind, const std::string& caption,
                      const std::string& text);
// A start-up problem meant for the user (warning box).
void launcher_warning(const std::string& caption, const std::string& text);
