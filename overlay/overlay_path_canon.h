// Canonical paths of overlay libraries: the final path of a file as the
// file system resolves it (links and "." / ".." resolved), so that a
// published library can be proved to lie inside the overlay cache.
#pragma once
#include <cstddef>

// 1 with the canonical path of an existing file or folder in dst, or 0.
int overlay_path_canonicalize(const char* path, char* dst, size_t dst_len);
// The same for a file already open on descriptor fd.
int overlay_path_canonicalize_handle(int fd, char* dst, size_t dst_len);
