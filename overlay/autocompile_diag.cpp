// Diagnostics of the compile job: sanity checks of the configured command,
// the sticky "degraded" reason, the warning after repeated failures, the
// result-line parser and the JSON status object.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "overlay/autocompile.h"
#include "overlay/autocompile_internal.h"
#include "overlay/overlay_clock.h"
#include "platform/process.h"

namespace {

// An empty text means not degraded. A message longer than 599 characters is cut by the bounded
// print.
char s_reason[600];
// Set with the first warning and cleared only by the test reset, so the console gets that warning
// once even if the failure count drops to zero and climbs again.
bool s_broken_reported = false;
constexpr char kResultTag[] = "PSX_SHARD_RESULT";

// A command token: a double-quoted text up to the next quote, else up to
// the first blank; at most 259 characters.
std::string take_token(const char* p) {
  // A text such as "C:/my tools/py" -3 in quotes yields C:/my tools/py without them. If the
  // closing quote is missing, the token runs to the end of the text or to the limit. Only a space
  // ends an unquoted token; a tab becomes part of it.
  std::string out;
  if (*p == '"') {
    for (++p; *p && *p != '"' && out.size() < 259; ++p) out.push_back(*p);
  } else {
    for (; *p && *p != ' ' && out.size() < 259; ++p) out.push_back(*p);
  }
  return out;
}

// A directory passes as well, since only the success of stat counts.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "C:/x" and "C:\x" count as absolute, but "C:x" does not. An empty text is relative: its v[0]
// reads as the terminator, and the size test guards the later characters.
bool is_absolute(const std::string& v) {
  return v[0] == '/' || v[0] == '\\' || (v.size() >= 3 && v[1] == ':' && (v[2] == '\\' || v[2] == '/'));
}

// Rest of a result line: tokens name=digits separated by blanks, tabs, CRs.
bool result_rest_ok(const char* p) {
  // Each round consumes one name=digits pair, and reaching the terminator accepts the line, so an
  // empty rest is valid. " ms=87" passes, while " ms=" fails for lack of digits and " ms=8.5"
  // fails at the dot, where no name can start.
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (!*p) return true;
    const char* name = p;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
    if (p == name || *p != '=') return false;
    const char* digits = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
  }
}

}  // namespace

// The first reason wins: once a text is stored, later calls return before formatting. A precise
// cause found by the command checks is therefore not replaced by the general one that follows
// repeated failures.
void autocompile_set_degraded(const char* format, ...) {
  if (s_reason[0]) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(s_reason, sizeof s_reason, format, ap);
  va_end(ap);
}

// The pointer refers to the static buffer, so callers must not free it. Null, not an empty text,
// stands for no reason.
const char* autocompile_degraded_reason() { return s_reason[0] ? s_reason : nullptr; }

// Only the first token of the command is examined, and an empty command is passed over silently.
// The outcome is a message and perhaps a degraded reason; nothing here stops the job from being
// run.
void autocompile_report_interpreter() {
  const std::string token = take_token(g_ac.command.c_str());
  if (token.empty()) return;
  const std::filesystem::path found = platform::find_program_on_path(token);
  // A result longer than 259 characters is treated like a program that was not found.
  if (found.empty() || !path_exists(found.string()) || found.string().size() > 259) {
    autocompile_set_degraded(
        "overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail "
        "and overlay execution will stay in the interpreter.",
        token.c_str());
    std::printf("korvalith: overlay autocompile interpreter '%s' does not resolve on PATH \xE2\x80\x94 "
                "every compile run will fail.\n",
                token.c_str());
    std::fflush(stdout);
    return;
  }
  const std::string path = found.string();
  std::printf("korvalith: overlay autocompile interpreter: %s\n", path.c_str());
  // The directory part is needed to look for files beside the program: "/usr/bin/python3" gives
  // "/usr/bin". A path with no separator offers no directory, so the check ends there.
  size_t cut = path.rfind('\\');
  if (cut == std::string::npos) cut = path.rfind('/');
  if (cut == std::string::npos) return;
  for (const char* dll : {"msys-2.0.dll", "cygwin1.dll"}) {
    if (!path_exists(path.substr(0, cut) + "/" + dll)) continue;
    autocompile_set_degraded(
        "overlay autocompile interpreter \"%s\" is an MSYS2/Cygwin build (%s beside it); it crashes "
        "under the job spawn before producing output, so every compile fails with no diagnostics. "
        "Use \"py -3 ...\" in [runtime] overlay_autocompile_cmd.",
        path.c_str(), dll);
    std::printf("korvalith: WARNING: that interpreter is an MSYS2/Cygwin build (%s beside it).\n"
                "  Cygwin-runtime processes crash under the autocompile job spawn before producing output,\n"
                "  so every overlay compile will fail with no diagnostics. Use the Windows Python launcher\n"
                "  instead: overlay_autocompile_cmd = \"py -3 ...\" in game.toml.\n",
                dll);
    std::fflush(stdout);
    // One matching library settles the question, so the second name is not tried and the warning
    // is not printed twice.
    return;
  }
}

// Searches the command text for each option and tests the path that follows its first occurrence.
// An option that is absent or has no value is skipped without a message.
void autocompile_check_path_args() {
  const std::string& cmd = g_ac.command;
  for (const char* option : {"--recompiler", "--runtime-include"}) {
    const size_t at = cmd.find(option);
    if (at == std::string::npos) continue;
    // Skipping both characters accepts "--recompiler path" as well as "--recompiler=path".
    const char* p = cmd.c_str() + at + std::strlen(option);
    while (*p == ' ' || *p == '=') ++p;
    const std::string value = take_token(p);
    if (value.empty()) continue;
    // A relative value is joined to the job's working directory: with cwd "/game", "tools/rec"
    // becomes "/game/tools/rec". With no cwd set it stays as it is, and stat resolves it against
    // the directory of this process.
    const std::string resolved =
        is_absolute(value) || g_ac.cwd.empty() ? value : g_ac.cwd + "/" + value;
    if (path_exists(resolved)) continue;
    // The loop goes on after a miss, so both options can be warned about on the console, while the
    // stored reason keeps the first.
    autocompile_set_degraded(
        "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every "
        "compile will fail and overlay execution will stay in the interpreter. Fix the path in "
        "[runtime] overlay_autocompile_cmd, or build the recompiler where it points.",
        option, value.c_str(), resolved.c_str());
    std::printf("korvalith: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
                option, value.c_str(), resolved.c_str());
    std::fflush(stdout);
  }
}

// Stays silent for the first two failures in a row and reports at the third. The stored reason is
// set only if no earlier check has left one, but the console warning is printed either way.
void autocompile_report_broken_once() {
  AutocompileJob& a = g_ac;
  if (s_broken_reported || a.consecutive_fails < 3) return;
  s_broken_reported = true;
  const int exit_code = a.exit_code.load();
  autocompile_set_degraded(
      "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to "
      "native code, so overlay execution stays in the interpreter. Check [runtime] "
      "overlay_autocompile_cmd in game.toml: every path in it must resolve from the process working "
      "directory.",
      a.consecutive_fails, exit_code);
  std::string output;
  // The captured output is copied while the lock is held and printed after its release, so slow
  // console output does not hold up other users of the lock.
  if (a.lock_created) {
    std::lock_guard<std::mutex> lock(a.lock);
    const size_t n = std::min<size_t>(a.tail_len, 8191);
    output.assign(a.tail + a.tail_len - n, n);
  }
  const char* feed = "";
  // Ends the captured text with a newline when it lacks one, so that the next console message
  // starts on its own line.
  if (output.empty()) output = "    (no output captured)\n";
  else if (output.back() != '\n') feed = "\n";
  std::printf("korvalith: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
              "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
              "  frame times will be far worse than this build is capable of.\n"
              "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
              "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
              "  Last compiler output:\n%s%s",
              a.consecutive_fails, exit_code, output.c_str(), feed);
  std::fflush(stdout);
}

// Parses one line that must begin with the tag. The outputs are written only when the whole line
// is valid, and a null output pointer is skipped.
int shard_result_values(const char* line, u32* ok, u32* failed, u32* skipped) {
  unsigned o = 0, f = 0, s = 0;
  int used = 0;
  // The %n conversion stores the offset reached but does not count towards the 3. For
  // "PSX_SHARD_RESULT ok=4 failed=1 skipped=2 ms=87" it stores 40, and the rest " ms=87" is then
  // checked on its own.
  if (!line || std::sscanf(line, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &o, &f, &s, &used) != 3 ||
      !result_rest_ok(line + used))
    return 0;
  if (ok) *ok = o;
  if (failed) *failed = f;
  if (skipped) *skipped = s;
  return 1;
}

// Copies the tail under the lock, searches the copy without it and locks again to store the
// numbers. On any failure it returns 0 and leaves the previous numbers in place.
int parse_shard_result() {
  AutocompileJob& a = g_ac;
  if (!a.lock_created) return 0;
  std::string tail;
  {
    std::lock_guard<std::mutex> lock(a.lock);
    tail.assign(a.tail, a.tail_len);
  }
  // Searching from the end picks the latest result if the output holds several.
  const size_t at = tail.rfind(kResultTag);
  if (at == std::string::npos) return 0;
  const size_t end = tail.find('\n', at);
  // The last line may lack a newline, in which case it extends to the end of the tail. At most 255
  // characters of it are parsed.
  const std::string line = tail.substr(at, std::min<size_t>(end == std::string::npos ? tail.size() - at : end - at, 255));
  u32 ok, failed, skipped;
  if (!shard_result_values(line.c_str(), &ok, &failed, &skipped)) return 0;
  // The three values are stored under one lock, so the status reader, which takes the same lock,
  // cannot see a mix of two results.
  std::lock_guard<std::mutex> lock(a.lock);
  a.shard_ok = ok;
  a.shard_failed = failed;
  a.shard_skipped = skipped;
  return 1;
}

void json_escape_into(char* dst, size_t dst_size, const char* src, size_t length) {
  if (!dst || dst_size == 0) return;
  size_t n = 0;
  // The longest escape takes six characters, so starting one only below dst_size - 8 leaves room
  // for it and the terminator. With 720 bytes the last may start at 711 and the terminator lands
  // at 717. A buffer of eight bytes or fewer gets an empty text.
  const size_t limit = dst_size > 8 ? dst_size - 8 : 0;
  for (size_t i = 0; i < length && n < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    switch (c) {
      case '"': dst[n++] = '\\'; dst[n++] = '"'; break;
      case '\\': dst[n++] = '\\'; dst[n++] = '\\'; break;
      case '\n': dst[n++] = '\\'; dst[n++] = 'n'; break;
      // Dropped, so a CRLF line end comes out as a single \n.
      case '\r': break;
      case '\t': dst[n++] = '\\'; dst[n++] = 't'; break;
      default:
        // Bytes from 0x80 up are escaped one by one, which keeps the output plain ASCII even where
        // the tail starts in the middle of a multi-byte character.
        if (c < 0x20 || c >= 0x80) n += std::snprintf(dst + n, dst_size - n, "\\u%04x", c);
        else dst[n++] = static_cast<char>(c);
    }
  }
  dst[n] = '\0';
}

int autocompile_status_json(char* buffer, size_t size) {
  AutocompileJob& a = g_ac;
  char tail[2048] = "";
  u32 ready = 0, high = 0, preparing = 0, attempts = 0, failures = 0, retries = 0, giveups = 0;
  u64 total_us = 0, max_us = 0, last_us = 0;
  u32 shard_ok = 0, shard_failed = 0, shard_skipped = 0;
  int seen = 0;
  // Until the job has set lock_created, the guarded values are reported as zeros and the output
  // tail as empty.
  if (a.lock_created) {
    std::lock_guard<std::mutex> lock(a.lock);
    // The newest 900 bytes are taken. Even if each needs a two-character escape, the 1800
    // characters fit the local buffer; many six-character escapes can cut the text short.
    const size_t n = std::min<size_t>(a.tail_len, 900);
    json_escape_into(tail, sizeof tail, a.tail + a.tail_len - n, n);
    ready = a.ready_count;
    high = a.ready_high;
    preparing = a.preparing;
    attempts = a.prepare_attempts;
    failures = a.prepare_failures;
    retries = a.prepare_retries;
    giveups = a.prepare_giveups;
    total_us = a.prepare_total_us;
    max_us = a.prepare_max_us;
    last_us = a.prepare_last_us;
    shard_ok = a.shard_ok;
    shard_failed = a.shard_failed;
    shard_skipped = a.shard_skipped;
    seen = a.result_seen ? 1 : 0;
  }
  char reason[720];
  json_escape_into(reason, sizeof reason, s_reason, std::strlen(s_reason));
  static const char* const kStates[] = {"idle", "running", "done"};
  const int state = a.state.load();
  const u64 now = overlay_now_ms();
  // The comparison prevents an unsigned wrap once the time has passed: 5000 at now = 3800 gives
  // 1200, and at now = 6000 gives 0.
  const u64 retry = a.next_request_ms > now ? a.next_request_ms - now : 0;
  // Returns what snprintf returns, the full length needed, so a result of size or more tells the
  // caller that the JSON was cut.
  return std::snprintf(
      buffer, size,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,"
      "\"fails\":%u,\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,"
      "\"shard_ok\":%u,\"shard_fail\":%u,\"shard_skipped\":%u,\"shard_fail_total\":%u,"
      "\"shard_result_seen\":%d,\"publish_ready\":%u,\"publish_ready_highwater\":%u,"
      "\"publish_preparing\":%u,\"publish_prepare_count\":%u,\"publish_prepare_fail\":%u,"
      "\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,\"publish_prepare_total_us\":%llu,"
      "\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,\"output_tail\":\"%s\"}",
      s_reason[0] ? 1 : 0, reason, autocompile_configured(), kStates[state >= 0 && state <= 2 ? state : 0],
      a.runs, a.fails, a.rescans, a.exit_code.load(), a.consecutive_fails,
      static_cast<unsigned long long>(retry), shard_ok, shard_failed, shard_skipped, a.shard_fail_total, seen,
      ready, high, preparing, attempts, failures, retries, giveups,
      static_cast<unsigned long long>(total_us), static_cast<unsigned long long>(max_us),
      static_cast<unsigned long long>(last_us), tail);
}

// Clears both sticky values so a test can provoke them again; the job's own counters are left
// untouched.
void autocompile_diag_reset_for_tests() {
  s_reason[0] = '\0';
  s_broken_reported = false;
}
