/*
 * Turns the bytes of a PS-X EXE into a header and payload, refusing any image that breaks a size
 * or address rule. Reading a file only bounds its size and loads it; the buffer parser then copies
 * the header, rewrites physical addresses, checks the header, compares the sizes and lastly
 * validates the payload. That order matters, since later sums and indexes rely on limits proved
 * earlier. A separate step can afterwards shorten the payload for analysis. Success is told by the
 * return value alone, because message may hold a warning on a successful parse.
 */
#include "config/ps1_exe.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include "platform/file_util.h"

namespace Korvalith {

static_assert(std::endian::native == std::endian::little,
              "the header is copied as it stands in the file");

namespace {

constexpr uint32_t kRamEnd = 0x80200000;
constexpr uint32_t kRamSize = 0x200000;

bool in_kseg0(uint32_t a) { return a >= 0x80000000u && a <= 0x9FFFFFFFu; }

// A word written as a physical RAM offset becomes its KSEG0 address.
void normalise(uint32_t& w) {
  // 0x10000 becomes 0x80010000. Zero stays zero, and an address such as 0xA0010000 is left as it
  // is, so the KSEG0 tests still refuse it.
  if (w >= 1 && w <= 0x1FFFFF) w |= 0x80000000u;
}

// Steps shared by the header check and the whole-executable check.
bool check_header(const PS1ExeHeader& h, std::string& message) {
  if (std::memcmp(h.id, "PS-X EXE", 8) != 0) {
    // The field need not hold a NUL, so strnlen keeps the read within its eight bytes.
    message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                          std::string(h.id, strnlen(h.id, 8)));
    return false;
  }
  if (!in_kseg0(h.t_addr)) {
    message = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)",
                          h.t_addr);
    return false;
  }
  if (h.t_size == 0) {
    message = "Invalid file size: 0 bytes";
    return false;
  }
  if (h.t_size > kRamSize) {
    message = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", h.t_size);
    return false;
  }
  const uint32_t end = h.t_addr + h.t_size;  // cannot wrap: both bounded above
  // end is exclusive: 0x80010000 plus 0x1F0000 gives exactly 0x80200000 and passes.
  if (end > kRamEnd) {
    message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)",
                          h.t_addr, end);
    return false;
  }
  if (!in_kseg0(h.pc0)) {
    message = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", h.pc0);
    return false;
  }
  // Only a warning, so the function goes on to return true with message filled. An entry point
  // equal to end already lies outside.
  if (h.pc0 < h.t_addr || h.pc0 >= end) {
    message = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may "
        "indicate overlay-based loading.",
        h.pc0, h.t_addr, end);
  }
  return true;
}

}  // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader& header, std::string& message) {
  return check_header(header, message);
}

bool PS1Executable::validate(std::string& message) const {
  const PS1ExeHeader& h = header;
  if (!check_header(h, message)) return false;
  // The BSS loop below counts on this equality: an offset from t_addr is then a valid index for
  // any address before end.
  if (data.size() != h.t_size) {
    message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", h.t_size,
                          data.size());
    return false;
  }
  const uint32_t end = h.t_addr + h.t_size;
  // A BSS of no size, or one starting at or past the image end, shares no bytes with the payload.
  // An image at 0x80010000 of 0x8000 bytes with BSS at 0x80018000 returns here.
  if (h.b_size == 0 || h.b_addr >= end) return true;
  const uint32_t b_end = h.b_addr + h.b_size;
  if (h.b_addr < h.t_addr) {
    message =
        fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})",
                    h.b_addr, b_end, h.t_addr, end);
    return false;
  }
  // The BIOS zeroes the BSS after loading, so the image bytes from its start
  // to the image end must already be zero or the loaded program differs.
  for (size_t i = h.b_addr - h.t_addr; i < data.size(); ++i) {
    if (data[i] != 0) {
      message = fmt::format(
          "BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
          h.b_addr, b_end, h.t_addr, end);
      return false;
    }
  }
  return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes,
                                                        std::string& message) {
  // Has to come before the memcpy, which reads a whole header from the buffer.
  if (bytes.size() < kMinSize) {
    message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", bytes.size());
    return std::nullopt;
  }
  PS1Executable exe;
  std::memcpy(&exe.header, bytes.data(), kHeaderSize);
  PS1ExeHeader& h = exe.header;
  // Runs before the header check, which would refuse a load address written as 0x10000. t_size is
  // a byte count and is left out, since setting its top bit would ruin it.
  for (uint32_t* w : {&h.pc0, &h.gp0, &h.t_addr, &h.b_addr, &h.s_addr, &h.s_size, &h.saved_sp})
    normalise(*w);
  if (!validate_header(h, message)) return std::nullopt;
  // The match must be exact, so extra bytes after the payload are refused just like missing ones.
  const uint64_t want = kHeaderSize + h.t_size;
  if (bytes.size() != want) {
    message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                          want, h.t_size, bytes.size());
    return std::nullopt;
  }
  exe.data.assign(bytes.begin() + kHeaderSize, bytes.end());
  if (!exe.validate(message)) return std::nullopt;
  return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path,
                                                      std::string& message) {
  // A FIFO or a folder is not opened: the first would wait for a writer.
  std::ifstream f;
  // Opening at the end makes tellg report the file size, which is why seekg(0) has to come before
  // the read.
  if (platform::is_regular_file(path)) f.open(path, std::ios::binary | std::ios::ate);
  if (!f.is_open()) {
    message = fmt::format("Failed to open file: {}", path.string());
    return std::nullopt;
  }
  const std::streamoff pos = f.tellg();
  if (pos < 0) {
    message = "Failed to read file";
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(pos);
  if (size < kMinSize) {
    message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
    return std::nullopt;
  }
  // Refused before anything is allocated: no valid executable is larger.
  if (size > kMaxFileSize) {
    message = fmt::format("File too large: {} bytes (maximum {} bytes)", size, kMaxFileSize);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  f.seekg(0);
  // A read that ends early fails the stream, so a file that shrank after it was measured is
  // refused.
  if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    message = "Failed to read file";
    return std::nullopt;
  }
  return parse_buffer(bytes, message);
}

// Accepts a size equal to the header's, its 4 KiB round-up, or a smaller page-aligned one. Only
// the last changes exe; every refusal leaves it untouched.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& message) {
  PS1ExeHeader& h = exe.header;
  if (text_size == 0) {
    message = "game.text_size must be nonzero";
    return false;
  }
  if (text_size % 4 != 0) {
    message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", text_size);
    return false;
  }
  // Added in 64 bits: 0x80010000 + 0xFFFFFFFC would wrap to 0x8000FFFC in 32 bits and pass.
  if (static_cast<uint64_t>(h.t_addr) + text_size > kRamEnd) {
    message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", text_size);
    return false;
  }
  // min limits the test to bytes the image really has, so an entry point in the rounded-up tail is
  // refused. check_header only warns about an entry point outside the image; here it is an error.
  const uint64_t covered = h.t_addr + static_cast<uint64_t>(std::min(text_size, h.t_size));
  if (h.pc0 < h.t_addr || h.pc0 >= covered) {
    message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", text_size, h.pc0);
    return false;
  }
  if (text_size > h.t_size) {
    // A t_size of 0x8800 rounds to 0x9000. That text_size is accepted without padding the payload,
    // and any other larger one is refused.
    const uint64_t rounded = (static_cast<uint64_t>(h.t_size) + 4095) & ~uint64_t{0xFFF};
    if (text_size == rounded) return true;
    message = fmt::format(
        "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical "
        "page-rounded reservation",
        text_size, h.t_size);
    return false;
  }
  if (text_size == h.t_size) return true;
  if (text_size % 4096 != 0) {
    message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", text_size);
    return false;
  }
  // With data.size() equal to t_size and text_size smaller, the resize below can only cut, never
  // add zero bytes.
  if (exe.data.size() != h.t_size) {
    message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                          exe.data.size(), h.t_size);
    return false;
  }
  // Header and payload shrink together, which keeps the size match that validate demands.
  h.t_size = text_size;
  exe.data.resize(text_size);
  return true;
}

}  // namespace Korvalith
