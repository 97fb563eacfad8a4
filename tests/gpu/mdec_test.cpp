// The movie decoder through its ports and DMA word interface: status words,
// run-length decoding, the IDCT, colour output, truncated streams, resets,
// and its save-state section.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "gpu/mdec.h"
#include "tests/support/mdec_codec.h"

namespace {

using namespace mdec_codec;

// Commands and parameters go into kData, and decoded output is read from the same address.
// kControl gives the status when read and takes reset and request bits when written.
constexpr u32 kData = 0x1F801820, kControl = 0x1F801824;

// Each test starts from a freshly initialised decoder with no tables loaded by the fixture, so one
// that checks decoded pixels has to upload them first, usually with standard_tables.
class Mdec : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed start time, so that decode ages do not depend on the tests that ran before.
    psx_cycle_count = 5'000'000;
    mdec_init();
    mdec_write(kControl, 0x60000000);  // both DMA requests on
  }

  // Writes word by word as the CPU would, without asking whether the decoder is ready for DMA
  // input.
  static void feed(const std::vector<u32>& words) {
    for (u32 w : words) mdec_write(kData, w);
  }
  // Uploads the IDCT matrix and then one quantiser table for both luma and chroma. Entry 0 scales
  // the DC coefficient and has its own step.
  static void standard_tables(u8 dc_step = 4, u8 ac_step = 16) {
    feed(idct_command(standard_idct_table()));
    u8 q[64];
    std::fill_n(q, 64, ac_step);
    q[0] = dc_step;
    feed(quant_command(q, q));
  }
  // Reads until the decoder has no more output and splits each word into bytes, lowest first, so
  // the result is in stream order. The output is used up by this.
  static std::vector<u8> drain() {
    std::vector<u8> out;
    while (mdec_dma_read_ready()) {
      const u32 w = mdec_read(kData);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(w >> (8 * i)));
    }
    return out;
  }
  static MdecDebugState state() {
    MdecDebugState s;
    mdec_debug_get_state(&s);
    return s;
  }
  // The size has to be asked for each time: it grows with the parameters or output held at that
  // moment.
  static std::vector<u8> section() {
    std::vector<u8> s(mdec_snapshot_bytes());
    mdec_snapshot_write(s.data());
    return s;
  }
};

// A block of only its DC coefficient, quantiser scale 1.
std::vector<u16> dc_block(int level) { return {static_cast<u16>(1 << 10 | (level & 0x3FF)), kEndOfBlock}; }

// Six copies of one block make a colour macroblock, in the order Cr, Cb and four luma blocks.
std::vector<u16> repeat(const std::vector<u16>& block, int times) {
  std::vector<u16> s;
  for (int i = 0; i < times; ++i) s.insert(s.end(), block.begin(), block.end());
  return s;
}

// Random run-length blocks (the decoder must match the plain one on any
// stream, meaningful or not).
std::vector<u16> random_stream(u32 seed, int blocks) {
  std::vector<u16> s;
  for (int b = 0; b < blocks; ++b) {
    // Unsigned arithmetic wraps at 32 bits, so a given seed yields the same stream on each run.
    seed = seed * 1664525u + 1013904223u;
    s.push_back(static_cast<u16>(seed >> 16));
    int n = (seed >> 8) % 12;
    while (n--) {
      seed = seed * 1664525u + 1013904223u;
      // The mask keeps the run at 0-3, so a code here is never the end-of-block value. With at
      // most 11 codes a block reaches coefficient 44 at most, as long as it is ended properly.
      s.push_back(static_cast<u16>((seed >> 16) & 0x0FFF));
    }
    // Some blocks get no end marker; the decoder then reads the next header as another run and
    // level code, and the number of blocks it sees can differ from the number written.
    if (seed & 1) s.push_back(kEndOfBlock);
  }
  return s;
}

TEST_F(Mdec, StatusAfterADecodeCommandCountsTheMissingWords) {
  // The low 16 bits of the command give the parameter count, here 256 words. No parameter has been
  // sent yet, so the status shows 255.
  mdec_write(kData, kCmdDecode | kDepth15 | 0x0100);
  const u32 s = mdec_read(kControl);
  EXPECT_EQ(0x00FFu, s & 0xFFFF) << "256 words expected, minus one";
  EXPECT_TRUE(s & (1u << 29)) << "busy collecting";
  EXPECT_EQ(0xB60400FFu, s) << "no output (31), data-in request (28), block 4, 15-bit";
  EXPECT_EQ(s, state().last_status);
  // One parameter word brings the remaining count down by one.
  mdec_write(kData, 0);
  EXPECT_EQ(0x00FEu, mdec_read(kControl) & 0xFFFF);
}

TEST_F(Mdec, DcOnlyBlockDecodesFlat) {
  standard_tables();
  // Scale 1, DC level 40 and step 4. Each pass multiplies by about 0.0884, taking 2552 to about
  // 225.5 and then to 19.9, which rounds to 20. Unsigned output adds 0x80.
  feed(decode_command(kDepth8, dc_block(40)));
  const std::vector<u8> out = drain();
  ASSERT_EQ(64u, out.size());
  for (u8 b : out) EXPECT_EQ(out[0], b);
  // 40 x 4 x 16 - 8 = 2552 through two passes of 2896 / 32768: 20.
  EXPECT_EQ(0x80 + 20, out[0]);
  EXPECT_EQ(1u, state().decode_result);
  EXPECT_EQ(1u, state().units_decoded);
}

TEST_F(Mdec, TruncatedStreamDecodesOnlyCompleteMacroblocks) {
  standard_tables();
  // Two whole macroblocks of 12 blocks and two chroma blocks more. The incomplete third gives no
  // output, though its two blocks are still read and counted, hence 14 blocks and all parameters
  // consumed.
  std::vector<u16> s = repeat(dc_block(10), 6 * 2);
  const std::vector<u16> tail = repeat(dc_block(10), 2);  // Cr and Cb of a third
  s.insert(s.end(), tail.begin(), tail.end());
  feed(decode_command(kDepth15, s));
  EXPECT_EQ(2u * 512, drain().size());
  const MdecDebugState st = state();
  EXPECT_EQ(4u, st.decode_result) << "stopped before the first luma block";
  EXPECT_EQ(2u, st.units_decoded);
  EXPECT_EQ(s.size(), st.params_consumed);
  EXPECT_EQ(14u, st.rle_blocks);
}

// 0xFE00 halfwords outside a block are padding: skipped before a block, and
// a stream that has only padding left ends there. A pad must neither become
// a block of its own (output that would hold DMA input until read) nor start
// a macroblock that then stops short. Each command goes in through the DMA
// word interface; reading exactly the expected output must free DMA input.
TEST_F(Mdec, PaddingOutsideBlocksIsSkipped) {
  constexpr u16 P = kEndOfBlock;
  // 0x0428 is scale 1 with DC level 40; 0x0405 skips one coefficient and sets the next, number 2,
  // to level 5.
  const std::vector<u16> mono = {0x0428, 0x0405, P};   // DC, one AC, end of block
  const std::vector<u16> mb = repeat(dc_block(12), 6);  // one whole macroblock
  auto cat = [](std::initializer_list<std::vector<u16>> parts) {
    std::vector<u16> s;
    for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
  };
  struct Case {
    const char* what;
    u32 flags;
    std::vector<u16> stream;  // decode_command pads an odd one with one more 0xFE00
    // The expected output bytes, the units decoded (blocks in the 4-bit and 8-bit modes,
    // macroblocks in the others) and the result code: 1 for a normal end, 4 for a stream that
    // stops before the first luma block.
    u32 bytes, units, result;
  };
  const Case cases[] = {
      {"8-bit, pad after the last block", kDepth8, mono, 64, 1, 1},
      {"8-bit, several pads after the last block", kDepth8, cat({mono, {P, P, P, P}}), 64, 1, 1},
      {"8-bit, only pads", kDepth8, {P, P, P, P}, 0, 0, 1},
      {"8-bit, pads between blocks", kDepth8, cat({mono, {P, P, P}, mono}), 128, 2, 1},
      {"8-bit signed, pads before the first block", kDepth8 | kSigned, cat({{P, P}, mono}), 64, 1, 1},
      {"4-bit, pad after the last block", kDepth4, cat({mono, mono, {P}}), 128, 2, 1},
      {"4-bit, only pads", kDepth4, {P, P}, 0, 0, 1},
      {"15-bit, pad after the last macroblock", kDepth15, cat({mb, {P}}), 512, 1, 1},
      {"15-bit, only pads", kDepth15, {P, P}, 0, 0, 1},
      {"15-bit, pads between macroblocks", kDepth15, cat({mb, {P, P, P}, mb, {P, P}}), 1024, 2, 1},
      {"24-bit, pads between and after macroblocks", kDepth24, cat({mb, {P}, mb, {P, P, P}}), 1536, 2, 1},
      {"24-bit, stream ends after Cb, then pads", kDepth24,
       cat({mb, dc_block(5), dc_block(5), {P, P}}), 768, 1, 4},
  };
  standard_tables();
  // The same tables as standard_tables uploads, kept as words because the reference decoder,
  // created anew for each case, needs them too.
  std::vector<u32> tables = idct_command(standard_idct_table());
  u8 q[64];
  std::fill_n(q, 64, 16);
  q[0] = 4;
  const std::vector<u32> quant = quant_command(q, q);
  tables.insert(tables.end(), quant.begin(), quant.end());
  const u32 next_command = kCmdQuant;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u32> words = decode_command(c.flags, c.stream);
    Decoder ref;
    ref.run(tables);
    ref.run(words);
    EXPECT_EQ(c.bytes, ref.out.size()) << "the plain decoder";
    ASSERT_EQ(1, mdec_dma_write_ready());
    // The whole command must go in with one call, since output appears only when its last word
    // arrives.
    EXPECT_EQ(words.size(), mdec_dma_write_words(words.data(), static_cast<u32>(words.size())));
    const MdecDebugState st = state();
    EXPECT_EQ(c.units, st.units_decoded);
    EXPECT_EQ(c.result, st.decode_result);
    // The first word is the command itself; each later word holds two halfwords, the filler of an
    // odd stream included.
    EXPECT_EQ(2 * (words.size() - 1), st.params_consumed) << "the padding is read past";
    EXPECT_EQ(c.bytes, st.output_length);
    EXPECT_EQ(c.bytes == 0 ? 1 : 0, mdec_dma_write_ready()) << "input waits only for real output";

    // One spare word keeps the buffer non-empty for the cases that expect no output.
    std::vector<u32> out(c.bytes / 4 + 1);
    EXPECT_EQ(c.bytes / 4, mdec_dma_read_words(out.data(), c.bytes / 4));
    std::vector<u8> got;
    for (u32 i = 0; i < c.bytes / 4; ++i)
      for (int k = 0; k < 4; ++k) got.push_back(static_cast<u8>(out[i] >> (8 * k)));
    EXPECT_EQ(ref.out, got);
    EXPECT_EQ(0, mdec_dma_read_ready()) << "output left over";
    EXPECT_EQ(1, mdec_dma_write_ready()) << "DMA input still held";
    EXPECT_EQ(1u, mdec_dma_write_words(&next_command, 1)) << "the next command word goes in";
    mdec_write(kControl, 0xE0000000);  // reset, requests on: drop the half-collected command
  }
}

// Each output depth and sign against the plain decoder, on random streams
// and with padding between and after the blocks.
TEST_F(Mdec, EveryDepthMatchesThePlainDecoder) {
  const u32 modes[] = {kDepth4, kDepth8, kDepth8 | kSigned, kDepth15, kDepth15 | kSigned,
                       kDepth15 | kSetBit15, kDepth24, kDepth24 | kSigned};
  u32 seed = 7;
  for (u32 mode : modes) {
    SCOPED_TRACE(mode);
    std::vector<u32> words = idct_command(standard_idct_table());
    u8 q[64];
    // Steps vary between 1 and 40 from one coefficient to the next, so a table read in the wrong
    // order would change the result; a flat table would hide it.
    for (int i = 0; i < 64; ++i) q[i] = static_cast<u8>(1 + (i * 7) % 40);
    const std::vector<u32> quant = quant_command(q, q);
    words.insert(words.end(), quant.begin(), quant.end());
    std::vector<u16> s = random_stream(seed++, 6 * 5);
    // At most one of these two codes can end an open block, so at least one lands between blocks
    // as padding. The pair added at the end tests trailing padding the same way.
    s.insert(s.begin() + 3, {kEndOfBlock, kEndOfBlock});
    s.insert(s.end(), {kEndOfBlock, kEndOfBlock});
    const std::vector<u32> decode = decode_command(mode, s);
    words.insert(words.end(), decode.begin(), decode.end());
    Decoder ref;
    ref.run(words);
    // Without this, two decoders that both produced nothing would count as a match.
    ASSERT_FALSE(ref.out.empty());
    feed(words);
    EXPECT_EQ(ref.out, drain());
  }
}

TEST_F(Mdec, GreyInSigned15BitIsZeroAndBit15IsSetOnRequest) {
  standard_tables();
  // DC 0 is mid-grey. Signed output leaves it at 0; unsigned output adds 128, and 128 / 8 = 16 in
  // each five-bit field makes 0x4210.
  for (auto [flags, expect] : {std::pair{kDepth15 | kSigned, 0x0000}, std::pair{kDepth15, 0x4210},
                               std::pair{kDepth15 | kSigned | kSetBit15, 0x8000}}) {
    feed(decode_command(flags, repeat(dc_block(0), 6)));
    const std::vector<u8> out = drain();
    ASSERT_EQ(512u, out.size());
    for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(expect, out[i] | out[i + 1] << 8) << flags;
  }
}

// A bright pixel pushed past 255 by a strong red term wraps in 9 bits and
// comes out dark, as on the console: Y = 127 and Cr = 127 (red term 178).
TEST_F(Mdec, OverflowingRedWrapsToDark) {
  // With DC step 2, level 508 becomes 508 * 2 * 16 - 8 = 16248, and the two passes bring that to
  // 127, the top of the signed range.
  standard_tables(2, 16);
  std::vector<u16> mb = dc_block(508);  // Cr
  for (int level : {0, 508, 508, 508, 508}) {  // Cb, Y1-Y4
    const std::vector<u16> b = dc_block(level);
    mb.insert(mb.end(), b.begin(), b.end());
  }
  feed(decode_command(kDepth24, mb));
  const std::vector<u8> out = drain();
  ASSERT_EQ(768u, out.size());
  // 305 does not fit in nine signed bits and reads as 305 - 512 = -207. After the clamp to -128
  // the unsigned offset of 128 leaves 0.
  EXPECT_EQ(0, out[0]) << "red: 127 + 178 wraps to -207, clamps to -128";
  EXPECT_EQ(255, out[2]) << "blue: 127";
}

// Encoded by the forward DCT, quantised and run-length coded, a smooth
// picture decodes back within the error its quantisation allows: the float
// reconstruction from the quantised coefficients plus the rounding of the
// integer transform and the colour conversion.
TEST_F(Mdec, EncodedMacroblocksDecodeBackWithinTheQuantisationError) {
  constexpr int kMbs = 4;
  u8 q[64];
  std::fill_n(q, 64, 16);
  q[0] = 4;
  // Planes per macroblock: Y 16x16, Cr and Cb 8x8.
  std::vector<double> Y(kMbs * 256), Cr(kMbs * 64), Cb(kMbs * 64);
  // Amplitudes of 70 and 30 keep the largest channel near 70 + 1.772 * 30 = 123, inside the signed
  // range, so clamping and wrapping do not distort the comparison.
  for (int m = 0; m < kMbs; ++m) {
    for (int i = 0; i < 256; ++i)
      Y[m * 256 + i] = 70 * std::sin((i / 16 + 3 * m) * 0.3) * std::cos((i % 16) * 0.25 + m);
    for (int i = 0; i < 64; ++i) {
      Cr[m * 64 + i] = 30 * std::cos((i / 8) * 0.4 + m);
      Cb[m * 64 + i] = 30 * std::sin((i % 8) * 0.5 - m);
    }
  }
  std::vector<u16> stream;
  // Per-pixel quantisation error of each plane, from the float IDCT of the
  // difference between the coefficients and their dequantised values.
  std::vector<double> eY(Y.size()), eCr(Cr.size()), eCb(Cb.size());
  // Appends one block to the stream and stores its per-pixel error. row_stride is 16 for a luma
  // block inside its 16 by 16 plane and 8 for chroma.
  auto encode = [&](const double* pix, double* err, int row_stride) {
    double blk[64];
    for (int i = 0; i < 64; ++i) blk[i] = pix[(i / 8) * row_stride + i % 8];
    const size_t from = stream.size();
    encode_block(blk, q, 1, stream);
    // Decode the levels back into float coefficients the way the MDEC does.
    double f[64] = {};
    size_t p = from;
    // Levels are ten-bit two's complement: 0x3FD has bit 9 set and becomes 0x3FD - 0x400 = -3.
    auto sext = [](u16 h) { return (h & 0x200) ? int(h & 0x3FF) - 0x400 : int(h & 0x3FF); };
    // The half step towards zero matches the 8 taken off in the decoder's sixteenths: level 40
    // with step 4 gives 159.5, which is 2552 / 16.
    auto deq = [](int level, double step) { return level * step - (level > 0 ? 0.5 : level < 0 ? -0.5 : 0); };
    f[0] = deq(sext(stream[p++]), q[0]);
    for (int n = 0; stream[p] != kEndOfBlock; ++p) {
      // The run counts skipped zeros, so the index moves by run + 1. It counts in zigzag order;
      // kZigzag turns it into a place in the block.
      n += (stream[p] >> 10) + 1;
      f[kZigzag[n]] = deq(sext(stream[p]), q[n] / 8.0);
    }
    double rec[64];
    float_idct(f, rec);
    for (int i = 0; i < 64; ++i) err[(i / 8) * row_stride + i % 8] = std::abs(rec[i] - blk[i]);
  };
  // The order of calls is the order in the stream, and the decoder expects Cr, Cb and then the
  // four luma blocks.
  for (int m = 0; m < kMbs; ++m) {
    encode(&Cr[m * 64], &eCr[m * 64], 8);
    encode(&Cb[m * 64], &eCb[m * 64], 8);
    for (int b = 0; b < 4; ++b) {
      // Blocks go left to right, then down: b = 3 starts at 128 + 8, which is row 8, column 8 of
      // the plane.
      const int at = m * 256 + (b / 2) * 128 + (b % 2) * 8;
      encode(&Y[at], &eY[at], 16);
    }
  }
  std::vector<u32> tables = idct_command(standard_idct_table());
  const std::vector<u32> quant = quant_command(q, q);
  tables.insert(tables.end(), quant.begin(), quant.end());
  feed(tables);

  // The tables are uploaded once and serve both depths, and both decode the same stream.
  for (bool depth24 : {true, false}) {
    SCOPED_TRACE(depth24 ? "24-bit" : "15-bit");
    feed(decode_command(depth24 ? kDepth24 : kDepth15, stream));
    const std::vector<u8> out = drain();
    ASSERT_EQ(size_t(kMbs) * (depth24 ? 768 : 512), out.size());
    double worst = 0;
    for (int m = 0; m < kMbs; ++m)
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
          // One chroma sample covers 2 by 2 pixels: pixel row 5, column 9 uses chroma row 2,
          // column 4, index 20 of its block.
          const int yi = m * 256 + i * 16 + j, ci = m * 64 + (i / 2) * 8 + j / 2;
          const double y = Y[yi], cr = Cr[ci], cb = Cb[ci];
          // The bounds below scale the chroma errors by the same factors as this conversion, since
          // an error in Cr or Cb reaches the channel multiplied by them.
          const double want[3] = {y + 1.402 * cr + 128, y - 0.344 * cb - 0.714 * cr + 128,
                                  y + 1.772 * cb + 128};
          // Rounding of the two integer passes and the conversion: 2.
          const double bound[3] = {eY[yi] + 1.402 * eCr[ci] + 2,
                                   eY[yi] + 0.344 * eCb[ci] + 0.714 * eCr[ci] + 2,
                                   eY[yi] + 1.772 * eCb[ci] + 2};
          const size_t px = size_t(m) * 256 + i * 16 + j;
          for (int c = 0; c < 3; ++c) {
            double got, err;
            if (depth24) {
              got = out[3 * px + c];
              err = std::abs(got - want[c]);
              EXPECT_LE(err, bound[c]) << "mb " << m << " pixel " << i << "," << j << " channel " << c;
            } else {
              const u16 v = out[2 * px] | out[2 * px + 1] << 8;
              // Red is in the lowest five bits, so channel c starts at bit 5 * c, the same order
              // as the bytes of a 24-bit pixel.
              got = (v >> (5 * c)) & 31;
              err = std::abs(got - want[c] / 8) - 0.5;  // the 5-bit step itself
              EXPECT_LE(err, bound[c] / 8 + 0.5) << "mb " << m << " pixel " << i << "," << j;
            }
            // In the 15-bit pass this is in five-bit steps with half a step already taken off, so
            // the two printed figures are not in the same unit.
            worst = std::max(worst, err);
          }
        }
    std::printf("mdec round trip %s: worst channel error %.2f\n", depth24 ? "24-bit" : "15-bit", worst);
  }
}

TEST_F(Mdec, ResetKeepsTablesAndDropsOutputAndCommand) {
  standard_tables();
  feed(decode_command(kDepth8, dc_block(40)));
  ASSERT_TRUE(mdec_dma_read_ready());
  // Announces four parameter words and sends none, so the reset arrives while a command is being
  // collected.
  mdec_write(kData, kCmdDecode | 4);  // half-collected
  // Bit 31 resets. The request bits in the same write are clear, so data-in requests stay off
  // afterwards.
  mdec_write(kControl, 0x80000000);
  EXPECT_FALSE(mdec_dma_read_ready());
  MdecDebugState st = state();
  EXPECT_EQ(0u, st.collecting);
  // 3 is the 15-bit depth code as the status word shows it, so the reset does not keep the 8-bit
  // depth of the decode before it.
  EXPECT_EQ(3u, st.depth);
  EXPECT_EQ(0u, st.data_in_request);
  feed(decode_command(kDepth8, dc_block(40)));
  const std::vector<u8> out = drain();
  ASSERT_EQ(64u, out.size());
  EXPECT_EQ(0x80 + 20, out[0]) << "the uploaded tables survived";
}

TEST_F(Mdec, DmaInputWaitsForPendingOutput) {
  standard_tables();
  // Two commands of equal length back to back, so half the word count marks exactly where the
  // second begins.
  std::vector<u32> words = decode_command(kDepth15, repeat(dc_block(3), 6));
  const std::vector<u32> again = decode_command(kDepth15, repeat(dc_block(-3), 6));
  words.insert(words.end(), again.begin(), again.end());
  EXPECT_EQ(1, mdec_dma_write_ready());
  const int decodes = mdec_get_decode_count();
  const u32 taken = mdec_dma_write_words(words.data(), static_cast<u32>(words.size()));
  EXPECT_EQ(words.size() / 2, taken) << "stops once the first decode left output";
  EXPECT_EQ(0, mdec_dma_write_ready());
  // Bit 31 of the status is set when there is no output, so 0 means output is waiting.
  EXPECT_EQ(0u, mdec_read(kControl) >> 31);
  std::vector<u32> out(256);
  // One 15-bit macroblock is 512 bytes, or 128 words; the return value is what was delivered, not
  // the 256 asked for.
  EXPECT_EQ(128u, mdec_dma_read_words(out.data(), 256));
  EXPECT_EQ(1, mdec_dma_write_ready());
  // The intake ends when the second decode leaves output, so the return is the length of that
  // command and not the 1000 offered.
  EXPECT_EQ(words.size() - taken, mdec_dma_write_words(words.data() + taken, 1000));
  EXPECT_EQ(1, mdec_dma_read_ready());
  EXPECT_EQ(decodes + 2, mdec_get_decode_count());
  mdec_debug_dma_in_end(0, 17);
  EXPECT_EQ(17u, state().dma_in_words);
}

// A read with nothing pending returns 0 and still counts as an output word, so both counters reach
// 2.
TEST_F(Mdec, EmptyReadsGiveZeroAndCount) {
  EXPECT_EQ(0u, mdec_read(kData));
  EXPECT_EQ(0u, mdec_read(kData));
  EXPECT_EQ(2u, state().empty_reads);
  EXPECT_EQ(2u, state().output_words_read);
}

// A narrow store to the data port is merged with a peek of the port: it
// must not eat a word of the pending output.
TEST_F(Mdec, HalfwordStoreDoesNotConsumeOutput) {
  standard_tables();
  feed(decode_command(kDepth8, dc_block(40)));
  const MdecDebugState before = state();
  // Stores to the upper half of the data port, so the other half of the word has to be supplied by
  // the peek.
  psx_write_half(kData + 2, 0x1234);
  const MdecDebugState after = state();
  EXPECT_EQ(before.read_position, after.read_position);
  EXPECT_EQ(before.output_words_read, after.output_words_read);
  EXPECT_EQ(64u, drain().size());
}

TEST_F(Mdec, RecentActivityFollowsTheLastColourDecode) {
  EXPECT_FALSE(mdec_recently_active(100));
  // -1 stands for no colour decode so far.
  EXPECT_EQ(-1, mdec_color_age_cycles());
  standard_tables();
  feed(decode_command(kDepth15, repeat(dc_block(0), 6)));
  drain();
  // One unit of the argument is 338688 cycles and 169344 is half of that, so 3 allows three and a
  // half units, the last cycle included. One cycle more and the decode is no longer recent.
  psx_cycle_count += 3 * 338688 + 169344;
  EXPECT_TRUE(mdec_recently_active(3));
  psx_cycle_count += 1;
  EXPECT_FALSE(mdec_recently_active(3));
  EXPECT_EQ(3 * 338688 + 169344 + 1, mdec_color_age_cycles());
}

// ---- Save-state section ------------------------------------------------------

TEST_F(Mdec, SectionMidCommandResumesTheCommand) {
  standard_tables();
  const std::vector<u32> words = decode_command(kDepth24, random_stream(11, 6 * 2));
  // Cuts the command among its parameters, so the section has to hold both the collected halfwords
  // and how many are still to come.
  const size_t half = words.size() / 2;
  for (size_t i = 0; i < half; ++i) mdec_write(kData, words[i]);
  const std::vector<u8> saved = section();
  // A fixed part of 340 bytes, then two bytes for each halfword collected so far.
  EXPECT_EQ(340u + 2 * state().param_count, saved.size());

  // Whatever happens next, the state comes back.
  feed(decode_command(kDepth8, dc_block(1)));
  mdec_write(kControl, 0x80000000);
  ASSERT_EQ(1, mdec_snapshot_read(saved.data(), static_cast<u32>(saved.size())));
  EXPECT_EQ(saved, section());
  for (size_t i = half; i < words.size(); ++i) mdec_write(kData, words[i]);
  const std::vector<u8> resumed = drain();

  // The reference is the same command sent without a break to a freshly initialised decoder.
  mdec_init();
  standard_tables();
  feed(words);
  EXPECT_FALSE(resumed.empty());
  EXPECT_EQ(drain(), resumed);
}

TEST_F(Mdec, SectionCarriesUnreadOutputAndTheReadPosition) {
  standard_tables();
  feed(decode_command(kDepth15, repeat(dc_block(9), 6)));
  // One word is read first so that the read position is not zero. The section still carries all
  // 512 bytes, and drain must resume after that word both times.
  mdec_read(kData);
  const std::vector<u8> saved = section();
  EXPECT_EQ(340u + 512, saved.size());
  const std::vector<u8> rest = drain();
  ASSERT_EQ(1, mdec_snapshot_read(saved.data(), static_cast<u32>(saved.size())));
  EXPECT_EQ(rest, drain());
}

TEST_F(Mdec, StateSavedBeforeAnyColourDecodeLoadsAsRecentlyActive) {
  const std::vector<u8> saved = section();
  u64 age = 0;
  // The age takes the last eight bytes of the 340-byte fixed part. With no colour decode yet it is
  // stored as 1000 and not as the -1 the live decoder reports, which is why the loaded state
  // counts as active.
  std::memcpy(&age, &saved[332], 8);
  EXPECT_EQ(1000u, age);
  ASSERT_EQ(1, mdec_snapshot_read(saved.data(), static_cast<u32>(saved.size())));
  EXPECT_TRUE(mdec_recently_active(0));
}

// Crafted sections are refused whole: the decoder is left exactly as it was.
TEST_F(Mdec, CraftedSectionsAreRefusedWithNothingChanged) {
  standard_tables();
  const std::vector<u32> words = decode_command(kDepth24, random_stream(3, 6));
  // The command and four parameter words, so eight halfwords are held and the command is still
  // open.
  for (size_t i = 0; i < 5; ++i) mdec_write(kData, words[i]);
  const std::vector<u8> good = section();
  auto put32 = [](std::vector<u8>& s, size_t at, u32 v) { std::memcpy(&s[at], &v, 4); };
  struct Case {
    const char* what;
    // Takes put32 as an argument because a lambda that captures it would not convert to a function
    // pointer.
    void (*mutate)(std::vector<u8>&, decltype(put32)&);
  };
  // The edits aim just past a limit where they can. A value of 4 at offset 8 is less than the
  // eight halfwords held, a read position of 1 exceeds the empty output, and 339 bytes is one
  // short of the fixed part.
  const Case cases[] = {
      {"version 2", [](auto& s, auto& p) { p(s, 0, 2); }},
      {"capacity past the largest command", [](auto& s, auto& p) { p(s, 8, 0x1FFFF); }},
      {"more parameters than the command takes", [](auto& s, auto& p) { p(s, 8, 4); }},
      {"depth 4", [](auto& s, auto&) { s[62] = 4; }},
      {"read position past the output", [](auto& s, auto& p) { p(s, 48, 1); }},
      {"N beyond the bytes", [](auto& s, auto& p) { p(s, 324, 0x400000); }},
      {"L beyond 8 MiB", [](auto& s, auto& p) { p(s, 328, 0x800001); }},
      {"cut short", [](auto& s, auto&) { s.resize(339); }},
      {"parameters cut", [](auto& s, auto&) { s.pop_back(); }},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    c.mutate(bad, put32);
    EXPECT_EQ(0, mdec_snapshot_read(bad.data(), static_cast<u32>(bad.size()))) << c.what;
    // Writing the section again and comparing all of it shows that no field was changed before the
    // refusal.
    EXPECT_EQ(good, section()) << c.what;
  }
  // A null pointer is refused even with a length that would cover the fixed part.
  EXPECT_EQ(0, mdec_snapshot_read(nullptr, 400));
}

}  // namespace
