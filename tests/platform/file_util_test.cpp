/*
 * Tests file writing, reading and opening on real files, with a separate folder for most cases.
 * The usual pattern is to place known contents, provoke a success or a failure, then read the file
 * back and list the folder, because a failed or finished save must leave neither damaged contents
 * nor a stray temporary. The stale temporary case also needs the pid of a process that has ended,
 * which a short-lived fork supplies.
 */
#include "platform/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

TEST(FileUtil, AtomicWriteFailureKeepsOldFile) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "atomic";
  fs::create_directories(dir);
  fs::path f = dir / "settings.toml";
  ASSERT_TRUE(platform::write_file_atomic(f, std::string_view("old contents\n")));
  std::string big(100000, 'x');
  // The text is 100000 bytes, so a failure after 4096 strikes in the middle of the write. Nothing
  // disarms it before the second write of the same text, which must succeed, so the setting has to
  // wear off after one failure.
  platform::set_atomic_write_fail_after_for_tests(4096);
  std::string err;
  EXPECT_FALSE(platform::write_file_atomic(f, big, &err));
  EXPECT_NE(err.find("settings.toml"), std::string::npos) << err;
  std::string back;
  ASSERT_TRUE(platform::read_text_file_capped(f, 1 << 20, back));
  EXPECT_EQ(back, "old contents\n");
  // Any other name here would be a temporary left behind by the failed write.
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "settings.toml");
  ASSERT_TRUE(platform::write_file_atomic(f, big));
  ASSERT_TRUE(platform::read_text_file_capped(f, 1 << 20, back));
  EXPECT_EQ(back, big);
}

TEST(FileUtil, CappedReadRefusesLargerFile) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "capped";
  fs::create_directories(dir);
  fs::path f = dir / "image.bin";
  // One byte over the first limit of 1024. The limit is inclusive: the same file passes when the
  // limit is 1025.
  ASSERT_TRUE(platform::write_file_atomic(f, std::string(1025, 'a')));
  std::vector<uint8_t> out;
  std::string err;
  EXPECT_FALSE(platform::read_file_capped(f, 1024, out, &err));
  EXPECT_NE(err.find("image.bin"), std::string::npos);
  // A refused read must not hand back part of the file.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(platform::read_file_capped(f, 1025, out));
  EXPECT_EQ(out.size(), 1025u);
}

TEST(FileUtil, ReadFullyAtGivesTheBytesOrFailsAtTheEnd) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "pread";
  fs::create_directories(dir);
  fs::path f = dir / "disc.bin";
  ASSERT_TRUE(platform::write_file_atomic(f, std::string_view("0123456789")));
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  // Offset 6 plus 4 bytes ends exactly at the file's end, 10. Starting at 7 would need byte 11 and
  // fails as a whole, while reading zero bytes at offset 10 counts as success.
  EXPECT_TRUE(platform::read_fully_at(fd, 6, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(platform::read_fully_at(fd, 7, buf, 4));  // one byte short
  EXPECT_TRUE(platform::read_fully_at(fd, 10, buf, 0));
  ::close(fd);
}

TEST(FileUtil, SafeFileNames) {
  for (const char* ok : {"SLUS_123.45", "card1.mcd", "a b"}) EXPECT_TRUE(platform::is_safe_file_name(ok)) << ok;
  // Two dots are refused even inside a name, as in "x..y", and so are both kinds of slash and
  // control characters such as the tab.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x..y", "tab\there"})
    EXPECT_FALSE(platform::is_safe_file_name(bad)) << bad;
  // The explicit length keeps the zero byte inside the name. Built from a plain C string, the view
  // would end after "a" and the check would see a different name.
  EXPECT_FALSE(platform::is_safe_file_name(std::string_view("a\0b", 3)));
}

TEST(FileUtil, ConcurrentAtomicWritesLeaveOneWholeVersion) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "concurrent";
  // Leftovers of an earlier run would upset the folder listing at the end.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path f = dir / "state.toml";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char c : {'a', 'b', 'c', 'd'}) {
    // The letter is captured by value because the loop variable changes while the threads run. The
    // path and the counter are captured by reference and outlive the threads, which are joined
    // below. Together they make 4 x 50 = 200 replacements of one file.
    writers.emplace_back([&f, &failures, c] {
      for (int i = 0; i < 50; ++i)
        if (!platform::write_file_atomic(f, std::string(20000, c))) failures.fetch_add(1);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string back;
  ASSERT_TRUE(platform::read_text_file_capped(f, 1 << 20, back));
  ASSERT_EQ(back.size(), 20000u);
  // Any of the four letters may be the last one placed, so the first byte decides what the other
  // 19999 must be.
  EXPECT_EQ(back, std::string(20000, back[0]));  // never a mix of two writers
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "state.toml");
}

namespace {

// The pid of a process that has ended (and been reaped).
pid_t gone_pid() {
  const pid_t pid = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the stdio buffers copied
  // from the test process.
  if (pid == 0) ::_exit(0);
  // Until it is reaped, an ended child still occupies its pid and would look like an existing
  // process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

// A save killed between creating its temporary and renaming it leaves
// name.tmp.<pid>.<n>; the next save of the same file removes those whose
// process is gone, and nothing else.
TEST(FileUtil, ASaveRemovesTemporariesOfItsFileLeftByEndedProcesses) {
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "stale_temporaries";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  const char* removed[] = {"slot01.pst.tmp.GONE.0", "slot01.pst.tmp.GONE.17"};
  const char* kept[] = {
      "slot01.pst.tmp.SELF.3",   // this process: may be another thread's save in flight
      "slot01.pst.tmp.1.0",      // a running process (init)
      "other.pst.tmp.GONE.0",    // another file's
      "slot01.pst.tmp.GONE",     // not the temporary pattern
      "slot01.pst.tmp.GONE.x",   // not the temporary pattern
      "slot01.pst.tmp.GONE.0.bak",
      "xslot01.pst.tmp.GONE.0",
  };
  // Puts the real pids into the patterns: if the ended process was 4321, "slot01.pst.tmp.GONE.17"
  // becomes "slot01.pst.tmp.4321.17". The loops end because a pid is all digits and cannot bring
  // the searched word back.
  auto name = [&](std::string n) {
    for (size_t at; (at = n.find("GONE")) != std::string::npos;) n.replace(at, 4, gone);
    for (size_t at; (at = n.find("SELF")) != std::string::npos;) n.replace(at, 4, self);
    return dir / n;
  };
  for (const char* n : removed) ASSERT_TRUE(platform::write_file_replacing(name(n).c_str(), "x", 1));
  for (const char* n : kept) ASSERT_TRUE(platform::write_file_replacing(name(n).c_str(), "x", 1));
  // A link planted under a stale name goes; what it points at stays.
  const fs::path outside = fs::path(KORVALITH_TEST_TMP) / "stale_temporaries_outside";
  ASSERT_TRUE(platform::write_file_atomic(outside, std::string_view("keep")));
  fs::create_symlink(outside, name("slot01.pst.tmp.GONE.99"));

  // This save is the step under test: its cleanup has to sort the planted names, while the file
  // itself still gets its new contents.
  ASSERT_TRUE(platform::write_file_atomic(dir / "slot01.pst", std::string_view("state")));
  // symlink_status looks at the name itself. A plain exists follows links and would report a link
  // with a missing target as gone, although the link is still there.
  for (const char* n : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(name(n)))) << n;
  EXPECT_FALSE(fs::exists(fs::symlink_status(name("slot01.pst.tmp.GONE.99"))));
  for (const char* n : kept) EXPECT_TRUE(fs::exists(name(n))) << n;
  std::string back;
  ASSERT_TRUE(platform::read_text_file_capped(outside, 64, back));
  EXPECT_EQ(back, "keep");
  ASSERT_TRUE(platform::read_text_file_capped(dir / "slot01.pst", 64, back));
  EXPECT_EQ(back, "state");
}

// Logs are appended to only when the name holds a regular file (or
// nothing): a link there is not followed and a FIFO is not waited on.
TEST(FileUtil, AppendOpensOnlyRegularFiles) {
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "append_regular";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = dir / "history.jsonl";
  int fd = platform::open_append_regular(log.c_str());
  ASSERT_GE(fd, 0) << "created when missing";
  EXPECT_TRUE(platform::write_fully(fd, "a\n", 2));
  ::close(fd);
  // The second open finds the file from the first. Had it truncated or started at offset 0, the
  // "a" line would be lost.
  fd = platform::open_append_regular(log.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::write_fully(fd, "b\n", 2));
  ::close(fd);
  std::string back;
  ASSERT_TRUE(platform::read_text_file_capped(log, 64, back));
  EXPECT_EQ(back, "a\nb\n");

  const fs::path outside = dir / "outside.txt";
  ASSERT_TRUE(platform::write_file_atomic(outside, std::string_view("keep")));
  fs::remove(log);
  fs::create_symlink(outside, log);
  // The link's target is a regular file, so following the link would succeed. The check on "keep"
  // at the end shows that the target was not written.
  EXPECT_EQ(platform::open_append_regular(log.c_str()), -1);
  fs::remove(log);
  // An ordinary open of a FIFO for writing blocks until a reader appears. A non-blocking one fails
  // with ENXIO instead, which is the errno expected below.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_EQ(platform::open_append_regular(log.c_str()), -1);  // returns at once, no reader needed
  EXPECT_EQ(errno, ENXIO);
  fs::remove(log);
  // A directory under the log's name is the last kind of non-regular entry tried.
  fs::create_directories(log);
  EXPECT_EQ(platform::open_append_regular(log.c_str()), -1);
  ASSERT_TRUE(platform::read_text_file_capped(outside, 64, back));
  EXPECT_EQ(back, "keep");
}

// A stream over a replacement file places the file only when every write
// and the close succeeded; a failed one leaves the old file and no temporary.
TEST(FileUtil, ReplacementStreamPlacesOnlyWholeFiles) {
  const fs::path dir = fs::path(KORVALITH_TEST_TMP) / "replacement_stream";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path f = dir / "trace.json";
  ASSERT_TRUE(platform::write_file_atomic(f, std::string_view("old")));
  platform::ReplacementFile r;
  std::FILE* s = platform::replacement_fopen(&r, f.c_str());
  ASSERT_NE(s, nullptr);
  std::fputs("new", s);
  // The false argument reports that the caller's writing failed. Although fputs was fine, the new
  // text is thrown away and "old" stays in place.
  EXPECT_FALSE(platform::replacement_fclose(&r, s, false));
  std::string back;
  ASSERT_TRUE(platform::read_text_file_capped(f, 64, back));
  EXPECT_EQ(back, "old");
  // The same ReplacementFile serves again once its stream is closed.
  s = platform::replacement_fopen(&r, f.c_str());
  ASSERT_NE(s, nullptr);
  std::fputs("new", s);
  EXPECT_TRUE(platform::replacement_fclose(&r, s));
  ASSERT_TRUE(platform::read_text_file_capped(f, 64, back));
  EXPECT_EQ(back, "new");
  // One entry means that neither the discarded attempt nor the successful one left its temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  // The parent folder "no" does not exist, so no temporary can be created and no stream is
  // returned.
  EXPECT_EQ(platform::replacement_fopen(&r, (dir / "no" / "x").c_str()), nullptr);
}
