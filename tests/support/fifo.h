// A FIFO with no writer, for tests of code that must refuse it: opening one
// for reading waits for a writer for ever. FifoWatch gives the code under
// test a time limit; once it is over, the watch opens the FIFO for writing
// (waking a reader stuck in open with end-of-file) until the code returns,
// and the test fails through rescued().
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace testsupport {

// Makes a FIFO at path (anything there is removed first); false on failure.
inline bool make_fifo(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

class FifoWatch {
 public:
  // Runs f and returns its result; rescued() tells whether it was stuck.
  template <class F>
  static auto run(const std::filesystem::path& fifo, F&& f,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    FifoWatch w(fifo, limit);
    auto result = f();
    w.finish();
    return std::pair<decltype(result), bool>(std::move(result), w.rescued_);
  }

 private:
  FifoWatch(std::filesystem::path fifo, std::chrono::seconds limit) : fifo_(std::move(fifo)) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(m_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      // Over time: wake the reader again and again until the code returns.
      while (!done_) {
        lock.unlock();
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          rescued_ = true;
          ::close(fd);
        }
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
      }
    });
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }

  std::filesystem::path fifo_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool rescued_ = false;
  std::thread watcher_;
};

// The same guard for code that must not write into a FIFO: opening one for
// writing waits for a reader for ever. Once the limit is over the watch
// opens the FIFO for reading and drains it until the code returns (so the
// writer neither waits nor dies of a broken pipe), and rescued() is true.
class FifoWriterWatch {
 public:
  template <class F>
  static auto run(const std::filesystem::path& fifo, F&& f,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    FifoWriterWatch w(fifo, limit);
    auto result = f();
    w.finish();
    return std::pair<decltype(result), bool>(std::move(result), w.rescued_);
  }

 private:
  FifoWriterWatch(std::filesystem::path fifo, std::chrono::seconds limit) : fifo_(std::move(fifo)) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(m_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      lock.unlock();
      const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) rescued_ = true;
      char buf[65536];
      lock.lock();
      while (!done_) {
        lock.unlock();
        const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : 0;
        lock.lock();
        if (n <= 0) cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return done_; });
      }
      if (fd >= 0) ::close(fd);
    });
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }

  std::filesystem::path fifo_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool rescued_ = false;
  std::thread watcher_;
};

}  // namespace testsupport
