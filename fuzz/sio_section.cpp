// Random serial-port save-state sections: each is refused, or restores a
// port that then runs a script of register accesses and cycles without
// leaving its buffers. Input: the section (its first 557 bytes, or all of a
// shorter input), then the script.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/interrupts.h"
#include "input/memcard.h"
#include "input/sio.h"

namespace {
constexpr u32 kSection = 557;
constexpr u32 kRegs[] = {0x1F801040, 0x1F801044, 0x1F801048, 0x1F80104A, 0x1F80104E};

void run_script(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n && i < 4096; i += 2) {
    const u8 op = p[i], arg = p[i + 1];
    switch (op & 3) {
      case 0: sio_write(0x1F801040, arg); break;
      case 1: sio_write(0x1F80104A, static_cast<u32>(arg) << 8 | (op & 0xFC) | 0x3); break;
      case 2: sio_advance(static_cast<u32>(arg) * 37 + 1); break;
      default: (void)sio_read(kRegs[arg % 5]); break;
    }
    (void)sio_cycles_to_irq(0x80);
    if (op & 0x80) i_stat = 0;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<u8> card = [] {
    std::vector<u8> img(kMemcardBytes);
    memcard_format(img.data());
    return img;
  }();
  sio_init();
  i_stat = 0;
  memcard_set_image_for_tests(0, card.data(), card.size());
  sio_set_pad_connected(0, 1);
  const size_t len = size >= kSection ? kSection : size;
  std::vector<u8> section(data, data + len);
  if (!sio_snapshot_read(section.data(), static_cast<u32>(section.size()))) return 0;
  run_script(data + len, size - len);
  std::vector<u8> out(sio_snapshot_bytes());
  sio_snapshot_write(out.data());
  return 0;
}
