// Movie decoding speed: macroblocks per second for a 320x240 frame (300
// macroblocks) encoded from a textured picture at a typical quantiser,
// decoded to 15- and 24-bit output through the DMA word interface, and the
// ratio to what the console's movies need (a 320x240 frame at 30 frames per
// second: 9,000 macroblocks per second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "gpu/mdec.h"
#include "tests/support/mdec_codec.h"

namespace {

using namespace mdec_codec;

constexpr int kMbCols = 20, kMbRows = 15;
constexpr double kConsoleMbPerSecond = kMbCols * kMbRows * 30.0;

// Each macroblock goes out as two chroma blocks and then four luma blocks, with macroblocks in row
// order, and encode_block adds each block to the one growing stream.
std::vector<uint16_t> frame_stream() {
  uint8_t q[64];
  // Entries 1 to 63 become 9 to 71, so higher frequencies are quantised more coarsely. run() must
  // upload this same table, or the decoder would scale by other steps than the encoder used.
  for (int i = 0; i < 64; ++i) q[i] = static_cast<uint8_t>(8 + i);
  q[0] = 2;
  std::vector<uint16_t> s;
  // The amplitudes add up to at most 110, which keeps samples inside the signed 8-bit range.
  auto luma = [](int x, int y) {
    return 90 * std::sin(x * 0.07 + y * 0.03) * std::cos(y * 0.11) + 20 * std::sin(x * 0.9 + y * 1.3);
  };
  for (int r = 0; r < kMbRows; ++r)
    for (int c = 0; c < kMbCols; ++c) {
      double blk[64];
      for (int plane = 0; plane < 2; ++plane) {
        // Chroma is at half resolution: one 8x8 block spans the 16x16 macroblock, hence c * 8 here
        // against c * 16 for luma.
        for (int i = 0; i < 64; ++i) blk[i] = 40 * std::sin((c * 8 + i % 8) * 0.05 + plane + (r * 8 + i / 8) * 0.04);
        encode_block(blk, q, 2, s);
      }
      for (int b = 0; b < 4; ++b) {
        // b picks the quadrant, left to right and then down: c = 3, b = 1, i = 10 samples x = 48 +
        // 8 + 2 = 58.
        for (int i = 0; i < 64; ++i) blk[i] = luma(c * 16 + (b % 2) * 8 + i % 8, r * 16 + (b / 2) * 8 + i / 8);
        encode_block(blk, q, 2, s);
      }
    }
  return s;
}

void run(benchmark::State& state, uint32_t depth) {
  mdec_init();
  std::vector<uint32_t> tables = idct_command(standard_idct_table());
  uint8_t q[64];
  for (int i = 0; i < 64; ++i) q[i] = static_cast<uint8_t>(8 + i);
  q[0] = 2;
  const std::vector<uint32_t> quant = quant_command(q, q);
  tables.insert(tables.end(), quant.begin(), quant.end());
  // Both tables go in before the first decode command, which depends on them.
  mdec_dma_write_words(tables.data(), static_cast<u32>(tables.size()));
  const std::vector<uint32_t> words = decode_command(depth, frame_stream());
  // Sized for the larger output: 16 * 16 pixels * 3 bytes = 768 bytes, or 192 words; 15-bit needs
  // 128.
  std::vector<u32> out(kMbCols * kMbRows * 192);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    mdec_dma_write_words(words.data(), static_cast<u32>(words.size()));
    const u32 n = mdec_dma_read_words(out.data(), static_cast<u32>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  const double mbs = static_cast<double>(state.iterations()) * kMbCols * kMbRows / dt.count();
  state.counters["macroblocks_per_s"] = mbs;
  // 1.0 just keeps pace; 90,000 macroblocks per second would give 10.
  state.counters["ratio_to_console_320x240_30fps"] = mbs / kConsoleMbPerSecond;
  state.counters["halfwords_per_frame"] = static_cast<double>(words.size() * 2);
}

void BM_MdecFrame15Bit(benchmark::State& s) { run(s, kDepth15); }
void BM_MdecFrame24Bit(benchmark::State& s) { run(s, kDepth24); }

}  // namespace

BENCHMARK(BM_MdecFrame15Bit);
BENCHMARK(BM_MdecFrame24Bit);
BENCHMARK_MAIN();
