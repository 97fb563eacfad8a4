// A small PNG writer for 24-bit RGB pictures: the rows go into stored
// (uncompressed) deflate blocks, so writing costs one copy of the pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Rows of width * 3 bytes (red, green, blue), top row first. 1 on success;
// 0 for a zero or oversized picture, a failed allocation or a failed write.
int png_write_rgb(FILE* file, const uint8_t* rgb, unsigned width, unsigned height);
// One chunk: length, type, data, CRC-32 over type and data. 1 when written.
int png_chunk(FILE* file, const char type[4], const void* data, size_t length);
// Writes a whole file; null on success, else "cannot open file" or
// "png encode failed" (a failed file is removed).
const char* png_save_rgb(const char* path, const uint8_t* rgb, unsigned width, unsigned height);
