// What an overlay library exports, read from its ELF dynamic symbol table
// without loading it: nothing of a library runs before it is checked.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct OverlayElfExports {
  std::vector<std::string> names;  // defined dynamic symbols, table order
  // Value overlay_abi returns, read from the file: a data symbol's bytes, or
  // the constant of the plain "return constant" code compilers emit.
  // abi_known is 0 when neither is there (the value cannot be known without
  // running the library's code).
  int abi_known = 0;
  u32 abi_value = 0;
  // overlay_pair_id the same way (a 64-bit constant).
  int pair_known = 0;
  u64 pair_value = 0;
  // Code the dynamic loader would run on loading: DT_INIT, DT_INIT_ARRAY or
  // DT_PREINIT_ARRAY with entries, or a .ctors list. Empty when none.
  std::string initialisers;
};

// False with *err saying what is wrong with the file (not ELF64 x86-64
// shared object, truncated tables, sizes out of range).
bool overlay_elf_read_exports(int fd, OverlayElfExports* out, std::string* err);
