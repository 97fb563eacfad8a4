// Package file reads and the names that may be joined to a package folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <string>

#include "mod_fixture.h"
#include "mods/mod_archive.h"

using namespace KorvalithV4;

TEST(ModArchive, SafeArchiveName) {
  for (const std::string& name : std::vector<std::string>{"mod/data/file.bin", "a/./b", "a/../b", "a//b", "./a", "a\\b",
                                 std::string(512, 'n')})
    EXPECT_TRUE(safe_archive_name(name)) << name;
  for (const std::string& name : std::vector<std::string>{"", std::string(513, 'n'), "/etc", "\\x", "C:", "C:file", "z:/x", "..", "../x", "..\\x",
        "a/../../x", "a/b/", "a/..", "a/.", ".", std::string("a\0b", 3), "a\x01" "b", "a\nb",
        "a\x7f"})
    EXPECT_FALSE(safe_archive_name(name)) << name;
}

TEST(ModArchive, ReadFileLimitIsInclusive) {
  const auto dir = mod_test::fresh_dir("files");
  const auto path = dir / "big.bin";
  for (off_t size : {off_t(kModFileMaxBytes), off_t(kModFileMaxBytes + 1)}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: no real 256 MiB on disk
    ::close(fd);
    std::vector<uint8_t> bytes;
    std::string error;
    const bool ok = read_file(path, bytes, &error);
    EXPECT_EQ(ok, size == off_t(kModFileMaxBytes)) << size;
    if (ok)
      EXPECT_EQ(bytes.size(), kModFileMaxBytes);
    else
      EXPECT_EQ(error, "archive is too large");
  }
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(read_file(dir / "none", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir / "none").string());
  EXPECT_FALSE(read_file(dir, bytes, &error));  // a folder opens but does not read
  EXPECT_EQ(error, "cannot read " + dir.string());
  mod_test::write_text(dir / "empty", "");
  EXPECT_TRUE(read_file(dir / "empty", bytes, &error));
  EXPECT_TRUE(bytes.empty());
}

// A FIFO where a package file should be is refused at once instead of
// waiting for a writer that never comes.
TEST(ModArchive, ReadFileDoesNotWaitOnAFifo) {
  const auto dir = mod_test::fresh_dir("fifo");
  const auto fifo = dir / "overlay.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string error;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> bytes;
    return read_file(fifo, bytes, &error);
  });
  if (reader.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the stuck open finish so the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    reader.wait();
    FAIL() << "read_file blocked on a FIFO";
  }
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(error, "cannot read " + fifo.string());
}

TEST(ModArchive, HexAndFingerprint) {
  EXPECT_EQ(hex_bytes({0x0A, 0xFF}), "0aff");
  EXPECT_EQ(hex_bytes({}), "");
  EXPECT_EQ(fingerprint_text("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
