// input.ini: source names, the default file, per-device tables, the
// [controller] keys, and evaluating a table against a controller.
#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "tests/input/input_fixture.h"

namespace {

using namespace inputtest;

// Checks how mapping text becomes source lists and how those lists become an active-low pad word.
// Parsed sources are flattened to kind:number text in their listed order, so one string comparison
// covers kind, number, order and count. The fixture tests write an input.ini, load it, then
// inspect the global controller_map and controller_maps_by_guid, which the next load rebuilds.
// Evaluation tests also move a virtual pad and hand a table to controller_pad_buttons, where a
// cleared bit means pressed.
std::string sources_text(const std::vector<InputSource>& v) {
  std::string s;
  for (const InputSource& i : v) s += std::to_string(i.kind) + ":" + std::to_string(i.number) + " ";
  return s;
}

// Kind 1 is a button, 2 the positive half of an axis and 3 its negative half; the number is SDL's
// button or axis index. So "lt-, rt" gives "3:4 2:5 ". An item that yields no source is dropped
// without stopping the ones after it, as "disabled, b" shows.
TEST(ParseSourceList, NamesSuffixesAndDroppedItems) {
  const struct {
    const char* text;
    const char* sources;
  } kCases[] = {
      {"a, RightShoulder", "1:0 1:10 "},
      {"none", ""},
      {"disabled, b", "1:1 "},
      {"lefttrigger", "2:4 "},        // a trigger's positive range
      {"lefttrigger+", "2:4 "},
      {"lefttrigger-", "3:4 "},       // the negative range
      {"lt-, rt", "3:4 2:5 "},
      {"lefty", ""},                  // a stick axis needs its direction
      {"lefty-, leftx+", "3:1 2:0 "},
      {"lsup, rsright", "3:1 2:2 "},
      {"view, menu, guide", "1:4 1:6 1:5 "},
      {"dpadup,dpdown, ,DPLEFT", "1:11 1:12 1:13 "},
      {"nonsense, z, +, leftx\xE2\x88\x92", ""},  // unknown names and the Unicode minus
      {"a+", "1:0 "},                 // a suffix on a button changes nothing
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.sources, sources_text(parse_source_list(c.text))) << c.text;
}

// PadTest::SetUp has already loaded from an empty dir_, so a default input.ini is on disk when a
// test body starts. A test with its own settings overwrites or removes that file and loads again.
class ControllerMap : public PadTest {};

TEST_F(ControllerMap, MissingFileIsWrittenByteExact) {
  const std::string text = read_all(dir_ / "input.ini");
  EXPECT_EQ(872u, text.size());
  EXPECT_EQ(text, std::string(input_ini_default_text()));
  EXPECT_EQ(0u, text.find("; Korvalith input mapping. PSX buttons are active when any listed "
                          "source is pressed.\n"));
  EXPECT_NE(std::string::npos,
            text.find("; Axis capture may append +/\xE2\x88\x92; both forms are accepted."));
  EXPECT_NE(std::string::npos,
            text.find("\n\n[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n\n"
                      "[mapping]\nup = dpup\n"));
  // The last match starts exactly one line length before the end, so nothing follows this line in
  // the file.
  EXPECT_EQ(text.size() - std::string("rs_right = rightx+\n").size(),
            text.rfind("rs_right = rightx+\n"));
  // Read back, the written file gives the built-in table.
  const ControllerMapTable built_in = controller_map;
  load_config_from(dir_);
  for (int i = 0; i < kPadInputCount; ++i)
    EXPECT_EQ(sources_text(built_in[i].sources), sources_text(controller_map[i].sources));
  EXPECT_EQ(sources_text({{kSourceAxisMinus, 1}}), sources_text(controller_map[16].sources));
}

// The first 0300aaaa header comes before [mapping] is edited, so its copy holds the built-in cross
// and triangle; 0300BBBB comes after and inherits both edits. Reopening 0300aaaa adds square to
// the existing copy rather than taking a new one, which would have lost circle = x.
TEST_F(ControllerMap, DeviceSectionCopiesTheTableAsItStandsAtItsHeader) {
  write_text(dir_ / "input.ini",
             "[mapping.0300aaaa]\n"
             "circle = x\n"
             "[mapping]\n"
             "cross = a, rightshoulder ; either presses Cross\n"
             "triangle = none\n"
             "[MAPPING.0300BBBB]\n"
             "circle = y\n"
             "[mapping.0300aaaa]\n"
             "square = b\n");
  load_config_from(dir_);
  ASSERT_EQ(2u, controller_maps_by_guid.size());
  const ControllerMapTable& before = controller_maps_by_guid.at("0300aaaa");
  // Section names are matched without regard to case and the GUID is stored in lower case, so the
  // key here differs from the header as written.
  const ControllerMapTable& after = controller_maps_by_guid.at("0300bbbb");
  EXPECT_EQ("1:0 ", sources_text(before[4].sources));  // built-in cross
  EXPECT_EQ("1:3 ", sources_text(before[7].sources));  // built-in triangle
  EXPECT_EQ("1:2 ", sources_text(before[5].sources));  // its own circle
  EXPECT_EQ("1:1 ", sources_text(before[6].sources));  // reopened later: same table
  EXPECT_EQ("1:0 1:10 ", sources_text(after[4].sources));  // edited cross
  EXPECT_EQ("", sources_text(after[7].sources));           // edited triangle
  EXPECT_EQ("1:3 ", sources_text(after[5].sources));
  EXPECT_EQ("1:0 1:10 ", sources_text(controller_map[4].sources));

  PlayerInput p;
  std::snprintf(p.guid, sizeof p.guid, "0300bbbb");
  // Comparing addresses shows that the lookup returns the stored table itself, not a copy.
  EXPECT_EQ(&after, &controller_map_for(p));
  std::snprintf(p.guid, sizeof p.guid, "0300BBBB");  // keys match exactly
  EXPECT_EQ(&controller_map, &controller_map_for(p));
  // An empty GUID selects the global table, just as an unknown one does.
  p.guid[0] = 0;
  EXPECT_EQ(&controller_map, &controller_map_for(p));
}

// The stored range is 0 to 32767, the positive range of an SDL axis. The last value does not fit
// in 32 bits and must still land on the upper limit instead of wrapping.
TEST_F(ControllerMap, DeadzoneIsClamped) {
  const struct {
    const char* value;
    int stored;
  } kCases[] = {{"40000", 32767}, {"-5", 0}, {"1200", 1200}, {"99999999999999", 32767}};
  for (const auto& c : kCases) {
    // A fatal assertion inside write_text only returns from that helper; this wrapper ends the
    // test too, so a stale file is not loaded.
    ASSERT_NO_FATAL_FAILURE(
        write_text(dir_ / "input.ini", std::string("[controller]\ndeadzone = ") + c.value + "\n"));
    load_config_from(dir_);
    EXPECT_EQ(c.stored, controller_deadzone) << c.value;
  }
}

// Disabling empties the source lists but keeps the rows and the device tables. The cross line
// comes after enabled = false and still ends up empty, so the position of the key does not matter.
TEST_F(ControllerMap, DisabledControllerPressesNothingButKeepsItsTables) {
  write_text(dir_ / "input.ini",
             "[controller]\nenabled = false\n[mapping.0300cccc]\ncross = b\n");
  load_config_from(dir_);
  for (const PsxButtonMap& row : controller_map) EXPECT_TRUE(row.sources.empty()) << row.name;
  // at() throws if the device table is gone, so this also checks that the table exists.
  for (const PsxButtonMap& row : controller_maps_by_guid.at("0300cccc"))
    EXPECT_TRUE(row.sources.empty()) << row.name;
  VirtualPad pad;
  SDL_GameController* c = SDL_GameControllerOpen(0);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
  // With no sources left, the held A button and the raised stick clear no bit.
  EXPECT_EQ(0xFFFF, controller_pad_buttons(controller_map, c, false, 0));
  SDL_GameControllerClose(c);
  // Values outside the two word lists change nothing.
  write_text(dir_ / "input.ini", "[controller]\nenabled = false\nenabled = maybe\n");
  load_config_from(dir_);
  EXPECT_TRUE(controller_map[0].sources.empty());
  // The last valid value decides. The sources come back although the previous load left the table
  // empty, because loading starts again from the built-in mapping.
  write_text(dir_ / "input.ini", "[controller]\nenabled = off\nenabled = YES\nenabled = on\n");
  load_config_from(dir_);
  EXPECT_FALSE(controller_map[0].sources.empty());
}

TEST_F(ControllerMap, DigitalEvaluationLetsTheStickPressTheDpad) {
  VirtualPad pad;
  SDL_GameController* c = SDL_GameControllerOpen(0);
  ASSERT_NE(c, nullptr);
  // Having no controller gives -1, which callers can tell apart from 0xFFFF, a connected pad with
  // nothing pressed.
  EXPECT_EQ(-1, controller_pad_buttons(controller_map, nullptr, false, 0));
  EXPECT_EQ(0xFFFF, controller_pad_buttons(controller_map, c, false, 0));
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -20000);  // stick up, beyond the deadzone
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  // Bit 0x4000 is Cross and 0x0010 is Up, so the word is 0xBFEF. With the third argument true, the
  // same stick position no longer presses Up and only Cross is cleared.
  EXPECT_EQ(0xFFFF & ~0x4010, controller_pad_buttons(controller_map, c, false, 0));
  EXPECT_EQ(0xFFFF & ~0x4000, controller_pad_buttons(controller_map, c, true, 0));
  // The threshold: the player's own deadzone, else the global one.
  EXPECT_EQ(0xFFFF & ~0x4000, controller_pad_buttons(controller_map, c, false, 25000));
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -3000);
  // A deflection of 3000 is inside the global deadzone of 3277 but outside a player deadzone of
  // 2000, so only the second call reports Up.
  EXPECT_EQ(0xFFFF & ~0x4000, controller_pad_buttons(controller_map, c, false, 0));
  EXPECT_EQ(0xFFFF & ~0x4010, controller_pad_buttons(controller_map, c, false, 2000));
  // A trigger mapped to its negative range never fires on a real trigger;
  // the positive one fires beyond the threshold, in both evaluations.
  apply_sources_to_map("l2", "lefttrigger-");
  apply_sources_to_map("r2", "righttrigger");
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  // A is still held from above, so Cross (0x4000) joins R2 (0x0200); L2 stays released although
  // its trigger is fully pulled.
  EXPECT_EQ(0xFFFF & ~0x4200, controller_pad_buttons(controller_map, c, true, 0));
  SDL_GameControllerClose(c);
}

TEST_F(ControllerMap, UnreadableFileIsKeptAndDefaultsServe) {
  std::filesystem::remove(dir_ / "input.ini");
  std::filesystem::create_directory(dir_ / "input.ini");  // exists, cannot be read as a file
  // Moves cross off its default, so the final check can pass only if the failed load really
  // restored the built-in table.
  apply_sources_to_map("cross", "b");
  testing::internal::CaptureStderr();
  load_config_from(dir_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("input.ini")) << err;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "input.ini"));
  EXPECT_EQ("1:0 ", sources_text(controller_map[4].sources));
}

TEST_F(ControllerMap, FailedWriteOfDefaultsSaysSoAndLeavesNoFile) {
  std::filesystem::remove(dir_ / "input.ini");
  // Armed only now because SetUp's own load writes the defaults as well. Removing the file first
  // is what makes the next load attempt a write.
  platform::set_atomic_write_fail_after_for_tests(10);
  testing::internal::CaptureStderr();
  load_config_from(dir_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("input.ini not written")) << err;
  // A failed write must not leave a partial file behind, since a later load would take it for the
  // user's configuration.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "input.ini"));
  EXPECT_EQ("1:0 ", sources_text(controller_map[4].sources));
}

}  // namespace
