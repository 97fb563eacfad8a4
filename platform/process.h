// Child processes: started from an argument vector with their own
// environment block, never through a shell.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct SpawnOptions {
  // The child's whole environment, "NAME=value" each (see environment_with).
  std::vector<std::string> env;
  // Working folder of the child; empty keeps ours.
  std::filesystem::path cwd;
  // Descriptors that become the child's stdin/stdout/stderr; -1 keeps ours.
  // Every other descriptor is closed in the child.
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
};

// Starts argv[0] (a path; see find_program_on_path) with argv as its
// arguments, each passed byte for byte. The child leads its own process
// group and is killed when the spawning thread ends (PR_SET_PDEATHSIG), so
// spawn from a thread that outlives the child. False with *err naming the
// program when it cannot be started (including exec failure).
bool spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opt, pid_t* pid,
                   std::string* err = nullptr);

// Waits for the child; returns its exit code, 128 + signal when a signal
// ended it, or -1 when pid is not our child.
int wait_process(pid_t pid);

// Sends sig to the child's whole process group.
void kill_process_group(pid_t pid, int sig);
// Kills (SIGKILL) the groups of every child not yet waited for; shutdown.
void kill_spawned_process_groups();

// A copy of our environment with some variables replaced or added, for a
// child; our own environment is left untouched.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

// The first executable regular file called `name` in the folders of $PATH;
// a name containing '/' is returned as it is. Empty when not found.
std::filesystem::path find_program_on_path(std::string_view name);

}  // namespace platform
