/*
 * Starts child programs in process groups of their own, waits for them and kills them.
 * spawn_process forks, child_exec resets signals and descriptors and calls execve, and a
 * close-on-exec pipe tells the parent how that went: end of file for success, an errno for
 * failure. Started pids go into a mutex-guarded list until wait_process takes them out, so
 * kill_spawned_process_groups can reach those still listed. The remaining functions prepare the
 * environment and the program path for a command.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform {

static std::mutex s_children_mutex;
static std::vector<pid_t> s_children;

static bool fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return false;
}

// The pointers borrow the strings' storage, so v must stay alive and unchanged while the array is
// used.
static std::vector<char*> c_array(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] static void child_exec(char* const* argv, char* const* envp, const char* cwd,
                                    const SpawnOptions& opt, pid_t parent, int err_fd) {
  int e = 0;
  // exec resets caught signals by itself, but ignored ones would stay ignored in the new program.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  // The parent may die before prctl takes effect, and then no signal would come; a changed getppid
  // reveals that.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const int std_fds[3] = {opt.stdin_fd, opt.stdout_fd, opt.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (std_fds[i] >= 0 && std_fds[i] != i && ::dup2(std_fds[i], i) < 0) goto failed;
    // dup2 gives the copy a clear close-on-exec flag, but a descriptor already in place skips dup2
    // and must have its flag cleared by hand. A negative entry leaves the inherited descriptor
    // alone.
    if (std_fds[i] == i) ::fcntl(i, F_SETFD, 0);
  }
  // Nothing else of ours leaks into the child: mark the rest close-on-exec
  // (the error pipe must stay open until the exec succeeds).
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (cwd && ::chdir(cwd) != 0) goto failed;
  ::execve(argv[0], argv, envp);
failed:
  e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

// execve does no PATH search, so argv[0] must already be a path. opt.env is the child's whole
// environment; left empty, the child gets no variables.
bool spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opt, pid_t* pid,
                   std::string* err) {
  if (argv.empty() || argv[0].empty()) return fail(err, "spawn: empty command");
  std::vector<char*> c_argv = c_array(argv);
  std::vector<char*> c_env = c_array(opt.env);
  std::string cwd = opt.cwd.string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail(err, argv[0] + ": cannot start: " + std::strerror(errno));

  // No signal handler of ours may run in the child before it execs.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    child_exec(c_argv.data(), c_env.data(), cwd.empty() ? nullptr : cwd.c_str(), opt, parent,
               pipe_fds[1]);
  }
  // Saved at once, since the calls that follow may overwrite errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return fail(err, argv[0] + ": cannot start: " + std::strerror(fork_errno));
  }
  ::setpgid(child, child);  // also here, so the group exists when we return

  int child_errno = 0;
  ssize_t n;
  // Blocks until the child execs or gives up. End of file can arrive only because the parent has
  // closed its own copy of the write end above.
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n > 0) {
    int status;
    // The failed child has exited or is about to; reaping it here leaves no zombie, and its pid
    // never enters the list.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(err, argv[0] + ": cannot start: " + std::strerror(child_errno));
  }
  {
    std::lock_guard<std::mutex> lock(s_children_mutex);
    s_children.push_back(child);
  }
  if (pid) *pid = child;
  return true;
}

int wait_process(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(s_children_mutex);
    // Done even when waitpid failed, so that a pid no longer ours isn't signalled later.
    s_children.erase(std::remove(s_children.begin(), s_children.end(), pid), s_children.end());
  }
  if (r != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void kill_process_group(pid_t pid, int sig) {
  // The guard matters because kill with 0 would signal the caller's own group.
  if (pid > 0) ::kill(-pid, sig);
}

void kill_spawned_process_groups() {
  std::lock_guard<std::mutex> lock(s_children_mutex);
  for (pid_t p : s_children) ::kill(-p, SIGKILL);
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // An entry without '=' has eq at npos, so its whole text is the name.
    std::string_view name = entry.substr(0, eq);
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::filesystem::path find_program_on_path(std::string_view name) {
  if (name.empty()) return {};
  // A name with a slash is returned as given, without checking that it exists.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty elements are skipped, not read as the current directory: "/usr/bin::/bin" tries two
    // folders.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / std::filesystem::path(name);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace platform
