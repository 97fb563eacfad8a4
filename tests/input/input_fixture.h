// SDL for the host-input tests: game controllers through SDL's virtual
// joystick (rumble calls recorded), and real key events sent to a window on
// a private X server. Every test starts with fresh players and tables and
// shuts SDL down at its end.
#pragma once
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frontend/runtime_paths.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/players.h"
#include "input/psx_keybinds.h"
#include "frontend/frontend_globals.h"
#include "diag/latency_ring.h"
#include "diag/starvation_ring.h"
#include "state/psx_netplay.h"
#include "state/psx_selfcheck.h"
#include "input/sio.h"
#include "platform/env.h"
#include "render_gl/savestate_menu_loop.h"
#include "tests/input/sio_fixture.h"
#include "tests/support/virtual_pad.h"
#include "tests/support/xvfb.h"

namespace inputtest {

struct RumbleCall {
  u16 low, high;
};

// One virtual game controller; the test presses its buttons and moves its
// axes, and sees the rumble that reaches it.
class VirtualPad {
 public:
  explicit VirtualPad(u16 vendor = 0x1234, u16 product = 0x5678, const char* name = "Test Pad") {
    SDL_VirtualJoystickDesc d = testsupport::virtual_controller_desc(name);
    d.vendor_id = vendor;
    d.product_id = product;
    d.userdata = this;
    d.Rumble = [](void* self, Uint16 low, Uint16 high) {
      VirtualPad* pad = static_cast<VirtualPad*>(self);
      pad->rumble.push_back({low, high});
      return pad->refuse_rumble ? -1 : 0;
    };
    desc_ = d;
    plug();
  }
  ~VirtualPad() { unplug(); }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  void plug() {
    index_ = SDL_JoystickAttachVirtualEx(&desc_);
    EXPECT_GE(index_, 0) << SDL_GetError();
    // The joystick handle through which the test moves the pad.
    joy_ = SDL_JoystickOpen(index_);
    EXPECT_NE(joy_, nullptr) << SDL_GetError();
    char g[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joy_), g, sizeof g);
    guid = g;
  }
  void unplug() {
    if (!joy_) return;
    const int id = SDL_JoystickInstanceID(joy_);
    SDL_JoystickClose(joy_);
    joy_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
  }
  s32 instance_id() const { return joy_ ? SDL_JoystickInstanceID(joy_) : -1; }
  void button(int b, bool down) {
    SDL_JoystickSetVirtualButton(joy_, b, down ? 1 : 0);
    SDL_JoystickUpdate();
  }
  void axis(int a, int value) {
    SDL_JoystickSetVirtualAxis(joy_, a, static_cast<Sint16>(value));
    SDL_JoystickUpdate();
  }

  std::string guid;
  std::vector<RumbleCall> rumble;  // what reached the device
  bool refuse_rumble = false;

 private:
  SDL_VirtualJoystickDesc desc_;
  int index_ = -1;
  SDL_Joystick* joy_ = nullptr;
};

// A scratch folder per test.
inline std::filesystem::path scratch_dir(const char* name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path d = std::filesystem::path(KORVALITH_TEST_TMP) /
                            (std::string(info->test_suite_name()) + "_" + info->name() + "_" + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::string text;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Fresh players and pads (the tables are rebuilt by loading a config).
inline void reset_input_state() {
  for (PlayerInput& p : g_players) {
    close_player(p);
    p = PlayerInput{};
  }
  controller_deadzone = 3277;
  controller_anti_deadzone = 0;
  g_offline_pad_count = 2;
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  g_mod_controller_policy[0] = g_mod_controller_policy[1] = ModControllerPolicy{nullptr, 1, 0};
  host_keymap_load(nullptr);
  for (int slot = 0; slot < 2; ++slot) {
    sio_set_pad_connected(slot, 0);
    sio_set_pad_analog(slot, 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_state_slot(slot, 0xFFFF);
  }
}

// Loads input.ini (and keybinds.ini) from a scratch folder taken as the
// executable's.
inline void load_config_from(const std::filesystem::path& dir) {
  exe_dir_override_for_tests(dir);
  load_input_config("korvalith");
  exe_dir_override_for_tests({});
}

// Game controllers only, no video; the serial port as the guest sees it.
class PadTest : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    unsetenv("PSX_DEV_INPUT");
    platform::env_reset_cache_for_tests();
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    dir_ = scratch_dir("exe");
    load_config_from(dir_);  // defaults, written into the scratch folder
    reset_input_state();
  }
  void TearDown() override {
    reset_input_state();
    SDL_Quit();
  }
  // The pad's id byte as the guest's poll sees it (0x41 digital, 0x73 analog).
  u8 pad_id(int slot = 0) { return exchange({0x01, 0x42, 0x00, 0x00, 0x00}, slot)[1]; }
  // Plays the frontend's part in hot-plug: removal of a bound controller
  // closes both players' controllers and binds again; arrival binds again.
  void pump_device_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_CONTROLLERDEVICEADDED) refresh_player_devices();
      if (e.type == SDL_CONTROLLERDEVICEREMOVED &&
          (e.cdevice.which == g_players[0].instance_id ||
           e.cdevice.which == g_players[1].instance_id)) {
        close_player(g_players[0]);
        close_player(g_players[1]);
        refresh_player_devices();
      }
    }
  }
  std::filesystem::path dir_;
};

// Keyboard and mouse through a real window on a private X server: the X
// events go through SDL's own X11 driver into its keyboard and mouse state.
class KeyboardTest : public PadTest {
 protected:
  static void SetUpTestSuite() { display_ = new testsupport::XvfbDisplay(320, 240); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
    unsetenv("DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
  }
  void SetUp() override {
    ASSERT_TRUE(display_->ok()) << display_->error();
    // This test process owns SDL; the display is its own private one.
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // A click right after the window gains focus would otherwise be dropped.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Pads are read whether or not the window has the focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("input-test", 0, 0, 64, 64, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window_, &info)) << SDL_GetError();
    xwindow_ = info.info.x11.window;
    x_ = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(x_, nullptr);
    PadTest::SetUp();
  }
  void TearDown() override {
    PadTest::TearDown();  // SDL_Quit closes the window too
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
  }
  // A key press or release as the X server would deliver it.
  void key(KeySym sym, bool down) {
    XKeyEvent ev{};
    ev.type = down ? KeyPress : KeyRelease;
    ev.keycode = XKeysymToKeycode(x_, sym);
    send(ev, down ? KeyPressMask : KeyReleaseMask);
    settle([&] { return (SDL_GetKeyboardState(nullptr)[scancode_of(sym)] != 0) == down; });
  }
  void mouse_button(unsigned button, bool down) {
    XButtonEvent ev{};
    ev.type = down ? ButtonPress : ButtonRelease;
    ev.button = button;
    ev.x = ev.y = 8;
    send(ev, down ? ButtonPressMask : ButtonReleaseMask);
    settle([&] { return ((SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(button)) != 0) == down; });
  }
  template <typename Event>
  void send(Event& ev, long mask) {
    ev.display = x_;
    ev.window = xwindow_;
    ev.root = DefaultRootWindow(x_);
    ev.same_screen = True;
    ev.time = CurrentTime;
    XSendEvent(x_, xwindow_, True, mask, reinterpret_cast<XEvent*>(&ev));
    XFlush(x_);
  }
  static SDL_Scancode scancode_of(KeySym sym) {
    switch (sym) {
      case XK_Return: return SDL_SCANCODE_RETURN;
      case XK_x: return SDL_SCANCODE_X;
      case XK_c: return SDL_SCANCODE_C;
      case XK_Up: return SDL_SCANCODE_UP;
      case XK_KP_Enter: return SDL_SCANCODE_KP_ENTER;
      case XK_space: return SDL_SCANCODE_SPACE;
      case XK_l: return SDL_SCANCODE_L;
      default: return SDL_SCANCODE_UNKNOWN;
    }
  }
  template <typename Done>
  void settle(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      SDL_PumpEvents();
      SDL_Delay(2);
    }
    ASSERT_TRUE(done()) << "SDL did not see the X event";
  }

  static testsupport::XvfbDisplay* display_;
  SDL_Window* window_ = nullptr;
  Window xwindow_ = 0;
  Display* x_ = nullptr;
};
inline testsupport::XvfbDisplay* KeyboardTest::display_ = nullptr;

}  // namespace inputtest
