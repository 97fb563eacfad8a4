// Reply builders of the trace command handlers: a single-line reply built
// in one heap buffer of the size the command asks for, and a streamed reply
// that watches the server's reply cap and closes itself with
// "truncated":true before it would be passed.
#pragma once
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <new>

#include "diag/debug_args.h"
#include "diag/debug_server.h"
#include "platform/text_buf.h"

namespace dbgtrace {

using ull = unsigned long long;

// Built in place at the reply's end, so sending it copies nothing. Nothing
// else may be appended to the reply while it is built.
class LineReply {
 public:
  explicit LineReply(size_t cap) : cap_(cap), mem_(debug_server_line_room(&cap_)), t_(mem_, mem_ ? cap_ : 0) {}
  bool ok() const { return mem_ != nullptr; }
  platform::TextBuf& t() { return t_; }
  size_t size() const { return t_.size(); }
  void send() {
    if (mem_) debug_server_commit_line(t_.size());
  }

 private:
  size_t cap_;
  char* mem_;
  platform::TextBuf t_;
};

class StreamReply {
 public:
  // entry_max: the most bytes one entry (all its pieces) can add.
  explicit StreamReply(size_t entry_max) : entry_max_(entry_max) {}
  void piece(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // False (and the reply marked truncated) when another entry and the
  // closing piece might not fit under the cap.
  bool room_for_entry();
  bool truncated() const { return truncated_; }
  // The closing piece; a truncated reply gets ,"truncated":true before its
  // last '}'.
  void close(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  size_t entry_max_;
  bool truncated_ = false;
};

// Bytes of the reply sent so far.
size_t reply_used();

// A request field as hex text, read through the handler's typed reader:
// false (out untouched) when absent; a bad value marks the request bad.
bool get_hex(DebugArgs& args, const char* key, u32* out);
// A request field as a number text (automatic base), the same way.
bool get_num(DebugArgs& args, const char* key, unsigned long long* out);
// A text field of at most `size - 1` characters; false when absent.
bool get_text(DebugArgs& args, const char* key, char* out, size_t size);

// The "oom" failure line.
inline void send_oom(int id) { debug_server_send_error(id, "oom"); }

}  // namespace dbgtrace
