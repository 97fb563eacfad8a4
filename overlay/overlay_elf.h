// What an overlay library exports, read from its ELF dynamic symbol table
// without loading it: nothing of a library runs before it is checked.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct OverlayElfExports {
  std::vector<std::string> names;  // defined dynamic symbols, table order
  // Value overlay_abi returns when its code is the plain "return constant"
  // shape compilers emit; abi_known is 0 when the shape is not recognised.
  int abi_known = 0;
  u32 abi_value = 0;
};

// False with *err saying what is wrong with the file (not ELF64 x86-64
// shared object, truncated tables, sizes out of range).
bool overlay_elf_read_exports(int fd, OverlayElfExports* out, std::string* err);
