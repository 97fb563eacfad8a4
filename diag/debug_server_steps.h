// Long replies built in steps. A handler whose reply can take more than a
// few milliseconds is written as a coroutine returning DebugSteps: its own
// loop, with `co_await debug_pace()` once per entry. While the poll's step
// time lasts, a pace costs nothing; once it is spent the coroutine pauses,
// the game runs on, and the server resumes it at a later poll until it
// returns. Everything the handler keeps (its builders, its ring hold) lives
// in the coroutine's frame, so a dropped request frees it all.
#pragma once
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "diag/debug_server.h"

struct DebugPace {};
// The point where a reply built in steps may pause.
inline DebugPace debug_pace() { return {}; }
struct DebugNextPoll {};
// Pauses until the next poll whatever the time left: for a reply that
// waits on work done elsewhere (a file written by a helper thread).
inline DebugNextPoll debug_next_poll() { return {}; }

class DebugSteps;
// Declares a coroutine building a reply in steps. clang 14 cannot give a
// coroutine's split parts both the function-type check and coverage
// counters ("Cannot represent a difference across sections" in the
// sanitized build), so these go without coverage counters.
#if defined(__clang__)
#define DEBUG_STEPS __attribute__((no_sanitize("coverage"))) DebugSteps
#else
#define DEBUG_STEPS DebugSteps
#endif

class DebugSteps {
 public:
  struct promise_type {
    u32 paces = 0;
    DebugSteps get_return_object() {
      return DebugSteps{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }  // the first step runs in the handler
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
    auto await_transform(DebugPace) noexcept {
      struct Awaiter {
        promise_type* p;
        // The clock is read once every 32 entries: an entry costs about a
        // microsecond, so a step ends at most some tens of them late.
        bool await_ready() noexcept { return (++p->paces & 31u) != 0 || !debug_server_step_spent(); }
        void await_suspend(std::coroutine_handle<>) noexcept {}
        void await_resume() noexcept {}
      };
      return Awaiter{this};
    }
    std::suspend_always await_transform(DebugNextPoll) noexcept { return {}; }
  };
  using Handle = std::coroutine_handle<promise_type>;

  DebugSteps(DebugSteps&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  DebugSteps& operator=(DebugSteps&&) = delete;
  ~DebugSteps() {
    if (h_) h_.destroy();
  }
  Handle release() { return std::exchange(h_, {}); }

 private:
  explicit DebugSteps(Handle h) : h_(h) {}
  Handle h_;
};

// Called by the handler with its coroutine: a reply finished in the first
// step is done; the rest goes on as the request's reply job.
void debug_reply_in_steps(DebugSteps steps);

// Keeps a ring still while a reply built in steps reads it: its producer
// adds nothing to it until the hold ends (the serial port's keeps its
// records aside until then), so the reply is the ring as it stood at the
// request.
class DebugRingHold {
 public:
  explicit DebugRingHold(void (*hold)(bool)) : hold_(hold) {
    if (hold_) hold_(true);
  }
  ~DebugRingHold() {
    if (hold_) hold_(false);
  }
  DebugRingHold(const DebugRingHold&) = delete;
  DebugRingHold& operator=(const DebugRingHold&) = delete;

 private:
  void (*hold_)(bool);
};

// Work that blocks (a file written and synced) done by a helper thread
// while the reply waits on it:
//   DebugHelper h([=] { return write_it(); });
//   while (!h.done()) co_await debug_next_poll();
// The state is shared with the thread, so a request dropped meanwhile
// leaves the thread nothing dangling. Without a thread the work runs here.
class DebugHelper {
 public:
  explicit DebugHelper(std::function<int()> work) : s_(std::make_shared<State>()) {
    s_->work = std::move(work);
    try {
      std::thread([s = s_] {
        s->result = s->work();
        s->done = true;
      }).detach();
    } catch (...) {
      s_->result = s_->work();
      s_->done = true;
    }
  }
  bool done() const { return s_->done.load(); }
  int result() const { return s_->result; }

 private:
  struct State {
    std::function<int()> work;
    int result = 0;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> s_;
};
