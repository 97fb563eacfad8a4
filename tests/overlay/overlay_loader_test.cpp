// Loading fixture overlay libraries, native dispatch, validation against
// RAM, lazy loading from the cache and the shadow diff.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/memory.h"
#include "tests/overlay/overlay_fixture.h"

namespace ovltest {
namespace {

constexpr u32 kEntry = 0x80120000;
constexpr u32 kOff = 0x120000;
// The routine: v0 = (a0 + a1) * 2, stored at a2 + 0x40; v1 = v0 + 7.
const char* kRoutineAsm = R"(
        addu  $v0, $a0, $a1
        sll   $v0, $v0, 1
        sw    $v0, 0x40($a2)
        jr    $ra
        addiu $v1, $v0, 7
)";
// Its native translation; `bias` is added to the v0 it leaves (not to the
// value stored) to inject a difference.
std::string routine_c(int bias = 0, const char* extra = "") {
  return std::string("unsigned fixture_calls;\nvoid func_80120000(CPUState* c) {\n"
                     "  uint32_t v0 = (c->gpr[4] + c->gpr[5]) << 1;\n") + extra +
         "  c->write_word(c->gpr[6] + 0x40, v0); c->gpr[3] = v0 + 7;\n"
         "  c->gpr[2] = v0 + " + std::to_string(bias) + ";\n"
         "  c->pc = c->gpr[31]; ++fixture_calls;\n}\n";
}

class OverlayLoad : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    routine_ = assemble_guest("ovl_routine", kRoutineAsm, kEntry);
    ASSERT_GE(routine_.size(), 5u);
    routine_.resize(5);  // the section is padded
  }
  void place_routine() {
    std::memcpy(memory_get_ram_ptr() + kOff, routine_.data(), routine_.size() * 4);
    dirty_ram_mark_executable_range(kOff, static_cast<u32>(routine_.size() * 4));
  }
  std::string manifest() { return manifest_line(kEntry, crc_of(routine_), kEntry, 0x14); }
  // A library and its manifest at `so`.
  fs::path make(const fs::path& so, const std::string& body, unsigned abi = 21, bool init = true,
                bool flush = true) {
    EXPECT_TRUE(build_library(so, overlay_source(body, abi, init, flush)));
    write_text(manifest_of(so), manifest());
    return so;
  }
  unsigned calls_of(const fs::path& so) {
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return 0;
    auto* n = static_cast<unsigned*>(dlsym(h, "fixture_calls"));
    const unsigned v = n ? *n : 0;
    dlclose(h);
    return v;
  }
  void set_args() {
    ctx.gpr[4] = 20;
    ctx.gpr[5] = 22;
    ctx.gpr[6] = 0x80130000;
    ctx.gpr[31] = kStop;
  }
  std::vector<u32> routine_;
};

TEST_F(OverlayLoad, RejectsWrongAbiAndMissingExports) {
  init_loader();
  struct Case {
    const char* name;
    std::string body;
    unsigned abi;
    bool init, flush;
    const char* message;
  } cases[] = {
      {"abi16", routine_c(), 0x16, true, true, "dll=0x16 runtime=0x15"},
      {"noabi", routine_c(), kNoAbi, true, true, "dll=0x0 "},
      {"nofunc", "void func_80120004(CPUState* c) { c->pc = 0; }\n", 21, true, true,
       "missing func_80120000 -- rejecting whole DLL"},
      {"noinit", routine_c(), 21, false, true, "no overlay_init in"},
      {"noflush", routine_c(), 21, true, false, "no ABI-v11 cycle flush export in"},
  };
  for (const Case& c : cases) {
    const fs::path so = make(root_ / c.name / "00120000_00000000.so", c.body, c.abi, c.init, c.flush);
    EXPECT_EQ(load_one_dll(so.c_str()), 0) << c.name;
    EXPECT_NE(std::string(overlay_loader_last_msg()).find(c.message), std::string::npos)
        << c.name << ": " << overlay_loader_last_msg();
  }
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("noflush"), std::string::npos);
  EXPECT_EQ(overlay_loader_registered_count(), 0);
  // Nothing was mapped for the checks that the file alone can answer.
  EXPECT_EQ(dlopen((root_ / "nofunc" / "00120000_00000000.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A built library's bytes, patched where a test needs a file no linker
// writes (the tool of someone planting a library by hand).
class ElfBytes {
 public:
  explicit ElfBytes(const fs::path& so) : path_(so) {
    std::ifstream in(so, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ~ElfBytes() {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }
  // Each section header with its name, changed in place by f.
  template <class F>
  void sections(F f) {
    const auto eh = get<Elf64_Ehdr>(0);
    const auto names = get<Elf64_Shdr>(eh.e_shoff + u64{eh.e_shstrndx} * sizeof(Elf64_Shdr));
    for (u64 i = 0; i < eh.e_shnum; ++i) {
      const u64 at = eh.e_shoff + i * sizeof(Elf64_Shdr);
      auto sh = get<Elf64_Shdr>(at);
      f(sh, reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + sh.sh_name));
      put(at, sh);
    }
  }
  // Each entry of the dynamic table, changed in place by f.
  template <class F>
  void dynamic(F f) {
    const auto eh = get<Elf64_Ehdr>(0);
    for (u64 i = 0; i < eh.e_phnum; ++i) {
      const auto ph = get<Elf64_Phdr>(eh.e_phoff + i * sizeof(Elf64_Phdr));
      if (ph.p_type != PT_DYNAMIC) continue;
      for (u64 at = ph.p_offset; at < ph.p_offset + ph.p_filesz; at += sizeof(Elf64_Dyn)) {
        auto d = get<Elf64_Dyn>(at);
        f(d);
        put(at, d);
      }
    }
  }

 private:
  template <class T>
  T get(u64 at) const {
    T v{};
    if (at + sizeof v <= bytes_.size()) std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
  }
  template <class T>
  void put(u64 at, const T& v) {
    if (at + sizeof v <= bytes_.size()) std::memcpy(bytes_.data() + at, &v, sizeof v);
  }
  fs::path path_;
  std::vector<u8> bytes_;
};

using Patch = void (*)(ElfBytes&);

void retype_dynamic_section(ElfBytes& e) {
  e.sections([](Elf64_Shdr& s, const char*) {
    if (s.sh_type == SHT_DYNAMIC) s.sh_type = SHT_PROGBITS;
  });
}

// The constructor list retagged as the pre-initialisers no linker puts in
// a shared library.
void init_array_as_preinit(ElfBytes& e) {
  e.dynamic([](Elf64_Dyn& d) {
    if (d.d_tag == DT_INIT_ARRAY) d.d_tag = DT_PREINIT_ARRAY;
    else if (d.d_tag == DT_INIT_ARRAYSZ) d.d_tag = DT_PREINIT_ARRAYSZ;
  });
}

// The constructor list's size said twice, first as 0: the loader keeps the
// last of a repeated tag, so the list runs. The entry of the destructor
// list, which follows it, carries the repeat.
void init_array_size_repeated(ElfBytes& e) {
  u64 size = 0;
  bool repeated = false;
  e.dynamic([&](Elf64_Dyn& d) {
    if (d.d_tag == DT_INIT_ARRAYSZ && size == 0) {
      size = d.d_un.d_val;
      d.d_un.d_val = 0;
    } else if (d.d_tag == DT_FINI_ARRAY && size != 0 && !repeated) {
      d.d_tag = DT_INIT_ARRAYSZ;
      d.d_un.d_val = size;
      repeated = true;
    }
  });
  EXPECT_TRUE(repeated) << "no destructor list after the constructor list's size";
}

// A library is checked from its file alone, read as the dynamic loader
// reads it: one whose loading would run code of its own (a constructor,
// the start files' initialisers, an IFUNC resolver) or bring in another
// library's (a dependency outside the system libraries already loaded, a
// search path, a filter, an audit library) is refused, and so is one whose
// ABI value cannot be read without calling it. None of their code runs: the
// marker each would write (or its dependency's constructor would) never
// appears, and nothing is mapped.
TEST_F(OverlayLoad, NothingOfALibraryRunsBeforeItIsAccepted) {
  init_loader();
  const fs::path marker = root_ / "ran";
  const std::string touch = "#include <stdio.h>\nstatic void touch(void) { FILE* f = fopen(\"" +
                            marker.string() + "\", \"w\"); if (f) fclose(f); }\n";
  const std::string ctor = touch + "__attribute__((constructor)) static void at_load(void) { touch(); }\n";
  // A resolver runs while the library is being relocated, before libc's
  // entry points are bound in it: it writes the marker by system calls.
  const std::string resolver =
      "static void raw_touch(void) {\n  long fd;\n"
      "  __asm__ volatile(\"syscall\" : \"=a\"(fd) : \"0\"(2L), \"D\"(\"" + marker.string() +
      "\"), \"S\"(0101L), \"d\"(0644L) : \"rcx\", \"r11\", \"memory\");\n"
      "  if (fd >= 0) __asm__ volatile(\"syscall\" : \"=a\"(fd) : \"0\"(3L), \"D\"(fd) : \"rcx\", \"r11\", \"memory\");\n}\n"
      "static void helper_impl(void) {}\n"
      "static void (*pick_helper(void))(void) { raw_touch(); return helper_impl; }\n";
  const std::string call_helper = "void func_80120004(CPUState* c) { helper(); c->pc = c->gpr[31]; }\n";
  // A dependency with a constructor, and a plain one the program has
  // loaded itself (not a system library).
  const fs::path dep_dir = root_ / "dep", dep = dep_dir / "libdep.so";
  ASSERT_TRUE(build_library(dep, ctor + "int dep_value(void) { return 1; }\n"));
  const fs::path plain_dir = root_ / "plain";
  ASSERT_TRUE(build_library(plain_dir / "libplain.so", "int plain_value(void) { return 2; }\n", false,
                            {"-Wl,-soname,libplain.so"}));
  void* plain = dlopen((plain_dir / "libplain.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plain, nullptr) << dlerror();
  // Loaded from a folder whose path holds a system folder's name.
  const fs::path sysish_dir = root_ / "usr" / "lib";
  ASSERT_TRUE(build_library(sysish_dir / "libsysish.so", "int sysish_value(void) { return 3; }\n", false,
                            {"-Wl,-soname,libsysish.so"}));
  void* sysish = dlopen((sysish_dir / "libsysish.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sysish, nullptr) << dlerror();
  const std::string dtor = "__attribute__((destructor)) static void at_unload(void) { touch(); }\n";
  const std::string needs = "-Wl,--no-as-needed";
  struct Case {
    const char* name;
    std::string body;
    unsigned abi;
    bool startfiles;
    std::vector<std::string> link;
    Patch patch;
    const char* message;
  } cases[] = {
      {"ctor", ctor + routine_c(), 21, false, {}, nullptr, "would run code (DT_INIT_ARRAY)"},
      {"startfiles", touch + routine_c(), 21, true, {}, nullptr, "would run code (DT_INIT)"},
      {"preinit", ctor + routine_c(), 21, false, {}, init_array_as_preinit, "would run code (DT_PREINIT_ARRAY)"},
      {"ctor-dynamic-retyped", ctor + routine_c(), 21, false, {}, retype_dynamic_section,
       "would run code (DT_INIT_ARRAY)"},
      {"ctor-size-repeated", ctor + dtor + routine_c(), 21, false, {}, init_array_size_repeated,
       "would run code (DT_INIT_ARRAY)"},
      {"ifunc", resolver + "void helper(void) __attribute__((ifunc(\"pick_helper\")));\n" + call_helper + routine_c(),
       21, false, {}, nullptr, "would run code (IFUNC symbol helper)"},
      {"irelative",
       resolver + "static void helper(void) __attribute__((ifunc(\"pick_helper\")));\n" + call_helper + routine_c(),
       21, false, {}, nullptr, "would run code (IRELATIVE relocation)"},
      // Its address in data: the relocation is in the general table, not the PLT's.
      {"irelative-in-data",
       resolver + "static void helper(void) __attribute__((ifunc(\"pick_helper\")));\n"
                  "void (*helper_address)(void) = helper;\n" + routine_c(),
       21, false, {}, nullptr, "would run code (IRELATIVE relocation)"},
      {"needed-by-path", routine_c(), 21, false, {needs, dep.string()}, nullptr, "would run code (DT_NEEDED /"},
      {"needed-by-name", routine_c(), 21, false, {needs, "-L" + dep_dir.string(), "-ldep"}, nullptr,
       "would run code (DT_NEEDED libdep.so)"},
      {"needed-through-runpath", routine_c(), 21, false,
       {needs, "-L" + dep_dir.string(), "-ldep", "-Wl,--enable-new-dtags,-rpath," + dep_dir.string()}, nullptr,
       "would run code (DT_RUNPATH)"},
      {"needed-through-rpath", routine_c(), 21, false,
       {needs, "-L" + dep_dir.string(), "-ldep", "-Wl,--disable-new-dtags,-rpath," + dep_dir.string()}, nullptr,
       "would run code (DT_RPATH)"},
      {"needed-loaded-not-system", routine_c(), 21, false, {needs, "-L" + plain_dir.string(), "-lplain"}, nullptr,
       "would run code (DT_NEEDED libplain.so)"},
      {"needed-loaded-under-a-system-name", routine_c(), 21, false,
       {needs, "-L" + sysish_dir.string(), "-lsysish"}, nullptr, "would run code (DT_NEEDED libsysish.so)"},
      {"filter", routine_c(), 21, false, {"-Wl,--filter=" + dep.string()}, nullptr, "would run code (DT_FILTER)"},
      {"auxiliary", routine_c(), 21, false, {"-Wl,--auxiliary=" + dep.string()}, nullptr,
       "would run code (DT_AUXILIARY)"},
      {"audit", routine_c(), 21, false, {"-Wl,--audit=" + dep.string()}, nullptr, "would run code (DT_AUDIT)"},
      {"depaudit", routine_c(), 21, false, {"-Wl,--depaudit=" + dep.string()}, nullptr,
       "would run code (DT_DEPAUDIT)"},
      {"abi-by-call",
       touch + "volatile uint32_t abi_base = 20;\n"
               "uint32_t overlay_abi(void) { touch(); return abi_base + 1; }\n" + routine_c(),
       kNoAbi, false, {}, nullptr, "ABI/flavor mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path so = root_ / c.name / "00120000_00000000.so";
    ASSERT_TRUE(build_library(so, overlay_source(c.body, c.abi), c.startfiles, c.link));
    if (c.patch) {
      ElfBytes e(so);
      c.patch(e);
    }
    ASSERT_NO_FATAL_FAILURE(write_text(manifest_of(so), manifest()));
    EXPECT_EQ(load_one_dll(so.c_str()), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find(c.message), std::string::npos)
        << overlay_loader_last_msg();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(dlopen(dep.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    fs::remove(marker);  // a failing row does not fail the next ones
  }
  EXPECT_EQ(overlay_loader_registered_count(), 0);
  dlclose(sysish);
  dlclose(plain);
}

// A dependency named by a link in a system folder is one the loader finds
// without searching only when the link leads to a library the program has
// loaded: libstdc++.so.6 (a link to the versioned file mapped here) loads;
// libbz2.so.1.0, a link there too but to a library nobody loaded, is
// refused.
TEST_F(OverlayLoad, ADependencyThroughASystemLinkMustLeadToALoadedLibrary) {
  place_routine();
  init_loader();
  ASSERT_EQ(dlopen("libbz2.so.1.0", RTLD_NOW | RTLD_NOLOAD), nullptr) << "the fixture needs it unloaded";
  struct {
    const char* name;
    const char* library;
    const char* message;  // null: it loads
  } cases[] = {
      {"loaded", "-l:libstdc++.so.6", nullptr},
      {"not-loaded", "-l:libbz2.so.1.0", "would run code (DT_NEEDED libbz2.so.1.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path so = root_ / c.name / "00120000_00000000.so";
    ASSERT_TRUE(build_library(so, overlay_source(routine_c()), false, {"-Wl,--no-as-needed", c.library}));
    ASSERT_NO_FATAL_FAILURE(write_text(manifest_of(so), manifest()));
    EXPECT_EQ(load_one_dll(so.c_str()), c.message ? 0 : 1) << overlay_loader_last_msg();
    if (c.message) {
      EXPECT_NE(std::string(overlay_loader_last_msg()).find(c.message), std::string::npos)
          << overlay_loader_last_msg();
    }
    overlay_loader_reset_for_tests();
    init_loader();
  }
  EXPECT_EQ(dlopen("libbz2.so.1.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The checks read what the loader reads (the program headers and the
// tables they lead to); the section headers must tell the same story, or
// the library is refused though nothing else is wrong with it.
TEST_F(OverlayLoad, ALibraryWhoseSectionAndProgramHeadersDisagreeIsRefused) {
  place_routine();
  init_loader();
  struct Case {
    const char* name;
    Patch patch;
    const char* message;  // null: it loads
  } cases[] = {
      {"as-built", [](ElfBytes&) {}, nullptr},
      {"dynamic-retyped", retype_dynamic_section, "disagree on the dynamic table"},
      {"dynamic-moved",
       [](ElfBytes& e) {
         e.sections([](Elf64_Shdr& s, const char*) {
           if (s.sh_type == SHT_DYNAMIC) s.sh_addr += 16;
         });
       },
       "disagree on the dynamic table"},
      {"dynsym-short",
       [](ElfBytes& e) {
         e.sections([](Elf64_Shdr& s, const char*) {
           if (s.sh_type == SHT_DYNSYM) s.sh_size -= sizeof(Elf64_Sym);
         });
       },
       "disagree on the dynamic symbols"},
      {"dynstr-short",
       [](ElfBytes& e) {
         e.sections([](Elf64_Shdr& s, const char* name) {
           if (std::strcmp(name, ".dynstr") == 0) s.sh_size -= 1;
         });
       },
       "disagree on the dynamic strings"},
      {"dynamic-at-another-offset",
       [](ElfBytes& e) {
         e.sections([](Elf64_Shdr& s, const char*) {
           if (s.sh_type == SHT_DYNAMIC) s.sh_offset += 16;
         });
       },
       "disagree on the dynamic table"},
      {"text-elsewhere",
       [](ElfBytes& e) {
         e.sections([](Elf64_Shdr& s, const char* name) {
           if (std::strcmp(name, ".text") == 0) s.sh_offset += 16;
         });
       },
       "disagree on a loaded section's place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path so = make(root_ / c.name / "00120000_00000000.so", routine_c());
    {
      ElfBytes e(so);
      c.patch(e);
    }
    EXPECT_EQ(load_one_dll(so.c_str()), c.message ? 0 : 1) << overlay_loader_last_msg();
    if (c.message) {
      EXPECT_NE(std::string(overlay_loader_last_msg()).find(c.message), std::string::npos)
          << overlay_loader_last_msg();
    }
  }
}

// The ABI value may be a data symbol: read from the file, never called.
TEST_F(OverlayLoad, AnAbiConstantInDataIsReadFromTheFile) {
  place_routine();
  init_loader();
  const fs::path so = root_ / "data" / "00120000_00000000.so";
  ASSERT_TRUE(build_library(so, overlay_source("const uint32_t overlay_abi = 21;\n" + routine_c(), kNoAbi)));
  write_text(manifest_of(so), manifest());
  EXPECT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
  EXPECT_EQ(overlay_loader_registered_count(), 1);
}

// The pair id is read from the file the same way and must match the
// manifest's "P" line.
TEST_F(OverlayLoad, ThePairIdIsReadFromTheFile) {
  place_routine();
  init_loader();
  struct Case {
    const char* name;
    const char* pair;
    int loaded;
  } cases[] = {
      {"same", "uint64_t overlay_pair_id(void) { return 0x1122334455667788ull; }\n", 1},
      {"other", "uint64_t overlay_pair_id(void) { return 0x1122334455667789ull; }\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path so = root_ / c.name / "00120000_00000000.so";
    ASSERT_TRUE(build_library(so, overlay_source(std::string(c.pair) + routine_c())));
    ASSERT_NO_FATAL_FAILURE(write_text(manifest_of(so), "P 1122334455667788\n" + manifest()));
    EXPECT_EQ(load_one_dll(so.c_str()), c.loaded) << overlay_loader_last_msg();
    if (!c.loaded) {
      EXPECT_NE(std::string(overlay_loader_last_msg()).find("pair mismatch"), std::string::npos);
    }
  }
}

TEST_F(OverlayLoad, ValidFunctionRunsNativelyAndSetsPc) {
  place_routine();
  init_loader();
  const fs::path so = make(root_ / "lib" / "00120000_00000001.so", routine_c());
  ASSERT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
  EXPECT_EQ(overlay_loader_registered_count(), 1);
  EXPECT_EQ(overlay_loader_is_candidate(kOff), 1);
  set_args();
  ASSERT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1);
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(ctx.gpr[2], 84u);
  EXPECT_EQ(ctx.gpr[3], 91u);
  EXPECT_EQ(ram_word(0x130040), 84u);
  EXPECT_EQ(calls_of(so), 1u);
  EXPECT_EQ(overlay_loader_get_inprogress(), 0u);
  std::vector<char> buf(1 << 16);
  overlay_loader_dump_native_ring(buf.data(), static_cast<int>(buf.size()));
  const auto ring = nlohmann::json::parse(buf.data());
  EXPECT_EQ(ring["calls_total"], 1);
  ASSERT_EQ(ring["recent"].size(), 1u);
  EXPECT_EQ(ring["recent"][0]["addr"], "0x00120000");
  EXPECT_EQ(ring["recent"][0]["returned"], 1);
  overlay_loader_dump_candidates(buf.data(), static_cast<int>(buf.size()));
  const auto cands = nlohmann::json::parse(buf.data());
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0]["state"], 0);
  EXPECT_EQ(cands[0]["match"], 1);
  // A tiny buffer is cut, never overrun.
  char small[8];
  overlay_loader_dump_native_ring(small, sizeof small);
  EXPECT_LT(std::strlen(small), sizeof small);
  // The service table as the library sees it: slot 7 is null, slot 0 the
  // nested call.
  void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto slot = reinterpret_cast<const void* (*)(int)>(dlsym(h, "fixture_slot"));
  EXPECT_EQ(slot(7), nullptr);
  EXPECT_EQ(slot(0), reinterpret_cast<const void*>(&overlay_dispatch_call_probed));
  dlclose(h);
}

TEST_F(OverlayLoad, StoresMakeItStaleAndWritingBackRevalidates) {
  place_routine();
  init_loader();
  const fs::path so = make(root_ / "lib" / "00120000_00000002.so", routine_c());
  ASSERT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
  set_args();
  // The same value written again: a rehash, no invalidation.
  psx_write_word(kEntry + 4, routine_[1]);
  ASSERT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1);
  u64 rehashes = 0;
  overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, &rehashes, nullptr, nullptr);
  EXPECT_EQ(rehashes, 1u);
  int invalidations = 0, revalidations = 0;
  overlay_loader_get_counters(nullptr, &invalidations, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, &revalidations);
  EXPECT_EQ(invalidations, 0);

  psx_write_word(kEntry + 4, 0);  // nop in place of the shift
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
  EXPECT_EQ(overlay_loader_registered_count(), 0);
  psx_write_word(kEntry + 4, routine_[1]);
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1);
  overlay_loader_get_counters(nullptr, &invalidations, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, &revalidations);
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(revalidations, 1);
  EXPECT_EQ(overlay_loader_registered_count(), 1);
  EXPECT_EQ(calls_of(so), 2u);
}

// The manifest's range stops at the `jr ra`, leaving its delay slot out: the
// bytes match the CRC, but the function never counts as valid, neither at
// registration nor when a store makes the loader look at it again.
TEST_F(OverlayLoad, AStaleFunctionWhoseDelaySlotIsOutsideItsRangesStaysStale) {
  place_routine();
  init_loader();
  const fs::path so = root_ / "lib" / "00120000_00000004.so";
  ASSERT_TRUE(build_library(so, overlay_source(routine_c())));
  const std::vector<u32> first4(routine_.begin(), routine_.begin() + 4);
  write_text(manifest_of(so), manifest_line(kEntry, crc_of(first4), kEntry, 0x10));
  ASSERT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0) << "stale from the start";
  u64 rehashes = 0;
  int revalidations = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The same bytes written again (then the slot word itself): the CRC
    // matches, the delay-slot rule still fails.
    psx_write_word(kEntry + (round ? 0x10 : 4), routine_[round ? 4 : 1]);
    set_args();
    EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
    EXPECT_EQ(overlay_loader_registered_count(), 0);
  }
  overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, &rehashes, nullptr, nullptr);
  EXPECT_GE(rehashes, 1u) << "the store made the loader look again";
  overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &revalidations);
  EXPECT_EQ(revalidations, 0);
  EXPECT_EQ(calls_of(so), 0u);
}

// The same rule on the lazy path: a cache library whose manifest leaves
// the delay slot out of its range is never chosen, neither when its entry
// is first looked at (RAM does not hold the routine yet) nor when stores
// bring the bytes its CRC was made from and the entry is looked at again.
// The same library with the slot inside its range, or in its next range,
// loads; the cache entry matches RAM only while every one of its entries
// keeps the rule.
TEST_F(OverlayLoad, ALazyEntryWhoseDelaySlotIsOutsideItsRangesIsNeverLoaded) {
  const fs::path lib = root_ / "lib" / "00120000_00000070.so";
  ASSERT_TRUE(build_library(lib, overlay_source(routine_c())));
  const fs::path lib2 = root_ / "lib2" / lib.filename();  // a second function too
  ASSERT_TRUE(build_library(lib2, overlay_source(routine_c() + "void func_80120004(CPUState* c) { (void)c; }\n")));
  const auto crc_words = [&](long from, long to) {
    return crc_of(std::vector<u32>(routine_.begin() + from, routine_.begin() + to));
  };
  const std::string whole = manifest_line(kEntry, crc_words(0, 5), kEntry, 0x14);
  char split[96];
  std::snprintf(split, sizeof split, "F %08X %08X\nR %08X 10\nR %08X 4\n", kEntry, crc_words(0, 5),
                kEntry, kEntry + 0x10);
  struct Case {
    const char* name;
    const fs::path& lib;
    std::string manifest;
    int cached;  // overlay_loader_has_cached_crc once the routine is in RAM
    int loads;
  } cases[] = {
      {"slot-outside", lib, manifest_line(kEntry, crc_words(0, 4), kEntry, 0x10), 0, 0},
      {"slot-inside", lib, whole, 1, 1},
      {"slot in the next range", lib, split, 1, 1},
      {"another entry's slot outside, listed first", lib2,
       manifest_line(kEntry + 4, crc_words(1, 4), kEntry + 4, 0xC) + whole, 0, 1},
      {"another entry's slot outside, listed last", lib2,
       whole + manifest_line(kEntry + 4, crc_words(1, 4), kEntry + 4, 0xC), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_loader_reset_for_tests();
    std::memset(memory_get_ram_ptr() + kOff, 0, routine_.size() * 4);
    init_loader();
    const fs::path so = tier(2) / lib.filename();
    fs::create_directories(tier(2));
    fs::copy_file(c.lib, so);
    ASSERT_NO_FATAL_FAILURE(write_text(manifest_of(so), c.manifest));
    overlay_loader_rescan();
    set_args();
    EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0) << "the routine is not in RAM yet";
    for (size_t i = 0; i < routine_.size(); ++i) psx_write_word(kEntry + 4 * static_cast<u32>(i), routine_[i]);
    dirty_ram_mark_executable_range(kOff, static_cast<u32>(routine_.size() * 4));
    EXPECT_EQ(overlay_loader_has_cached_crc(0x120000, 0x70), c.cached);
    set_args();
    EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), c.loads) << overlay_loader_last_msg();
    int dlls = -1;
    overlay_loader_get_counters(&dlls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
    EXPECT_EQ(dlls, c.loads) << "libraries loaded";
    fs::remove_all(tier(2));  // the next start-up scans an empty cache
  }
}

TEST_F(OverlayLoad, StoreIntoRunningCodeBlacklistsIt) {
  place_routine();
  init_loader();
  // While it runs the function rewrites its own first word (same bytes).
  const std::string extra = "  c->write_word(0x80120000u, " + std::to_string(routine_[0]) + "u);\n";
  const fs::path so = make(root_ / "lib" / "00120000_00000003.so", routine_c(0, extra.c_str()));
  ASSERT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
  set_args();
  ASSERT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1);  // the running call finishes
  EXPECT_STREQ(overlay_loader_last_msg(), "blacklist self-mod entry 0x00120000 (write 0x00120000)");
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
  EXPECT_EQ(calls_of(so), 1u);
  u32 selfmod = 0;
  overlay_loader_get_reload_debug(nullptr, &selfmod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(selfmod, 1u);
}

TEST_F(OverlayLoad, LazyLoadPrefersGccThenTheNewerFile) {
  place_routine();
  init_loader();
  const fs::path tcc = make(tier(1) / "00120000_00000010.so", routine_c());
  const fs::path gcc_old = make(tier(2) / "00120000_00000011.so", routine_c());
  const fs::path gcc_new = make(tier(2) / "00120000_00000012.so", routine_c());
  // The tcc file is the newest of all; the older gcc file has the greater name.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(tcc, now);
  fs::last_write_time(gcc_new, now - std::chrono::seconds(10));
  fs::last_write_time(gcc_old, now - std::chrono::seconds(20));
  fs::rename(gcc_old, tier(2) / "00120000_00000013.so");
  fs::rename(manifest_of(gcc_old), manifest_of(tier(2) / "00120000_00000013.so"));
  overlay_loader_rescan();
  EXPECT_EQ(overlay_loader_lazy_manifest_count(), 3);
  set_args();
  ASSERT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1) << overlay_loader_last_msg();
  EXPECT_EQ(calls_of(gcc_new), 1u);
  EXPECT_EQ(calls_of(tier(2) / "00120000_00000013.so"), 0u);
  EXPECT_EQ(calls_of(tcc), 0u);
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("00120000_00000012.so -> 1 candidates"),
            std::string::npos);
}

// The lazy index holds 65,536 entries and 524,288 page links in all. A
// manifest that would take more than its share is refused by name, and the
// library scanned after it (the routine's) is still indexed and loads; one
// that fits exactly beside it is indexed too.
TEST_F(OverlayLoad, AManifestOverItsShareOfTheLazyIndexIsRefusedByName) {
  place_routine();
  const fs::path lib = make(root_ / "lib" / "00120000_00000060.so", routine_c());
  struct Case {
    const char* name;
    int functions;  // each an entry of its own
    u32 length;     // of each function's one range, from RAM's start
    u32 last_length;
    int indexed;  // lazy entries in all; 1 when the big manifest is refused
    bool split = false;  // each function's range cut in two inside its first page
  } cases[] = {
      {"entries-fit", 65535, 4, 4, 65536},
      {"entries-over", 65536, 4, 4, 1},
      // 1023 functions over all 512 pages and one over 511, with the
      // routine's one page: 524,288 links.
      {"page-links-fit", 1024, 0x200000, 0x1FF000, 1025},
      {"page-links-over", 1024, 0x200000, 0x200000, 1},
      // A page that two ranges of one function touch is one link.
      {"page-links-fit, a page touched twice", 1024, 0x200000, 0x1FF000, 1025, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_loader_reset_for_tests();
    init_loader();
    fs::create_directories(tier(2));
    // Scanned first: the gcc tier, the lowest name.
    const fs::path big = tier(2) / "00000000_00000061.so";
    const fs::path routine = tier(2) / lib.filename();
    fs::copy_file(lib, big);
    fs::copy_file(lib, routine);
    fs::copy_file(manifest_of(lib), manifest_of(routine));
    std::string text;
    text.reserve(static_cast<size_t>(c.functions) * 32);
    char line[64];
    for (int i = 0; i < c.functions; ++i) {
      const u32 entry = 0x80000000u + 4u * static_cast<u32>(i);
      const bool by_entry = c.length == 4;
      const u32 length = i + 1 == c.functions ? c.last_length : c.length;
      if (c.split)
        std::snprintf(line, sizeof line, "F %08X 0\nR 80000000 100\nR 80000100 %X\n", entry, length - 0x100);
      else
        std::snprintf(line, sizeof line, "F %08X 0\nR %08X %X\n", entry, by_entry ? entry : 0x80000000u, length);
      text += line;
    }
    ASSERT_NO_FATAL_FAILURE(write_text(manifest_of(big), text));
    overlay_loader_rescan();
    const bool refused = c.indexed == 1;
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), c.indexed);
    EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), refused ? 1 : 0);
    const std::string msg = overlay_loader_last_msg();
    EXPECT_EQ(msg.find("refusing the manifest of " + big.string()) != std::string::npos, refused) << msg;
    set_args();
    EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1) << overlay_loader_last_msg();
    fs::remove_all(tier(2));  // the next start-up scans an empty cache
  }
}

TEST_F(OverlayLoad, LazyDumpListsTheCacheEntriesOfAnAddress) {
  place_routine();
  cache_ = root_ / "ca\"che";  // the file name must come out quoted
  init_loader();
  make(tier(2) / "00120000_00000012.so", routine_c());
  overlay_loader_rescan();
  std::vector<char> buf(1 << 16);
  auto dump = [&](u32 address) {
    const int n = overlay_loader_dump_lazy_at(address, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf.data())));
    return nlohmann::json::parse(buf.data());
  };
  char region[16];
  std::snprintf(region, sizeof region, "0x%08X", overlay_region_base(kOff));
  auto d = dump(kEntry);
  EXPECT_EQ(d["recovered_region"], region);
  ASSERT_EQ(d["entries"].size(), 1u);
  auto e = d["entries"][0];
  const std::string file = e["file"];
  EXPECT_NE(file.find("ca\"che"), std::string::npos) << file;
  EXPECT_NE(file.find("00120000_00000012.so"), std::string::npos) << file;
  EXPECT_EQ(e["region"], "0x00120000");
  EXPECT_EQ(e["funcs"], 1);
  EXPECT_EQ(e["indexed"], 1);
  EXPECT_EQ(e["loaded"], 0);
  EXPECT_EQ(e["match"], 1);
  EXPECT_EQ(e["contains"], 1);
  EXPECT_EQ(e["crc"], e["live"]);
  // The lazy load marks it loaded; changed code no longer matches.
  set_args();
  ASSERT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1) << overlay_loader_last_msg();
  EXPECT_EQ(dump(kEntry)["entries"][0]["loaded"], 1);
  memory_get_ram_ptr()[kOff + 4] ^= 1;
  e = dump(kEntry & 0x1FFFFFFFu)["entries"][0];
  EXPECT_EQ(e["match"], 0);
  EXPECT_NE(e["crc"], e["live"]);
  // Only entries at the address itself are listed.
  EXPECT_TRUE(dump(kEntry + 4)["entries"].empty());
  // A short buffer keeps the head and closes nothing it cannot fit.
  char small[40];
  overlay_loader_dump_lazy_at(kEntry, small, sizeof small);
  EXPECT_LT(std::strlen(small), sizeof small);
}

TEST_F(OverlayLoad, ALibraryInAFolderOthersCanWriteIsNeverLoaded) {
  place_routine();
  init_loader();
  const fs::path marker = root_ / "constructor_ran";
  const std::string ctor = "__attribute__((constructor)) static void planted(void) {\n"
                           "  FILE* f = fopen(\"" + marker.string() + "\", \"w\"); if (f) fclose(f);\n}\n";
  const fs::path so = make(tier(2) / "00120000_00000020.so", "#include <stdio.h>\n" + ctor + routine_c());
  fs::permissions(tier(2), fs::perms::all);  // world-writable
  overlay_loader_rescan();
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
  EXPECT_EQ(load_one_dll(so.c_str()), 0);
  EXPECT_FALSE(fs::exists(marker));
  // Also a library outside the cache, in a folder anyone may write.
  const fs::path open_dir = root_ / "open";
  fs::create_directories(open_dir);
  fs::copy_file(so, open_dir / so.filename());
  fs::copy_file(manifest_of(so), manifest_of(open_dir / so.filename()));
  fs::permissions(open_dir, fs::perms::all);
  EXPECT_EQ(load_one_dll((open_dir / so.filename()).c_str()), 0);
  EXPECT_FALSE(fs::exists(marker));
  fs::permissions(tier(2), fs::perms(0755));
}

// Either write bit alone is enough to refuse: the cache tier, a library's
// own folder outside the cache, or the library file itself.
TEST_F(OverlayLoad, GroupOrOthersWriteBitAloneRefusesTheLibrary) {
  place_routine();
  init_loader();
  const fs::path lib = make(root_ / "lib" / "00120000_00000021.so", routine_c());
  struct Case {
    const char* name;
    fs::perms mode;
  } modes[] = {{"group", fs::perms(0775)}, {"others", fs::perms(0757)}};
  for (const Case& c : modes) {
    SCOPED_TRACE(c.name);
    // The cache tier is refused at the scan.
    overlay_loader_reset_for_tests();
    init_loader();
    fs::remove_all(tier(2));
    fs::create_directories(tier(2));
    const fs::path so = tier(2) / lib.filename();
    fs::copy_file(lib, so);
    fs::copy_file(manifest_of(lib), manifest_of(so));
    fs::permissions(tier(2), c.mode);
    overlay_loader_rescan();
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("refusing overlay cache folder"),
              std::string::npos)
        << overlay_loader_last_msg();
    set_args();
    EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
    EXPECT_EQ(overlay_loader_registered_count(), 0);
    EXPECT_EQ(load_one_dll(so.c_str()), 0);
    fs::permissions(tier(2), fs::perms(0755));
    // Any folder from the cache root down to the tier: the scan indexes the
    // library, loading it is refused (another user could swap the tier).
    for (const fs::path& dir : {cache_, cache_ / "GAME", cache_ / "GAME" / "gcc", cache_ / "GAME" / "gcc" / "linux-x64"}) {
      SCOPED_TRACE(dir.string());
      fs::permissions(dir, c.mode);
      overlay_loader_rescan();
      set_args();
      EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
      EXPECT_EQ(load_one_dll(so.c_str()), 0);
      EXPECT_NE(std::string(overlay_loader_last_msg()).find("folder is writable"), std::string::npos)
          << overlay_loader_last_msg();
      fs::permissions(dir, fs::perms(0755));
    }
    // Above the cache root a shared folder is no concern: with every folder
    // of the cache private again it loads (the cases are the modes alone).
    fs::permissions(root_, c.mode);
    overlay_loader_rescan();
    set_args();
    EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1) << overlay_loader_last_msg();
    fs::permissions(root_, fs::perms(0755));

    // A folder outside the cache (its name starts as the cache's does).
    overlay_loader_reset_for_tests();
    init_loader();
    const fs::path dir = cache_.string() + "_" + c.name;
    fs::create_directories(dir);
    fs::copy_file(lib, dir / lib.filename(), fs::copy_options::overwrite_existing);
    fs::copy_file(manifest_of(lib), manifest_of(dir / lib.filename()), fs::copy_options::overwrite_existing);
    fs::permissions(dir, c.mode);
    EXPECT_EQ(load_one_dll((dir / lib.filename()).c_str()), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("folder is writable"), std::string::npos)
        << overlay_loader_last_msg();
    fs::permissions(dir, fs::perms(0755));

    // The file itself, in a private folder.
    fs::permissions(dir / lib.filename(), c.mode & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                              ~fs::perms::others_exec);
    EXPECT_EQ(load_one_dll((dir / lib.filename()).c_str()), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("file is writable"), std::string::npos)
        << overlay_loader_last_msg();
    fs::permissions(dir / lib.filename(), fs::perms(0644));
    // Outside the cache only the library's own folder counts, not the one
    // above it.
    fs::permissions(root_, c.mode);
    EXPECT_EQ(load_one_dll((dir / lib.filename()).c_str()), 1) << overlay_loader_last_msg();
    fs::permissions(root_, fs::perms(0755));
  }
  fs::permissions(tier(2), fs::perms(0755));
}

// A cache root given through a symbolic link is the folder it leads to:
// every folder from the library's up to that one must still be private.
TEST_F(OverlayLoad, ACacheRootReachedThroughALinkKeepsEveryFolderChecked) {
  place_routine();
  fs::create_directories(cache_);
  const fs::path link = root_ / "cache_link";
  fs::create_directory_symlink(cache_, link);
  overlay_loader_init(link.c_str(), "GAME", 0x1234u);
  const fs::path so = make(tier(2) / "00120000_00000023.so", routine_c());
  for (const fs::path& dir : {cache_, cache_ / "GAME"}) {
    SCOPED_TRACE(dir.string());
    fs::permissions(dir, fs::perms(0757));
    EXPECT_EQ(load_one_dll(so.c_str()), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("folder is writable"), std::string::npos)
        << overlay_loader_last_msg();
    fs::permissions(dir, fs::perms(0755));
  }
  EXPECT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
}

// A folder or library file of another user is refused like a writable one
// (root's own are fine). Only root can give a file another owner.
TEST_F(OverlayLoad, AFolderOrLibraryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  constexpr uid_t kOther = 65534;
  place_routine();
  init_loader();
  const fs::path so = make(tier(2) / "00120000_00000022.so", routine_c());
  const auto refused = [&](const fs::path& owned, const char* why) {
    SCOPED_TRACE(owned.string());
    ASSERT_EQ(::chown(owned.c_str(), kOther, gid_t(-1)), 0);
    overlay_loader_reset_for_tests();
    init_loader();
    EXPECT_EQ(load_one_dll(so.c_str()), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find(why), std::string::npos)
        << overlay_loader_last_msg();
    ASSERT_EQ(::chown(owned.c_str(), ::getuid(), gid_t(-1)), 0);
  };
  refused(tier(2), "folder is writable");
  refused(cache_ / "GAME", "folder is writable");
  refused(so, "file is writable");
  // The tier of another user is not even scanned.
  ASSERT_EQ(::chown(tier(2).c_str(), kOther, gid_t(-1)), 0);
  overlay_loader_reset_for_tests();
  init_loader();
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("refusing overlay cache folder"),
            std::string::npos)
      << overlay_loader_last_msg();
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
  EXPECT_EQ(overlay_loader_registered_count(), 0);
  ASSERT_EQ(::chown(tier(2).c_str(), ::getuid(), gid_t(-1)), 0);
  overlay_loader_reset_for_tests();
  init_loader();
  EXPECT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
}

TEST_F(OverlayLoad, ShadowDiffReportsAnInjectedDifference) {
  place_routine();
  init_loader();
  overlay_loader_set_diff_mode(1);
  const fs::path so = make(root_ / "lib" / "00120000_00000030.so", routine_c(1));
  ASSERT_EQ(load_one_dll(so.c_str()), 1) << overlay_loader_last_msg();
  set_args();
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kEntry, kStop), 1);
  // The interpreted result stands.
  EXPECT_EQ(ctx.gpr[2], 84u);
  EXPECT_EQ(ram_word(0x130040), 84u);
  u64 calls = 0, divergences = 0;
  u32 detail = 0;
  overlay_loader_get_shadow_summary(&calls, &divergences, &detail);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(divergences, 1u);
  EXPECT_EQ(detail, 0x120000u);
  std::vector<char> buf(1 << 16);
  overlay_loader_dump_shadow(buf.data(), static_cast<int>(buf.size()));
  const auto j = nlohmann::json::parse(buf.data());
  ASSERT_EQ(j["records"].size(), 1u);
  EXPECT_EQ(j["records"][0]["kind"], 2);
  EXPECT_EQ(j["records"][0]["index"], 2);
  EXPECT_EQ(j["records"][0]["reg_native"], "0x00000055");
  overlay_loader_dump_shadow_detail(buf.data(), static_cast<int>(buf.size()));
  const auto d = nlohmann::json::parse(buf.data());
  ASSERT_GE(d["regs"].size(), 1u);
  EXPECT_EQ(d["regs"][0]["name"], "v0");
  // Interpreted from now on.
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
}

TEST_F(OverlayLoad, FingerprintFileIsAJsonArrayOfTheRecords) {
  OverlayRegSnapshot before;
  set_args();
  overlay_regs_snap(&before, &ctx);
  ctx.gpr[2] = 84;
  const u32 crc = overlay_fp_log(kEntry, &before, &ctx, 1);
  OverlayRegSnapshot after;
  overlay_regs_snap(&after, &ctx);
  EXPECT_EQ(crc, overlay_regs_crc(&after));
  const fs::path file = root_ / "fp.json";
  ASSERT_GE(overlay_loader_write_fp_file(file.c_str()), 1);
  std::ifstream in(file);
  const auto j = nlohmann::json::parse(in);
  const auto& last = j.back();
  EXPECT_EQ(last["addr"], "0x00120000");
  EXPECT_EQ(last["native"], 1);
  EXPECT_EQ(last["out_regs"][2], "0x00000054");
  EXPECT_EQ(last["in_regs"].size(), 34u);
  EXPECT_EQ(overlay_loader_write_fp_file((root_ / "no" / "such" / "x").c_str()), -1);
}

TEST_F(OverlayLoad, NativeBlockListAndSwitch) {
  place_routine();
  init_loader();
  const fs::path so = make(root_ / "lib" / "00120000_00000040.so", routine_c());
  ASSERT_EQ(load_one_dll(so.c_str()), 1);
  EXPECT_EQ(overlay_loader_native_block_add(kEntry), 1u);
  EXPECT_EQ(overlay_loader_native_block_add(kEntry), 1u);
  set_args();
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
  EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
  overlay_loader_native_block_clear();
  for (u32 i = 0; i < 64; ++i) overlay_loader_native_block_add(0x1000 + 4 * i);
  EXPECT_EQ(overlay_loader_native_block_add(0x2000), 0xFFFFFFFFu);
  overlay_loader_native_block_clear();
  overlay_loader_set_native_exec(0);
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 0);
  overlay_loader_set_native_exec(1);
  EXPECT_EQ(overlay_loader_dispatch(&ctx, kEntry), 1);
}

// A guest program copies the routine into RAM and calls it: interpreted
// without an overlay, natively with one, the same registers and RAM.
TEST_F(OverlayLoad, CopiedRoutineGivesTheSameResultInterpretedAndNative) {
  const char* program = R"(
        lui   $t0, 0x8011
        lui   $t1, 0x8012
        addiu $t2, $zero, 5
copy:   lw    $t3, 0($t0)
        addiu $t0, $t0, 4
        addiu $t2, $t2, -1
        sw    $t3, 0($t1)
        bne   $t2, $zero, copy
        addiu $t1, $t1, 4
        move  $s7, $ra
        lui   $t9, 0x8012
        addiu $a0, $zero, 20
        addiu $a1, $zero, 22
        jalr  $t9
        lui   $a2, 0x8013
        addiu $s1, $v1, 1
        jr    $s7
        nop
)";
  struct Outcome {
    std::array<u32, 32> gpr;
    std::vector<u8> ram;
  };
  auto run_once = [&](bool with_overlay) {
    CoreTest::SetUp();
    overlay_loader_reset_for_tests();
    if (with_overlay) {
      fs::remove_all(cache_);
      init_loader();
      make(tier(2) / "00120000_00000050.so", routine_c());
      overlay_loader_rescan();
    }
    EXPECT_TRUE(load("ovl_copy", program, 0x80100000));
    std::memcpy(memory_get_ram_ptr() + 0x110000, routine_.data(), routine_.size() * 4);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(ctx.pc, kStop);
    Outcome o;
    std::copy(std::begin(ctx.gpr), std::end(ctx.gpr), o.gpr.begin());
    o.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
    return o;
  };
  const Outcome interp = run_once(false);
  EXPECT_EQ(interp.gpr[17], 92u);  // s1 = v1 + 1
  const Outcome native = run_once(true);
  EXPECT_EQ(calls_of(tier(2) / "00120000_00000050.so"), 1u) << overlay_loader_last_msg();
  for (int r = 1; r < 32; ++r) EXPECT_EQ(native.gpr[r], interp.gpr[r]) << "r" << r;
  EXPECT_TRUE(native.ram == interp.ram);
}

}  // namespace
}  // namespace ovltest
