/*
 * Turns environment text into cached values stamped with the generation they were read under, so
 * raising the generation makes the next read call getenv again.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

std::atomic<uint32_t> g_env_generation{1};

bool env_rule_applies(const char* value, EnvRule rule) {
  switch (rule) {
    case EnvRule::kSetNotZero: return value && value[0] && value[0] != '0';
    case EnvRule::kStartsWithOne: return value && value[0] == '1';
    case EnvRule::kOnUnlessZero: return !(value && value[0] == '0');
    case EnvRule::kOnUnlessExactlyZero: return !(value && value[0] == '0' && value[1] == 0);
  }
  return false;
}

uint32_t EnvSwitch::load() const {
  uint32_t gen = g_env_generation.load(std::memory_order_relaxed);
  // In generation 1, on is stored as 3 and off as 2; the initial 0 matches neither.
  uint32_t s = gen << 1 | (env_rule_applies(std::getenv(name_), rule_) ? 1u : 0u);
  state_.store(s, std::memory_order_relaxed);
  return s;
}

void EnvNumber::load() const {
  const char* s = std::getenv(name_);
  int64_t v = def_;
  bool set = false;
  if (s && *s) {
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(s, &end, 0);
    if (end != s && errno == 0) {
      v = parsed;
      set = true;
    }
  }
  // The default is clamped as well, not just a parsed value.
  if (v < lo_) v = lo_;
  if (v > hi_) v = hi_;
  value_.store(v, std::memory_order_relaxed);
  set_.store(set, std::memory_order_relaxed);
  // Stored last with release, so a reader that sees this generation also sees the value and set
  // flag.
  loaded_.store(g_env_generation.load(std::memory_order_relaxed), std::memory_order_release);
}

void env_reset_cache_for_tests() { g_env_generation.fetch_add(1); }

}  // namespace platform
