// The command table, the request field readers and the reply buffer. A
// request is not parsed as JSON: each handler searches the raw line for its
// quoted keys, so the readers' tolerance is part of the protocol.
#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "core/lockstep.h"
#include "diag/debug_args.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_server_steps.h"
#include "platform/clock.h"

namespace {

// In table order; later command families add their rows where they belong.
const debug_command s_commands[] = {
    {"phase_profile", handle_phase_profile},
    {"starv_ring", handle_starv_ring},
    {"data_shards", handle_data_shards},
    {"vsync_query_hle", handle_vsync_query_hle},
    {"warm_cd_route", handle_warm_cd_route},
    {"phase_hot", handle_phase_hot},
    {"idle_skip", handle_idle_skip},
    {"lockstep", handle_lockstep},
    {"lockstep_func", handle_lockstep_func},
    {"ping", handle_ping},
    {"xlate", handle_xlate},
    {"parity_dump", handle_parity_dump},
    {"parity_ctl", handle_parity_ctl},
    {"devtrace_dump", handle_devtrace_dump},
    {"devtrace_ctl", handle_devtrace_ctl},
    {"latency", handle_latency},
    {"vk_perf", handle_vk_perf},
    {"game_options", handle_game_options},
    {"stack_profile", handle_stack_profile},
    {"xprobe", handle_xprobe},
    {"xprobe_arm", handle_xprobe_arm},
    {"xprobe_watch", handle_xprobe_watch},
    {"ce_profile", handle_ce_profile},
    {"frame", handle_frame},
    {"frame_fingerprint", handle_frame_fingerprint},
    {"record_frame", handle_record_frame},
    {"record_frame_dump", handle_record_frame_dump},
    {"record_reads_dump", handle_record_reads_dump},
    {"get_registers", handle_get_registers},
    {"read_ram", handle_read_ram},
    {"dump_ram", handle_read_ram},
    {"write_ram", handle_write_ram},
    {"quit", handle_quit},
    {nullptr, nullptr},
};

// Searched from left to right, so a name present in two tables resolves to the earlier one. The
// search stops only at a row with a null name, so each table has to end with one.
const debug_command* const s_tables[] = {s_commands,         g_debug_cmds_run,   g_debug_cmds_media,
                                          g_debug_cmds_trace, g_debug_cmds_watch, g_debug_cmds_state};

const debug_command* debug_find_command(const char* name) {
  for (const debug_command* table : s_tables)
    for (const debug_command* cmd = table; cmd->name; ++cmd)
      if (std::strcmp(cmd->name, name) == 0) return cmd;
  return nullptr;
}

// Points at the text just behind its BlockHead, so it must not be passed to free() itself. The
// capacity leaves out the head, and the length leaves out the closing NUL.
char* s_resp_buf = nullptr;
size_t s_resp_cap = 0;
size_t s_resp_len = 0;
// The writers below do nothing while this is 0. It is 1 while a handler runs and again during each
// step of its job.
int s_in_command = 0;
std::unique_ptr<DebugReplyJob> s_job;  // the rest of the running request's reply
DebugBudget s_budget;                  // the running step's time

constexpr size_t kFirstCap = 65536;
constexpr char kTruncated[] = "\"truncated\":true";

// The reply block: a head, then the text. From 1 MiB on it is a mapping
// of its own, which grows by moving pages (mremap) instead of copying: a
// reply built in steps grows to tens of megabytes, and a copy of that would
// hold a step for many milliseconds.
struct BlockHead {
  size_t mapped;  // bytes of the mapping, head included; 0 on the heap
  size_t pad;     // keeps the text 16-byte aligned
};
constexpr size_t kMapFrom = size_t{1} << 20;

BlockHead* head_of(char* text) { return reinterpret_cast<BlockHead*>(text) - 1; }

// Resizes the block behind `text`, or makes the first one when it is null. On failure it returns
// null and the old block stays valid, because mremap, mmap and realloc all leave it untouched;
// grow_to() relies on that to keep the reply so far.
char* block_grow(char* text, size_t cap) {
  const size_t bytes = sizeof(BlockHead) + cap;
  BlockHead* h = text ? head_of(text) : nullptr;
  if (h && h->mapped) {
    void* p = ::mremap(h, h->mapped, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return nullptr;
    h = static_cast<BlockHead*>(p);
  } else if (cap >= kMapFrom) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The block leaves the heap at this point. The copy takes the old capacity, so s_resp_cap must
    // not change before this call has returned.
    if (h) {
      std::memcpy(static_cast<BlockHead*>(p) + 1, text, s_resp_cap);  // under 1 MiB
      std::free(h);
    }
    h = static_cast<BlockHead*>(p);
  } else {
    void* p = std::realloc(h, bytes);
    if (!p) return nullptr;
    h = static_cast<BlockHead*>(p);
    // Zero tells debug_server_free_response() to use free() instead of munmap(); a first block
    // from realloc comes with this field unset.
    h->mapped = 0;
    return reinterpret_cast<char*>(h + 1);
  }
  h->mapped = bytes;
  return reinterpret_cast<char*>(h + 1);
}

// Never shrinks the buffer. Pointer and capacity change together and only after success; a pointer
// into the reply taken earlier may be stale afterwards.
bool grow_to(size_t cap) {
  if (cap <= s_resp_cap && s_resp_buf) return true;
  char* p = block_grow(s_resp_buf, cap);
  if (!p) return false;
  s_resp_buf = p;
  s_resp_cap = cap;
  return true;
}

// Where the line may be cut so that closing its open containers gives valid
// JSON: just before a separating comma or just after an opening bracket.
struct Cut {
  size_t pos = 0;
  char stack[64];
  int depth = -1;  // -1: no cut point found
};

// Writes at most `room` bytes of `text` into `out`: the longest prefix that
// ends at a cut point and still leaves room for the closers, then the closers
// with "truncated":true in the outermost object. 0 when no such cut exists.
size_t cut_json_line(const char* text, size_t len, size_t room, char* out) {
  // With room for 28 bytes, a line that starts {"a":[1,2,3,4 is cut at offset 9 and becomes
  // {"a":[1,2],"truncated":true}, which fills the 28. With less than 19 bytes even the cut behind
  // the first brace fails the room test (1 + 1 + 17), and the result is 0.
  if (len == 0 || text[0] != '{') return 0;
  char stack[64];
  int depth = 0;
  bool in_str = false, esc = false;
  Cut best, shallow;  // shallow: in the object or a list directly in it
  const size_t scan = len < room ? len : room;
  for (size_t i = 0; i < scan; ++i) {
    const char c = text[i];
    if (in_str) {
      // Brackets and commas inside strings do not count. The character after a backslash is
      // skipped, so an escaped quote does not end the string.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    size_t pos = SIZE_MAX;
    if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (depth == int(sizeof stack)) break;
      stack[depth++] = c;
      pos = i + 1;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',') {
      pos = i;
    }
    if (pos == SIZE_MAX || depth == 0) continue;
    // Closers: one per container plus the flag (and its comma).
    if (pos + size_t(depth) + sizeof kTruncated > room) break;
    // Later cuts overwrite earlier ones, so the last one that fits remains. Cuts more than two
    // containers deep are kept apart, so that a list of records ends after a whole record.
    Cut& cut = depth <= 2 ? shallow : best;
    cut.pos = pos;
    cut.depth = depth;
    std::memcpy(cut.stack, stack, size_t(depth));
  }
  if (shallow.depth > 0) best = shallow;
  if (best.depth <= 0) return 0;
  std::memcpy(out, text, best.pos);
  size_t n = best.pos;
  for (int d = best.depth - 1; d >= 0; --d) {
    if (d == 0) {
      // A cut right behind the opening brace leaves an empty object, where a comma would be
      // invalid.
      if (out[n - 1] != '{') out[n++] = ',';
      std::memcpy(out + n, kTruncated, sizeof kTruncated - 1);
      n += sizeof kTruncated - 1;
      out[n++] = '}';
    } else {
      out[n++] = best.stack[d] == '{' ? '}' : ']';
    }
  }
  return n;
}

// Finds the first place where the key stands in double quotes, at any nesting depth, and steps
// over the spaces and colons behind it. The result points into the request at the raw value. A key
// of more than 77 characters does not fit the pattern and counts as absent.
const char* find_key(const char* request, const char* key) {
  char pattern[80];
  const int n = std::snprintf(pattern, sizeof pattern, "\"%s\"", key);
  if (n <= 0 || size_t(n) >= sizeof pattern) return nullptr;
  const char* at = std::strstr(request, pattern);
  if (!at) return nullptr;
  at += n;
  while (*at == ' ' || *at == ':') ++at;
  return at;
}

}  // namespace

// Keeps the previous reply's buffer if nobody took it. If the first allocation fails here, the
// writers try again when they need room.
void debug_server_begin_reply() {
  s_resp_len = 0;
  if (!s_resp_buf) grow_to(kFirstCap);
  if (s_resp_buf) s_resp_buf[0] = 0;
  s_in_command = 1;
}

void debug_server_end_reply() { s_in_command = 0; }

bool DebugBudget::spent() const { return until_ns != 0 && platform::mono_ns() >= until_ns; }

// Takes ownership in every case: outside a command the job is deleted on return. A new job
// replaces the one in s_job, so a step must not call this, or it would delete the job that is
// running.
void debug_server_continue_reply(DebugReplyJob* job) {
  std::unique_ptr<DebugReplyJob> owned(job);
  if (s_in_command) s_job = std::move(owned);
}

bool debug_server_step_spent() { return s_budget.spent(); }

namespace {

// The rest of a reply written as a coroutine: each step resumes it.
class StepsJob final : public DebugReplyJob {
 public:
  explicit StepsJob(DebugSteps::Handle h) : h_(h) {}
  // The job owns the coroutine, so dropping an unfinished reply also destroys the locals in its
  // suspended frame.
  ~StepsJob() override { h_.destroy(); }
  bool step(const DebugBudget&) override {
    h_.resume();
    return h_.done();
  }

 private:
  DebugSteps::Handle h_;
};

}  // namespace

// release() passes the handle to this function, so each path that has one must destroy it or give
// it to a StepsJob. A coroutine that has already finished needs no job.
void debug_reply_in_steps(DebugSteps steps) {
  const DebugSteps::Handle h = steps.release();
  if (!h) return;
  if (h.done()) return h.destroy();
  auto* job = new (std::nothrow) StepsJob(h);
  if (!job) return h.destroy();  // the reply ends where it stands
  debug_server_continue_reply(job);
}

// Lets a caller write a long line straight into the reply. `cap` goes in as the wanted size and
// comes back as the granted one, which may be smaller. The text joins the reply only with
// debug_server_commit_line(), and the pointer holds only while no other writer grows the buffer.
char* debug_server_line_room(size_t* cap) {
  if (!s_in_command || !cap) return nullptr;
  const size_t left = kDebugReplyCap - 2 - s_resp_len;  // the line feed and the NUL
  if (*cap > left) *cap = left;
  if (*cap == 0 || !grow_to(s_resp_len + *cap + 2)) return nullptr;
  return s_resp_buf + s_resp_len;
}

// The text already stands at the end of the reply, so only the length moves. A length that leaves
// no room for the line feed and the NUL is ignored.
void debug_server_commit_line(size_t length) {
  if (!s_in_command || !s_resp_buf || s_resp_len + length + 2 > s_resp_cap) return;
  s_resp_len += length;
  s_resp_buf[s_resp_len++] = '\n';
  s_resp_buf[s_resp_len] = 0;
}

// `bytes` is the total capacity wanted, not an addition to the current length. A larger wish than
// kDebugReplyCap is cut to it without turning the result false.
bool debug_server_reserve_reply(size_t bytes) {
  if (!s_in_command) return false;
  return grow_to(bytes < kDebugReplyCap ? bytes : kDebugReplyCap);
}

// Appends without a line feed, so one line can be built from several pieces. Text that would pass
// the cap is refused whole, where debug_server_send_line() tries to shorten it.
bool debug_server_send_text(const char* text, size_t length) {
  if (!s_in_command || !text) return false;
  const size_t need = s_resp_len + length + 2;
  if (need > s_resp_cap) {
    // With 65536 bytes and a need of 200000, the capacity doubles to 131072 and 262144 before the
    // single call to grow_to().
    size_t cap = s_resp_cap ? s_resp_cap : kFirstCap;
    while (cap < need && cap < kDebugReplyCap) cap *= 2;
    if (cap > kDebugReplyCap) cap = kDebugReplyCap;
    if (need > cap || !grow_to(cap)) return false;  // callers keep their own room below the cap
  }
  std::memcpy(s_resp_buf + s_resp_len, text, length);
  s_resp_len += length;
  s_resp_buf[s_resp_len] = 0;
  return true;
}

// Releases what debug_server_take_response() returned. The allocation starts at the head in front
// of the text, and the head tells which way it was made.
void debug_server_free_response(char* text) {
  if (!text) return;
  BlockHead* h = head_of(text);
  if (h->mapped) ::munmap(h, h->mapped);
  else std::free(h);
}

// The caller owns the result and releases it with debug_server_free_response(). No buffer stays
// behind, so the next debug_server_begin_reply() allocates a new one.
char* debug_server_take_response(size_t* length) {
  char* buf = s_resp_buf;
  if (length) *length = buf ? s_resp_len : 0;
  s_resp_buf = nullptr;
  s_resp_cap = 0;
  s_resp_len = 0;
  return buf;
}
int debug_server_in_command() { return s_in_command; }

const char* debug_server_response(size_t* length) {
  if (length) *length = s_resp_len;
  return s_resp_buf ? s_resp_buf : "";
}

// `text` must not point into the reply itself, since growing can move that buffer before the copy.
void debug_server_send_line(const char* text) {
  if (!s_in_command || !text) return;
  const size_t len = std::strlen(text);
  const size_t need = s_resp_len + len + 2;
  if (need > s_resp_cap) {
    size_t cap = s_resp_cap ? s_resp_cap : kFirstCap;
    while (cap < need && cap < kDebugReplyCap) cap *= 2;
    if (cap > kDebugReplyCap) cap = kDebugReplyCap;
    if (!grow_to(cap)) return;
  }
  if (need > s_resp_cap) {
    // Past the cap: keep what fits of the line and close its JSON.
    const size_t room = s_resp_cap - s_resp_len - 2;
    const size_t n = cut_json_line(text, len, room, s_resp_buf + s_resp_len);
    if (n == 0) return;
    s_resp_len += n;
  } else {
    std::memcpy(s_resp_buf + s_resp_len, text, len);
    s_resp_len += len;
  }
  s_resp_buf[s_resp_len++] = '\n';
  s_resp_buf[s_resp_len] = 0;
}

// The first pass formats on the stack and also yields the full length. Lines of 65536 characters
// or more are formatted again into a heap buffer, which needs a second va_list because the first
// is used up. A format error or a failed allocation sends nothing.
void debug_server_send_fmt(const char* format, ...) {
  char line[65536];
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n >= 0 && size_t(n) < sizeof line) {
    debug_server_send_line(line);
  } else if (n >= 0) {
    std::unique_ptr<char[]> big(new (std::nothrow) char[size_t(n) + 1]);
    if (big) {
      std::vsnprintf(big.get(), size_t(n) + 1, format, again);
      debug_server_send_line(big.get());
    }
  }
  va_end(again);
}

// The message goes in unescaped, so it must not hold quotes, backslashes or control characters.
void debug_server_send_error(int id, const char* message) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, message);
}

const char* debug_request_field(const char* request, const char* key) {
  return request && key ? find_key(request, key) : nullptr;
}

// Takes a number with or without quotes. Base 0 follows the C prefixes, so 0x10 gives 16 and 010
// gives 8. A value such as true gives the fallback, and one outside int is clamped: 3000000000
// becomes INT_MAX.
int json_get_int(const char* request, const char* key, int fallback) {
  const char* p = find_key(request, key);
  if (!p) return fallback;
  if (*p == '"') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '-') return fallback;
  errno = 0;
  const long long v = std::strtoll(p, nullptr, 0);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Null means that the key is absent; an empty value gives an empty string. Quoted text is copied
// without decoding escapes. A bare decimal number is rewritten in hex: 4096 becomes 0x1000, which
// debug_parse_hex() reads as 4096, whereas a quoted "4096" stays as it is and would be read as
// 0x4096.
char* json_get_str(const char* request, const char* key, char* out, size_t out_size) {
  const char* p = find_key(request, key);
  if (!p || !out || out_size == 0) return p ? out : nullptr;
  size_t n = 0;
  if (*p == 0 || *p == ',') {
    out[0] = 0;
    return out;
  }
  if (*p == '"') {
    ++p;
    while (p[n] && p[n] != '"' && n + 1 < out_size) out[n] = p[n], ++n;
    out[n] = 0;
    return out;
  }
  while (p[n] && p[n] != '}' && p[n] != ' ' && p[n] != ',' && n + 1 < out_size) out[n] = p[n], ++n;
  out[n] = 0;
  bool digits = n > 0;
  for (size_t i = 0; i < n && digits; ++i) digits = std::isdigit(static_cast<unsigned char>(out[i]));
  if (digits) {
    errno = 0;
    const unsigned long long v = std::strtoull(out, nullptr, 10);  // ERANGE saturates
    std::snprintf(out, out_size, "0x%llX", v);
  }
  return out;
}

// Stops before the first character whose escaped form would pass 1023 bytes, so no escape is
// split. Bytes from 0x80 up go through unchanged, and null gives an empty string.
void json_escape_string(char out[1024], const char* text) {
  size_t n = 0;
  if (text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      if (*p == '"' || *p == '\\') {
        if (n + 2 > 1023) break;
        out[n++] = '\\';
        out[n++] = static_cast<char>(*p);
      } else if (*p < 0x20) {
        if (n + 6 > 1023) break;
        std::snprintf(out + n, 7, "\\u00%02X", *p);
        n += 6;
      } else {
        if (n + 1 > 1023) break;
        out[n++] = static_cast<char>(*p);
      }
    }
  }
  out[n] = 0;
}

void append_word_array(char* buf, size_t size, size_t* pos, const u32* words, unsigned count) {
  if (!buf || !pos || *pos + 2 > size) return;
  buf[(*pos)++] = '[';
  // A word takes at most 13 characters, so the margin of 16 also covers the bracket and the NUL.
  // Words that do not fit are left out. The size test comes first so that size - 16 cannot wrap.
  for (unsigned i = 0; i < count && size >= 16 && *pos < size - 16; ++i) {
    *pos += size_t(std::snprintf(buf + *pos, size - *pos, "%s\"0x%08X\"", i ? "," : "", words[i]));
  }
  if (*pos + 1 < size) {
    buf[(*pos)++] = ']';
    buf[*pos] = 0;
  }
}

// Text without hex digits gives 0, the same as a real zero. The prefix is optional: "10" reads as
// 16.
u32 debug_parse_hex(const char* text) {
  if (!text) return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  return static_cast<u32>(std::strtoul(text, nullptr, 16));
}

namespace {

// One step of the reply job with the command context open around it.
bool run_job(const DebugBudget& budget) {
  if (!s_job) return true;
  s_budget = budget;
  // dispatch() has closed the command by now; unless it is reopened, the writers discard the
  // step's text.
  s_in_command = 1;
  ls_suppress_begin();
  const bool done = s_job->step(budget);
  ls_suppress_end();
  s_in_command = 0;
  if (done) s_job.reset();
  return done;
}

void dispatch(const char* request) {
  debug_server_begin_reply();
  if (request && request[0]) {
    char name[64];
    // Without a "cmd" key the whole line is the command name, so a plain typed ping works too,
    // once trailing carriage returns and spaces are cut off.
    if (!json_get_str(request, "cmd", name, sizeof name)) {
      std::snprintf(name, sizeof name, "%s", request);
      size_t n = std::strlen(name);
      while (n > 0 && (name[n - 1] == '\r' || name[n - 1] == ' ')) name[--n] = 0;
    }
    const int id = json_get_int(request, "id", 0);
    const debug_command* cmd = debug_find_command(name);
    if (cmd) {
      ls_suppress_begin();
      cmd->handler(id, request);
      ls_suppress_end();
    } else {
      debug_server_send_error(id, "unknown command");
    }
  }
  debug_server_end_reply();
}

}  // namespace

// Runs a request to its end in one call. A job left from an earlier request is dropped first, so
// that its text cannot land in this reply.
void debug_server_execute(const char* request) {
  s_job.reset();
  s_budget = DebugBudget{};
  dispatch(request);
  while (!run_job(DebugBudget{})) std::this_thread::yield();  // only a reply waiting on a helper thread loops
}

// True means that the reply is complete; after false the caller goes on with
// debug_server_resume_request() until that returns true. The budget covers the handler and the
// first step together.
bool debug_server_start_request(const char* request, const DebugBudget& budget) {
  s_job.reset();
  s_budget = budget;
  dispatch(request);
  if (s_job && budget.spent()) return false;  // the handler used the step: its job goes on at the next poll
  return run_job(budget);
}

bool debug_server_resume_request(const DebugBudget& budget) { return run_job(budget); }

void debug_server_drop_request() { s_job.reset(); }

// By default the last 1048576 sequence numbers are covered: a total of 3000000 gives a seq_lo of
// 1951424, and a total below 1048576 gives 0. Asking args.refused() is left to the caller.
int fn_dump_parse(DebugArgs& args, u64 total, u64* seq_lo, u64* seq_hi, u32* addr_lo, u32* addr_hi, int* count) {
  *seq_lo = args.number("seq_lo", total >= (u64{1} << 20) ? total - (u64{1} << 20) : 0);
  *seq_hi = args.number("seq_hi", total);
  *addr_lo = args.hex("addr_lo", 0);
  *addr_hi = args.hex("addr_hi", 0xFFFFFFFFu);
  const int n = args.clamped("count", 256, 1, 2048);
  if (count) *count = n;
  return n;
}

const char* thread_kind_name(unsigned kind) {
  switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
  }
}

// Returns the new end position. A cut entry leaves it at size - 1, where the check below turns
// later entries away. `first` suppresses the leading comma.
size_t append_thread_entry(char* buf, size_t pos, size_t size, const DebugThreadEvent* e, int first) {
  if (!buf || !e || pos + 1 >= size) return pos;
  const int n = std::snprintf(
      buf + pos, size - pos,
      "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
      "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\",\"target_pc\":\"0x%08X\","
      "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
      "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
      "\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"saved_a0\":\"0x%08X\",\"saved_a1\":\"0x%08X\","
      "\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\",\"saved_s0\":\"0x%08X\",\"saved_s1\":\"0x%08X\","
      "\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\",\"saved_sp\":\"0x%08X\",\"saved_ra\":\"0x%08X\","
      "\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\","
      "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
      "\"frame\":%u,\"in_exc\":%u}",
      first ? "" : ",", static_cast<unsigned long long>(e->seq), e->kind, thread_kind_name(e->kind),
      e->current_tcb, e->target_tcb, e->current_state, e->target_state, e->current_ptr, e->target_pc, e->func,
      e->store_pc, e->ra, e->sp, e->a0, e->a1, e->a2, e->a3, e->s0, e->s1, e->s2, e->s3, e->sr, e->epc,
      e->saved_a0, e->saved_a1, e->saved_a2, e->saved_a3, e->saved_s0, e->saved_s1, e->saved_s2, e->saved_s3,
      e->saved_sp, e->saved_ra, e->saved_pc, e->saved_sr, e->task_ptr, e->task_state, e->task_mode,
      e->task_submode, e->istat, e->imask, e->frame, unsigned{e->in_exc});
  if (n < 0) return pos;
  // A cut entry stops at the buffer's end instead of running past it.
  return size_t(n) < size - pos ? pos + size_t(n) : size - 1;
}
