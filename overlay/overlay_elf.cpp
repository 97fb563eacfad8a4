// Minimal ELF64 reader: section headers, the dynamic symbol table and its
// string table. Every size and offset is checked against the file.
#include "overlay/overlay_elf.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

// Recognises "[endbr64] [push rbp; mov rbp,rsp] <load> [pop rbp] ret" where
// <load> is "mov eax, imm32", "movabs rax, imm64" or "xor eax, eax": a
// function that returns a constant and does nothing else.
bool decode_constant(const u8* c, size_t n, u64* value) {
  size_t i = 0;
  if (n >= 4 && c[0] == 0xF3 && c[1] == 0x0F && c[2] == 0x1E && c[3] == 0xFA) i = 4;
  bool frame = false;
  if (n >= i + 4 && c[i] == 0x55 && c[i + 1] == 0x48 && c[i + 2] == 0x89 && c[i + 3] == 0xE5) {
    i += 4;
    frame = true;
  }
  u64 v = 0;
  if (n >= i + 5 && c[i] == 0xB8) {
    u32 w;
    std::memcpy(&w, c + i + 1, 4);
    v = w;
    i += 5;
  } else if (n >= i + 10 && c[i] == 0x48 && c[i + 1] == 0xB8) {
    std::memcpy(&v, c + i + 2, 8);
    i += 10;
  } else if (n >= i + 2 && c[i] == 0x31 && c[i + 1] == 0xC0) {
    i += 2;
  } else {
    return false;
  }
  if (frame) {
    if (n < i + 1 || c[i] != 0x5D) return false;
    ++i;
  }
  if (n < i + 1 || c[i] != 0xC3) return false;
  *value = v;
  return true;
}

// The bytes at a virtual address through the program header that maps it;
// bytes past the file part of a segment are zero, as the loader makes them.
bool read_vaddr(int fd, const std::vector<Elf64_Phdr>& ph, u64 addr, u8* out, u64 len, u64 file_size) {
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_LOAD || addr < p.p_vaddr || addr - p.p_vaddr >= p.p_memsz ||
        len > p.p_memsz - (addr - p.p_vaddr))
      continue;
    std::memset(out, 0, len);
    const u64 at = addr - p.p_vaddr;
    if (at >= p.p_filesz) return true;
    const u64 take = std::min(len, p.p_filesz - at);
    return read_at(fd, p.p_offset + at, out, take, file_size);
  }
  return false;
}

// A constant the symbol gives without its code running: a data object's
// bytes (4 or 8 of them, little-endian), or a function of the plain
// "return constant" shape.
bool symbol_constant(int fd, const std::vector<Elf64_Phdr>& ph, const Elf64_Sym& s, u64 file_size,
                     u64* value) {
  const unsigned type = ELF64_ST_TYPE(s.st_info);
  if (type == STT_OBJECT && (s.st_size == 4 || s.st_size == 8)) {
    u8 b[8] = {};
    if (!read_vaddr(fd, ph, s.st_value, b, s.st_size, file_size)) return false;
    u64 v = 0;
    std::memcpy(&v, b, s.st_size);
    *value = v;
    return true;
  }
  if (type != STT_FUNC) return false;
  u8 code[24] = {};
  // A short function may end near its segment's end: read what is there.
  for (u64 n = sizeof code; n >= 1; n /= 2)
    if (read_vaddr(fd, ph, s.st_value, code, n, file_size)) return decode_constant(code, n, value);
  return false;
}

// What the dynamic loader would run on loading, or "".
std::string initialisers_of(int fd, const std::vector<Elf64_Shdr>& sh, const std::string& shstr,
                            u64 size) {
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_type == SHT_DYNAMIC) {
      if (s.sh_entsize != sizeof(Elf64_Dyn) || s.sh_size > size || s.sh_size / sizeof(Elf64_Dyn) > kMaxSymbols)
        return "a malformed dynamic section";
      std::vector<Elf64_Dyn> dyn(s.sh_size / sizeof(Elf64_Dyn));
      if (!read_at(fd, s.sh_offset, dyn.data(), dyn.size() * sizeof(Elf64_Dyn), size))
        return "a dynamic section outside the file";
      u64 init_array = 0, preinit_array = 0;
      bool have_init = false, have_init_array = false, have_preinit = false;
      for (const Elf64_Dyn& d : dyn) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_INIT) have_init = true;
        if (d.d_tag == DT_INIT_ARRAY) have_init_array = true;
        if (d.d_tag == DT_INIT_ARRAYSZ) init_array = d.d_un.d_val;
        if (d.d_tag == DT_PREINIT_ARRAY) have_preinit = true;
        if (d.d_tag == DT_PREINIT_ARRAYSZ) preinit_array = d.d_un.d_val;
      }
      if (have_init) return "DT_INIT";
      if (have_init_array && init_array != 0) return "DT_INIT_ARRAY";
      if (have_preinit || preinit_array != 0) return "DT_PREINIT_ARRAY";
    }
    // A .ctors list holds more than its two end markers.
    if (s.sh_name < shstr.size() && std::strcmp(shstr.c_str() + s.sh_name, ".ctors") == 0 && s.sh_size > 16)
      return ".ctors";
  }
  return "";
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
  const Elf64_Sym* abi = nullptr;
  const Elf64_Sym* pair = nullptr;
  for (const Elf64_Sym& s : syms) {
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    if (s.st_shndx == SHN_UNDEF || s.st_name == 0 || s.st_name >= strtab.size() ||
        (bind != STB_GLOBAL && bind != STB_WEAK))
      continue;
    const char* name = strtab.c_str() + s.st_name;
    const size_t len = strnlen(name, strtab.size() - s.st_name);
    out->names.emplace_back(name, len);
    if (out->names.back() == "overlay_abi") abi = &s;
    if (out->names.back() == "overlay_pair_id") pair = &s;
  }
  // Section names, for .ctors.
  std::string shstr;
  if (eh.e_shstrndx < sh.size() && sh[eh.e_shstrndx].sh_type == SHT_STRTAB &&
      sh[eh.e_shstrndx].sh_size <= std::min<u64>(size, kMaxStrtab)) {
    shstr.assign(sh[eh.e_shstrndx].sh_size, '\0');
    if (!read_at(fd, sh[eh.e_shstrndx].sh_offset, shstr.data(), shstr.size(), size)) shstr.clear();
  }
  out->initialisers = initialisers_of(fd, sh, shstr, size);
  // The values are read from the file through the program headers that map
  // them: nothing of the library runs to learn them.
  std::vector<Elf64_Phdr> ph;
  if (eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum > 0 &&
      u64{eh.e_phnum} * sizeof(Elf64_Phdr) <= size) {
    ph.resize(eh.e_phnum);
    if (!read_at(fd, eh.e_phoff, ph.data(), u64{eh.e_phnum} * sizeof(Elf64_Phdr), size)) ph.clear();
  }
  u64 v = 0;
  if (abi && symbol_constant(fd, ph, *abi, size, &v)) {
    out->abi_known = 1;
    out->abi_value = static_cast<u32>(v);
  }
  if (pair && symbol_constant(fd, ph, *pair, size, &v)) {
    out->pair_known = 1;
    out->pair_value = v;
  }
  return true;
}
