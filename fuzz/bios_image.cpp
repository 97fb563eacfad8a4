// A BIOS file of any bytes through the size and CRC-32 check and, when it
// is a whole ROM, the core's loader. The registry holds one 512 KiB image
// and one short image whose CRC-32 the check must compute to match.
//
// Input: a flags byte (bits 0 and 1 both set: pad the rest with zeros to
// 512 KiB, the slow case), then the file's bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "disc/crc32.h"
#include "frontend/bios_resolve.h"
#include "frontend/frontend_globals.h"
#include "fuzz/fuzz_files.h"

namespace {

constexpr u32 kRomBytes = 512 << 10;
constexpr u8 kShort[] = {'K', 'O', 'R', 'V', 'A', 'L', 'I', 'T', 'H'};
BiosImage s_rom_image{0, 0, 0, 0, 0, kRomBytes, 0, 0, "", "ROM", 0};
BiosImage s_short_image{0, 0, 0, 0, 0, sizeof kShort, 0, 0, "", "SHORT", 0};
BiosBackend s_rom{&s_rom_image, nullptr, nullptr, nullptr, 0, "", "ROM"};
BiosBackend s_short{&s_short_image, nullptr, nullptr, nullptr, 0, "", "SHORT"};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern BiosBackend* const psx_bios_registry[2] = {&s_rom, &s_short};
extern const u32 psx_bios_registry_count = 2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool ready = [] {
    s_short_image.expected_crc32 = crc32_compute(kShort, sizeof kShort);
    std::vector<uint8_t> zeros(kRomBytes, 0);
    s_rom_image.expected_crc32 = crc32_compute(zeros.data(), zeros.size());
    g_headless = 1;
    return true;
  }();
  (void)ready;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 3) == 3 && file.size() < kRomBytes) file.resize(kRomBytes, 0);
  const auto path = FuzzFiles::get().put("bios.bin", file.data(), file.size());

  u32 crc = 1;
  u64 file_size = 1;
  BiosBackend* b = bios_backend_for_file(path, &crc, &file_size);
  check(file_size == file.size());
  const bool registered_size = file.size() == kRomBytes || file.size() == sizeof kShort;
  if (!registered_size) check(crc == 0 && b == nullptr);
  if (registered_size && !file.empty()) check(crc == crc32_compute(file.data(), file.size()));
  const bool matches = (file.size() == kRomBytes && crc == s_rom_image.expected_crc32) ||
                       (file.size() == sizeof kShort && crc == s_short_image.expected_crc32);
  check((b != nullptr) == matches);

  // The loader takes the first 512 KiB of a long enough file.
  if (file.size() >= kRomBytes) {
    memory_init(path.c_str());
    u32 sum = 0;
    for (u32 i = 0; i < kRomBytes; i += 4) {
      u32 w;
      std::memcpy(&w, file.data() + i, 4);
      sum += w;
    }
    check(memory_get_bios_checksum() == sum);
    u32 first;
    std::memcpy(&first, file.data(), 4);
    check(psx_read_word(0xBFC00000) == first);
  }
  return 0;
}
