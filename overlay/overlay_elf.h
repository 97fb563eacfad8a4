// What an overlay library exports, read from its ELF file without loading
// it: nothing of a library runs before it is checked.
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
  // The first thing through which the dynamic loader would run code on
  // loading, or bring in code from elsewhere: DT_INIT, DT_INIT_ARRAY or
  // DT_PREINIT_ARRAY with entries, an IFUNC symbol, an IRELATIVE
  // relocation, DT_RPATH, DT_RUNPATH, DT_FILTER, DT_AUXILIARY, DT_AUDIT,
  // DT_DEPAUDIT, or a .ctors list. Empty when none.
  std::string load_code;
  // DT_NEEDED names in table order: the caller decides which it allows.
  std::vector<std::string> needed;
  // Where the section headers tell another story than the program headers
  // the loader reads (the dynamic table, the dynamic symbols and their
  // strings, or a loaded section's place in the file). Empty when none.
  std::string disagreement;
};

// The file is read as the dynamic loader reads it: the program headers,
// the dynamic table they point at, and the symbols, strings and
// relocations that table names. False with *err saying what is wrong
// (not an ELF64 x86-64 shared object, tables outside the file or their
// segments, sizes out of range).
bool overlay_elf_read_exports(int fd, OverlayElfExports* out, std::string* err);
