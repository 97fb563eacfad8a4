// The overlay pipeline's start-up: where the capture store and the overlay
// cache live and which compile command runs, handed over once by the
// frontend when game.toml asks for the overlay cache.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

// What game.toml says about the overlay cache.
struct OverlayStartup {
  std::string project_root;
  std::vector<u32> native_block;
  u32 config_hash = 0;
  std::string backend;
  bool has_autocompile_cmd = false;
  std::string autocompile_cmd;
  bool has_autocompile_cmd_tcc = false;
  std::string autocompile_cmd_tcc;
  bool capture_history = false;
  std::string capture_persist_dir;
};

// Configures capture, loader, compile command and code provider. Throws
// std::runtime_error when no capture-store path is accepted. config_path is
// the game.toml path as given (null or empty: none).
void overlay_pipeline_start(const char* argv0, const OverlayStartup& setup,
                            const std::string& game_id, const char* config_path);

// The capture-store path: PSX_OVERLAY_CAPTURES / PSX_OVERLAY_CAPTURE_ROOT
// from the environment or a ".korvalith.env"/".env" file, else beside the
// executable. Its folder is created.
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path& project_root,
                                                   const std::filesystem::path& exe_dir,
                                                   const std::string& game_id);

// KEY=VALUE text of such a file: PSX_OVERLAY_CAPTURES sets *captures,
// PSX_OVERLAY_CAPTURE_ROOT *root (a later line wins); true when either
// key appeared.
bool overlay_env_text_values(const std::string& text, std::string* captures, std::string* root);
