// The atomic writer for a file that keeps its own permission bits.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

// As write_file_atomic (platform/file_util.h), the new file getting the
// permission bits `mode`, set before any byte is written: a replaced
// private file is never readable by others, not even for a moment.
bool write_file_atomic_mode(const std::filesystem::path& path, const void* data, size_t size,
                            unsigned mode, std::string* err = nullptr);

}  // namespace platform
