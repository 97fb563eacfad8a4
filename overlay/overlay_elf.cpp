// Minimal ELF64 reader that sees a shared object the way the dynamic loader
// does: the program headers, the dynamic table they point at, and the
// symbols, strings, hash tables and relocations that table names. The
// section headers are read only to check that they tell the same story.
// Every size and offset is checked against the file.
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
constexpr u64 kPage = 4096;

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

// The library as the loader maps it: its load segments, in ascending
// order, none sharing a page with another (a later mapping would replace
// an earlier one's bytes there).
struct Image {
  int fd = -1;
  u64 size = 0;
  std::vector<Elf64_Phdr> loads;

  // The bytes at [addr, addr + len), inside one load segment; bytes past
  // the segment's file part are zero, as the loader makes them.
  bool read(u64 addr, void* out, u64 len) const {
    if (len == 0) return true;  // an empty table (its buffer may be null)
    for (const Elf64_Phdr& p : loads) {
      if (addr < p.p_vaddr || addr - p.p_vaddr >= p.p_memsz || len > p.p_memsz - (addr - p.p_vaddr))
        continue;
      std::memset(out, 0, len);
      const u64 at = addr - p.p_vaddr;
      if (at >= p.p_filesz) return true;
      const u64 take = std::min(len, p.p_filesz - at);
      return read_at(fd, p.p_offset + at, out, take, size);
    }
    return false;
  }
  bool word(u64 addr, u32* out) const { return read(addr, out, 4); }
  // The file offset holding addr, when a segment's file part holds
  // [addr, addr + len).
  bool file_offset(u64 addr, u64 len, u64* off) const {
    for (const Elf64_Phdr& p : loads)
      if (addr >= p.p_vaddr && addr - p.p_vaddr <= p.p_filesz && len <= p.p_filesz - (addr - p.p_vaddr)) {
        *off = p.p_offset + (addr - p.p_vaddr);
        return true;
      }
    return false;
  }
};

bool read_load_segments(const std::vector<Elf64_Phdr>& ph, Image* im, std::string* err) {
  u64 end_page = 0;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_LOAD) continue;
    if (p.p_filesz > p.p_memsz || p.p_offset > im->size || p.p_filesz > im->size - p.p_offset ||
        p.p_vaddr > ~u64{0} - kPage || p.p_memsz > ~u64{0} - kPage - p.p_vaddr)
      return fail(err, "a load segment outside the file");
    if (!im->loads.empty() && p.p_vaddr / kPage * kPage < end_page)
      return fail(err, "load segments out of order or sharing a page");
    end_page = (p.p_vaddr + p.p_memsz + kPage - 1) / kPage * kPage;
    im->loads.push_back(p);
  }
  if (im->loads.empty()) return fail(err, "no load segment");
  return true;
}

// The dynamic table's values the checks need (the loader keeps the last
// of a repeated tag).
struct Dynamic {
  Elf64_Phdr ph{};
  std::vector<Elf64_Dyn> entries;  // up to and without DT_NULL
  u64 value[DT_NUM] = {};
  bool has[DT_NUM] = {};
  u64 gnu_hash = 0;
  bool has_gnu_hash = false;
};

bool read_dynamic(const std::vector<Elf64_Phdr>& ph, const Image& im, Dynamic* d, std::string* err) {
  int found = 0;
  for (const Elf64_Phdr& p : ph)
    if (p.p_type == PT_DYNAMIC) {
      d->ph = p;
      ++found;
    }
  if (found != 1) return fail(err, found ? "more than one dynamic table" : "no dynamic table");
  const u64 n = d->ph.p_memsz / sizeof(Elf64_Dyn);
  if (n == 0 || n > kMaxSymbols || n * sizeof(Elf64_Dyn) > im.size) return fail(err, "a malformed dynamic table");
  d->entries.resize(n);
  if (!im.read(d->ph.p_vaddr, d->entries.data(), n * sizeof(Elf64_Dyn)))
    return fail(err, "a dynamic table outside the load segments");
  // The loader reads up to DT_NULL, wherever that is: it must be here.
  const auto end = std::find_if(d->entries.begin(), d->entries.end(),
                                [](const Elf64_Dyn& e) { return e.d_tag == DT_NULL; });
  if (end == d->entries.end()) return fail(err, "a dynamic table without its end");
  d->entries.erase(end, d->entries.end());
  for (const Elf64_Dyn& e : d->entries) {
    if (e.d_tag >= 0 && e.d_tag < DT_NUM) {
      d->value[e.d_tag] = e.d_un.d_val;
      d->has[e.d_tag] = true;
    }
    if (e.d_tag == DT_GNU_HASH) {
      d->gnu_hash = e.d_un.d_ptr;
      d->has_gnu_hash = true;
    }
  }
  return true;
}

// The symbol table has no size of its own: the loader reaches the symbols
// through the hash tables and the relocations. The count is where the
// GNU hash's last chain ends (or the SysV hash's chain count).
bool symbol_count(const Image& im, const Dynamic& d, u64* count, std::string* err) {
  if (!d.has_gnu_hash && !d.has[DT_HASH]) return fail(err, "no symbol hash table");
  u64 n = 0;
  if (d.has_gnu_hash) {
    u32 h[4];
    if (!im.read(d.gnu_hash, h, sizeof h)) return fail(err, "a GNU hash table outside the load segments");
    const u64 nbuckets = h[0], symoffset = h[1], bloom = h[2];
    if (nbuckets > kMaxSymbols || symoffset > kMaxSymbols || bloom > kMaxSymbols || nbuckets * 4 > im.size)
      return fail(err, "a GNU hash table too large");
    const u64 buckets = d.gnu_hash + 16 + bloom * 8;
    std::vector<u32> b(nbuckets);
    if (!im.read(buckets, b.data(), nbuckets * 4)) return fail(err, "a GNU hash table outside the load segments");
    u64 last = 0;
    for (u32 v : b) {
      if (v != 0 && v < symoffset) return fail(err, "a GNU hash bucket before the hashed symbols");
      last = std::max<u64>(last, v);
    }
    n = symoffset;
    if (last) {
      // Chains are runs ending at a word with bit 0 set; the last bucket's
      // run ends furthest.
      const u64 chain = buckets + nbuckets * 4;
      for (u64 i = last;; ++i) {
        u32 w;
        if (i >= kMaxSymbols || !im.word(chain + (i - symoffset) * 4, &w))
          return fail(err, "a GNU hash chain without its end");
        if (w & 1) {
          n = std::max(n, i + 1);
          break;
        }
      }
    }
  }
  if (d.has[DT_HASH]) {
    u32 h[2];
    if (!im.read(d.value[DT_HASH], h, sizeof h)) return fail(err, "a hash table outside the load segments");
    if (h[0] > kMaxSymbols || h[1] > kMaxSymbols || (u64{h[0]} + h[1]) * 4 > im.size)
      return fail(err, "a hash table too large");
    std::vector<u32> links(u64{h[0]} + h[1]);
    if (!im.read(d.value[DT_HASH] + 8, links.data(), links.size() * 4))
      return fail(err, "a hash table outside the load segments");
    for (u32 v : links)
      if (v >= h[1]) return fail(err, "a hash table naming a symbol past its chains");
    n = std::max<u64>(n, h[1]);
  }
  *count = n;
  return true;
}

// A string of the dynamic string table; false when it does not end inside.
bool table_string(const std::string& strtab, u64 off, std::string* out) {
  if (off >= strtab.size()) return false;
  const size_t len = strnlen(strtab.c_str() + off, strtab.size() - off);
  if (off + len >= strtab.size()) return false;
  out->assign(strtab.c_str() + off, len);
  return true;
}

// Walks one relocation table in slices: every symbol it names must be in
// the table the loader reaches; an IRELATIVE one runs a resolver.
bool scan_relocations(const Image& im, u64 addr, u64 bytes, u64 nsyms, bool* irelative, std::string* err) {
  if (bytes % sizeof(Elf64_Rela) != 0 || bytes > im.size) return fail(err, "a malformed relocation table");
  Elf64_Rela slice[256];
  for (u64 done = 0; done < bytes;) {
    const u64 take = std::min<u64>(bytes - done, sizeof slice);
    if (!im.read(addr + done, slice, take)) return fail(err, "a relocation table outside the load segments");
    for (u64 i = 0; i < take / sizeof(Elf64_Rela); ++i) {
      if (ELF64_R_SYM(slice[i].r_info) >= nsyms) return fail(err, "a relocation naming a symbol outside the table");
      if (ELF64_R_TYPE(slice[i].r_info) == R_X86_64_IRELATIVE) *irelative = true;
    }
    done += take;
  }
  return true;
}

// A constant the symbol gives without its code running: a data object's
// bytes (4 or 8 of them, little-endian), or a function of the plain
// "return constant" shape.
bool symbol_constant(const Image& im, const Elf64_Sym& s, u64* value) {
  const unsigned type = ELF64_ST_TYPE(s.st_info);
  if (type == STT_OBJECT && (s.st_size == 4 || s.st_size == 8)) {
    u8 b[8] = {};
    if (!im.read(s.st_value, b, s.st_size)) return false;
    u64 v = 0;
    std::memcpy(&v, b, s.st_size);
    *value = v;
    return true;
  }
  if (type != STT_FUNC) return false;
  u8 code[24] = {};
  // A short function may end near its segment's end: read what is there.
  for (u64 n = sizeof code; n >= 1; n /= 2)
    if (im.read(s.st_value, code, n)) return decode_constant(code, n, value);
  return false;
}

// Tags through which the loader brings in other files or runs a chooser
// of its own: refused whatever their values.
struct RefusedTag {
  s64 tag;
  const char* name;
};
constexpr RefusedTag kRefusedTags[] = {
    {DT_RPATH, "DT_RPATH"},         {DT_RUNPATH, "DT_RUNPATH"}, {DT_FILTER, "DT_FILTER"},
    {DT_AUXILIARY, "DT_AUXILIARY"}, {DT_AUDIT, "DT_AUDIT"},     {DT_DEPAUDIT, "DT_DEPAUDIT"},
};

// The first thing of the dynamic table through which loading runs code.
std::string code_in_dynamic(const Dynamic& d) {
  if (d.has[DT_INIT]) return "DT_INIT";
  if (d.has[DT_INIT_ARRAY] && d.value[DT_INIT_ARRAYSZ] != 0) return "DT_INIT_ARRAY";
  if (d.has[DT_PREINIT_ARRAY] || d.value[DT_PREINIT_ARRAYSZ] != 0) return "DT_PREINIT_ARRAY";
  for (const RefusedTag& r : kRefusedTags)
    for (const Elf64_Dyn& e : d.entries)
      if (e.d_tag == r.tag) return r.name;
  return "";
}

struct SectionView {
  std::vector<Elf64_Shdr> sh;
  std::string names;  // section name strings, may be empty
};

bool read_sections(const Elf64_Ehdr& eh, int fd, u64 size, SectionView* v, std::string* err) {
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) return fail(err, "no section headers");
  v->sh.resize(eh.e_shnum);
  if (!read_at(fd, eh.e_shoff, v->sh.data(), u64{eh.e_shnum} * sizeof(Elf64_Shdr), size))
    return fail(err, "section headers outside the file");
  if (eh.e_shstrndx < v->sh.size() && v->sh[eh.e_shstrndx].sh_type == SHT_STRTAB &&
      v->sh[eh.e_shstrndx].sh_size <= std::min<u64>(size, kMaxStrtab)) {
    v->names.assign(v->sh[eh.e_shstrndx].sh_size, '\0');
    if (!read_at(fd, v->sh[eh.e_shstrndx].sh_offset, v->names.data(), v->names.size(), size)) v->names.clear();
  }
  return true;
}

// Where the section headers disagree with what the loader reads, or "".
std::string disagreement_of(const SectionView& v, const Image& im, const Dynamic& d, u64 nsyms) {
  const Elf64_Shdr* dyn = nullptr;
  const Elf64_Shdr* dynsym = nullptr;
  int ndyn = 0, ndynsym = 0;
  for (const Elf64_Shdr& s : v.sh) {
    if (s.sh_type == SHT_DYNAMIC) dyn = &s, ++ndyn;
    if (s.sh_type == SHT_DYNSYM) dynsym = &s, ++ndynsym;
  }
  if (ndyn != 1 || dyn->sh_addr != d.ph.p_vaddr || dyn->sh_offset != d.ph.p_offset ||
      dyn->sh_size != d.ph.p_filesz)
    return "the dynamic table";
  if (ndynsym != 1 || dynsym->sh_addr != d.value[DT_SYMTAB] || dynsym->sh_entsize != sizeof(Elf64_Sym) ||
      dynsym->sh_size != nsyms * sizeof(Elf64_Sym) || dynsym->sh_link >= v.sh.size())
    return "the dynamic symbols";
  const Elf64_Shdr& strs = v.sh[dynsym->sh_link];
  if (strs.sh_type != SHT_STRTAB || strs.sh_addr != d.value[DT_STRTAB] || strs.sh_size != d.value[DT_STRSZ])
    return "the dynamic strings";
  // A loaded section must be in the file where its segment puts it, so
  // what the section says is what the loader maps.
  for (const Elf64_Shdr& s : v.sh) {
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0) continue;
    u64 off = 0;
    if (!im.file_offset(s.sh_addr, s.sh_size, &off) || off != s.sh_offset) return "a loaded section's place";
  }
  return "";
}

}  // namespace

bool overlay_elf_read_exports(int fd, OverlayElfExports* out, std::string* err) {
  *out = OverlayElfExports{};
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(err, "not a regular file");
  Image im;
  im.fd = fd;
  im.size = static_cast<u64>(st.st_size);
  Elf64_Ehdr eh{};
  if (!read_at(fd, 0, &eh, sizeof eh, im.size)) return fail(err, "truncated ELF header");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(err, "not a little-endian ELF64 file");
  if (eh.e_type != ET_DYN || eh.e_machine != EM_X86_64)
    return fail(err, "not an x86-64 shared object");
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0) return fail(err, "no program headers");
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!read_at(fd, eh.e_phoff, ph.data(), u64{eh.e_phnum} * sizeof(Elf64_Phdr), im.size))
    return fail(err, "program headers outside the file");
  SectionView sections;
  Dynamic d;
  if (!read_load_segments(ph, &im, err) || !read_dynamic(ph, im, &d, err) ||
      !read_sections(eh, fd, im.size, &sections, err))
    return false;

  // The dynamic strings and symbols, where the dynamic table says.
  if (!d.has[DT_STRTAB] || !d.has[DT_SYMTAB]) return fail(err, "no dynamic symbol table");
  if (d.has[DT_SYMENT] && d.value[DT_SYMENT] != sizeof(Elf64_Sym)) return fail(err, "malformed dynamic symbol table");
  const u64 strsz = d.value[DT_STRSZ];
  if (strsz > kMaxStrtab || strsz > im.size) return fail(err, "dynamic strings too large");
  std::string strtab(strsz, '\0');
  if (!im.read(d.value[DT_STRTAB], strtab.data(), strsz)) return fail(err, "dynamic strings outside the load segments");
  u64 nsyms = 0;
  if (!symbol_count(im, d, &nsyms, err)) return false;
  // Sizes from the file are checked against it before anything is allocated.
  if (nsyms * sizeof(Elf64_Sym) > im.size) return fail(err, "dynamic symbol table too large");
  std::vector<Elf64_Sym> syms(nsyms);
  if (!im.read(d.value[DT_SYMTAB], syms.data(), nsyms * sizeof(Elf64_Sym)))
    return fail(err, "dynamic symbols outside the load segments");

  bool irelative = false;
  if (d.has[DT_RELA] || d.value[DT_RELASZ]) {
    if (d.has[DT_RELAENT] && d.value[DT_RELAENT] != sizeof(Elf64_Rela)) return fail(err, "a malformed relocation table");
    if (!scan_relocations(im, d.value[DT_RELA], d.value[DT_RELASZ], nsyms, &irelative, err)) return false;
  }
  if (d.has[DT_JMPREL] || d.value[DT_PLTRELSZ]) {
    if (d.value[DT_PLTREL] != DT_RELA) return fail(err, "a malformed relocation table");
    if (!scan_relocations(im, d.value[DT_JMPREL], d.value[DT_PLTRELSZ], nsyms, &irelative, err)) return false;
  }

  const Elf64_Sym* abi = nullptr;
  const Elf64_Sym* pair = nullptr;
  std::string ifunc;
  for (const Elf64_Sym& s : syms) {
    if (s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
    std::string name;
    if (!table_string(strtab, s.st_name, &name)) return fail(err, "a symbol name outside the dynamic strings");
    if (ELF64_ST_TYPE(s.st_info) == STT_GNU_IFUNC && ifunc.empty()) ifunc = "IFUNC symbol " + name;
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
    out->names.push_back(name);
    if (name == "overlay_abi") abi = &s;
    if (name == "overlay_pair_id") pair = &s;
  }
  for (const Elf64_Dyn& e : d.entries) {
    if (e.d_tag != DT_NEEDED) continue;
    std::string name;
    if (!table_string(strtab, e.d_un.d_val, &name)) return fail(err, "a DT_NEEDED name outside the dynamic strings");
    out->needed.push_back(name);
  }

  out->load_code = code_in_dynamic(d);
  if (out->load_code.empty()) out->load_code = ifunc;
  if (out->load_code.empty() && irelative) out->load_code = "IRELATIVE relocation";
  // A .ctors list holds more than its two end markers.
  for (const Elf64_Shdr& s : sections.sh)
    if (out->load_code.empty() && s.sh_name < sections.names.size() &&
        std::strcmp(sections.names.c_str() + s.sh_name, ".ctors") == 0 && s.sh_size > 16)
      out->load_code = ".ctors";
  out->disagreement = disagreement_of(sections, im, d, nsyms);

  // The values are read from the file through the segments that map them:
  // nothing of the library runs to learn them.
  u64 v = 0;
  if (abi && symbol_constant(im, *abi, &v)) {
    out->abi_known = 1;
    out->abi_value = static_cast<u32>(v);
  }
  if (pair && symbol_constant(im, *pair, &v)) {
    out->pair_known = 1;
    out->pair_value = v;
  }
  return true;
}
