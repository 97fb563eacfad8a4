// Reply builders of the trace command handlers (see debug_trace_reply.h).
#include "diag/debug_trace_reply.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace dbgtrace {

namespace {
// The longest closing piece close() accepts, and the room kept for it and
// the truncation flag: a cut reply must still be able to close.
constexpr size_t kCloseLine = 512;
constexpr size_t kCloseRoom = kCloseLine + sizeof ",\"truncated\":true" + 2;
}  // namespace

size_t reply_used() {
  size_t n = 0;
  debug_server_response(&n);
  return n;
}

void StreamReply::piece(const char* fmt, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n >= 0) debug_server_send_line(line);
}

bool StreamReply::room_for_entry() {
  if (truncated_) return false;
  if (reply_used() + entry_max_ + kCloseRoom > kDebugReplyCap) truncated_ = true;
  return !truncated_;
}

void StreamReply::close(const char* fmt, ...) {
  char line[kCloseLine];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0 || size_t(n) >= sizeof line) return;
  std::string text(line);
  if (truncated_) {
    const size_t brace = text.rfind('}');
    if (brace != std::string::npos) text.insert(brace, ",\"truncated\":true");
  }
  debug_server_send_line(text.c_str());
}

bool get_hex(DebugArgs& args, const char* key, u32* out) {
  if (!args.has(key)) return false;
  *out = args.hex(key, *out);
  return true;
}

bool get_num(DebugArgs& args, const char* key, unsigned long long* out) {
  if (!args.has(key)) return false;
  *out = args.number(key, *out);
  return true;
}

bool get_text(DebugArgs& args, const char* key, char* out, size_t size) {
  return size > 0 && args.text(key, out, size - 1);
}

}  // namespace dbgtrace
