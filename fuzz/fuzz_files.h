// Inputs for readers that take a path, kept in memory: each name is a link
// in one folder of this fuzzer process to an anonymous memory file
// (memfd), rewritten in place for every input. Nothing touches a disk per
// input, and the folder goes when the fuzzer exits.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

class FuzzFiles {
 public:
  static FuzzFiles& get() {
    static FuzzFiles files;
    return files;
  }
  const std::filesystem::path& folder() const { return dir_; }
  // folder()/name, now holding exactly these bytes.
  std::filesystem::path put(const std::string& name, const void* data, size_t size) {
    int& fd = fds_[name];
    const std::filesystem::path path = dir_ / name;
    if (fd <= 0) {
      fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
      if (fd < 0) __builtin_trap();
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(fd), path);
    }
    if (::ftruncate(fd, 0) != 0) __builtin_trap();
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd, p + done, size - done, off_t(done));
      if (n <= 0) __builtin_trap();
      done += size_t(n);
    }
    return path;
  }

 private:
  FuzzFiles() {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvalith_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~FuzzFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    for (auto& [name, fd] : fds_) ::close(fd);
  }
  std::filesystem::path dir_;
  std::map<std::string, int> fds_;
};
