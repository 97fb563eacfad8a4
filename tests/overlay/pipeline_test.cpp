// The pipeline's start-up: where the capture store goes (environment and
// KEY=VALUE files), which compiler tier and command result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/runtime_paths.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_pipeline.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;

// These tests set up environment variables, KEY=VALUE files and folders, then check which capture
// store, compiler backend and autocompile command the pipeline settles on. The fixture clears the
// variables listed here, resets the overlay modules' global state and builds a fresh folder tree,
// because choices made by one case would otherwise carry over into the next. Table-driven tests
// that depend on files call SetUp again for each case. The last test runs the whole start-up and
// reads the outcome back through the modules' status functions.
const char* const kVars[] = {"PSX_OVERLAY_CAPTURES",        "PSX_OVERLAY_CAPTURE_ROOT",
                             "PSX_OVERLAY_BACKEND",         "PSX_OVERLAY_AUTOCOMPILE_CMD",
                             "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD"};

class Pipeline : public ::testing::Test {
 protected:
  // Runs before each test and again by hand inside the case loops, so it must work on a tree that
  // is already in use. Variables are cleared before the cached environment is dropped, and the
  // modules are reset before their folders are deleted.
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    platform::env_reset_cache_for_tests();
    reset();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(KORVALITH_TEST_TMP) / "pipeline" / info->name();
    fs::remove_all(root_);
    fs::create_directories(root_ / "proj");
    // The executable sits one level below top, so a test can place a settings file in the folder
    // above it.
    fs::create_directories(root_ / "top" / "exe");
    exe_ = root_ / "top" / "exe";
    exe_dir_override_for_tests(exe_);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    platform::env_reset_cache_for_tests();
    reset();
    exe_dir_override_for_tests({});
  }
  // These modules keep process-wide state, which outlives the fixture object; each has its own
  // reset.
  static void reset() {
    autocompile_reset_for_tests();
    overlay_autocapture_reset_for_tests();
    overlay_capture_reset_for_tests();
    overlay_loader_reset_for_tests();
  }
  // Writes a file below the test folder, making its parent folders first. Binary mode keeps CR-LF
  // line ends as the case gives them.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::string at_root(std::string text) {
    // Replaces one '@' per turn until none is left. The test folder's own path must not contain
    // '@', or the search would keep finding it.
    for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root_.string());
    return text;
  }
  // G1 is the game part of the path: it becomes a folder below a capture root, but is not added to
  // a full captures path.
  fs::path resolve() { return resolve_overlay_capture_path(root_ / "proj", exe_, "G1"); }

  fs::path root_, exe_;
};

TEST_F(Pipeline, CaptureStorePathFromEnvironmentAndFiles) {
  const struct {
    const char* name;
    const char* captures;  // environment, null = unset
    const char* root;
    std::vector<std::pair<std::string, std::string>> files;
    // The environment beats the files, and a captures path beats a root. Relative values from the
    // environment join the project folder, while those from a file join that file's folder: rel in
    // top/.korvalith.env gives top/rel/G1/overlay_captures.json. Quotes are removed only when both
    // ends match.
    std::string want;  // '@' = the test's folder
  } cases[] = {
      {"nothing", nullptr, nullptr, {}, "@/top/exe/overlay_captures.json"},
      {"relative captures joined to the project", "caps/store.json", nullptr, {}, "@/proj/caps/store.json"},
      {"captures wins over root", "@/a.json", "r", {}, "@/a.json"},
      {"single-quoted absolute root with blanks around '='", nullptr, nullptr,
       {{"proj/.env", " PSX_OVERLAY_CAPTURE_ROOT =  '@/caps'  \n"}}, "@/caps/G1/overlay_captures.json"},
      {"double-quoted root in .korvalith.env, CR-LF", nullptr, nullptr,
       {{"proj/.korvalith.env", "# c\r\nPSX_OVERLAY_CAPTURE_ROOT=\"@/q\"\r\n"}}, "@/q/G1/overlay_captures.json"},
      {"relative value joined to the file's folder", nullptr, nullptr,
       {{"top/.korvalith.env", "PSX_OVERLAY_CAPTURE_ROOT=rel\n"}}, "@/top/rel/G1/overlay_captures.json"},
      {"other keys do not end the search", nullptr, nullptr,
       {{"proj/.korvalith.env", "OTHER=1\n"}, {"proj/.env", "PSX_OVERLAY_CAPTURES=s.json\n"}}, "@/proj/s.json"},
      {"different quotes stay", nullptr, nullptr,
       {{"proj/.env", "PSX_OVERLAY_CAPTURES=\"s.json'\n"}}, "@/proj/\"s.json'"},
      {"a prefixed key is another key; later lines win", nullptr, nullptr,
       {{"proj/.env", "export PSX_OVERLAY_CAPTURES=x.json\nPSX_OVERLAY_CAPTURES=a.json\nPSX_OVERLAY_CAPTURES=b.json\n"}},
       "@/proj/b.json"},
      {"the environment skips the files", nullptr, "envroot",
       {{"proj/.env", "PSX_OVERLAY_CAPTURES=s.json\n"}}, "@/proj/envroot/G1/overlay_captures.json"},
  };
  for (const auto& c : cases) {
    // Deletes the settings files of the previous case; a leftover proj/.env would answer for this
    // one.
    SetUp();
    if (c.captures) setenv("PSX_OVERLAY_CAPTURES", at_root(c.captures).c_str(), 1);
    if (c.root) setenv("PSX_OVERLAY_CAPTURE_ROOT", c.root, 1);
    for (const auto& [rel, text] : c.files) put(rel, at_root(text));
    const fs::path want = fs::path(at_root(c.want)).lexically_normal();
    EXPECT_EQ(want, resolve()) << c.name;
    // Must come after resolve(), which creates the store's folder as part of choosing the path.
    EXPECT_TRUE(fs::is_directory(want.parent_path())) << c.name;
  }
}

TEST_F(Pipeline, UncreatableStoreFolderFallsBackBesideTheExecutable) {
  // A plain file stands where the store's folder would have to be, so creating the folder fails
  // and the path falls back to the executable's folder.
  put("proj/blocker", "a file, not a folder");
  setenv("PSX_OVERLAY_CAPTURES", "blocker/s.json", 1);
  EXPECT_EQ(exe_ / "overlay_captures.json", resolve());
}

TEST(OverlayBackend, Resolution) {
  const struct {
    const char* want;
    const char* env;
    int on_path;
    // A recognised environment value beats the configured one; an unknown value such as bogus is
    // passed over. An explicit gcc gives 1 even when on_path is 0. With auto or no usable choice,
    // on_path decides: 1 gives backend 1, 0 gives 3.
    int backend;
  } cases[] = {
      {"gcc", "tcc", 1, 3},      {"tcc", "bogus", 1, 3},     {"auto-no-gcc", "bogus", 1, 3},
      {nullptr, nullptr, 0, 3},  {nullptr, nullptr, 1, 1},   {"whatever", nullptr, 1, 1},
      {"tcc", "auto", 1, 1},     {"gcc", nullptr, 0, 1},     {"", "", 0, 3},
  };
  for (const auto& c : cases) {
    if (c.env) setenv("PSX_OVERLAY_BACKEND", c.env, 1);
    else unsetenv("PSX_OVERLAY_BACKEND");
    EXPECT_EQ(c.backend, overlay_backend_resolve(c.want, c.on_path))
        << (c.want ? c.want : "null") << " / " << (c.env ? c.env : "unset");
    // Resolving also stores the result, which later callers read without passing the inputs again.
    EXPECT_EQ(c.backend, overlay_backend_active());
  }
  unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_STREQ("auto-no-gcc", overlay_backend_name(4));
  EXPECT_STREQ("auto", overlay_backend_name(7));
}

TEST_F(Pipeline, CompilerProbeSkipsEmptyAndOverlongEntries) {
  const char* old = std::getenv("PATH");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  const std::string bin = (root_ / "bin").string();
  // An empty file without execute permission is enough: the probe goes by the name being there.
  put("bin/cc", "");
  const struct {
    std::string path;
    // An empty entry is skipped and the search goes on, so the bin folder after '::' is still
    // found. Entries of more than 470 characters lead to no match.
    int found;
  } cases[] = {
      {"", 0},
      {"/nonexistent::" + bin, 1},
      {std::string(480, 'x') + ":/nonexistent", 0},
      {bin + "/" + std::string(470, 'y') + ":/nonexistent", 0},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    // The probe remembers its answer, so without this reset each case would get the result of the
    // first.
    autocompile_toolchain_reset_for_tests();
    EXPECT_EQ(c.found, autocompile_toolchain_available()) << c.path.substr(0, 40);
  }
  // PATH goes back before the last reset, so the next probe in this process looks at the real one.
  setenv("PATH", saved.c_str(), 1);
  autocompile_toolchain_reset_for_tests();
}

TEST_F(Pipeline, CommandComesFromToolchainConfigurationOrEnvironment) {
  // Stays valid across the loop: SetUp rebuilds the same paths each time, but deletes the
  // interpreter file, so each case creates it only if it needs it.
  const fs::path interp = exe_ / "overlay_toolchain" / "python" / "python";
  const struct {
    const char* name;
    bool interpreter;
    const char* cmd;  // overlay_autocompile_cmd
    const char* env_cmd;
    const char* env_off;
    std::string project;  // below the test folder
    // A configured or environment command is enough without an interpreter. OFF set to no
    // overrides both, while 0 leaves them on. A quote in the project folder's name ends up in the
    // store path and leaves the bundled toolchain without a command.
    int configured;
  } cases[] = {
      {"no interpreter, no command", false, nullptr, nullptr, nullptr, "proj", 0},
      {"bundled interpreter, gcc on PATH", true, nullptr, nullptr, nullptr, "proj", 1},
      {"configured command", false, "true", nullptr, nullptr, "proj", 1},
      {"environment command", false, nullptr, "true", nullptr, "proj", 1},
      {"OFF=0 does not disable", false, "true", nullptr, "0", "proj", 1},
      {"OFF=no disables", false, "true", "true", "no", "proj", 0},
      {"quote in the store path", true, nullptr, nullptr, nullptr, "pr\"oj", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::create_directories(root_ / c.project);
    if (c.interpreter) {
      fs::create_directories(interp.parent_path());
      std::ofstream(interp) << "";
    }
    if (c.env_cmd) setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", c.env_cmd, 1);
    if (c.env_off) setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", c.env_off, 1);
    // A relative root, so the store lands below each case's own project folder, in caps/G1.
    setenv("PSX_OVERLAY_CAPTURE_ROOT", "caps", 1);
    OverlayStartup s;
    s.project_root = (root_ / c.project).string();
    s.has_autocompile_cmd = c.cmd != nullptr;
    s.autocompile_cmd = c.cmd ? c.cmd : "";
    s.native_block = {0x80123450u};
    overlay_pipeline_start("korvalith", s, "G1", nullptr);
    EXPECT_EQ(c.configured, autocompile_configured()) << c.name;
    // Starts at -1 so that a status call which wrote nothing would not pass for off.
    int enabled = -1;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(c.configured, enabled) << c.name << ": the autocapture runs only with a command";
    // The store path is set even when no command is configured, so captures have a place either
    // way.
    EXPECT_EQ(root_ / c.project / "caps" / "G1" / "overlay_captures.json", fs::path(overlay_capture_path()))
        << c.name;
    const CodeProvider* p = code_provider_active();
    ASSERT_NE(nullptr, p);
    // The provider is gcc in each case; only its configured() answer follows the command.
    EXPECT_STREQ("gcc", p->name);
    EXPECT_EQ(c.configured, p->configured()) << c.name;
    u32 blocked[4];
    // The single address in native_block must have reached the loader, whether or not a command is
    // configured.
    EXPECT_EQ(1, overlay_loader_native_block_list(blocked, 4)) << c.name;
    reset();
  }
}

}  // namespace
