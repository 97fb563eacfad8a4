// Libraries a compile run announces are prepared off the emulation thread and
// committed one per poll into the overlay loader.
#include <chrono>
#include <thread>

#include "overlay/autocompile.h"
#include "overlay/overlay_clock.h"
#include "tests/overlay/overlay_fixture.h"

namespace ovltest {
namespace {

// The compile job is reset after the base fixture is up and before it goes down, so no run is
// still active while the base cleans up.
class AutocompilePublish : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    autocompile_reset_for_tests();
  }
  void TearDown() override {
    autocompile_reset_for_tests();
    OverlayTest::TearDown();
  }
};

// The libraries are built in a staging folder, and the script copies each into the cache tier
// before announcing it. That takes them through the same steps as a real run: announcement,
// preparation, commit by poll.
TEST_F(AutocompilePublish, ThreeAnnouncedLibrariesLoadAndTheRunSucceeds) {
  init_loader();
  const fs::path staged = root_ / "staged";
  std::string script = "#!/bin/sh\nset -e\n";
  for (u32 i = 0; i < 3; ++i) {
    const u32 entry = 0x80120000u + i * 0x1000;
    char name[40], func[64];
    // The file name drops the top three address bits while the function name keeps them: for i = 1
    // the file is 00121000_00000041.so and the symbol func_80121000.
    std::snprintf(name, sizeof name, "%08X_%08X.so", entry & 0x1FFFFFFFu, 0x40u + i);
    std::snprintf(func, sizeof func, "void func_%08X(CPUState* c) { c->pc = c->gpr[31]; }\n", entry);
    ASSERT_TRUE(build_library(staged / name, overlay_source(func)));
    // The manifest describes a single 4-byte word of zero at the entry, with its checksum.
    ASSERT_NO_FATAL_FAILURE(write_text(manifest_of(staged / name), manifest_line(entry, crc_of({0}), entry, 4)));
    const fs::path dst = tier(2) / name;
    // Library and manifest must both be in place before the announcement is printed. Because of
    // set -e, a failed copy ends the script before it can announce that file or print the result
    // line.
    script += "cp '" + (staged / name).string() + "' '" + manifest_of(staged / name).string() + "' '" +
              tier(2).string() + "/'\necho 'PSX_SHARD_PUBLISHED " + dst.string() + "'\n";
  }
  script += "echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1 elapsed_ms=812'\n";
  write_text(root_ / "tool.sh", script);
  // cp does not create its target folder, so it has to exist before the run starts.
  fs::create_directories(tier(2));
  autocompile_configure(("sh '" + (root_ / "tool.sh").string() + "'").c_str(), root_.c_str());
  ASSERT_EQ(1, autocompile_request());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The polls do the committing, so the loop has to run on the test's own thread; the deadline
  // keeps a stuck job from hanging the test.
  while (autocompile_busy() && std::chrono::steady_clock::now() < until) {
    autocompile_poll_main();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(autocompile_busy());
  AutocompileCounters k{};
  autocompile_get_counters(&k);
  EXPECT_EQ(0u, k.fails);
  EXPECT_EQ(0u, k.load_failures);
  EXPECT_EQ(4u, k.rescans) << "three commits and the rescan after the run";
  EXPECT_EQ(1u, k.shard_skipped);
  int dlls = 0;
  overlay_loader_get_counters(&dlls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  EXPECT_EQ(3, dlls);
  // This is the second library's entry, 0x80121000, given without its segment bits.
  EXPECT_EQ(1, overlay_loader_is_candidate(0x00121000u)) << overlay_loader_last_msg();
}

TEST_F(AutocompilePublish, ShutdownDiscardsWhatWasNotCommitted) {
  init_loader();
  const fs::path so = tier(2) / "00120000_00000050.so";
  ASSERT_TRUE(build_library(so, overlay_source("void func_80120000(CPUState* c) { c->pc = c->gpr[31]; }\n")));
  write_text(manifest_of(so), manifest_line(0x80120000u, crc_of({0}), 0x80120000u, 4));
  // exec keeps the run alive long after the announcement and prints no result line, so shutdown
  // meets a running child with a library waiting.
  write_text(root_ / "tool.sh", "echo 'PSX_SHARD_PUBLISHED " + so.string() + "'\nexec sleep 300\n");
  autocompile_configure(("sh '" + (root_ / "tool.sh").string() + "'").c_str(), root_.c_str());
  ASSERT_EQ(1, autocompile_request());
  // Wait until the library is prepared (ready to commit), then shut down
  // without polling.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    // Reading the status commits nothing. A call to autocompile_poll_main here would load the
    // library and defeat the test.
    autocompile_status_json(buf, sizeof buf);
    if (std::string(buf).find("\"publish_ready\":1") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << buf;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  autocompile_shutdown();
  EXPECT_EQ(0, autocompile_busy());
  // A late poll must find nothing left to commit. Starting dlls at -1 shows that the 0 really came
  // from the loader.
  autocompile_poll_main();
  int dlls = -1;
  overlay_loader_get_counters(&dlls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  EXPECT_EQ(0, dlls);
}

}  // namespace
}  // namespace ovltest
