// The frontend services replaced weak placeholders: a weak copy left
// anywhere would silently stand in for them. Every runtime object is linked
// into this test executable as into the program, so its symbol table shows
// which definition won.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

TEST(FrontendServiceLink, EveryServiceIsAStrongDefinition) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  const std::string cmd = std::string("nm -P --defined-only '") + exe + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, char> kind;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string name, type;
    if (in >> name >> type && type.size() == 1) kind[name] = type[0];
  }
  ASSERT_EQ(pclose(p), 0) << cmd;
  const char* const names[] = {
      "psx_frontend_on_savestate_notify", "psx_frontend_on_savestate_loaded", "psx_frontend_on_rb_snap_loaded",
      "present_shot_request", "present_shot_take", "present_shot_done", "present_shot_seq", "present_shot_ok",
      "mod_register_frame_hook", "psx_mod_set_fixed_display_aspect", "psx_mod_set_bezel_artwork",
      "psx_video_set_scanlines", "debug_get_fmv_config", "psx_ws_set_native_wide",
      "_Z22runtime_perf_diag_tickv", "_Z25post_load_probe_on_vblankii",
      "_Z21runtime_perf_snapshotR19RuntimePerfSnapshotm", "_ZN15mod_frame_hooks5hooksE", "g_ws_adaptive_view",
      "g_ws_adaptive_max_num", "g_ws_adaptive_max_den",
  };
  for (const char* name : names) {
    const auto it = kind.find(name);
    ASSERT_NE(it, kind.end()) << name << " is not defined";
    EXPECT_TRUE(it->second == 'T' || it->second == 'D' || it->second == 'B') << name << " is '" << it->second << "'";
  }
}

}  // namespace
