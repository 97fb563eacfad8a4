// Signals, stack walks, module lists, shared libraries and sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/dynlib.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/stack_walk.h"
#include "platform/tcp_listen.h"
#include "platform/thread_sample.h"

namespace fs = std::filesystem;

// Gives an empty string when the address has no symbol, so callers can search the result without a
// null check. Names too long for the buffer are cut.
static std::string name_of(const void* pc) {
  platform::SymbolInfo si;
  if (!platform::lookup_symbol(pc, &si) || !si.symbol) return "";
  char buf[256];
  platform::demangle_name(si.symbol, buf, sizeof buf);
  return buf;
}

// Looks for part of a name, because a test body's symbol wraps the test's name in a class name
// made by gtest.
static bool any_frame_named(void* const* frames, int n, const char* name) {
  for (int i = 0; i < n; ++i) {
    if (name_of(frames[i]).find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(StackWalk, DemangleNamesFunctions) {
  struct Row { const char* in; const char* out; };
  // The expected form leaves out parameter lists and return types and shortens template arguments
  // to "<>".
  const Row rows[] = {
      {"_ZN8platform13capture_stackEPPvi", "platform::capture_stack"},
      {"_Z14psx_fatal_haltPKc", "psx_fatal_halt"},
      {"_ZNK8platform14DynamicLibrary6symbolEPKc", "platform::DynamicLibrary::symbol"},
      {"_ZN8platform14DynamicLibraryD2Ev", "platform::DynamicLibrary::~DynamicLibrary"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<>::push_back"},
      {"_ZN3foo3barILi5EE3bazEv", "foo::bar<>::baz"},
      {"_ZL12local_helperv", "local_helper"},
      {"_ZN7testing8internal38HandleSehExceptionsInMethodIfSupportedINS_4TestEvEET0_PT_MS4_FS3_vEPKc",
       "testing::internal::HandleSehExceptionsInMethodIfSupported<>"},
      {"psx_plain_c_function", "psx_plain_c_function"},
      {"_ZZ4mainE1x", "_ZZ4mainE1x"},  // unreadable: copied as it is
  };
  for (const Row& r : rows) {
    char buf[128];
    platform::demangle_name(r.in, buf, sizeof buf);
    EXPECT_STREQ(buf, r.out) << r.in;
  }
  char tiny[8];
  // Eight bytes hold 7 characters and the terminator, and the return value is the length stored,
  // not the length of the full name.
  EXPECT_EQ(platform::demangle_name("_ZN8platform13capture_stackEPPvi", tiny, sizeof tiny), 7u);
}

// noinline gives this function a frame of its own for the walk to find. As a tail call,
// capture_stack would replace that frame and the name would be missing.
extern "C++" __attribute__((noinline)) int korvalith_test_walk_here(void** frames, int max) {
  int n = platform::capture_stack(frames, max);
  asm volatile("" ::: "memory");  // keep the call from becoming a tail call
  return n;
}

TEST(StackWalk, CaptureNamesTheCaller) {
  void* frames[32];
  int n = korvalith_test_walk_here(frames, 32);
  ASSERT_GT(n, 2);
  EXPECT_TRUE(any_frame_named(frames, n, "korvalith_test_walk_here"));
  platform::SymbolInfo si;
  ASSERT_TRUE(platform::lookup_symbol(frames[0], &si));
  EXPECT_NE(si.module, nullptr);
}

TEST(StackWalk, SafeReadStopsAtUnmappedMemory) {
  uint64_t v = 0x1122334455667788ull, out = 0;
  EXPECT_EQ(platform::read_memory_safely(&out, &v, sizeof v), sizeof v);
  EXPECT_EQ(out, v);
  // Address 16 lies in the first page, which Linux normally leaves unmapped. A direct read would
  // crash, while this one has to report 0 bytes copied.
  EXPECT_EQ(platform::read_memory_safely(&out, reinterpret_cast<void*>(16), 8), 0u);
}

TEST(Modules, ListHoldsOurExecutableText) {
  auto mods = platform::read_module_list();
  std::string exe = platform::executable_path().string();
  uintptr_t fn = reinterpret_cast<uintptr_t>(&korvalith_test_walk_here);
  bool found = false;
  for (const auto& m : mods) {
    // The list also covers other modules, so the executable is picked out by its full path.
    if (m.path != exe) continue;
    found = true;
    EXPECT_LE(m.base, m.text_lo);
    // The text range is half open: text_hi is the first address past it. A function compiled into
    // this executable must lie inside.
    EXPECT_TRUE(fn >= m.text_lo && fn < m.text_hi);
  }
  EXPECT_TRUE(found);
}

static std::atomic<int> s_alt_hits{0};
// Counts a hit only when it runs on the alternate stack, so a count of 1 proves both that the
// signal arrived and where it was handled. The counter is atomic because a handler can interrupt
// any code.
static void on_usr2(int, siginfo_t*, void*) {
  if (platform::on_alt_signal_stack()) s_alt_hits.fetch_add(1);
}

TEST(Signals, HandlerRunsOnTheAlternateStack) {
  s_alt_hits = 0;
  ASSERT_TRUE(platform::install_alt_signal_stack());
  ASSERT_TRUE(platform::install_alt_signal_stack());  // once per thread
  ASSERT_TRUE(platform::set_signal_handler(SIGUSR2, on_usr2));
  // Installing the stack does not move the thread onto it. That happens only while a handler runs.
  EXPECT_FALSE(platform::on_alt_signal_stack());
  // raise returns after the handler has finished, so the count can be read straight away.
  raise(SIGUSR2);
  EXPECT_EQ(s_alt_hits.load(), 1);
  signal(SIGUSR2, SIG_DFL);
}

// A plain flag read with the builtin: the tests are built unoptimised, where
// std::atomic's load is a call of its own, and a sample could land there
// instead of in the spin.
static bool s_spin_done = false;
static std::atomic<bool> s_spin_entered{false};
// The function is kept out of line so that the sampled address carries its name. The entry flag is
// set before the loop, which tells the watchdog that the thread is about to spin.
extern "C++" __attribute__((noinline)) void korvalith_test_spin_here() {
  s_spin_entered = true;
  while (!__atomic_load_n(&s_spin_done, __ATOMIC_RELAXED)) asm volatile("" ::: "memory");
}

TEST(ThreadSample, SampleNamesWhereTheThreadWas) {
  // A flag left true would let the spin end before any sample could be taken.
  __atomic_store_n(&s_spin_done, false, __ATOMIC_RELAXED);
  s_spin_entered = false;
  platform::ThreadSample self;
  EXPECT_FALSE(platform::thread_sample_take(&self, 10));  // nothing registered yet
  ASSERT_TRUE(platform::thread_sampler_register_current());
  EXPECT_FALSE(platform::thread_sample_take(&self, 10));  // the sampled thread itself
  platform::ThreadSample s;
  bool ok = false;
  // The lambda writes s and ok without locking. The main thread reads them after join, which makes
  // those writes visible to it.
  std::thread watchdog([&] {
    // Sample only once the main thread is inside the spin, not still
    // starting this thread.
    while (!s_spin_entered.load()) std::this_thread::yield();
    // A loaded machine may leave the spinning thread unscheduled for
    // seconds: the limit only ends a sampler that would wait for ever.
    ok = platform::thread_sample_take(&s, 60000);
    // Set even when the sample failed, since the main thread would otherwise spin for ever and not
    // reach the join.
    __atomic_store_n(&s_spin_done, true, __ATOMIC_RELAXED);
  });
  korvalith_test_spin_here();
  watchdog.join();
  ASSERT_TRUE(ok);
  EXPECT_NE(s.pc, 0u);
  EXPECT_NE(s.sp, 0u);
  ASSERT_GT(s.frame_count, 0);
  // The first frame is the interrupted instruction itself, and the frames after it lead to the
  // callers, up to this test's body.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.frames[0]), s.pc);
  EXPECT_NE(name_of(reinterpret_cast<void*>(s.pc)).find("korvalith_test_spin_here"), std::string::npos);
  EXPECT_TRUE(any_frame_named(s.frames, s.frame_count, "SampleNamesWhereTheThreadWas"));
}

TEST(DynamicLibrary, OpenAndLookUp) {
  fs::path lib = fs::path(KORVALITH_BINARY_DIR) / "tests/platform" / "test_plugin.so";
  platform::DynamicLibrary dl;
  std::string err;
  ASSERT_TRUE(dl.open(lib, &err)) << err;
  auto fn = reinterpret_cast<int (*)(int)>(dl.symbol("korvalith_test_plugin_answer"));
  ASSERT_NE(fn, nullptr);
  // The plugin returns x * 2 + 1, so 20 gives 41. This proves that the symbol can be called and
  // not merely found.
  EXPECT_EQ(fn(20), 41);
  EXPECT_EQ(dl.symbol("no_such_symbol"), nullptr);
  // Moving passes the open library on and leaves the source closed, so a single object holds it.
  platform::DynamicLibrary moved = std::move(dl);
  EXPECT_FALSE(dl.is_open());
  EXPECT_TRUE(moved.is_open());

  platform::DynamicLibrary missing;
  EXPECT_FALSE(missing.open(fs::path(KORVALITH_TEST_TMP) / "none.so", &err));
  EXPECT_NE(err.find("none.so"), std::string::npos);
  EXPECT_FALSE(missing.open("libc.so.6", &err));  // bare names are not searched for
}

TEST(Tcp, ListenerIsLoopbackOnly) {
  std::string err;
  // Port 0 lets the system choose a free port, which is read back below for the client to use.
  int lfd = platform::tcp_listen_loopback(0, 4, &err);
  ASSERT_GE(lfd, 0) << err;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The address is stored in network byte order, while INADDR_LOOPBACK is in host order.
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  uint16_t port = platform::tcp_local_port(lfd);
  ASSERT_NE(port, 0);
  EXPECT_EQ(platform::tcp_accept(lfd, 0), -1);  // nobody yet
  // The kernel completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  int c = platform::tcp_connect_loopback(port);
  ASSERT_GE(c, 0);
  int s = platform::tcp_accept(lfd, 2000);
  ASSERT_GE(s, 0);
  ASSERT_EQ(write(c, "ping\n", 5), 5);
  // The zeros after the 5 bytes read end the string for the comparison.
  char buf[8] = {};
  EXPECT_EQ(read(s, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "ping\n");
  // A second listener on the same port is refused with a message naming it.
  EXPECT_EQ(platform::tcp_listen_loopback(port, 4, &err), -1);
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  close(s);
  close(c);
  close(lfd);
}
