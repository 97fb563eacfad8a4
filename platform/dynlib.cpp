/*
 * Owns one dlopen handle, where null means nothing is loaded, and closes the held library before
 * taking another.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  // Without this test a self-move would close the library it is meant to keep.
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

bool DynamicLibrary::open(const std::filesystem::path& path, std::string* err) {
  close();
  // A bare name would make dlopen search the system folders.
  std::filesystem::path p = path.has_parent_path() ? path : std::filesystem::path(".") / path;
  handle_ = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_) return true;
  if (err) {
    const char* why = ::dlerror();
    *err = path.string() + ": cannot load: " + (why ? why : "unknown error");
  }
  return false;
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ && name ? ::dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::close() {
  if (handle_) ::dlclose(handle_);
  // Makes a second close harmless, such as the destructor's after an explicit one.
  handle_ = nullptr;
}

}  // namespace platform
