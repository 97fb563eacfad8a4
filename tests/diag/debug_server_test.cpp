// The debug server over real TCP: request lines, the I/O thread's own
// answers, the hand-over to the emulation thread and shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_trace.h"
#include "audio/spu.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "diag/crash_trace.h"
#include "diag/debug_cmds_media.h"
#include "diag/debug_server.h"
#include "diag/debug_state_hooks.h"
#include "diag/freeze_heartbeat.h"
#include "frontend/startup.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "input/sio_diag.h"
#include "input/sio_internal.h"
#include "platform/clock.h"
#include "tests/diag/diag_files.h"
#include "gtest/gtest.h"
#include "tests/support/loopback.h"

namespace {

using nlohmann::json;

using testsupport::connect_loopback;
using testsupport::free_loopback_port;

// Sends one request and reads until the server closes the connection (an
// empty reply is a reply here, so a missing server reads differently).
std::string ask(int port, const std::string& line) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<no connection>";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

u64 thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

json first_line(const std::string& reply) { return json::parse(reply.substr(0, reply.find('\n'))); }
std::string first_line_of(const std::string& reply) { return reply.substr(0, reply.find('\n')); }

// A running server with an emulation thread that polls until stopped.
class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_loopback_port();
    debug_server_init(port_);
    int listening = 0;
    debug_server_get_status(&listening, nullptr, nullptr);
    ASSERT_EQ(listening, 1);
    start_polling();
  }
  void TearDown() override {
    stop_polling();
    debug_server_shutdown();
  }
  // The emulation thread: one poll per "frame", each poll timed.
  void start_polling() {
    run_ = true;
    emu_ = std::thread([this] {
      while (run_) {
        const u64 t0 = platform::mono_ns(), cpu0 = thread_cpu_ns();
        debug_server_poll();
        const u64 spent = platform::mono_ns() - t0, cpu = thread_cpu_ns() - cpu0;
        if (spent > max_poll_ns_) max_poll_ns_ = spent;
        if (cpu > max_poll_cpu_ns_) max_poll_cpu_ns_ = cpu;
        if (cpu > kLongPollCpuNs) ++long_polls_;
        ++polls_;
        if (advance_frames_) ++s_frame_count, ++g_dirty_ram_insns_run;  // a guest that runs
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop_polling() {
    run_ = false;
    if (emu_.joinable()) emu_.join();
  }
  int port_ = 0;
  std::atomic<bool> run_{false};
  std::atomic<bool> advance_frames_{false};
  std::atomic<u64> polls_{0};
  std::atomic<u64> max_poll_ns_{0};
  std::atomic<u64> max_poll_cpu_ns_{0};  // the same without time the thread sat preempted
  // A step ends once 3 ms have passed, seen every 32 entries: a poll past
  // this bound held the emulation thread, or met a fault storm of a loaded
  // machine (a reply block's pages faulted in under memory pressure).
  static constexpr u64 kLongPollCpuNs = 20'000'000;
  std::atomic<u64> long_polls_{0};
  std::thread emu_;
};

TEST_F(DebugServerTest, UnknownCommandAndBareLines) {
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"nope\",\"id\":5}\n")),
            json::parse(R"({"id":5,"ok":false,"error":"unknown command"})"));
  const json frame = first_line(ask(port_, "frame\r\n"));
  EXPECT_EQ(frame["id"], 0);
  EXPECT_EQ(frame["ok"], true);
  EXPECT_TRUE(frame["frame"].is_number_unsigned());
  // A bare ping reaches the command, which reports frame and misses.
  const json ping = first_line(ask(port_, "ping\n"));
  EXPECT_TRUE(ping.contains("dispatch_miss_total"));
  // An empty line is answered with no bytes at all.
  EXPECT_EQ(ask(port_, "\n"), "");
}

TEST_F(DebugServerTest, QuotedPingIsAnsweredWhileTheEmulationThreadIsBlocked) {
  stop_polling();
  const std::string reply = ask(port_, "{\"cmd\":\"frame\",\"id\":3,\"note\":\"ping\"}\n");
  EXPECT_EQ(reply, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  EXPECT_EQ(first_line(reply)["pong"], true);
}

TEST_F(DebugServerTest, SilentClientDoesNotBlockTheNextPing) {
  const int silent = connect_loopback(port_);
  ASSERT_GE(silent, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string reply = ask(port_, "{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(first_line(reply)["io_thread"], true);
  // The silent one is dropped after its receive limit, far below the client's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
  close(silent);
}

TEST_F(DebugServerTest, ClientThatClosesAtOnceGetsNothingAndServerGoesOn) {
  const int fd = connect_loopback(port_);
  close(fd);
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"frame\",\"id\":9}\n"))["id"], 9);
}

TEST_F(DebugServerTest, LongReplyArrivesWhole) {
  const std::string reply = ask(port_, "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80010000\",\"len\":35000}\n");
  const json r = first_line(reply);
  EXPECT_EQ(r["hex"].get<std::string>().size(), 70000u);
  EXPECT_EQ(r["len"], 35000);
}

TEST_F(DebugServerTest, WriteThenReadRoundTripsAByte) {
  const json w = first_line(ask(port_, "{\"cmd\":\"write_ram\",\"id\":2,\"addr\":\"80012345\",\"val\":\"0x1A5\"}\n"));
  EXPECT_EQ(w, json::parse(R"({"id":2,"ok":true})"));
  const json r = first_line(ask(port_, "{\"cmd\":\"read_ram\",\"id\":3,\"addr\":\"0x80012345\"}\n"));
  EXPECT_EQ(r["hex"], "a5");
  EXPECT_EQ(r["addr"], "0x80012345");
}

TEST_F(DebugServerTest, LineOfExactly8191CharactersRunsAsItIs) {
  std::string line = "{\"cmd\":\"frame\",\"id\":4,\"pad\":\"";
  line.append(8191 - line.size() - 2, 'x');
  line += "\"}";
  ASSERT_EQ(line.size(), 8191u);
  EXPECT_EQ(first_line(ask(port_, line))["id"], 4);  // no line feed
}

TEST_F(DebugServerTest, BusyReplyWhenNobodyPollsAndNoStaleAnswerLater) {
  stop_polling();
  // The busy reply takes the full 30 s hand-over limit.
  const std::string busy = ask(port_, "{\"cmd\":\"frame\",\"id\":11}\n");
  EXPECT_EQ(busy, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  EXPECT_EQ(first_line(busy)["ok"], false);
  start_polling();
  // The newer request gets its own answer, never the one that timed out.
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"frame\",\"id\":12}\n"))["id"], 12);
}

// A client that asks for a 2 MiB read and never reads the reply: the
// emulation thread goes on polling, and the client is dropped once its
// reply stops draining.
TEST_F(DebugServerTest, UnreadReplyNeitherHoldsTheGameNorStays) {
  const u64 drops_before = debug_server_get_tcp_drops();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;  // a small window, so the reply backs up on the server
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string line = "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":2097152}\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // Let the request run and its reply back up, then count polls while the
  // client still reads nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const u64 before = polls_;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const u64 during = polls_ - before;
  EXPECT_GE(during, 50u) << "the emulation thread waited on a client that does not read";
  // Dropped at the stall limit (10 s without progress), well inside this wait.
  for (int i = 0; i < 300 && debug_server_get_tcp_drops() == drops_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(debug_server_get_tcp_drops(), drops_before);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  EXPECT_LT(got.size(), 4194304u) << "the whole reply reached a client that was dropped";
  close(fd);
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"frame\",\"id\":2}\n"))["id"], 2);
}

// Idle connections wait in the poll set and cost nothing: a ping and a
// command are answered while fifty clients say nothing.
TEST_F(DebugServerTest, FiftyIdleClientsDelayNothing) {
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::string pong = ask(port_, "{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(pong, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  // Generous: one idle client alone used to cost seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"frame\",\"id\":6}\n"))["id"], 6);
  for (int fd : idle) close(fd);
}

// A client whose 4 MB reply does not drain: a small receive window, so the
// reply backs up on the server. Sends its request at once.
int undrained_client(int port, int id) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const std::string line =
      "{\"cmd\":\"read_ram\",\"id\":" + std::to_string(id) + ",\"addr\":\"0x80000000\",\"len\":2097152}\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return fd;
}

int send_line(int port, const std::string& line) {
  const int fd = connect_loopback(port);
  if (fd >= 0) send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return fd;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

bool whole_read_ram(const std::string& reply) {
  const json r = json::parse(reply, nullptr, false);
  return !r.is_discarded() && r.contains("hex") && r["hex"].get<std::string>().size() == 4194304u;
}

bool wait_for_drops(u64 n) {
  for (int i = 0; i < 2000 && debug_server_get_tcp_drops() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return debug_server_get_tcp_drops() >= n;
}

// Polls as the emulation thread until `fd` has reply bytes (the reply was
// built and handed over).
bool poll_until_answered(int fd) {
  for (int i = 0; i < 60000; ++i) {
    debug_server_poll();
    if (readable(fd, 1)) return true;
  }
  return false;
}

const char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// Every request slot full: 64 requests that wait or whose replies do not
// drain. A new client is still read (a ping is answered at once). A new
// request takes the slot of the reply stalled longest, once it has stalled
// for a second; a request that waits, is posted or is built never gives
// way, nor does a reply that moved within the second; with nothing to take
// the new request is answered busy. This test is the emulation thread
// itself, so it decides which request runs when.
TEST_F(DebugServerTest, UndrainedRepliesAndWaitingRequestsDoNotLockOutNewClients) {
  stop_polling();
  const u64 drops = debug_server_get_tcp_drops();
  // Two stalled replies, the first stalled well before the second.
  const int old_stall = undrained_client(port_, 1);
  ASSERT_GE(old_stall, 0);
  ASSERT_TRUE(poll_until_answered(old_stall));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int new_stall = undrained_client(port_, 2);
  ASSERT_GE(new_stall, 0);
  ASSERT_TRUE(poll_until_answered(new_stall));
  // Then a request that is posted, and 61 that wait behind it.
  const int posted = undrained_client(port_, 3);
  ASSERT_GE(posted, 0);
  std::vector<int> waiting;
  for (int i = 0; i < 61; ++i) {
    const int fd = send_line(port_, "{\"cmd\":\"frame\",\"id\":" + std::to_string(100 + i) + "}\n");
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  // All read; both replies stalled past the second, the requests waited as long.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ask(port_, "{\"cmd\":\"ping\"}\n"), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n")
      << "a new client was turned away";

  // Each new request takes the slot of the reply stalled longest.
  const int late1 = send_line(port_, "{\"cmd\":\"frame\",\"id\":77}\n");
  ASSERT_GE(late1, 0);
  EXPECT_TRUE(wait_for_drops(drops + 1)) << "no stalled reply gave way";
  EXPECT_FALSE(whole_read_ram(read_to_end(old_stall))) << "the reply stalled longest kept its slot";
  const int late2 = send_line(port_, "{\"cmd\":\"frame\",\"id\":78}\n");
  ASSERT_GE(late2, 0);
  EXPECT_TRUE(wait_for_drops(drops + 2)) << "no stalled reply gave way";
  EXPECT_FALSE(whole_read_ram(read_to_end(new_stall)));

  // No stalled reply left: the next request is answered busy at once, and
  // the posted and waiting requests keep their slots.
  const int late3 = send_line(port_, "{\"cmd\":\"frame\",\"id\":79}\n");
  ASSERT_GE(late3, 0);
  EXPECT_TRUE(readable(late3, 10000)) << "a waiting request gave way";
  EXPECT_EQ(read_to_end(late3), kBusy);
  EXPECT_EQ(debug_server_get_tcp_drops(), drops + 2) << "a waiting request gave way";

  // The posted request is built and its reply stalls at once: a request
  // arriving within the second is answered busy and takes nothing. The
  // reply last moved no earlier than `built_from`; when the machine was too
  // slow to ask within the second, that part proves nothing and is skipped.
  const u64 built_from = platform::mono_ms();
  ASSERT_TRUE(poll_until_answered(posted));
  const int late4 = send_line(port_, "{\"cmd\":\"frame\",\"id\":80}\n");
  ASSERT_GE(late4, 0);
  for (int i = 0; i < 1000 && !readable(late4, 0) && debug_server_get_tcp_drops() == drops + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const u64 decided = platform::mono_ms();
  const bool young = decided - built_from < 900;
  if (young) {
    EXPECT_EQ(debug_server_get_tcp_drops(), drops + 2) << "a reply that moved within the second gave way";
    EXPECT_EQ(read_to_end(late4), kBusy);
  } else {
    std::printf("the young reply part was skipped: %llu ms to ask\n",
                static_cast<unsigned long long>(decided - built_from));
  }
  const std::string posted_reply = read_to_end(posted);  // drains it, unless it was dropped
  if (young) {
    EXPECT_TRUE(whole_read_ram(posted_reply)) << "the posted request was given away";
  }

  start_polling();
  for (size_t i = 0; i < waiting.size(); ++i) {
    const json got = json::parse(first_line_of(read_to_end(waiting[i])), nullptr, false);
    EXPECT_EQ(got.is_discarded() ? json() : got["id"], int(100 + i)) << "a waiting request was given away";
    close(waiting[i]);
  }
  for (const auto& [fd, id] : {std::pair{late1, 77}, std::pair{late2, 78}}) {
    const json got = json::parse(first_line_of(read_to_end(fd)), nullptr, false);
    EXPECT_EQ(got.is_discarded() ? json() : got["id"], id) << "a request that took a stalled slot was not run";
    close(fd);
  }
  if (!young) read_to_end(late4);
  for (int fd : {late3, late4, old_stall, new_stall, posted}) close(fd);
}

// Reads from `fd` until at least `bytes` have arrived, or the reply ends
// or stops first.
std::string read_at_least(int fd, size_t bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < bytes && readable(fd, 10000)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// The server's end of a client's connection (this process serves it),
// found by its peer address, the client's own; -1 while not accepted.
int server_end_of(int client) {
  sockaddr_in mine{};
  socklen_t n = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &n) != 0) return -1;
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::atoi(e.path().filename().c_str());
      sockaddr_in peer{};
      socklen_t m = sizeof peer;
      if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) == 0 &&
          peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
        return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A reply's stall clock starts again whenever its bytes move: with every
// request slot taken, a reply that went out for over a second but moved
// just now keeps its slot, and a new request is answered busy. The
// server's socket holds little (a slow link's buffer), so the reader's
// megabyte makes the server send, and most of the reply is still to go.
TEST_F(DebugServerTest, AReplyWhoseBytesMoveKeepsItsSlot) {
  stop_polling();
  const u64 drops = debug_server_get_tcp_drops();
  const int slow = undrained_client(port_, 1);
  ASSERT_GE(slow, 0);
  const int server_end = server_end_of(slow);
  ASSERT_GE(server_end, 0) << "the connection was not accepted";
  const int small = 65536;
  ASSERT_EQ(setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(poll_until_answered(slow));
  std::vector<int> waiting;
  for (int i = 0; i < 63; ++i) {
    const int fd = send_line(port_, "{\"cmd\":\"frame\",\"id\":" + std::to_string(100 + i) + "}\n");
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string head = read_at_least(slow, 1048576);
  ASSERT_GE(head.size(), 1048576u) << "the reply did not move";
  const u64 moved = platform::mono_ms();
  const int late = send_line(port_, "{\"cmd\":\"frame\",\"id\":77}\n");
  ASSERT_GE(late, 0);
  for (int i = 0; i < 1000 && !readable(late, 0) && debug_server_get_tcp_drops() == drops; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const u64 decided = platform::mono_ms();
  // The reply moved no earlier than just before `moved`; a machine too
  // slow to ask within the second proves nothing here.
  if (decided - moved < 900) {
    EXPECT_EQ(debug_server_get_tcp_drops(), drops) << "a reply whose bytes moved just now gave way";
    EXPECT_EQ(read_to_end(late), kBusy);
  } else {
    std::printf("skipped: %llu ms to ask\n", static_cast<unsigned long long>(decided - moved));
  }
  start_polling();
  for (int fd : waiting) {
    read_to_end(fd);
    close(fd);
  }
  EXPECT_TRUE(whole_read_ram(head + read_to_end(slow))) << "the reply that moved did not go out whole";
  for (int fd : {late, slow}) close(fd);
}

// Past 64 clients still sending their request line, the oldest gives way
// to the newest: sixty-four silent clients, then one more is answered, and
// only the oldest silent one is closed (before its request limit; a machine
// too slow to get there within it proves nothing here).
TEST_F(DebugServerTest, ASixtyFifthClientIsAnsweredAndTheOldestSilentOneGivesWay) {
  const auto oldest_at = std::chrono::steady_clock::now();
  const int oldest = connect_loopback(port_);
  ASSERT_GE(oldest, 0);
  // Accepted once a later client is answered; then a millisecond older than the rest.
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"ping\"}\n"))["pong"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<int> silent;
  for (int i = 0; i < 63; ++i) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"frame\",\"id\":9}\n"))["id"], 9);
  char byte;
  const bool closed = readable(oldest, 2000) && recv(oldest, &byte, 1, MSG_DONTWAIT) == 0;
  if (std::chrono::steady_clock::now() - oldest_at < std::chrono::milliseconds(4500)) {
    EXPECT_TRUE(closed) << "the oldest silent client kept its connection";
    for (size_t i = 0; i < silent.size(); ++i) EXPECT_FALSE(readable(silent[i], 0)) << "silent client " << i;
  } else {
    std::printf("skipped: the request limit came first\n");
  }
  close(oldest);
  for (int fd : silent) close(fd);
}

// A client that resets its connection while its dump is built in steps:
// nobody waits for the reply any more, so the dump is dropped at its next
// step and its ring records again, long before the dump could have ended.
TEST_F(DebugServerTest, ADumpWhoseClientResetsLetsItsRingGo) {
  stop_polling();
  for (u32 i = 0; i < 524288; ++i) debug_server_trace_gp1_write(i);
  auto held = [] {
    const u64 before = s_gp1_trace_seq;
    debug_server_trace_gp1_write(1);
    return s_gp1_trace_seq == before;
  };
  const int fd = send_line(port_, "{\"cmd\":\"gp1_dump\",\"id\":5,\"count\":524288}\n");
  ASSERT_GE(fd, 0);
  // This test is the emulation thread: it polls until the dump runs.
  bool running = false;
  for (int i = 0; i < 20000 && !running; ++i) {
    debug_server_poll();
    running = held();
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(running) << "the dump never started";
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  // Ten steps at most: a small part of the half million entries.
  bool released = false;
  for (int i = 0; i < 10 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    debug_server_poll();
    released = !held();
  }
  EXPECT_TRUE(released) << "the dump of a client that reset kept its ring held";
  start_polling();
  EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"frame\",\"id\":6}\n"))["id"], 6);
}

// A client that sends its request a byte at a time is closed without a
// reply once the request limit (5 s) has passed, and nobody else waits.
TEST_F(DebugServerTest, DrippingClientIsClosedAtTheRequestLimit) {
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  std::string got;
  const std::string drip = "{\"cmd\":\"frame\",\"id\":1,\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  for (size_t i = 0; !closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20); ++i) {
    send(fd, &drip[i % drip.size()], 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, size_t(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
    if (i == 5) {
      EXPECT_EQ(first_line(ask(port_, "{\"cmd\":\"ping\"}\n"))["pong"], true);
    }
  }
  const auto held = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed) << "a dripping client kept its connection for 20 s";
  EXPECT_GE(held, std::chrono::milliseconds(4500)) << "closed before its limit";
  EXPECT_EQ(got, "");
  close(fd);
}

// The largest mmio_dump is built in steps across polls: every poll stays
// short, the frames go on, the reply is whole JSON, and the freeze watchdog
// sampling meanwhile writes no freeze dump.
TEST_F(DebugServerTest, LargestMmioDumpKeepsEveryPollShortAndIsNoFreeze) {
  stop_polling();
  debug_server_execute("{\"cmd\":\"mmio_clear\"}");
  for (u32 i = 0; i < 262144; ++i) debug_server_trace_mmio_write(0x1F801814, i, 4);
  diagtest::InScratchDir scratch("mmio_dump_no_freeze");
  freeze_heartbeat_reset_for_tests();
  freeze_heartbeat_set_sampler_for_tests(nullptr);
  max_poll_ns_ = 0;
  max_poll_cpu_ns_ = 0;
  long_polls_ = 0;
  advance_frames_ = true;
  start_polling();
  std::atomic<bool> sampling{true};
  std::thread watchdog([&] {
    while (sampling) {
      heartbeat_write();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a full window of healthy samples
  const u64 polls_before = polls_;
  const std::string reply = ask(port_, "{\"cmd\":\"mmio_dump\",\"id\":8,\"count\":262144}\n");
  const u64 polls_during = polls_ - polls_before;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sampling = false;
  watchdog.join();
  advance_frames_ = false;
  const double max_ms = double(max_poll_ns_.load()) / 1e6;
  std::printf("mmio_dump of 262144 entries: %zu bytes over %llu polls, longest poll %.2f ms (%.2f ms on the CPU)\n",
              reply.size(), static_cast<unsigned long long>(polls_during), max_ms,
              double(max_poll_cpu_ns_.load()) / 1e6);
  EXPECT_GT(polls_during, 10u) << "built in one go";
  // The thread's own time: on a loaded machine the wall time of a poll also
  // holds the time the thread sat preempted, and its own time is never more
  // than its wall time. The bound leaves room for a step's last entries in a
  // sanitized build, while the dump needs seconds of work in all: steps too
  // long make many long polls, a busy machine only a stray one.
  EXPECT_LE(long_polls_.load(), 2u) << "steps held the emulation thread";
  EXPECT_LT(double(max_poll_cpu_ns_.load()) / 1e6, 50.0) << "one poll held the emulation thread";
  EXPECT_TRUE(diagtest::freeze_dumps(scratch.dir()).empty()) << "the dump was taken for a freeze";
  const json r = json::parse(reply, nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  EXPECT_EQ(r["id"], 8);
  EXPECT_EQ(r["available"], 262144);
  EXPECT_EQ(r["entries"].size(), r["emitted"].get<size_t>());
  EXPECT_EQ(r["entries"][0]["seq"], 0);
  EXPECT_EQ(r["entries"].back()["seq"], r["emitted"].get<u64>() - 1) << "the ring held still";
  freeze_heartbeat_reset_for_tests();
}

TEST_F(DebugServerTest, ListensOnLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  ASSERT_TRUE(tcp);
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", port_);
  std::string line;
  int listeners = 0;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != port_hex) continue;
    ++listeners;
    EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
  }
  EXPECT_EQ(listeners, 1);
}

TEST(DebugServerLifecycle, BindFailureIsReportedAndShutdownReturns) {
  // Take a port first, then ask the server for it.
  int port = 0;
  const int holder = testsupport::hold_loopback_port(&port);
  ASSERT_GE(holder, 0);
  testing::internal::CaptureStdout();
  debug_server_init(port);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("korvalith: debug server bind(" + std::to_string(port) + ") FAILED"), std::string::npos);
  int listening = -1, got_port = 0, error = 0;
  debug_server_get_status(&listening, &got_port, &error);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(got_port, port);
  EXPECT_NE(error, 0);
  debug_server_poll();  // not started: returns at once
  EXPECT_EQ(debug_server_shutdown(), 0);
  close(holder);
}

// Whether the rings only a server reads take a record: the GPU command
// ring, the serial port's interrupt ring, an audio tap.
struct RingsArmed {
  bool gp0, sio, audio;
  bool operator==(const RingsArmed&) const = default;
};
RingsArmed rings_take_a_record() {
  const u32 words[4] = {0x28000000, 0, 0, 0};
  const u64 gp0 = gpu_gp0_ring_total();
  gp0_ring_record(words, 4);
  const SioIrqRecord* ring = nullptr;
  const u32 irqs = sio_get_irq_ring(&ring, nullptr);
  sio::diag_irq_record(0);
  const s16 frame[2] = {1, 1};
  audio_trace_pcm(0, frame, 1);
  AudioWavImage img;
  return {gpu_gp0_ring_total() > gp0, sio_get_irq_ring(&ring, nullptr) > irqs, audio_trace_wav_begin(0, -1, 0, &img) >= 0};
}
void release_server_rings() {
  gpu_debug_rings_release_for_tests();
  sio_debug_rings_release_for_tests();
  audio_trace_release_rings_for_tests();
  spu_debug_events_release_for_tests();
}

// The program's start with --debug-port: the rings only the server reads
// are armed once it listens, and not when the port is taken (nobody could
// read them, and they grow to hundreds of megabytes).
TEST(DebugServerLifecycle, RingsAreArmedOnlyOnceTheServerListens) {
  static StartupValues start;  // the machine keeps pointers into its CPU state
  release_server_rings();
  int held_port = 0;
  const int holder = testsupport::hold_loopback_port(&held_port);
  ASSERT_GE(holder, 0);
  start.debug_server_wanted = true;
  start.debug_port = held_port;
  testing::internal::CaptureStdout();
  startup_bind_cpu_state(start);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("bind(" + std::to_string(start.debug_port) + ") FAILED"), std::string::npos) << out;
  EXPECT_EQ(rings_take_a_record(), (RingsArmed{false, false, false}));
  debug_server_shutdown();
  close(holder);

  start.debug_port = free_loopback_port();
  testing::internal::CaptureStdout();
  startup_bind_cpu_state(start);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rings_take_a_record(), (RingsArmed{true, true, true}));
  debug_server_shutdown();
  release_server_rings();
  memory_set_sr_ptr(nullptr);
  psx_irq_set_cause_ptr(nullptr);
  debug_server_set_cpu(nullptr);
}

TEST(DebugServerLifecycle, EnvironmentSwitchesAreReadByInit) {
  setenv("PSX_READ_WATCH", "0x1000,0x1000", 1);
  setenv("PSX_KX_INTRO_PROBE", "4", 1);
  setenv("PSX_PC_PROBE", "0x80044580", 1);
  setenv("PSX_FN_FILTER", "0x1000 - 0x2000", 1);
  testing::internal::CaptureStdout();
  debug_server_init(free_loopback_port());
  const std::string out = testing::internal::GetCapturedStdout();
  debug_server_shutdown();
  EXPECT_EQ(g_ram_read_watch_active, 0);
  EXPECT_EQ(pc_probe_count(), 9);
  EXPECT_EQ(pc_probe_pc(0), 0x0006A608u);
  EXPECT_NE(out.find("korvalith: pc_probe armed (9 pcs)"), std::string::npos);
  EXPECT_EQ(s_fn_filter_active, 1);
  EXPECT_EQ(s_fn_filter_lo, 0x1000u);
  EXPECT_EQ(s_fn_filter_hi, 0x2000u);

  unsetenv("PSX_KX_INTRO_PROBE");
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += std::to_string(i * 4) + (i % 2 ? "," : " ");
  setenv("PSX_PC_PROBE", twenty.c_str(), 1);
  setenv("PSX_FN_FILTER", "0x2000:0x1000", 1);
  testing::internal::CaptureStdout();
  debug_server_init(free_loopback_port());
  testing::internal::GetCapturedStdout();
  debug_server_shutdown();
  EXPECT_EQ(pc_probe_count(), 16);
  EXPECT_EQ(s_fn_filter_active, 0);
  for (const char* name : {"PSX_READ_WATCH", "PSX_PC_PROBE", "PSX_FN_FILTER"}) unsetenv(name);
}

TEST(DebugServerLifecycle, OffUnlessTheCommandLineAsksForIt) {
  const char* plain[] = {"korvalith", "--no-launcher"};
  StartupValues a;
  a.argc = 2;
  a.argv = const_cast<char**>(plain);
  startup_read_command_line(a);
  EXPECT_FALSE(a.debug_server_wanted);

  const char* asked[] = {"korvalith", "--debug-port", "4711"};
  StartupValues b;
  b.argc = 3;
  b.argv = const_cast<char**>(asked);
  startup_read_command_line(b);
  EXPECT_TRUE(b.debug_server_wanted);
  EXPECT_EQ(b.debug_port, 4711);
}

TEST(DebugServerLifecycle, QuitRepliesThenEndsTheProcessWithCodeZero) {
  const int port = free_loopback_port();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    debug_server_init(port);
    for (int i = 0; i < 600000; ++i) {
      debug_server_poll();
      usleep(100);
    }
    _exit(3);  // quit never came
  }
  std::string reply;
  for (int i = 0; i < 600 && reply.empty(); ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
      usleep(100000);
      continue;
    }
    close(fd);
    reply = ask(port, "{\"cmd\":\"quit\",\"id\":77}\n");
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(first_line(reply), json::parse(R"({"id":77,"ok":true})"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
