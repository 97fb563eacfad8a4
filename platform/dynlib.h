// Shared libraries (.so) loaded at run time.
#pragma once
#include <filesystem>
#include <string>

namespace platform {

// A loaded library; closes itself when destroyed. Callers check a
// library's manifest and identity before opening it.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { close(); }
  DynamicLibrary(DynamicLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // dlopen with every symbol bound now and kept local to the library.
  // False with *err naming the file and the loader's reason.
  bool open(const std::filesystem::path& path, std::string* err = nullptr);
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  bool is_open() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

// File suffix of shared libraries on this host.
inline constexpr const char* kSharedLibrarySuffix = ".so";

}  // namespace platform
