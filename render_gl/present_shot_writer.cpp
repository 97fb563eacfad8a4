// The screenshot helper thread (see present_shot_writer.h).
#include "render_gl/present_shot_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "frontend/frontend_service.h"
#include "render_gl/png_write.h"

namespace {

struct Shot {
  std::string path;
  std::unique_ptr<u8[]> rgb;
  int width = 0, height = 0;
};

// Never destroyed: a helper may still be answering while the process ends.
struct Writer {
  std::mutex mtx;
  std::condition_variable idle;
  bool busy = false;
  int waiting = 0;  // threads in present_shot_writer_wait while busy
};
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

std::atomic<PresentShotEncoder> s_encoder{nullptr};

void flip_rows(u8* rgb, int width, int height) {
  const size_t row = size_t(width) * 3;
  for (int a = 0, b = height - 1; a < b; ++a, --b)
    std::swap_ranges(rgb + row * size_t(a), rgb + row * size_t(a + 1), rgb + row * size_t(b));
}

void write_shot(Shot& s) {
  flip_rows(s.rgb.get(), s.width, s.height);
  const PresentShotEncoder encode = s_encoder.load();
  const bool ok = encode ? encode(s.path.c_str(), s.rgb.get(), s.width, s.height)
                         : png_write_rgb_file(s.path.c_str(), s.rgb.get(), s.width, s.height);
  s.rgb.reset();
  // Answered before the writer is idle again: whoever waited for it sees
  // the new sequence.
  present_shot_done(ok ? 1 : 0);
  Writer& w = writer();
  {
    std::lock_guard<std::mutex> lock(w.mtx);
    w.busy = false;
  }
  w.idle.notify_all();
}

}  // namespace

bool present_shot_writer_busy() {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mtx);
  return w.busy;
}

void present_shot_writer_start(const char* path, std::unique_ptr<u8[]> rgb, int width, int height) {
  if (!path || !rgb || width <= 0 || height <= 0) return present_shot_done(0);
  std::shared_ptr<Shot> shot;
  try {
    shot = std::make_shared<Shot>(Shot{path, std::move(rgb), width, height});
  } catch (...) {
    return present_shot_done(0);
  }
  present_shot_writer_wait();  // one at a time: the presenter waits for idle anyway
  // A run that ends while a file is being written finishes it first: no
  // half-written temporary is left beside the picture.
  static const bool at_exit = std::atexit([] { present_shot_writer_wait(); }) == 0;
  (void)at_exit;
  Writer& w = writer();
  {
    std::lock_guard<std::mutex> lock(w.mtx);
    w.busy = true;
  }
  try {
    std::thread([shot] { write_shot(*shot); }).detach();
  } catch (...) {
    write_shot(*shot);  // no thread to be had: written here, as before
  }
}

void present_shot_writer_wait() {
  Writer& w = writer();
  std::unique_lock<std::mutex> lock(w.mtx);
  if (!w.busy) return;
  ++w.waiting;
  w.idle.wait(lock, [&] { return !w.busy; });
  --w.waiting;
}

void present_shot_writer_set_encoder_for_tests(PresentShotEncoder encoder) { s_encoder.store(encoder); }

int present_shot_writer_waiting_for_tests() {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mtx);
  return w.waiting;
}
