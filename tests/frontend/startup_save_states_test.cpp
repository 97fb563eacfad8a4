// Save states at start-up: a start without a game's entry address configures
// none, and says why in the words the save-state menu shows.
#include <gtest/gtest.h>

#include <string>

#include "frontend/startup.h"
#include "state/savestate.h"

namespace {

TEST(StartupSaveStates, AStartWithoutAGameSaysWhyStatesAreOff) {
  struct Case {
    bool have_game_toml;
    const char* reason;
  } cases[] = {
      {false, "Save states need a game.toml for this game"},
      {true, "Save states need the game's entry_pc in game.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.have_game_toml);
    savestate_reset_for_tests();
    StartupValues s;
    s.have_game_toml = c.have_game_toml;
    s.entry_pc = 0;
    ASSERT_TRUE(startup_configure_save_states(s));
    ASSERT_EQ(0, savestate_configured());
    ASSERT_EQ(std::string(c.reason), savestate_unavailable_reason());
  }
  savestate_reset_for_tests();
}

}  // namespace
