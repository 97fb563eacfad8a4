// The test card's scene as the software rasteriser draws it: a CRC-32 of
// the still card's picture above the pad lamps and counters (those show
// what the host holds and when the guest started), 15-bit pixels, top row
// first. The in-process run and the real program's window must both give
// it. Change it only when the card's scene changes on purpose: the tests
// print the value they computed.
#pragma once
#include <cstdint>
#include <vector>

#include "disc/crc32.h"

constexpr int kTestcardWidth = 320;
constexpr int kTestcardSceneRows = 196;
constexpr uint32_t kTestcardSceneCrc = 0xD988CEF3u;

// `pixel(x, y)` gives the 15-bit colour (bits 0-4 red, 5-9 green, 10-14 blue).
template <typename Pixel>
uint32_t testcard_scene_crc(Pixel pixel) {
  std::vector<uint16_t> rows;
  rows.reserve(static_cast<size_t>(kTestcardWidth) * kTestcardSceneRows);
  for (int y = 0; y < kTestcardSceneRows; ++y)
    for (int x = 0; x < kTestcardWidth; ++x) rows.push_back(static_cast<uint16_t>(pixel(x, y) & 0x7FFF));
  return crc32_compute(rows.data(), rows.size() * sizeof(uint16_t));
}
