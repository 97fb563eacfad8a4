// The program built without translated code is the first-run setup host.
#include <fcntl.h>
#include <unistd.h>

#include "platform/process.h"
#include "tests/frontend/frontend_fixture.h"

using namespace frontend_fixture;
using testing::HasSubstr;

namespace {

// Starts the real executable as a child process and judges it by exit code and stderr text. The
// copy sits in the fixture's folder, so anything looked up beside the program is found there and
// not in the build tree.
class SetupHost : public FrontendTest {
 protected:
  // Runs a copy of the program from its own folder; returns its exit code.
  int run(const std::vector<std::string>& args, std::string& err) {
    const fs::path exe = exe_dir / "korvalith";
    // One test runs the program twice, so an earlier copy may already be there.
    fs::copy_file(fs::path(KORVALITH_BINARY_DIR) / "korvalith", exe,
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path err_file = root / "stderr.txt";
    // Truncated so a second run does not see the first one's text. A file, unlike a pipe, cannot
    // fill up and block the child while the parent waits for it.
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    platform::SpawnOptions opt;
    opt.env = platform::environment_with({});  // no DISPLAY: set up by the fixture
    // Relative arguments such as bios.bin resolve against this folder.
    opt.cwd = root;
    opt.stdin_fd = null_fd;
    opt.stdout_fd = null_fd;
    opt.stderr_fd = fd;
    pid_t pid = -1;
    const bool started = platform::spawn_process(argv, opt, &pid);
    ::close(fd);
    ::close(null_fd);
    // On a failed start err keeps its old content.
    if (!started) return -1;
    const int code = platform::wait_process(pid);
    // Read only after the child has ended, when its output is complete.
    err = read_text(err_file);
    return code;
  }
};

#ifndef KORVALITH_HAS_GENERATED
TEST_F(SetupHost, SaysToGenerateAndRebuildAndExits) {
  // Both starts must give the same text, with and without the headless option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless"}, std::vector<std::string>{}}) {
    std::string err;
    EXPECT_EQ(run(args, err), 1);
    // Compared whole, so one extra line on stderr fails the test.
    EXPECT_EQ(err,
              "korvalith: main() entered\n"
              "Setup host — finish Generate & rebuild: This executable is the first-run setup "
              "host (no game/BIOS code linked).\n\nUse Generate & rebuild in the launcher. After "
              "that succeeds, open this same shortcut again — it starts the game from "
              "build-release/ (where bios/, mods/, and settings live).\n\nOr run "
              "build-release/<game>.exe directly.\n"
              "korvalith: no BIOS selected; exiting.\n");
  }
}

TEST_F(SetupHost, AnExplicitBiosIsAMismatch) {
  // 512 << 10 is 524288, the byte count the message must name.
  write_file(root / "bios.bin", std::vector<uint8_t>(512 << 10, 0));
  std::string err;
  EXPECT_EQ(run({"--headless", "--bios", "bios.bin"}, err), 1);
  EXPECT_THAT(err, HasSubstr("BIOS Mismatch: That BIOS (524288 bytes, CRC32 00000000) is not an "
                             "image this build was compiled from.\n\nThis build accepts: (this "
                             "build ships its own BIOS)"));
  EXPECT_THAT(err, HasSubstr("korvalith: no BIOS selected; exiting.\n"));
}
#endif

}  // namespace
