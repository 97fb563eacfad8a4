// The background compile job: one child process of the external toolchain
// at a time. A watch thread reads the child's output and collects the
// libraries it announces, a prepare thread maps each one off the emulation
// thread, and the emulation thread commits at most one per vblank, then
// judges the run and schedules the next allowed start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/autocompile.h"
#include "overlay/autocompile_internal.h"
#include "overlay/overlay_clock.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/process.h"

// Never deleted, so no static destructor takes the mutex or the thread objects away at exit while
// a worker may still be using them.
AutocompileJob& g_ac = *new AutocompileJob;

namespace {

constexpr u64 kMaxDelayMs = 300000;
constexpr char kPublished[] = "PSX_SHARD_PUBLISHED ";
constexpr size_t kPublishedLen = sizeof kPublished - 1;

// Clears what belongs to one run; totals such as runs, fails and the retry delay stay. No worker
// of an earlier run may still be active, since its late updates would count towards the new one.
void reset_run_locked() {
  AutocompileJob& a = g_ac;
  a.dropped = a.unparsable = a.load_failures = 0;
  a.prepare_attempts = a.prepare_failures = a.prepare_retries = a.prepare_giveups = 0;
  a.prepare_total_us = a.prepare_max_us = a.prepare_last_us = 0;
  a.shard_ok = a.shard_failed = a.shard_skipped = 0;
  a.result_seen = false;
  a.ready_high = 0;
  a.commit_active = 0;
  a.input_done = a.stop = false;
  a.line_len = 0;
  a.overflow = false;
  a.tail_len = 0;
  a.exit_code.store(-1);
}

// The wait doubles with each failure in a row: 1 s, 2 s, 4 s, up to 256 s for the ninth, then 300
// s. The shift is used only up to n = 18 and the count stops at 31, so neither can overflow.
void count_failure() {
  AutocompileJob& a = g_ac;
  ++a.fails;
  const u32 n = a.consecutive_fails;
  if (n <= 30) a.consecutive_fails = n + 1;
  u64 delay = kMaxDelayMs;
  if (n == 0) delay = 1000;
  else if (n <= 18) delay = std::min<u64>(1000ull << n, kMaxDelayMs);
  a.next_request_ms = overlay_now_ms() + delay;
  autocompile_report_broken_once();
}

// Empties both queues; 0 while a prepare or a commit is in progress.
int publish_discard_all() {
  AutocompileJob& a = g_ac;
  AutocompilePublication *raw, *ready;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    // A publication being prepared or committed is in neither queue, so emptying them would miss
    // it. The caller has to try again later.
    if (a.preparing != 0 || a.commit_active != 0) return 0;
    raw = a.raw_head;
    ready = a.ready_head;
    a.raw_head = a.raw_tail = a.ready_head = a.ready_tail = nullptr;
    a.ready_count = 0;
  }
  a.cv.notify_all();
  // Both lists are already detached, so they are freed without the lock. Ready entries also own a
  // mapped library, which must go back to the loader before the record is deleted.
  while (AutocompilePublication* p = raw) {
    raw = p->next;
    delete p;
  }
  while (AutocompilePublication* p = ready) {
    ready = p->next;
    overlay_loader_discard_prepared(p->prepared);
    delete p;
  }
  return 1;
}

// Sorts one finished output line: too long, a result summary, a published library, or plain tool
// output, which is ignored here. A later result line replaces an earlier one.
void end_line_locked() {
  AutocompileJob& a = g_ac;
  a.line[a.line_len] = '\0';
  u32 ok, failed, skipped;
  if (a.overflow) {
    ++a.unparsable;
  } else if (shard_result_values(a.line, &ok, &failed, &skipped)) {
    a.result_seen = true;
    a.shard_ok = ok;
    a.shard_failed = failed;
    a.shard_skipped = skipped;
  } else if (a.line_len > kPublishedLen && std::strncmp(a.line, kPublished, kPublishedLen) == 0) {
    const char* rest = a.line + kPublishedLen;
    const size_t n = a.line_len - kPublishedLen;
    if (n > 767) {
      ++a.unparsable;
    } else if (auto* p = new (std::nothrow) AutocompilePublication{}) {
      // The copy adds no terminator and relies on the {} initialisation for it. Longer paths are
      // refused above, not cut, because a cut path would name another file.
      std::memcpy(p->path, rest, n);
      if (a.raw_tail) a.raw_tail->next = p;
      else a.raw_head = p;
      a.raw_tail = p;
      a.cv.notify_one();
    } else {
      ++a.dropped;
    }
  }
  a.line_len = 0;
  a.overflow = false;
}

// Keeps the last kAutocompileTail bytes of output. With a limit of 10, 8 bytes held and 5
// arriving, the oldest 3 are dropped. drop never exceeds tail_len, because larger blocks were
// handled above.
void tail_append_locked(const char* bytes, size_t n) {
  AutocompileJob& a = g_ac;
  if (n >= kAutocompileTail) {
    std::memcpy(a.tail, bytes + n - kAutocompileTail, kAutocompileTail);
    a.tail_len = kAutocompileTail;
    return;
  }
  if (a.tail_len + n > kAutocompileTail) {
    const size_t drop = a.tail_len + n - kAutocompileTail;
    std::memmove(a.tail, a.tail + drop, a.tail_len - drop);
    a.tail_len -= drop;
  }
  std::memcpy(a.tail + a.tail_len, bytes, n);
  a.tail_len += n;
}

void watch_thread(int fd, pid_t pid) {
  AutocompileJob& a = g_ac;
  char buf[1024];
  for (;;) {
    // A process the child left behind outside its group may hold the pipe
    // open: after a stop, stop reading once the pipe goes quiet.
    pollfd pfd{fd, POLLIN, 0};
    // The 200 ms limit is what lets the loop notice a stop when no output arrives.
    const int ready = ::poll(&pfd, 1, 200);
    if (ready == 0) {
      std::lock_guard<std::mutex> lock(a.lock);
      if (a.stop) break;
      continue;
    }
    if (ready < 0 && errno != EINTR) break;
    if (ready < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(a.lock);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      // Dropped anywhere in a line, so CR LF endings parse like plain LF.
      if (c == '\r') continue;
      if (c == '\n') {
        end_line_locked();
      } else if (a.line_len < kAutocompileLine - 1) {
        a.line[a.line_len++] = c;
      } else {
        a.overflow = true;
      }
    }
    tail_append_locked(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Wait without reaping first, so that the pid cannot be reused while
  // shutdown may still signal its group.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(a.lock);
    // Text after the last newline is not parsed: a cut announcement could name a wrong path. It
    // counts as unparsable, which makes the run a failure.
    if (a.line_len != 0 || a.overflow) {
      ++a.unparsable;
      a.line_len = 0;
      a.overflow = false;
    }
    if (a.pid == pid) a.pid = 0;
  }
  // The exit code must be stored before input_done is set. The prepare thread finishes on that
  // flag, and the emulation thread then judges the run by this code.
  a.exit_code.store(platform::wait_process(pid));
  {
    std::lock_guard<std::mutex> lock(a.lock);
    a.input_done = true;
  }
  a.cv.notify_all();
}

// Called once per publication, not once per try. us is the length of the last try, so the pauses
// between tries are not included.
void note_prepare_time_locked(u64 us) {
  AutocompileJob& a = g_ac;
  ++a.prepare_attempts;
  a.prepare_total_us += us;
  a.prepare_last_us = us;
  if (us > a.prepare_max_us) a.prepare_max_us = us;
}

void prepare_thread_main() {
  AutocompileJob& a = g_ac;
  for (;;) {
    AutocompilePublication* p;
    {
      std::unique_lock<std::mutex> lock(a.lock);
      // Work starts only when nothing is ready or being committed, so at most one mapped library
      // waits for the emulation thread. After the end of input the loop still drains raw_head
      // before it leaves.
      a.cv.wait(lock, [&] {
        return a.stop || (a.raw_head && a.ready_count == 0 && a.commit_active == 0) ||
               (!a.raw_head && a.input_done);
      });
      if (a.stop) return;
      if (!a.raw_head) break;
      p = a.raw_head;
      a.raw_head = p->next;
      if (!a.raw_head) a.raw_tail = nullptr;
      p->next = nullptr;
      ++a.preparing;
    }
    OverlayPreparedDll* prepared = nullptr;
    u64 us = 0;
    // Up to three tries, 100 ms apart. The lock is not held while the loader works, so the watch
    // thread can keep queueing and the emulation thread can keep polling.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        {
          std::lock_guard<std::mutex> lock(a.lock);
          ++a.prepare_retries;
          if (a.stop) break;
        }
        platform::sleep_ms(100);
      }
      const u64 t0 = platform::mono_us();
      prepared = overlay_loader_prepare_published(p->path);
      us = platform::mono_us() - t0;
      if (prepared) break;
    }
    std::unique_lock<std::mutex> lock(a.lock);
    --a.preparing;
    note_prepare_time_locked(us);
    if (!prepared) {
      ++a.prepare_failures;
      ++a.prepare_giveups;
      ++a.load_failures;
      lock.unlock();
      delete p;
      continue;
    }
    a.cv.wait(lock, [&] { return a.stop || a.ready_count == 0; });
    // A stop may have come while the library was being mapped. It is in no queue yet, so
    // publish_discard_all could not find it and it has to be released here.
    if (a.stop) {
      lock.unlock();
      overlay_loader_discard_prepared(prepared);
      delete p;
      return;
    }
    p->prepared = prepared;
    if (a.ready_tail) a.ready_tail->next = p;
    else a.ready_head = p;
    a.ready_tail = p;
    a.ready_count = 1;
    if (a.ready_high == 0) a.ready_high = 1;
  }
  // Reached only when the input is used up; the stop paths return without it. State 2 tells
  // autocompile_poll_main that it may join both threads and judge the run.
  a.state.store(2);
}

// The flag is set and announced before the joins, so a waiting prepare thread wakes up. Killing
// the whole group also ends the tools the child started, which would otherwise keep the pipe open
// and the watch thread reading.
void kill_child_and_join(pid_t pid) {
  AutocompileJob& a = g_ac;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    a.stop = true;
  }
  a.cv.notify_all();
  if (pid > 0) platform::kill_process_group(pid, SIGKILL);
  if (a.prepare.joinable()) a.prepare.join();
  if (a.watch.joinable()) a.watch.join();
}

// Starts the prepare thread, then the watch thread; false when either
// cannot start (everything started is stopped again, the child killed).
bool start_threads(int fd, pid_t pid) {
  AutocompileJob& a = g_ac;
  try {
    a.prepare = std::thread([] {
      pthread_setname_np(pthread_self(), "ovl-prepare");
      prepare_thread_main();
    });
    a.watch = std::thread([fd, pid] {
      pthread_setname_np(pthread_self(), "ovl-watch");
      watch_thread(fd, pid);
    });
    return true;
  } catch (...) {
  }
  // Starting the watch thread is the last step that can throw, so it is not running here. The pipe
  // and the unreaped child therefore still belong to this function.
  kill_child_and_join(pid);
  ::close(fd);
  platform::wait_process(pid);
  return false;
}

}  // namespace

void autocompile_configure(const char* command, const char* cwd) {
  AutocompileJob& a = g_ac;
  a.command.assign(command ? command : "");
  if (a.command.size() > 4095) a.command.resize(4095);
  a.argv.clear();
  a.cwd.assign(cwd ? cwd : "");
  if (a.cwd.size() > 511) a.cwd.resize(511);
  a.lock_created = true;
  // An empty command leaves the job unconfigured: autocompile_request then refuses every start.
  if (a.command.empty()) return;
  autocompile_report_interpreter();
  autocompile_check_path_args();
}

void autocompile_configure_argv(const std::vector<std::string>& argv, const char* cwd) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + quote_arg(arg);
  autocompile_configure(text.c_str(), cwd);
  // Set last, because autocompile_configure clears argv. The joined text serves the checks and
  // autocompile_configured; the child is started from argv itself, so the length limit on the text
  // does not cut its arguments.
  g_ac.argv = argv;
}

void autocompile_set_cache_paths(const char* cache_dir, const char* captures) {
  g_ac.cache_dir.assign(cache_dir ? cache_dir : "");
  g_ac.captures.assign(captures ? captures : "");
}

int autocompile_configured() { return g_ac.command.empty() ? 0 : 1; }

int autocompile_busy() { return g_ac.state.load() != 0 ? 1 : 0; }

// Returns 1 only when the child and both threads are running. A refusal before the spawn is no
// failure and leaves the retry delay alone; a failed spawn or thread start lengthens it.
int autocompile_request() {
  AutocompileJob& a = g_ac;
  if (a.command.empty() || a.state.load() != 0) return 0;
  if (a.next_request_ms != 0 && overlay_now_ms() < a.next_request_ms) return 0;
  if (!publish_discard_all()) return 0;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    reset_run_locked();
  }
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of other processes started meanwhile. A stray copy of the
  // write end would hold back the end of file that the watch thread waits for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;  // not counted as a failure
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<std::pair<std::string, std::string>> env;
  if (!a.cache_dir.empty()) env.emplace_back("PSX_OVERLAY_CACHE_DIR", a.cache_dir);
  if (!a.captures.empty()) env.emplace_back("PSX_OVERLAY_CAPTURES", a.captures);
  env.emplace_back("PSX_OVERLAY_LIVE_AUTOCOMPILE", "1");
  env.emplace_back("PSX_OVERLAY_FLAVOR", "0");
  platform::SpawnOptions opt;
  opt.env = platform::environment_with(env);
  opt.cwd = a.cwd;
  opt.stdin_fd = null_fd;
  opt.stdout_fd = opt.stderr_fd = pipe_fds[1];
  // A command the user wrote is shell text; the runtime's paths reach it
  // through the environment only.
  const std::vector<std::string> argv =
      a.argv.empty() ? std::vector<std::string>{"/bin/sh", "-c", a.command} : a.argv;
  pid_t pid = 0;
  std::string err;
  const bool started = platform::spawn_process(argv, opt, &pid, &err);
  ::close(pipe_fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (!started) {
    std::printf("korvalith: overlay autocompile could not start: %s\n", err.c_str());
    ::close(pipe_fds[0]);
    count_failure();
    return 0;
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);  // below normal
  {
    std::lock_guard<std::mutex> lock(a.lock);
    a.pid = pid;
  }
  // Must come before the threads start: a very short run could otherwise reach state 2 first and
  // have it overwritten with 1, and would never be finished.
  a.state.store(1);
  ++a.runs;
  if (!start_threads(pipe_fds[0], pid)) {
    {
      std::lock_guard<std::mutex> lock(a.lock);
      a.pid = 0;
    }
    a.state.store(0);
    count_failure();
    return 0;
  }
  return 1;
}

void autocompile_poll_main() {
  AutocompileJob& a = g_ac;
  if (!a.lock_created) return;
  AutocompilePublication* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    if ((p = a.ready_head)) {
      a.ready_head = p->next;
      if (!a.ready_head) a.ready_tail = nullptr;
      --a.ready_count;
      // Marks the library as in use after it has left the queue. Until this is lowered again, the
      // prepare thread maps nothing new and publish_discard_all refuses.
      ++a.commit_active;
    }
  }
  if (p) {
    const int r = overlay_loader_commit_published(p->prepared);
    delete p;
    {
      std::lock_guard<std::mutex> lock(a.lock);
      if (r <= 0) ++a.load_failures;
      if (a.commit_active) --a.commit_active;
    }
    a.cv.notify_all();
    ++a.rescans;
  }
  if (a.state.load() != 2) return;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    // State 2 can be set while the last library is still waiting. The commit above may have been
    // that one, in which case the run is judged in this same call.
    if (a.raw_head || a.ready_head || a.preparing || a.commit_active) return;
  }
  if (a.prepare.joinable()) a.prepare.join();
  if (a.watch.joinable()) a.watch.join();
  // Without a result line from the watch thread, parse_shard_result gets one chance to supply the
  // counts. Both threads are joined by now, so these fields are read without the lock.
  if (!a.result_seen && parse_shard_result()) a.result_seen = true;
  if (a.result_seen) a.shard_fail_total += a.shard_failed;
  a.state.store(0);
  overlay_loader_rescan();
  ++a.rescans;
  // One failed shard, lost line or library that did not load is enough to fail the run, even with
  // exit code 0. Libraries already committed are not undone here.
  const bool ok = a.result_seen && a.shard_failed == 0 && a.dropped == 0 && a.load_failures == 0 &&
                  a.unparsable == 0 && a.exit_code.load() == 0;
  if (ok) {
    a.consecutive_fails = 0;
    // Zero means no delay, so the next request may start at once.
    a.next_request_ms = 0;
  } else {
    count_failure();
  }
}

void autocompile_shutdown() {
  AutocompileJob& a = g_ac;
  if (!a.lock_created) return;
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    pid = a.pid;
  }
  kill_child_and_join(pid);
  // Comes after the joins because the prepare thread has then lowered its count, which would
  // otherwise make the discard refuse.
  publish_discard_all();
  // A stopped prepare thread leaves the state at 1, which would block every later request.
  a.state.store(0);
}

void autocompile_get_counters(AutocompileCounters* out) {
  if (!out) return;
  AutocompileJob& a = g_ac;
  std::lock_guard<std::mutex> lock(a.lock);
  *out = AutocompileCounters{a.runs, a.fails, a.rescans, a.consecutive_fails, a.exit_code.load(),
                             a.next_request_ms, a.shard_ok, a.shard_failed, a.shard_skipped,
                             a.result_seen ? 1 : 0, a.unparsable, a.dropped, a.load_failures};
}

void autocompile_reset_for_tests() {
  // Workers must be gone first, since most fields below are cleared without the lock.
  autocompile_shutdown();
  AutocompileJob& a = g_ac;
  a.command.clear();
  a.argv.clear();
  a.cwd.clear();
  a.cache_dir.clear();
  a.captures.clear();
  a.lock_created = false;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    reset_run_locked();
    a.pid = 0;
  }
  a.runs = a.fails = a.rescans = a.consecutive_fails = a.shard_fail_total = 0;
  a.next_request_ms = 0;
  autocompile_diag_reset_for_tests();
  autocompile_toolchain_reset_for_tests();
}
