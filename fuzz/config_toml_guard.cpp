// Random and mutated TOML text against the reader's guard: whatever the guard
// lets through must not take the parser deeper than the guard measured, nor
// longer than the guard's work estimate allows. The parse runs on a thread
// with a small stack, so a guard that undercounts brackets crashes here
// instead of in the field. A small text the parser can take as written is
// also parsed so, and the reader's result must be the same: the same values
// at the same lines and columns, or the same message (long lines are broken
// for the parser, and must change nothing else).
//
// An input that starts with a NUL byte (never TOML) is a recipe instead of a
// text, so that small inputs reach the long lines where the parser's time
// grows fastest: runs of a 2-byte little-endian count, a length byte and that
// many bytes, each run's bytes written count times, with every byte 0x01 in
// them written as the decimal number of the repetition (so keys can differ).
// The seeds hold recipes for long lines of many values under long comments.
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "config/toml_util.h"

namespace {

using namespace KorvalithV4;

// A recipe never makes more than this; the guard refuses 16 MiB of text for
// its size alone, and a fuzz run should try many inputs, not a few huge ones.
constexpr size_t kMaxExpanded = 1u << 20;

// A file name of the length a real one has (the parser copies it into every
// region object it makes).
constexpr const char* kName = "/home/player/games/Some Game (USA)/game.toml";

// Parser CPU time allowed per unit of the work estimate: twice the most a
// unit was measured to cost, so an estimate that misses the parser's work by
// three times trips it (for the shapes that cost most a unit). An optimised
// build of the parser spends at most 5 ns a unit (10 allowed for the
// fuzzer's coverage counters), this target sanitized at most 80 (freed memory
// is not held in quarantine here: the parser drops a message of a whole line
// for most values it reads, and fresh memory for each would slow it
// unevenly, sixty times for a line of short strings against fifteen for one
// of numbers; the TOML readers' own targets keep the quarantine). The floor
// keeps a small input from tripping on a cold cache or on the first error
// thrown (tens of milliseconds under the sanitizers while the unwinder loads).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOML_GUARD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOML_GUARD_ASAN 1
#endif
#ifdef TOML_GUARD_ASAN
constexpr double kNsPerUnitMeasured = 80;
#else
constexpr double kNsPerUnitMeasured = 10;
#endif
constexpr double kNsPerUnit = 2 * kNsPerUnitMeasured;
constexpr double kNsFixed = 100e6;

std::string expand_recipe(const uint8_t* data, size_t size) {
  std::string out;
  size_t i = 1;
  while (i + 3 <= size) {
    const size_t count = data[i] | size_t(data[i + 1]) << 8;
    const size_t len = std::min<size_t>(data[i + 2], size - i - 3);
    const char* bytes = reinterpret_cast<const char*>(data + i + 3);
    i += 3 + len;
    for (size_t k = 0; k < count && out.size() + 6 * len <= kMaxExpanded; ++k) {
      for (size_t b = 0; b < len; ++b) {
        if (bytes[b] == 1)
          out += std::to_string(k);
        else
          out += bytes[b];
      }
    }
  }
  return out;
}

int value_depth(const toml::value& v) {
  int deepest = 0;
  if (v.is_array()) {
    for (const toml::value& e : v.as_array()) deepest = std::max(deepest, value_depth(e) + 1);
  } else if (v.is_table()) {
    for (const auto& [k, e] : v.as_table()) deepest = std::max(deepest, value_depth(e) + 1);
  }
  return deepest;
}

// Texts this small are parsed as written too (the parser's time grows with
// the square of a line, and its locations are found by counting lines).
constexpr size_t kCompareBytes = 8u << 10;

// Where two documents put each value, compared value by value.
bool same_places(const toml::value& a, const toml::value& b) {
  const toml::source_location la = a.location(), lb = b.location();
  if (la.line() != lb.line() || la.column() != lb.column() || la.region() != lb.region() ||
      la.line_str() != lb.line_str() || la.file_name() != lb.file_name())
    return false;
  if (a.is_table()) {
    for (const auto& [k, e] : a.as_table())
      if (!same_places(e, b.as_table().at(k))) return false;
  } else if (a.is_array()) {
    for (size_t i = 0; i < a.as_array().size(); ++i)
      if (!same_places(a.as_array()[i], b.as_array()[i])) return false;
  }
  return true;
}

std::string what_of(const std::exception& e) { return e.what(); }

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct Job {
  const std::string* text;
  TomlShape shape;
  bool compare;
};

void* parse_on_small_stack(void* arg) {
  const Job& job = *static_cast<const Job*>(arg);
  const double start = thread_cpu_ns();
  toml::value doc;
  std::string error;
  try {
    doc = parse_toml_text(*job.text, kName);
    const int depth = value_depth(doc);
    if (depth > job.shape.max_depth) {
      std::fprintf(stderr, "guard measured depth %d, parser built %d\n", job.shape.max_depth, depth);
      std::abort();
    }
  } catch (const std::exception& e) {
    error = what_of(e);
  }
  const double spent = thread_cpu_ns() - start;
  if (job.compare) {
    toml::value plain;
    std::string plain_error;
    try {
      std::istringstream is(*job.text);
      plain = toml::parse(is, kName);
    } catch (const std::exception& e) {
      plain_error = what_of(e);
    }
    if (error != plain_error || (error.empty() && (!(doc == plain) || !same_places(doc, plain)))) {
      std::fprintf(stderr, "read as written:\n%s\nread by the reader:\n%s\n", plain_error.c_str(),
                   error.c_str());
      std::abort();
    }
  }
  if (spent > kNsFixed + kNsPerUnit * double(job.shape.cost)) {
    std::fprintf(stderr,
                 "guard estimated %llu units (line %llu: %llu values, %llu bytes), the parser "
                 "took %.0f ms of CPU time\n",
                 static_cast<unsigned long long>(job.shape.cost),
                 static_cast<unsigned long long>(job.shape.line),
                 static_cast<unsigned long long>(job.shape.line_values),
                 static_cast<unsigned long long>(job.shape.line_bytes), spent / 1e6);
    std::abort();
  }
  return nullptr;
}

}  // namespace

#ifdef TOML_GUARD_ASAN
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Job job{nullptr, {}, false};
  const std::string text = size > 0 && data[0] == 0
                               ? expand_recipe(data, size)
                               : std::string(reinterpret_cast<const char*>(data), size);
  job.text = &text;
  job.shape = measure_toml_read(text, std::strlen(kName));
  job.compare = text.size() <= kCompareBytes && valid_utf8(text);
  if (job.shape.max_nesting > kTomlMaxNesting || job.shape.max_key_depth > kTomlMaxKeyDepth ||
      job.shape.max_depth > kTomlMaxDepth || job.shape.cost > kTomlMaxCost)
    return 0;
  // Enough for the allowed depth under the sanitizers; a few thousand levels
  // would overflow it.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4u << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, parse_on_small_stack, &job) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
