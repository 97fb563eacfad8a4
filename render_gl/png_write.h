// Screenshot PNG files: 8-bit RGB, one IDAT of stored (uncompressed)
// deflate blocks, so the writer needs no compressor.
#pragma once
#include <cstdio>

#include "platform/types.h"

// Writes the picture (top row first, 3 bytes a pixel) as a PNG to an open
// file. 1 when every byte was written; 0 on any failure (the file is then
// incomplete: the caller removes it).
int png_write_rgb(FILE* file, const u8* rgb, int width, int height);

// Writes the PNG to path; a failed write leaves no file behind.
bool png_write_rgb_file(const char* path, const u8* rgb, int width, int height);
