// Test-side movie decoder tools: the console's standard IDCT table, a small
// encoder (forward DCT, quantise, run-length) and a plain decoder written
// straight from the definitions (no shortcuts, one pixel at a time), against
// which the runtime's decoder is held.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace mdec_codec {

// Command words.
constexpr uint32_t kCmdDecode = 1u << 29;
constexpr uint32_t kCmdQuant = 2u << 29;
constexpr uint32_t kCmdIdct = 3u << 29;
constexpr uint32_t kDepth4 = 0u << 27, kDepth8 = 1u << 27, kDepth24 = 2u << 27, kDepth15 = 3u << 27;
constexpr uint32_t kSigned = 1u << 26, kSetBit15 = 1u << 25;
constexpr uint16_t kEndOfBlock = 0xFE00;

// JPEG zigzag: the n-th cell as row x 8 + column.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The scaled cosine table games upload: entry [u][x] = 32768 c(u) cos((2x+1)u pi/16).
inline std::vector<int16_t> standard_idct_table() {
  std::vector<int16_t> t(64);
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) {
      const double c = u == 0 ? std::sqrt(0.5) : 1.0;
      t[u * 8 + x] = static_cast<int16_t>(std::lround(32768.0 * c * std::cos((2 * x + 1) * u * M_PI / 16)));
    }
  return t;
}

// Command words uploading a table: 64 halfwords, two to a word.
inline void append_halfwords(std::vector<uint32_t>& w, const std::vector<uint16_t>& h) {
  for (size_t i = 0; i < h.size(); i += 2)
    w.push_back(h[i] | (i + 1 < h.size() ? uint32_t(h[i + 1]) << 16 : 0));
}

inline std::vector<uint32_t> idct_command(const std::vector<int16_t>& table) {
  std::vector<uint32_t> w{kCmdIdct};
  append_halfwords(w, std::vector<uint16_t>(table.begin(), table.end()));
  return w;
}

inline std::vector<uint32_t> quant_command(const uint8_t luma[64], const uint8_t chroma[64]) {
  std::vector<uint32_t> w{kCmdQuant | 1};
  for (int i = 0; i < 128; i += 4) {
    const uint8_t* t = i < 64 ? luma + i : chroma + (i - 64);
    w.push_back(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24);
  }
  return w;
}

// A decode command around a halfword stream (padded to whole words).
inline std::vector<uint32_t> decode_command(uint32_t flags, std::vector<uint16_t> stream) {
  if (stream.size() & 1) stream.push_back(kEndOfBlock);
  std::vector<uint32_t> w{kCmdDecode | flags | uint32_t(stream.size() / 2)};
  append_halfwords(w, stream);
  return w;
}

// ---- Encoder ---------------------------------------------------------------
// pix: 64 signed samples, row order. Appends the block's halfwords (DC with
// the quantiser scale q, the AC runs, end of block). table[0] is the DC step;
// AC steps are table[k] x q / 8 (keep it a multiple of 8).
inline void encode_block(const double* pix, const uint8_t* table, int q, std::vector<uint16_t>& out) {
  double f[64];
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          s += pix[y * 8 + x] * std::cos((2 * y + 1) * u * M_PI / 16) * std::cos((2 * x + 1) * v * M_PI / 16);
      f[u * 8 + v] = 0.25 * (u ? 1 : std::sqrt(0.5)) * (v ? 1 : std::sqrt(0.5)) * s;
    }
  // The decoder moves each non-zero level half a step toward zero.
  auto level = [](double value, double step) {
    const double l = std::nearbyint((value + (value < 0 ? -0.5 : 0.5)) / step);
    return static_cast<int>(std::clamp(l, -512.0, 511.0));
  };
  out.push_back(static_cast<uint16_t>(q << 10 | (level(f[0], table[0]) & 0x3FF)));
  int run = 0;
  for (int n = 1; n < 64; ++n) {
    const int l = level(f[kZigzag[n]], table[n] * q / 8.0);
    if (l == 0) {
      ++run;
      continue;
    }
    out.push_back(static_cast<uint16_t>(run << 10 | (l & 0x3FF)));
    run = 0;
  }
  out.push_back(kEndOfBlock);
}

// The exact float IDCT of 64 coefficients f[u x 8 + v] (JPEG scaling).
inline void float_idct(const double* f, double* pix) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v)
          s += (u ? 1 : std::sqrt(0.5)) * (v ? 1 : std::sqrt(0.5)) * f[u * 8 + v] *
               std::cos((2 * y + 1) * u * M_PI / 16) * std::cos((2 * x + 1) * v * M_PI / 16);
      pix[y * 8 + x] = 0.25 * s;
    }
}

// ---- Plain decoder -----------------------------------------------------------
struct Decoder {
  uint8_t luma[64], chroma[64];
  int16_t idct[64] = {};  // as uploaded, [u][x] at u x 8 + x
  std::vector<uint8_t> out;

  Decoder() {
    std::fill_n(luma, 64, 1);
    std::fill_n(chroma, 64, 1);
  }

  static int32_t sext10(uint16_t h) { return int32_t(h & 0x3FF) - ((h & 0x200) ? 0x400 : 0); }
  static int32_t round15(int64_t sum) { return int32_t(uint32_t(sum) + 0x4000u) >> 15; }
  static int32_t nine_bit_clamp(int32_t v) {
    int32_t n = v & 0x1FF;
    if (n >= 256) n -= 512;
    return std::clamp(n, -128, 127);
  }

  // One block from h[*pos...end): 64 pixels, row order.
  void block(const std::vector<uint16_t>& h, size_t* pos, size_t end, const uint8_t* table, int32_t* pix) {
    int32_t f[8][8] = {};  // [u][v]
    while (h[*pos] == kEndOfBlock && *pos + 1 < end) ++*pos;
    const uint16_t dc = h[(*pos)++];
    const int32_t q = dc >> 10;
    auto store = [&](int n, int32_t d, int32_t level, bool is_dc) {
      int32_t v;
      if (d == 0) {
        v = level * 32;
      } else {
        v = is_dc ? level * d * 16 : ((level * d) >> 3) * 16;
        if (level < 0) v += 8;
        if (level > 0) v -= 8;
      }
      f[kZigzag[n] / 8][kZigzag[n] % 8] = std::clamp(v, -0x4000, 0x3FFF);
    };
    store(0, table[0], sext10(dc), true);
    int n = 0;
    while (*pos < end && n != 63) {
      const uint16_t a = h[(*pos)++];
      if (a == kEndOfBlock) break;
      n += (a >> 10) + 1;
      if (n > 63) break;
      store(n, table[n] * q, sext10(a), false);
    }
    int32_t t[8][8];
    for (int y = 0; y < 8; ++y)
      for (int v = 0; v < 8; ++v) {
        int64_t s = 0;
        for (int u = 0; u < 8; ++u) s += int64_t(f[u][v]) * (idct[u * 8 + y] >> 3);
        t[y][v] = int16_t(round15(s));
      }
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        int64_t s = 0;
        for (int v = 0; v < 8; ++v) s += int64_t(t[y][v]) * (idct[v * 8 + x] >> 3);
        pix[y * 8 + x] = nine_bit_clamp(round15(s));
      }
  }

  static uint8_t channel(int32_t sum) { return uint8_t(nine_bit_clamp(sum) ^ 0x80); }

  // Runs a stream of command words (commands 1-3 with their parameters).
  void run(const std::vector<uint32_t>& words) {
    size_t i = 0;
    while (i < words.size()) {
      const uint32_t cmd = words[i++];
      size_t n = 0;
      switch (cmd >> 29) {
        case 1: n = (cmd & 0xFFFF) * 2; break;
        case 2: n = (cmd & 1) ? 64 : 32; break;
        case 3: n = 64; break;
        default: continue;
      }
      std::vector<uint16_t> h;
      while (h.size() < n && i < words.size()) {
        h.push_back(uint16_t(words[i]));
        if (h.size() < n) h.push_back(uint16_t(words[i] >> 16));
        ++i;
      }
      if (h.size() < n) return;
      if (cmd >> 29 == 3) {
        std::copy(h.begin(), h.end(), idct);
      } else if (cmd >> 29 == 2) {
        for (int k = 0; k < 64; ++k) luma[k] = uint8_t(h[k / 2] >> (8 * (k & 1)));
        for (int k = 0; k < 64; ++k) chroma[k] = (cmd & 1) ? uint8_t(h[(64 + k) / 2] >> (8 * (k & 1))) : luma[k];
      } else if (n) {
        decode(cmd, h);
      }
    }
  }

  void decode(uint32_t cmd, const std::vector<uint16_t>& h) {
    out.clear();
    const int depth = (cmd >> 27) & 3;
    const bool sgn = cmd & kSigned, bit15 = cmd & kSetBit15;
    size_t pos = 0;
    int32_t b[6][64];
    // 0xFE00 outside a block is padding: a block starts only where some
    // other halfword is still to come.
    auto block_ahead = [&] {
      return std::any_of(h.begin() + pos, h.end(), [](uint16_t v) { return v != kEndOfBlock; });
    };
    while (block_ahead()) {
      if (depth < 2) {
        block(h, &pos, h.size(), luma, b[0]);
        for (int k = 0; k < 64; ++k) out.push_back(uint8_t(b[0][k]) ^ (sgn ? 0 : 0x80));
        continue;
      }
      int k = 0;
      for (; k < 6 && block_ahead(); ++k) block(h, &pos, h.size(), k < 2 ? chroma : luma, b[k]);
      if (k < 6) return;
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
          const int32_t y = b[2 + (i / 8) * 2 + j / 8][(i % 8) * 8 + j % 8];
          const int32_t cr = b[0][(i / 2) * 8 + j / 2], cb = b[1][(i / 2) * 8 + j / 2];
          const uint8_t r = channel(y + ((359 * cr + 128) >> 8));
          const uint8_t g = channel(y + ((((-88 * cb) & ~0x1F) + ((-183 * cr) & ~7) + 128) >> 8));
          const uint8_t bl = channel(y + ((454 * cb + 128) >> 8));
          if (depth == 2) {
            for (uint8_t c : {r, g, bl}) out.push_back(sgn ? c ^ 0x80 : c);
          } else {
            auto c5 = [](uint8_t c) { return c > 251 ? 31 : (c + 4) >> 3; };
            uint16_t px = uint16_t(c5(r) | c5(g) << 5 | c5(bl) << 10);
            if (bit15) px ^= 0x8000;
            if (sgn) px ^= 0x4210;
            out.push_back(uint8_t(px));
            out.push_back(uint8_t(px >> 8));
          }
        }
    }
  }
};

}  // namespace mdec_codec
