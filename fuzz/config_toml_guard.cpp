// Random and mutated TOML text against the reader's guard: whatever the guard
// lets through must not take the parser deeper than the guard measured. The
// parse runs on a thread with a small stack, so a guard that undercounts
// brackets crashes here instead of in the field.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/toml_util.h"

namespace {

using namespace KorvalithV4;

int value_depth(const toml::value& v) {
  int deepest = 0;
  if (v.is_array()) {
    for (const toml::value& e : v.as_array()) deepest = std::max(deepest, value_depth(e) + 1);
  } else if (v.is_table()) {
    for (const auto& [k, e] : v.as_table()) deepest = std::max(deepest, value_depth(e) + 1);
  }
  return deepest;
}

struct Job {
  const std::string* text;
  TomlShape shape;
};

void* parse_on_small_stack(void* arg) {
  const Job& job = *static_cast<const Job*>(arg);
  try {
    const toml::value doc = parse_toml_text(*job.text, "fuzz.toml");
    const int depth = value_depth(doc);
    if (depth > job.shape.max_depth) {
      std::fprintf(stderr, "guard measured depth %d, parser built %d\n", job.shape.max_depth, depth);
      std::abort();
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Job job{nullptr, {}};
  const std::string text(reinterpret_cast<const char*>(data), size);
  job.text = &text;
  job.shape = measure_toml_shape(text);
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
