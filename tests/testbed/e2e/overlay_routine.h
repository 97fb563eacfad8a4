// The test bed overlay program's routine as an overlay library has it: its
// C translation and its range manifest, for the tests that build or have a
// fake toolchain build the library.
#pragma once
#include <cstdio>
#include <string>

#include "disc/crc32.h"
#include "guest/include/testbed.h"

// The routine's entry as the cache names and manifests write it.
inline std::string overlay_routine_entry() {
  char entry[16];
  std::snprintf(entry, sizeof entry, "%08X", 0x80000000u | TB_OVERLAY_ROUTINE_PHYS);
  return entry;
}

inline std::string overlay_routine_source() {
  const std::string e = overlay_routine_entry();
  return "#include <stdint.h>\n"
         "typedef struct { uint32_t gpr[32]; uint32_t pc, hi, lo;\n"
         "  uint32_t cop0[32], gte_data[32], gte_ctrl[32];\n"
         "  uint32_t (*read_word)(uint32_t); void (*write_word)(uint32_t, uint32_t); } CPUState;\n"
         "uint32_t overlay_abi(void) { return 21u; }\n"
         "void overlay_init(const void* const* t) { (void)t; }\n"
         "void overlay_flush_cycles(void) {}\n"
         "void func_" + e + "(CPUState* c) {\n"
         "  uint32_t v0 = (c->gpr[4] + c->gpr[5]) << 1;\n"
         "  c->write_word(c->gpr[6] + 0x40, v0);\n"
         "  c->gpr[2] = v0; c->gpr[3] = v0 + 7; c->pc = c->gpr[31];\n}\n";
}

inline std::string overlay_routine_manifest() {
  const unsigned words[] = {TB_OVERLAY_ROUTINE};
  char m[96];
  std::snprintf(m, sizeof m, "F %s %08X\nR %s %X\n", overlay_routine_entry().c_str(),
                crc32_compute(words, sizeof words), overlay_routine_entry().c_str(),
                static_cast<unsigned>(sizeof words));
  return m;
}
