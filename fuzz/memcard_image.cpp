// Random memory-card images: the summary of the raw bytes, and the card
// protocol reading and writing sectors of an image that starts with the
// input (the rest of a fresh card after it). The first two input bytes
// choose the sectors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "input/memcard.h"
#include "input/sio.h"

namespace {
void xfer(u8 b) {
  sio_write(0x1F801040, b);
  sio_advance(1088);
  (void)sio_read(0x1F801040);
  sio_advance(170);
  i_stat = 0;
}

void card_command(u8 cmd, u16 sector, const u8* data) {
  sio_write(0x1F80104A, 0x1003);
  const u8 head[] = {0x81, cmd, 0, 0, static_cast<u8>(sector >> 8), static_cast<u8>(sector)};
  for (u8 b : head) xfer(b);
  for (int i = 0; i < 128; ++i) xfer(data ? data[i] : 0);
  for (int i = 0; i < 6; ++i) xfer(0);
  sio_write(0x1F80104A, 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemcardSummary summary;
  memcard_summary_bytes(data, size, &summary);
  sio_init();
  i_stat = 0;
  std::vector<u8> img(kMemcardBytes);
  memcard_format(img.data());
  if (size > 0) std::memcpy(img.data(), data, size < img.size() ? size : img.size());
  if (memcard_set_image_for_tests(0, img.data(), img.size()) != 0) return 0;
  const u16 a = size > 0 ? data[0] * 5u : 0, b = size > 1 ? data[1] * 7u : 1024;
  card_command('R', a, nullptr);
  card_command('W', b, size >= 128 ? data : nullptr);
  card_command('R', b, nullptr);
  u8 sector[128];
  (void)memcard_read_sector(0, a, sector);
  return 0;
}
