/*
 * Checks how a raw environment value becomes an on/off decision or a bounded number, first through
 * the rule function and then through objects that cache their result. A cached result outlives
 * setenv and unsetenv, so env_reset_cache_for_tests has to follow a change before the new value
 * can be seen.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

using platform::EnvRule;

TEST(EnvSwitch, RulesOnRawValues) {
  struct Row { const char* value; EnvRule rule; bool on; };
  // Null stands for an unset variable, which leaves the first two rules off but kOnUnlessZero on.
  // For kStartsWithOne the rest of the text does not matter: "1x" is on.
  const Row rows[] = {
      {nullptr, EnvRule::kSetNotZero, false}, {"", EnvRule::kSetNotZero, false},
      {"0", EnvRule::kSetNotZero, false},     {"yes", EnvRule::kSetNotZero, true},
      {nullptr, EnvRule::kStartsWithOne, false}, {"2", EnvRule::kStartsWithOne, false},
      {"1x", EnvRule::kStartsWithOne, true},  {nullptr, EnvRule::kOnUnlessZero, true},
      {"0", EnvRule::kOnUnlessZero, false},   {"", EnvRule::kOnUnlessZero, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(platform::env_rule_applies(r.value, r.rule), r.on)
        << (r.value ? r.value : "(unset)") << " rule " << static_cast<int>(r.rule);
}

TEST(EnvSwitch, CachedUntilReset) {
  static platform::EnvSwitch sw{"PSX_TEST_SWITCH_CACHE", EnvRule::kSetNotZero};
  static platform::EnvNumber num{"PSX_TEST_NUMBER_CACHE", 7, 1, 100};
  ::unsetenv("PSX_TEST_SWITCH_CACHE");
  ::setenv("PSX_TEST_NUMBER_CACHE", "500", 1);
  platform::env_reset_cache_for_tests();
  EXPECT_FALSE(sw.on());
  EXPECT_EQ(num.get(), 100);  // clamped to the bound
  ::setenv("PSX_TEST_SWITCH_CACHE", "1", 1);
  EXPECT_FALSE(sw.on());      // read once, cached
  platform::env_reset_cache_for_tests();
  EXPECT_TRUE(sw.on());
  ::unsetenv("PSX_TEST_SWITCH_CACHE");
  ::unsetenv("PSX_TEST_NUMBER_CACHE");
  // Drops the cached "on", so a later reader in this process does not get a value whose variable
  // is gone.
  platform::env_reset_cache_for_tests();
}
