#include "frontend/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/frontend_globals.h"
#include "frontend/runtime_paths.h"
#include "platform/file_util.h"
#include "platform/process.h"

namespace fs = std::filesystem;

// The dialog's result buffer held at most this much; a remembered path is
// never longer.
static constexpr size_t kMaxPathText = 4096;

// What stands at a remembered-path file that cannot be read, for the line
// that says it is ignored.
static std::string unreadable_reason(const fs::path& file, int err) {
  struct stat st {};
  if (err == EISDIR || err == ENXIO) {
    if (::stat(file.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
      if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a file";
      if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a file";
    }
    return "it is not a regular file";
  }
  return std::strerror(err);
}

fs::path read_cached_path(const char* argv0, const char* file_name) {
  // Regular files only: a FIFO in its place would block the start.
  const fs::path file = exe_dir_from_argv(argv0) / file_name;
  const int fd = platform::open_regular_file(file);
  if (fd < 0) {
    // Missing is the first run; anything else would make the choice be
    // asked for again with no reason given.
    if (errno != ENOENT)
      std::fprintf(stderr, "korvalith: ignoring %s: %s\n", file.c_str(),
                   unreadable_reason(file, errno).c_str());
    return {};
  }
  std::string text(kMaxPathText + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  text.resize(got);
  const size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return fs::path(text);
}

void write_cached_path(const char* argv0, const char* file_name, const fs::path& path) {
  const std::string text = path.string() + "\n";
  std::string err;
  // The choice still holds for this run; the user learns why it is asked
  // for again next time.
  if (!platform::write_file_atomic(exe_dir_from_argv(argv0) / file_name, text, &err))
    std::fprintf(stderr, "korvalith: could not remember the choice in %s: %s\n", file_name,
                 err.c_str());
}

void launcher_message(platform::MessageKind kind, const std::string& caption,
                      const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  if (!g_headless) platform::show_message_window(kind, caption.c_str(), text.c_str());
}

void launcher_warning(const std::string& caption, const std::string& text) {
  launcher_message(platform::MessageKind::kWarning, caption, text);
}

// Windows "*.a;*.b" as a space-separated glob list; "*.*" is every file.
static std::string glob_list(const char* patterns) {
  std::string out, one;
  auto flush = [&] {
    if (one.empty()) return;
    if (!out.empty()) out += ' ';
    out += one == "*.*" ? "*" : one;
    one.clear();
  };
  for (const char* p = patterns; *p; ++p) {
    if (*p == ';')
      flush();
    else
      one += *p;
  }
  flush();
  return out;
}

static std::vector<std::string> dialog_argv(const fs::path& tool, const std::string& title,
                                            const std::vector<PickerFilter>& filter) {
  std::vector<std::string> argv{tool.string()};
  if (tool.filename() == "kdialog") {
    // One "patterns|description" line per filter.
    std::string lines;
    for (const PickerFilter& f : filter) {
      if (!lines.empty()) lines += '\n';
      lines += glob_list(f.patterns) + "|" + f.description;
    }
    argv.insert(argv.end(), {"--title", title, "--getopenfilename", ".", lines});
  } else {
    argv.insert(argv.end(), {"--file-selection", "--title=" + title});
    for (const PickerFilter& f : filter)
      argv.push_back(std::string("--file-filter=") + f.description + " | " + glob_list(f.patterns));
  }
  return argv;
}

static fs::path find_dialog_tool() {
  for (const char* name : {"zenity", "kdialog"}) {
    fs::path p = platform::find_program_on_path(name);
    if (!p.empty()) return p;
  }
  return {};
}

// Runs the dialog; the chosen file is the first line it prints.
static bool run_dialog(const std::vector<std::string>& argv, std::string& chosen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  platform::SpawnOptions opt;
  opt.env = platform::environment_with({});
  opt.stdout_fd = fds[1];
  pid_t pid = -1;
  std::string err;
  const bool started = platform::spawn_process(argv, opt, &pid, &err);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    std::fprintf(stderr, "korvalith: %s\n", err.c_str());
    return false;
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keep reading to the end so the dialog never blocks on a full pipe.
    if (text.size() < kMaxPathText + 1) text.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (platform::wait_process(pid) != 0) return false;
  const size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  if (text.empty() || text.size() > kMaxPathText) return false;
  chosen = text;
  return true;
}

bool pick_runtime_file(const std::string& title, const std::vector<PickerFilter>& filter,
                       fs::path& out, const char* option_name) {
  const fs::path tool =
      g_headless || !platform::message_box_has_display() ? fs::path() : find_dialog_tool();
  if (tool.empty()) {
    std::fprintf(stderr,
                 "korvalith: headless — cannot prompt for '%s'.\n"
                 "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
                 title.c_str(), option_name);
    return false;
  }
  std::string chosen;
  if (!run_dialog(dialog_argv(tool, title, filter), chosen)) return false;
  // The dialog only offers existing files; a tool that says otherwise is not
  // trusted with the choice.
  if (!platform::is_regular_file(chosen)) return false;
  out = chosen;
  return true;
}
