/*
 * Lets one thread record where another is, by signalling it and having the handler fill a shared
 * buffer. s_state moves from kIdle to kRequested in the taker, to kWriting in the handler and back
 * to kIdle, and the s_done semaphore tells the taker that the sample is complete. The target must
 * register before samples can be taken.
 */
#include "platform/thread_sample.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/signals.h"
#include "platform/stack_walk.h"

namespace platform {

namespace {
enum : int { kIdle, kRequested, kWriting };

std::atomic<bool> s_registered{false};
pthread_t s_thread;
std::atomic<int> s_state{kIdle};
sem_t s_done;
ThreadSample s_sample;  // written only by the handler between kWriting and the post
std::mutex s_take_mutex;  // one sampler at a time

// SIGRTMIN is a run-time value in glibc, hence a function instead of a constant.
int sample_signal() { return SIGRTMIN + 4; }

void on_sample_signal(int, siginfo_t*, void* uc_void) {
  int expected = kRequested;
  // A signal that finds no open request, such as one arriving after the taker gave up, leaves the
  // buffer alone.
  if (!s_state.compare_exchange_strong(expected, kWriting)) return;
  // The interrupted code may be about to read errno, so the handler must put it back.
  int saved_errno = errno;
  const ucontext_t* uc = static_cast<const ucontext_t*>(uc_void);
  s_sample.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  s_sample.sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  s_sample.fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  void* raw[kThreadSampleMaxFrames + 8];
  int n = capture_stack(raw, kThreadSampleMaxFrames + 8);
  int from = find_frame(raw, n, s_sample.pc);  // drop this handler's own frames
  if (from < 0) from = 0;
  int count = 0;
  for (int i = from; i < n && count < kThreadSampleMaxFrames; ++i) s_sample.frames[count++] = raw[i];
  s_sample.frame_count = count;
  // Goes idle before the post: once the taker wakes, a new request may be set, and a later store
  // would erase it.
  s_state.store(kIdle);
  sem_post(&s_done);
  errno = saved_errno;
}
}  // namespace

bool thread_sampler_register_current() {
  static std::once_flag once;
  std::call_once(once, [] {
    sem_init(&s_done, 0, 0);
    stack_walk_prepare();
  });
  s_thread = pthread_self();
  if (!set_signal_handler(sample_signal(), on_sample_signal, SA_RESTART)) return false;
  // Published last, so a taker that sees true also finds the thread, semaphore and handler ready.
  s_registered.store(true);
  return true;
}

bool thread_sample_take(ThreadSample* out, int timeout_ms) {
  if (!out || !s_registered.load() || pthread_equal(pthread_self(), s_thread)) return false;
  std::lock_guard<std::mutex> lock(s_take_mutex);
  while (sem_trywait(&s_done) == 0) {
  }
  s_state.store(kRequested);
  if (pthread_kill(s_thread, sample_signal()) != 0) {
    s_state.store(kIdle);
    return false;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
  // Carries whole seconds, since tv_nsec must stay below one billion: 1500 ms added at 10.7 s
  // gives 12.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int r;
  do {
    r = sem_clockwait(&s_done, CLOCK_MONOTONIC, &deadline);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // If the exchange fails, the handler has already claimed the request and its post is certain
    // to come. Returning without it would leave the buffer being written while another taker
    // starts.
    int expected = kRequested;
    if (s_state.compare_exchange_strong(expected, kIdle)) return false;  // never answered
    sem_wait(&s_done);  // the handler is writing right now: let it finish
  }
  *out = s_sample;
  return true;
}

}  // namespace platform
