// Outside text the frontend services parse: a screenshot name as a debug
// client sends it, and the PSX_RUNTIME_PERF_DIAG_MS and PSX_BENCH_WINDOW
// values. The input is one text up to the first NUL, used for all three.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "frontend/frontend_service.h"
#include "platform/file_util.h"
#include "render_gl/vblank_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  u32 ms = 0;
  if (runtime_perf_parse_interval(text.c_str(), &ms) && (ms < 250 || ms > 600000)) __builtin_trap();
  u64 start = 0, end = 0;
  if (runtime_perf_parse_bench_window(text.c_str(), &start, &end) && (start < 1 || end <= start)) __builtin_trap();

  // An accepted name comes back whole and still names a file in the
  // working folder; a refused one stages nothing.
  char buf[512];
  const int staged = present_shot_request(text.c_str());
  const int taken = present_shot_take(buf, sizeof buf);
  if (staged != taken) __builtin_trap();
  if (taken && (text != buf || !platform::is_safe_file_name(buf))) __builtin_trap();
  return 0;
}
