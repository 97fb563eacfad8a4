#include "platform/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
  platform::set_atomic_write_fail_after_for_tests(4096);
  std::string err;
  EXPECT_FALSE(platform::write_file_atomic(f, big, &err));
  EXPECT_NE(err.find("settings.toml"), std::string::npos) << err;
  std::string back;
  ASSERT_TRUE(platform::read_text_file_capped(f, 1 << 20, back));
  EXPECT_EQ(back, "old contents\n");
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "settings.toml");
  ASSERT_TRUE(platform::write_file_atomic(f, big));
  ASSERT_TRUE(platform::read_text_file_capped(f, 1 << 20, back));
  EXPECT_EQ(back, big);
}

TEST(FileUtil, CappedReadRefusesLargerFile) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "capped";
  fs::create_directories(dir);
  fs::path f = dir / "image.bin";
  ASSERT_TRUE(platform::write_file_atomic(f, std::string(1025, 'a')));
  std::vector<uint8_t> out;
  std::string err;
  EXPECT_FALSE(platform::read_file_capped(f, 1024, out, &err));
  EXPECT_NE(err.find("image.bin"), std::string::npos);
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
  EXPECT_TRUE(platform::read_fully_at(fd, 6, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(platform::read_fully_at(fd, 7, buf, 4));  // one byte short
  EXPECT_TRUE(platform::read_fully_at(fd, 10, buf, 0));
  ::close(fd);
}

TEST(FileUtil, SafeFileNames) {
  for (const char* ok : {"SLUS_123.45", "card1.mcd", "a b"}) EXPECT_TRUE(platform::is_safe_file_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x..y", "tab\there"})
    EXPECT_FALSE(platform::is_safe_file_name(bad)) << bad;
  EXPECT_FALSE(platform::is_safe_file_name(std::string_view("a\0b", 3)));
}

TEST(FileUtil, ConcurrentAtomicWritesLeaveOneWholeVersion) {
  fs::path dir = fs::path(KORVALITH_TEST_TMP) / "concurrent";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path f = dir / "state.toml";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char c : {'a', 'b', 'c', 'd'}) {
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
  EXPECT_EQ(back, std::string(20000, back[0]));  // never a mix of two writers
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "state.toml");
}
