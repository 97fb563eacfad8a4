// PS-X EXE reader: the 2048-byte header and the image the BIOS copies into
// RAM, checked against the console's 2 MiB of main RAM. Errors are results
// with a message, never exceptions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Korvalith {

// The header exactly as it stands in the file (little-endian words).
struct PS1ExeHeader {
  char id[8];  // "PS-X EXE"
  uint32_t text;
  uint32_t data;
  uint32_t pc0;  // entry point
  uint32_t gp0;
  uint32_t t_addr;  // load address of the image
  uint32_t t_size;  // image size in bytes
  uint32_t d_addr;
  uint32_t d_size;
  uint32_t b_addr;  // zero-initialised area
  uint32_t b_size;
  uint32_t s_addr;
  uint32_t s_size;
  uint32_t saved_sp;  // taken as the stack base by game.toml's fallback
  uint32_t saved_fp;
  uint32_t saved_gp;
  uint32_t saved_ra;
  uint32_t saved_s0;
  char region[1972];  // region text and zero padding
};
static_assert(sizeof(PS1ExeHeader) == 2048, "PS-X EXE header is 2048 bytes");

struct PS1Executable {
  PS1ExeHeader header{};
  std::vector<uint8_t> data;  // the t_size image bytes

  // Header checks, then the image size and the BSS rules.
  bool validate(std::string& message) const;
};

class PS1ExeParser {
 public:
  static constexpr uint64_t kHeaderSize = 2048;
  static constexpr uint64_t kMinSize = 2052;
  // The whole file can never be larger than the header plus main RAM.
  static constexpr uint64_t kMaxFileSize = 2048 + 0x200000;

  static std::optional<PS1Executable> parse_file(const std::filesystem::path& path,
                                                 std::string& message);
  static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes,
                                                   std::string& message);
  static bool validate_header(const PS1ExeHeader& header, std::string& message);
};

// Narrows the executable to the analysed text size, or accepts the
// page-rounded reservation of the whole image.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& message);

}  // namespace Korvalith
