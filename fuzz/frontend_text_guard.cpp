// The text image guard's local PS-X EXE as any bytes at any load address:
// the text after the 2048-byte header is registered when it fits in RAM,
// and the registered range always lies inside RAM.
//
// Input: a 4-byte little-endian load address, then the EXE file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "frontend/text_image_guard.h"
#include "fuzz/fuzz_files.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The guard reports each arming on stdout; the fuzzer talks on stderr.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  u32 load;
  std::memcpy(&load, data, 4);
  const auto exe = FuzzFiles::get().put("game.exe", data + 4, size - 4);
  arm_text_image_guard(exe.string(), load, "");
  if (dirty_ram_text_image_registered()) {
    check(g_dirty_ram_text_lo <= g_dirty_ram_text_hi);
    check(g_dirty_ram_text_hi <= 2u << 20);
  }
  // The image the code-validity check holds must still be alive: a store
  // into each text page makes the check compare RAM with it.
  for (u32 a = g_dirty_ram_text_lo; dirty_ram_text_image_registered() && a < g_dirty_ram_text_hi;
       a += 0x1000) {
    psx_write_byte(0x80000000u | a, 0x5A);
    (void)dirty_ram_text_native_ok(a);
  }
  return 0;
}
