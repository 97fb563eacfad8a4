// Debug server transport: a listener on 127.0.0.1 and the "psx-dbg-io"
// thread, which serves every connection side by side without ever blocking
// on one (one request line each, the reply, then close), and the hand-over
// to the emulation thread, which runs commands only inside debug_server_poll
// and never waits on a client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fntrace.h"
#include "diag/crash_trace.h"
#include "diag/debug_cmds_run.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_state_hooks.h"
#include "diag/debug_trace_rings.h"
#include "diag/starvation_ring.h"
#include "diag/write_traces.h"
#include "platform/clock.h"

int s_quit_requested = 0;
u32 s_fn_filter_lo = 0, s_fn_filter_hi = 0xFFFFFFFFu;
int s_fn_filter_active = 0;

namespace {

constexpr int kDefaultPort = 4370;
constexpr size_t kReqBytes = 8192;
constexpr char kPingReply[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
constexpr char kBusyReply[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// Connections are served side by side, so a silent or slow client holds a
// slot, never the thread. Clients still sending their request line, and
// those whose request waits, runs or is being answered, have kMaxConnections
// slots each: replies that do not drain never keep a new client from being
// read (a ping is answered at once). Past the limit the oldest unfinished
// request line gives way; a new request takes the slot of the reply that
// has stopped draining longest, or is answered busy.
constexpr size_t kMaxConnections = 64;
// A reply that has not moved for this long gives its slot to a new request
// (it would be dropped at kSendStallMs anyway).
constexpr u64 kGiveWayStallMs = 1000;
// A request line must arrive whole within this: a client that drips bytes
// is closed without a reply.
constexpr u64 kRequestLimitMs = 5000;
// A reply that does not drain for this long is dropped with its client. A
// slow reader that keeps reading is never cut: nobody waits on it.
constexpr u64 kSendStallMs = 10000;
constexpr size_t kSendChunk = size_t{1} << 20;
// A request the emulation thread neither takes nor advances for this long
// is answered with the busy line.
constexpr u64 kHandOverMs = 30000;
// A long reply is built in steps of at most kStepNs, one at most every
// kStepEveryNs, so it costs the game a small share of each frame.
constexpr u64 kStepNs = 3'000'000;
constexpr u64 kStepEveryNs = 16'000'000;

int s_port = kDefaultPort;
int s_listen = -1;
int s_listen_err = 0;
const int s_client = -1;  // no persistent client in this server

std::mutex s_io_mutex;
std::condition_variable s_io_sent_cv;
bool s_started = false;  // the hand-over exists (written before the I/O thread starts)
std::thread s_io_thread;
std::atomic<int> s_io_running{0};
int s_wake[2] = {-1, -1};  // the emulation thread's nudge to the I/O thread
// Guarded by s_io_mutex.
int s_io_state = 0;       // 0 idle, 1 request posted, 2 response ready, 3 request running
u64 s_io_gen = 0;         // generation of the posted request
u64 s_resp_gen = 0;       // generation the ready response answers
char* s_ready_buf = nullptr;
size_t s_ready_len = 0;
u64 s_progress_ms = 0;    // the running request's last step
u64 s_sent_gen = 0;       // the last generation whose reply went out (or was given up)
char s_io_req[kReqBytes];

std::atomic<u64> s_tcp_send_stall_ms{0};
std::atomic<u64> s_tcp_drops{0};
std::atomic<u64> s_request_ns{0};       // finished request work on the emulation thread
std::atomic<u64> s_request_start_ns{0};  // start of the step running now, 0 between steps

// Emulation thread only.
u64 s_job_gen = 0;  // request whose reply job is unfinished
u64 s_next_step_ns = 0;

struct Connection {
  enum Phase { kReading, kQueued, kSending } phase = kReading;
  int fd = -1;
  u64 since_ms = 0;  // connected (reading), queued, or last send progress
  u64 send_start_ms = 0;
  u64 gen = 0;  // the posted request's generation, 0 when not posted
  char line[kReqBytes];
  size_t held = 0;
  const char* out = nullptr;
  char* owned = nullptr;  // a reply buffer taken from the emulation thread
  size_t out_len = 0, sent = 0;

  ~Connection() {
    if (fd >= 0) ::close(fd);
    debug_server_free_response(owned);
  }
};

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void wake_io_thread() {
  if (s_wake[1] < 0) return;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(s_wake[1], &b, 1);  // a full pipe is already a nudge
}

// The I/O thread's side: every connection, none of them ever waited on.
class IoLoop {
 public:
  void run();

 private:
  void accept_new(u64 now);
  size_t count(Connection::Phase phase) const;
  bool room_for_request(u64 now);
  void on_readable(Connection& c, u64 now);
  void on_writable(Connection& c, u64 now);
  void start_reply(Connection& c, const char* data, size_t len, char* owned, u64 now);
  void finish(Connection& c, bool dropped, u64 now);
  void hand_over(u64 now);
  void check_limits(u64 now);
  void sweep();

  std::vector<std::unique_ptr<Connection>> conns_;
  std::deque<Connection*> queue_;  // complete requests, oldest first
  Connection* posted_ = nullptr;
};

void IoLoop::accept_new(u64 now) {
  for (;;) {
    const int fd = ::accept4(s_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (count(Connection::kReading) >= kMaxConnections) {
      // The oldest connection that has not finished its request line gives way.
      Connection* oldest = nullptr;
      for (auto& c : conns_)
        if (c->fd >= 0 && c->phase == Connection::kReading && (!oldest || c->since_ms < oldest->since_ms))
          oldest = c.get();
      ::close(oldest->fd);
      oldest->fd = -1;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since_ms = now;
    conns_.push_back(std::move(c));
  }
}

size_t IoLoop::count(Connection::Phase phase) const {
  size_t n = 0;
  for (const auto& c : conns_) n += c->fd >= 0 && c->phase == phase ? 1 : 0;
  return n;
}

// A slot for one more request: free, or that of the reply stalled longest
// once stalled for kGiveWayStallMs. False when every slot has live work.
bool IoLoop::room_for_request(u64 now) {
  if (count(Connection::kQueued) + count(Connection::kSending) < kMaxConnections) return true;
  Connection* stalled = nullptr;
  for (auto& p : conns_) {
    Connection& c = *p;
    if (c.fd >= 0 && c.phase == Connection::kSending && now - c.since_ms >= kGiveWayStallMs &&
        (!stalled || c.since_ms < stalled->since_ms))
      stalled = &c;
  }
  if (!stalled) return false;
  finish(*stalled, true, now);
  return true;
}

void IoLoop::on_readable(Connection& c, u64 now) {
  const ssize_t n = ::recv(c.fd, c.line + c.held, kReqBytes - 1 - c.held, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    ::close(c.fd);  // closed or failed before a whole line: no reply
    c.fd = -1;
    return;
  }
  c.held += size_t(n);
  c.line[c.held] = 0;
  if (char* lf = std::strchr(c.line, '\n')) {
    *lf = 0;
    c.held = size_t(lf - c.line);
  } else if (c.held < kReqBytes - 1) {
    return;
  }
  if (c.held > 0 && c.line[c.held - 1] == '\r') c.line[--c.held] = 0;
  if (std::strstr(c.line, "\"ping\"")) {
    start_reply(c, kPingReply, sizeof kPingReply - 1, nullptr, now);
    return;
  }
  if (!room_for_request(now)) {
    start_reply(c, kBusyReply, sizeof kBusyReply - 1, nullptr, now);
    return;
  }
  c.phase = Connection::kQueued;
  c.since_ms = now;
  queue_.push_back(&c);
}

void IoLoop::start_reply(Connection& c, const char* data, size_t len, char* owned, u64 now) {
  c.phase = Connection::kSending;
  c.out = data;
  c.owned = owned;
  c.out_len = len;
  c.sent = 0;
  c.since_ms = c.send_start_ms = now;
  if (len == 0) finish(c, false, now);  // an empty reply is no bytes at all
  else on_writable(c, now);              // most replies go out at once
}

void IoLoop::on_writable(Connection& c, u64 now) {
  while (c.fd >= 0 && c.sent < c.out_len) {
    size_t chunk = c.out_len - c.sent;
    if (chunk > kSendChunk) chunk = kSendChunk;
    const ssize_t n = ::send(c.fd, c.out + c.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return finish(c, true, now);
    c.sent += size_t(n);
    c.since_ms = now;
  }
  if (c.fd >= 0) finish(c, false, now);
}

void IoLoop::finish(Connection& c, bool dropped, u64 now) {
  if (c.phase == Connection::kSending) s_tcp_send_stall_ms += now - c.send_start_ms;
  if (dropped) ++s_tcp_drops;
  if (c.gen) {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_sent_gen = c.gen;
    s_io_sent_cv.notify_all();
  }
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

// Takes the emulation thread's answer and posts the next request.
void IoLoop::hand_over(u64 now) {
  std::unique_lock<std::mutex> lock(s_io_mutex);
  if (s_io_state == 2) {
    char* buf = s_ready_buf;
    const size_t len = s_ready_len;
    s_ready_buf = nullptr;
    s_ready_len = 0;
    s_io_state = 0;
    if (posted_ && posted_->gen == s_resp_gen && posted_->fd >= 0) {
      Connection* c = posted_;
      posted_ = nullptr;
      lock.unlock();
      start_reply(*c, buf ? buf : "", buf ? len : 0, buf, now);
      lock.lock();
    } else {
      debug_server_free_response(buf);  // its client has gone
    }
  }
  // The running or posted request's client went away or waited too long.
  if (posted_) {
    const u64 last = s_io_state == 3 ? s_progress_ms : posted_->since_ms;
    if (posted_->fd < 0) {
      // Nobody waits for its reply: one being built is dropped at its next
      // step, and lets go of the ring it holds.
      posted_ = nullptr;
      if (s_io_state == 3) s_io_state = 0;
    } else if (now - last > kHandOverMs) {
      Connection* c = posted_;
      posted_ = nullptr;
      c->gen = 0;
      lock.unlock();
      start_reply(*c, kBusyReply, sizeof kBusyReply - 1, nullptr, now);
      lock.lock();
    }
  }
  // A request left by a time-out still runs unless a newer one replaces it;
  // a running one that nobody waits for any more is dropped at its next step.
  while (!posted_ && !queue_.empty()) {
    Connection* c = queue_.front();
    queue_.pop_front();
    if (c->fd < 0 || c->phase != Connection::kQueued) continue;  // gone, or answered busy
    std::snprintf(s_io_req, sizeof s_io_req, "%s", c->line);
    c->gen = ++s_io_gen;
    c->since_ms = now;
    s_io_state = 1;
    posted_ = c;
  }
}

void IoLoop::check_limits(u64 now) {
  for (auto& p : conns_) {
    Connection& c = *p;
    if (c.fd < 0) continue;
    if (c.phase == Connection::kReading && now - c.since_ms > kRequestLimitMs) {
      ::close(c.fd);
      c.fd = -1;
    } else if (c.phase == Connection::kQueued && &c != posted_ && now - c.since_ms > kHandOverMs) {
      start_reply(c, kBusyReply, sizeof kBusyReply - 1, nullptr, now);
    } else if (c.phase == Connection::kSending && now - c.since_ms > kSendStallMs) {
      finish(c, true, now);
    }
  }
}

void IoLoop::sweep() {
  for (auto it = queue_.begin(); it != queue_.end();) it = (*it)->fd < 0 ? queue_.erase(it) : it + 1;
  if (posted_ && posted_->fd < 0) posted_ = nullptr;
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->fd < 0; }),
               conns_.end());
}

void IoLoop::run() {
  std::vector<pollfd> fds;
  std::vector<Connection*> who;
  while (s_io_running.load()) {
    fds.clear();
    who.clear();
    fds.push_back({s_wake[0], POLLIN, 0});
    fds.push_back({s_listen, POLLIN, 0});
    for (auto& c : conns_) {
      short events = 0;
      if (c->phase == Connection::kReading) events = POLLIN;
      else if (c->phase == Connection::kSending) events = POLLOUT;
      fds.push_back({c->fd, events, 0});
      who.push_back(c.get());
    }
    // A short limit: time limits and shutdown are seen without any traffic.
    const int r = ::poll(fds.data(), fds.size(), 50);
    const u64 now = platform::mono_ms();
    if (r > 0) {
      if (fds[0].revents) {
        char drain[64];
        while (::read(s_wake[0], drain, sizeof drain) > 0) {
        }
      }
      for (size_t i = 0; i < who.size(); ++i) {
        Connection& c = *who[i];
        const short ev = fds[i + 2].revents;
        if (!ev || c.fd < 0) continue;
        if (c.phase == Connection::kReading && (ev & (POLLIN | POLLHUP | POLLERR))) on_readable(c, now);
        else if (c.phase == Connection::kSending && (ev & (POLLOUT | POLLHUP | POLLERR))) on_writable(c, now);
        else if (c.phase == Connection::kQueued && (ev & (POLLHUP | POLLERR))) {
          ::close(c.fd);  // gone while waiting: its request is not run
          c.fd = -1;
        }
      }
      if (fds[1].revents & POLLIN) accept_new(now);
    }
    check_limits(now);
    hand_over(now);
    sweep();
  }
  conns_.clear();
  std::lock_guard<std::mutex> lock(s_io_mutex);
  s_sent_gen = s_io_gen;  // nothing more goes out
  s_io_sent_cv.notify_all();
}

void io_thread_main() {
  pthread_setname_np(pthread_self(), "psx-dbg-io");
  IoLoop loop;
  loop.run();
}

// The emulation thread's answer to request `gen`, unless a newer request
// replaced it meanwhile.
void publish(u64 gen) {
  size_t len = 0;
  char* buf = debug_server_take_response(&len);
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    if (s_io_state == 3 && s_io_gen == gen) {
      debug_server_free_response(s_ready_buf);
      s_ready_buf = buf;
      s_ready_len = len;
      s_io_state = 2;
      s_resp_gen = gen;
      buf = nullptr;
    }
  }
  debug_server_free_response(buf);
  wake_io_thread();
}

// `quit`: the reply goes out before the server stops and the process ends.
[[noreturn]] void finish_quit(u64 gen) {
  {
    std::unique_lock<std::mutex> lock(s_io_mutex);
    s_io_sent_cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_sent_gen >= gen; });
  }
  psx_crash_trace_set_exit_origin("tcp_quit");
  debug_server_shutdown();
  psx_crash_trace_begin_exit();
  std::exit(0);
}

// Work on debug requests is timed for the freeze watchdog.
struct RequestTimer {
  RequestTimer() { s_request_start_ns = platform::mono_ns(); }
  ~RequestTimer() {
    const u64 start = s_request_start_ns.exchange(0);
    s_request_ns += platform::mono_ns() - start;
  }
};

DebugBudget step_budget() { return DebugBudget{platform::mono_ns() + kStepNs}; }

}  // namespace

u64 debug_server_request_ms() {
  const u64 start = s_request_start_ns.load();
  const u64 running = start ? platform::mono_ns() - start : 0;
  return (s_request_ns.load() + running) / 1000000u;
}

int debug_fn_filter_parse(const char* text, u32* lo, u32* hi) {
  if (!text) return 0;
  char* end = nullptr;
  const unsigned long a = std::strtoul(text, &end, 0);
  if (end == text) return 0;
  const char* p = end;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p || !std::strchr(":;,-", *p)) return 0;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  const unsigned long b = std::strtoul(p, &end, 0);
  if (end == p || a >= b) return 0;
  *lo = static_cast<u32>(a);
  *hi = static_cast<u32>(b);
  return 1;
}

namespace {

// Socket, bind and listen, then the threads and the hand-over; false (and
// nothing started) when the port cannot be had.
bool start_listening() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    s_listen_err = errno;
    std::printf("korvalith: debug server socket() FAILED\n");
    std::fflush(stdout);
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    s_listen_err = errno;
    std::printf("korvalith: debug server bind(%d) FAILED\n", s_port);
    std::fflush(stdout);
    ::close(fd);
    return false;
  }
  s_listen = fd;
  s_listen_err = 0;
  std::printf("korvalith: debug server LISTENING on 127.0.0.1:%d\n", s_port);
  std::fflush(stdout);
  phase_sampler_start();

  debug_server_begin_reply();  // allocates the reply buffer
  debug_server_end_reply();
  set_nonblocking(s_listen);
  if (s_wake[0] < 0 && ::pipe2(s_wake, O_NONBLOCK | O_CLOEXEC) != 0) s_wake[0] = s_wake[1] = -1;
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_io_state = 0;
    s_sent_gen = s_io_gen;
  }
  s_job_gen = 0;
  s_started = true;
  if (s_wake[0] < 0) return true;  // no I/O thread: connections wait in the backlog unanswered
  s_io_running = 1;
  try {
    s_io_thread = std::thread(io_thread_main);
  } catch (...) {
    s_io_running = 0;
  }
  return true;
}

// The rings the commands read, and the trace switches that fill them.
void arm_rings() {
  debug_frame_record_alloc();
  debug_frame_ring_init();
  io_port_trace_init();
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  debug_media_rings_init();
  debug_trace_rings_init();
  s_fn_filter_lo = 0;
  s_fn_filter_hi = 0xFFFFFFFFu;
  s_fn_filter_active = 0;
  const char* filter = std::getenv("PSX_FN_FILTER");
  if (filter && filter[0] && debug_fn_filter_parse(filter, &s_fn_filter_lo, &s_fn_filter_hi))
    s_fn_filter_active = 1;
  debug_write_traces_init();
}

}  // namespace

void debug_server_init(int port) {
  if (port > 0) s_port = port;
  debug_frame_record_init_from_env();
  pc_probe_arm_from_env();
  // A server that cannot listen arms nothing: its rings would fill with
  // nobody to read them.
  if (s_listen < 0 && !start_listening()) return;
  arm_rings();
}

int debug_server_shutdown() {
  s_io_running = 0;
  if (s_io_thread.joinable()) {
    wake_io_thread();
    s_io_thread.join();
  }
  if (s_listen >= 0) {
    ::shutdown(s_listen, SHUT_RDWR);
    ::close(s_listen);
    s_listen = -1;
  }
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    debug_server_free_response(s_ready_buf);
    s_ready_buf = nullptr;
    s_ready_len = 0;
    s_io_state = 0;
  }
  if (s_job_gen) debug_server_drop_request();
  s_job_gen = 0;
  s_started = false;
  return 0;
}

void debug_server_poll() {
  starvation_watchdog_heartbeat();
  if (!s_started || debug_server_in_command()) return;
  if (s_job_gen) {
    // A long reply goes on in paced steps, unless its client has gone.
    const u64 gen = s_job_gen;
    {
      std::lock_guard<std::mutex> lock(s_io_mutex);
      if (s_io_state != 3 || s_io_gen != gen) {
        s_job_gen = 0;
        debug_server_drop_request();
        return;
      }
    }
    if (platform::mono_ns() < s_next_step_ns) return;
    s_next_step_ns = platform::mono_ns() + kStepEveryNs;
    bool done;
    {
      RequestTimer timer;
      done = debug_server_resume_request(step_budget());
    }
    if (!done) {
      std::lock_guard<std::mutex> lock(s_io_mutex);
      s_progress_ms = platform::mono_ms();
      return;
    }
    s_job_gen = 0;
    publish(gen);
    return;
  }
  char request[kReqBytes];
  u64 gen = 0;
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    if (s_io_state != 1) return;
    std::memcpy(request, s_io_req, sizeof request);
    request[kReqBytes - 1] = 0;
    gen = s_io_gen;
    s_io_state = 3;
    s_progress_ms = platform::mono_ms();
  }
  s_quit_requested = 0;
  bool done;
  {
    RequestTimer timer;
    s_next_step_ns = platform::mono_ns() + kStepEveryNs;
    done = debug_server_start_request(request, step_budget());
  }
  if (!done) {
    s_job_gen = gen;
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_progress_ms = platform::mono_ms();
    return;
  }
  publish(gen);
  if (s_quit_requested) finish_quit(gen);
}

void debug_server_get_status(int* listening, int* port, int* error) {
  if (listening) *listening = s_listen >= 0 ? 1 : 0;
  if (port) *port = s_port;
  if (error) *error = s_listen_err;
}

int debug_server_is_connected() { return s_client >= 0 ? 1 : 0; }
u64 debug_server_get_tcp_stall_ms() { return s_tcp_send_stall_ms.load(); }
u64 debug_server_get_tcp_drops() { return s_tcp_drops.load(); }

DEBUG_HANDLER(quit) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
  s_quit_requested = 1;
}
