// Background compilation of captured code: the compiler tier and the compile
// command, the job that runs the external toolchain as one child process at
// a time, and its diagnostics. Emulation thread unless said otherwise.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

// ---- compiler tier and command
// Tiers: 1 gcc, 3 tcc; preferences also 4 auto-no-gcc, 0 auto.
int overlay_backend_resolve(const char* want, int compiler_on_path);
const char* overlay_backend_name(int value);
int overlay_backend_active();
// Is a C compiler (gcc, cc, clang) on PATH? Probed once per process.
int autocompile_toolchain_available();
void autocompile_toolchain_reset_for_tests();
std::string quote_arg(const std::string& text);

// What the start-up step knows that the command needs.
struct OverlayToolchainPaths {
  std::string exe_dir;
  std::string capture_store;
  std::string config_path;  // empty: "game.toml"
};
// The runtime's own compile command as an argument vector (never run
// through a shell); empty when a path it would pass holds a quote or a
// control byte.
std::vector<std::string> build_overlay_compile_command(const OverlayToolchainPaths& paths,
                                                       const char* compiler);
// A path the runtime may hand to a child: no quote, no control byte.
bool overlay_path_is_passable(const std::string& path);

// ---- the job
// A command text the user wrote (configuration or environment); it runs
// through "/bin/sh -c", with the runtime's paths in the child's environment.
void autocompile_configure(const char* command, const char* cwd);
// The runtime's own command, run as given without a shell.
void autocompile_configure_argv(const std::vector<std::string>& argv, const char* cwd);
void autocompile_set_cache_paths(const char* cache_dir, const char* captures);
int autocompile_configured();
int autocompile_busy();
int autocompile_request();
void autocompile_poll_main();
void autocompile_shutdown();
// Tests: back to the start values (kills and joins a running job).
void autocompile_reset_for_tests();

// ---- diagnostics
void autocompile_set_degraded(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* autocompile_degraded_reason();
void autocompile_report_interpreter();
void autocompile_check_path_args();
void autocompile_report_broken_once();
int shard_result_values(const char* line, u32* ok, u32* failed, u32* skipped);
int parse_shard_result();
int autocompile_status_json(char* buffer, size_t size);
void json_escape_into(char* dst, size_t dst_size, const char* src, size_t length);
void autocompile_diag_reset_for_tests();  // forgets the reason and the warning

// Counters of the job, for tests and diagnostics.
struct AutocompileCounters {
  u32 runs, fails, rescans, consecutive_fails;
  int last_exit;
  u64 next_request_ms;
  u32 shard_ok, shard_failed, shard_skipped;
  int result_seen;
  u32 unparsable, dropped, load_failures;
};
void autocompile_get_counters(AutocompileCounters* out);
