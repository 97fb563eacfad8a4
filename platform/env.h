// Environment switches ("PSX_*"): read once on first use, then cached.
// Declare one where it is used:
//   static platform::EnvSwitch s_trace{"PSX_TRACE_DMA", platform::EnvRule::kSetNotZero};
//   if (s_trace.on()) ...
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

// Bumped by env_reset_cache_for_tests; cached values of another generation
// are read again.
extern std::atomic<uint32_t> g_env_generation;

enum class EnvRule : int {
  kSetNotZero,    // on when set, non-empty and not starting with '0'
  kStartsWithOne, // on only when the value starts with '1'
  kOnUnlessZero,  // on unless the value starts with '0' (unset is on)
  kOnUnlessExactlyZero,  // on unless the value is exactly "0" (unset, empty: on)
};

// Applies a rule to a raw value (nullptr = unset). Pure, for tests.
bool env_rule_applies(const char* value, EnvRule rule);

class EnvSwitch {
 public:
  constexpr EnvSwitch(const char* name, EnvRule rule) : name_(name), rule_(rule) {}
  bool on() const {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s >> 1) != g_env_generation.load(std::memory_order_relaxed)) s = load();
    return (s & 1) != 0;
  }
  const char* name() const { return name_; }

 private:
  uint32_t load() const;
  const char* name_;
  EnvRule rule_;
  mutable std::atomic<uint32_t> state_{0};  // generation << 1 | value
};

// A number switch: the default when unset or unparsable, clamped to [lo, hi].
class EnvNumber {
 public:
  constexpr EnvNumber(const char* name, int64_t def, int64_t lo, int64_t hi)
      : name_(name), def_(def), lo_(lo), hi_(hi) {}
  int64_t get() const {
    if (loaded_.load(std::memory_order_acquire) != g_env_generation.load(std::memory_order_relaxed))
      load();
    return value_.load(std::memory_order_relaxed);
  }
  bool is_set() const { get(); return set_.load(std::memory_order_relaxed); }

 private:
  void load() const;
  const char* name_;
  int64_t def_, lo_, hi_;
  mutable std::atomic<int64_t> value_{0};
  mutable std::atomic<bool> set_{false};
  mutable std::atomic<uint32_t> loaded_{0};  // generation read
};

// Forget every cached value (tests change the environment between cases).
void env_reset_cache_for_tests();

}  // namespace platform
