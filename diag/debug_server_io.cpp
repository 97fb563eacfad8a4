// Debug server transport: a listener on 127.0.0.1, the "psx-dbg-io" thread
// that reads one request line per connection, and the hand-over to the
// emulation thread, which runs commands only inside debug_server_poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

int s_port = kDefaultPort;
int s_listen = -1;
int s_listen_err = 0;
const int s_client = -1;  // no persistent client in this server

std::mutex s_io_mutex;
std::condition_variable s_io_req_cv, s_io_resp_cv;
bool s_started = false;  // the hand-over exists (written before the I/O thread starts)
std::thread s_io_thread;
std::atomic<int> s_io_running{0};
// Guarded by s_io_mutex.
int s_io_state = 0;  // 0 idle, 1 request posted, 2 response ready
u64 s_io_gen = 0;    // generation of the posted request
u64 s_resp_gen = 0;  // generation the ready response answers
char s_io_req[kReqBytes];

std::atomic<u64> s_tcp_send_stall_ms{0};

void set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void set_timeout(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void send_all_blocking(int fd, const char* data, size_t length) {
  const u64 start = platform::mono_ms();
  set_blocking(fd, true);
  set_timeout(fd, SO_SNDTIMEO, 2000);
  size_t sent = 0;
  while (sent < length && platform::mono_ms() - start <= 15000) {
    size_t chunk = length - sent;
    if (chunk > (1u << 20)) chunk = 1u << 20;
    const ssize_t n = ::send(fd, data + sent, chunk, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
    starvation_watchdog_heartbeat();
  }
  set_blocking(fd, false);
  s_tcp_send_stall_ms += platform::mono_ms() - start;
}

// One request line into `line`; false when the client closed, failed or
// stayed silent past the receive limits.
bool read_request(int fd, char* line) {
  set_timeout(fd, SO_RCVTIMEO, 2000);
  const u64 start = platform::mono_ms();
  size_t held = 0;
  line[0] = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, line + held, kReqBytes - 1 - held, 0);
    if (n <= 0) return false;
    held += size_t(n);
    line[held] = 0;
    if (char* lf = std::strchr(line, '\n')) {
      *lf = 0;
      held = size_t(lf - line);
      break;
    }
    if (held >= kReqBytes - 1) break;
    // A client that drips bytes cannot hold the thread for long either.
    if (platform::mono_ms() - start > 5000) return false;
  }
  if (held > 0 && line[held - 1] == '\r') line[--held] = 0;
  return true;
}

void serve_connection(int fd) {
  static char line[kReqBytes];  // I/O thread only
  if (!read_request(fd, line)) return;
  if (std::strstr(line, "\"ping\"")) {
    send_all_blocking(fd, kPingReply, sizeof kPingReply - 1);
    return;
  }
  std::unique_lock<std::mutex> lock(s_io_mutex);
  std::snprintf(s_io_req, sizeof s_io_req, "%s", line);
  const u64 gen = ++s_io_gen;
  s_io_state = 1;
  s_io_req_cv.notify_all();
  int waited_ms = 0;
  auto ready = [&] { return s_io_state == 2 && s_resp_gen == gen; };
  while (!ready() && s_io_running.load() && waited_ms <= 29999) {
    if (s_io_resp_cv.wait_for(lock, std::chrono::milliseconds(1000)) == std::cv_status::timeout)
      waited_ms += 1000;
  }
  if (ready()) {
    size_t len = 0;
    const char* text = debug_server_response(&len);
    if (len) send_all_blocking(fd, text, len);
    s_io_state = 0;
    s_io_req_cv.notify_all();
  } else {
    send_all_blocking(fd, kBusyReply, sizeof kBusyReply - 1);
  }
}

void io_thread_main() {
  pthread_setname_np(pthread_self(), "psx-dbg-io");
  while (s_io_running.load()) {
    // Poll with a short limit so that shutdown is seen without closing the
    // socket under a blocked accept.
    pollfd p{s_listen, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    const int fd = ::accept(s_listen, nullptr, nullptr);
    if (fd < 0) {
      if (s_io_running.load()) platform::sleep_ms(5);
      continue;
    }
    serve_connection(fd);
    ::close(fd);
  }
}

// `quit`: the reply goes out before the server stops and the process ends.
[[noreturn]] void finish_quit(u64 gen) {
  {
    std::unique_lock<std::mutex> lock(s_io_mutex);
    s_io_req_cv.wait_for(lock, std::chrono::seconds(20),
                         [&] { return !(s_io_state == 2 && s_resp_gen == gen); });
  }
  psx_crash_trace_set_exit_origin("tcp_quit");
  debug_server_shutdown();
  psx_crash_trace_begin_exit();
  std::exit(0);
}

}  // namespace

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

void debug_server_init(int port) {
  if (port > 0) s_port = port;
  debug_frame_record_init_from_env();
  debug_frame_ring_init();
  pc_probe_arm_from_env();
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
  if (s_listen >= 0) return;  // already listening

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    s_listen_err = errno;
    std::printf("korvalith: debug server socket() FAILED\n");
    std::fflush(stdout);
    return;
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
    return;
  }
  s_listen = fd;
  s_listen_err = 0;
  std::printf("korvalith: debug server LISTENING on 127.0.0.1:%d\n", s_port);
  std::fflush(stdout);
  phase_sampler_start();

  debug_server_begin_reply();  // allocates the reply buffer
  debug_server_end_reply();
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_io_state = 0;
  }
  s_started = true;
  s_io_running = 1;
  try {
    s_io_thread = std::thread(io_thread_main);
  } catch (...) {
    s_io_running = 0;
  }
}

int debug_server_shutdown() {
  s_io_running = 0;
  if (s_io_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(s_io_mutex);
      s_io_resp_cv.notify_all();
    }
    s_io_thread.join();
  }
  if (s_listen >= 0) {
    ::shutdown(s_listen, SHUT_RDWR);
    ::close(s_listen);
    s_listen = -1;
  }
  s_started = false;
  return 0;
}

void debug_server_poll() {
  starvation_watchdog_heartbeat();
  if (!s_started || debug_server_in_command()) return;
  char request[kReqBytes];
  u64 gen = 0;
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    if (s_io_state != 1) return;
    std::memcpy(request, s_io_req, sizeof request);
    request[kReqBytes - 1] = 0;
    gen = s_io_gen;
  }
  s_quit_requested = 0;
  debug_server_execute(request);
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    // Published only for its own request: a newer request that arrived
    // after a time-out never receives this reply.
    if (s_io_state == 1 && s_io_gen == gen) {
      s_io_state = 2;
      s_resp_gen = gen;
      s_io_resp_cv.notify_all();
    }
  }
  if (s_quit_requested) finish_quit(gen);
}

void debug_server_get_status(int* listening, int* port, int* error) {
  if (listening) *listening = s_listen >= 0 ? 1 : 0;
  if (port) *port = s_port;
  if (error) *error = s_listen_err;
}

int debug_server_is_connected() { return s_client >= 0 ? 1 : 0; }
u64 debug_server_get_tcp_stall_ms() { return s_tcp_send_stall_ms.load(); }
u64 debug_server_get_tcp_drops() { return 0; }

DEBUG_HANDLER(quit) {
  (void)request;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
  s_quit_requested = 1;
}
