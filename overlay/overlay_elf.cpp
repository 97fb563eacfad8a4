// Minimal ELF64 reader: section headers, the dynamic symbol table and its
// string table. Every size and offset is checked against the file.
#include "overlay/overlay_elf.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr u64 kMaxSymbols = 1u << 20;
constexpr u64 kMaxStrtab = 64u << 20;

bool read_at(int fd, u64 off, void* dst, u64 len, u64 file_size) {
  if (off > file_size || len > file_size - off) return false;
  u8* p = static_cast<u8*>(dst);
  while (len) {
    const ssize_t n = pread(fd, p, len, static_cast<off_t>(off));
    if (n <= 0) return false;
    p += n;
    off += static_cast<u64>(n);
    len -= static_cast<u64>(n);
  }
  return true;
}

bool fail(std::string* err, const char* what) {
  if (err) *err = what;
  return false;
}

// Recognises "[endbr64] [push rbp; mov rbp,rsp] mov eax, imm32".
bool decode_abi(const u8* c, size_t n, u32* value) {
  size_t i = 0;
  if (n >= 4 && c[0] == 0xF3 && c[1] == 0x0F && c[2] == 0x1E && c[3] == 0xFA) i = 4;
  if (n >= i + 4 && c[i] == 0x55 && c[i + 1] == 0x48 && c[i + 2] == 0x89 && c[i + 3] == 0xE5)
    i += 4;
  if (n >= i + 5 && c[i] == 0xB8) {
    std::memcpy(value, c + i + 1, 4);
    return true;
  }
  if (n >= i + 2 && c[i] == 0x31 && c[i + 1] == 0xC0) {  // xor eax, eax
    *value = 0;
    return true;
  }
  return false;
}

}  // namespace

bool overlay_elf_read_exports(int fd, OverlayElfExports* out, std::string* err) {
  *out = OverlayElfExports{};
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(err, "not a regular file");
  const u64 size = static_cast<u64>(st.st_size);
  Elf64_Ehdr eh{};
  if (!read_at(fd, 0, &eh, sizeof eh, size)) return fail(err, "truncated ELF header");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(err, "not a little-endian ELF64 file");
  if (eh.e_type != ET_DYN || eh.e_machine != EM_X86_64)
    return fail(err, "not an x86-64 shared object");
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0)
    return fail(err, "no section headers");
  if (u64{eh.e_shnum} * sizeof(Elf64_Shdr) > size) return fail(err, "section headers outside the file");
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!read_at(fd, eh.e_shoff, sh.data(), u64{eh.e_shnum} * sizeof(Elf64_Shdr), size))
    return fail(err, "section headers outside the file");
  const Elf64_Shdr* dynsym = nullptr;
  for (const Elf64_Shdr& s : sh)
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
  if (!dynsym) return fail(err, "no dynamic symbol table");
  if (dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sh.size())
    return fail(err, "malformed dynamic symbol table");
  const Elf64_Shdr& strs = sh[dynsym->sh_link];
  const u64 nsyms = dynsym->sh_size / sizeof(Elf64_Sym);
  if (nsyms > kMaxSymbols || strs.sh_size > kMaxStrtab || strs.sh_type != SHT_STRTAB)
    return fail(err, "dynamic symbol table too large");
  // Sizes from the file are checked against it before anything is allocated.
  if (dynsym->sh_size > size || strs.sh_size > size)
    return fail(err, "dynamic symbols outside the file");
  std::vector<Elf64_Sym> syms(nsyms);
  std::string strtab(strs.sh_size, '\0');
  if (!read_at(fd, dynsym->sh_offset, syms.data(), nsyms * sizeof(Elf64_Sym), size) ||
      !read_at(fd, strs.sh_offset, strtab.data(), strs.sh_size, size))
    return fail(err, "dynamic symbols outside the file");
  u64 abi_addr = 0;
  for (const Elf64_Sym& s : syms) {
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    if (s.st_shndx == SHN_UNDEF || s.st_name == 0 || s.st_name >= strtab.size() ||
        (bind != STB_GLOBAL && bind != STB_WEAK))
      continue;
    const char* name = strtab.c_str() + s.st_name;
    const size_t len = strnlen(name, strtab.size() - s.st_name);
    out->names.emplace_back(name, len);
    if (out->names.back() == "overlay_abi") abi_addr = s.st_value;
  }
  if (abi_addr != 0) {
    // The symbol's address through the program header that maps it.
    if (eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum > 0 &&
        u64{eh.e_phnum} * sizeof(Elf64_Phdr) <= size) {
      std::vector<Elf64_Phdr> ph(eh.e_phnum);
      if (read_at(fd, eh.e_phoff, ph.data(), u64{eh.e_phnum} * sizeof(Elf64_Phdr), size)) {
        for (const Elf64_Phdr& p : ph) {
          if (p.p_type != PT_LOAD || abi_addr < p.p_vaddr || abi_addr - p.p_vaddr >= p.p_filesz)
            continue;
          u8 code[16] = {};
          const u64 off = p.p_offset + (abi_addr - p.p_vaddr);
          const u64 n = std::min<u64>(sizeof code, size > off ? size - off : 0);
          if (n && read_at(fd, off, code, n, size) && decode_abi(code, n, &out->abi_value))
            out->abi_known = 1;
          break;
        }
      }
    }
  }
  return true;
}
