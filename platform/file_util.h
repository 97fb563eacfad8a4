// File helpers every writer and reader of outside files uses.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Reads a whole file of at most max_bytes. A larger file is refused before
// anything is allocated. On failure returns false and sets *err (when given)
// to a message naming the file.
bool read_file_capped(const std::filesystem::path& path, uint64_t max_bytes,
                      std::vector<uint8_t>& out, std::string* err = nullptr);
bool read_text_file_capped(const std::filesystem::path& path, uint64_t max_bytes,
                           std::string& out, std::string* err = nullptr);

// Writes to a temporary file in the same folder, flushes it to disk and
// renames it over `path`. On failure the old file is untouched, the
// temporary is removed, and false is returned with *err set and errno
// saying why (ENOSPC for a full disk). Temporaries of the same file left by
// a process that is gone (a killed save) are removed.
bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* err = nullptr);
inline bool write_file_atomic(const std::filesystem::path& path, std::string_view text,
                              std::string* err = nullptr) {
  return write_file_atomic(path, text.data(), text.size(), err);
}

// Opens an existing file for reading only when it is a regular file: a FIFO,
// device or folder is refused without blocking on it (the open does not wait
// for a writer; the type is checked on the open descriptor, so a swap after a
// check cannot slip through). Returns the descriptor (close-on-exec, blocking
// reads) and its size, or -1 with errno set (EISDIR for a folder, ENXIO for
// any other file that is not regular).
int open_regular_file(const std::filesystem::path& path, uint64_t* size = nullptr);
// The path (symlinks followed) names an existing regular file.
bool is_regular_file(const std::filesystem::path& path);

// A file replaced whole: written to a fresh temporary beside it (created
// exclusively, never through a symlink) and renamed over the name at commit,
// so a symlink planted at the name is replaced, never followed. Only system
// calls, so crash handlers may use it. No fsync: for diagnostics, not for
// files the user keeps (those use write_file_atomic).
struct ReplacementFile {
  int fd = -1;
  char path[1024] = {};
  char tmp[1024 + 48] = {};
};
// False (and fd -1) when the temporary cannot be made or the name is too long.
bool replacement_open(ReplacementFile* f, const char* path);
// Closes and renames; on any failure the temporary is removed and false returned.
bool replacement_commit(ReplacementFile* f);
// Closes and removes the temporary.
void replacement_abandon(ReplacementFile* f);
// One whole write through a ReplacementFile.
bool write_file_replacing(const char* path, const void* data, size_t size);
// A stdio stream over a ReplacementFile, for writers that print piece by
// piece. Null (nothing created) when the temporary cannot be made.
std::FILE* replacement_fopen(ReplacementFile* f, const char* path);
// Closes the stream and, when ok and the close succeeded, renames it over
// the name; otherwise the temporary is removed. False when nothing was placed.
bool replacement_fclose(ReplacementFile* f, std::FILE* stream, bool ok = true);

// Opens a log for appending: created when missing, never through a symlink
// at the name, never blocking on (or writing into) a FIFO or device. Returns
// the descriptor (read-write, append, close-on-exec) or -1 with errno set
// (ENXIO when the name holds something other than a regular file).
int open_append_regular(const char* path);

// Removes `path.tmp.<pid>.<n>` temporaries whose process is no longer
// running: what a save killed between creating and renaming its temporary
// leaves behind. Temporaries of live processes (this one included) stay.
void remove_stale_temporaries(const std::filesystem::path& path);

// Writes all of data to fd, retrying short writes and interruptions. Only
// system calls, so crash handlers may use it.
bool write_fully(int fd, const void* data, size_t size);

// Reads exactly size bytes at offset from fd (pread), retrying short reads
// and interruptions; false when the file ends first or a read fails.
bool read_fully_at(int fd, uint64_t offset, void* data, size_t size);

// Test hook: when non-zero, the next `writes` atomic writes fail with
// `error` after writing this many bytes of their temporary file (then the
// hook clears itself). A full disk fails every write: writes > 1.
void set_atomic_write_fail_after_for_tests(size_t bytes, int error = EIO, int writes = 1);

// A name that may become one file or folder name: non-empty, no separators,
// not "." or "..", no ".." anywhere, no NUL or control bytes.
bool is_safe_file_name(std::string_view name);

}  // namespace platform
