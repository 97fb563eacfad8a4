// A small PNG writer for 24-bit RGB pictures: the rows go into stored
// (uncompressed) deflate blocks, so writing costs one copy of the pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Rows of width * 3 bytes (red, green, blue), top row first. 1 on success;
// 0 for a zero or oversized picture, a failed allocation or a failed write.
int png_write_rgb(FILE* file, const uint8_t* rgb, unsigned width, unsigned height);
// One chunk: length, type, data, CRC-32 over type and data. 1 when written.
int png_chunk(FILE* file, const char type[4], const void* data, size_t length);
// Writes a whole file; empty on success, else what went wrong: "png encode
// failed" (a zero or oversized picture, or no memory), or a text that names
// the file and the cause (png_file_error). The old file at the name stays.
std::string png_save_rgb(const char* path, const uint8_t* rgb, unsigned width, unsigned height);
// "cannot open file NAME: WHY" for a picture that could not be placed at
// path (errno err), WHY being "it is a folder" when one stands at the name;
// a failure while writing is "cannot write file NAME: WHY".
std::string png_file_error(const char* path, int err, bool writing = false);
