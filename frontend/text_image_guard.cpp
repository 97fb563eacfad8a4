#include "frontend/text_image_guard.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "disc/iso_reader.h"
#include "platform/file_util.h"

static constexpr u64 kExeHeaderBytes = 2048;
// No executable text is larger than main RAM; a bigger file is not an EXE
// and is never allocated for.
static constexpr u64 kMaxTextBytes = 2u << 20;

// The registered block; kept reachable for the whole run. A later call (a
// test) frees the block it replaces once the new one is registered.
static u8* s_text_image = nullptr;

static void register_text(u32 load_address, u8* block, u32 size) {
  dirty_ram_register_text_image(load_address & 0x1FFFFFFF, block, size);
  delete[] s_text_image;
  s_text_image = block;
}

static void say_too_large(const std::string& what, u64 size) {
  std::fprintf(stderr,
               "korvalith: %s is %llu bytes, larger than an executable can be; not used for the "
               "text image guard\n",
               what.c_str(), static_cast<unsigned long long>(size));
}

static bool arm_from_local_exe(const std::string& exe_path, u32 load_address) {
  // Regular files only: a FIFO named as the EXE would block the start.
  u64 file_size = 0;
  const int fd = platform::open_regular_file(exe_path, &file_size);
  if (fd < 0) return false;
  bool ok = false;
  u8* block = nullptr;
  const u64 text_size = file_size > kExeHeaderBytes ? file_size - kExeHeaderBytes : 0;
  if (text_size > kMaxTextBytes) {
    say_too_large(exe_path, file_size);
  } else if (text_size > 0 && (block = new (std::nothrow) u8[text_size]) != nullptr) {
    ok = platform::read_fully_at(fd, kExeHeaderBytes, block, size_t(text_size));
  }
  ::close(fd);
  if (!ok) {
    delete[] block;
    return false;
  }
  register_text(load_address, block, u32(text_size));
  std::printf("korvalith: text image guard armed (0x%08X..0x%08X, local EXE)\n", load_address,
              load_address + u32(text_size));
  return true;
}

// The last component of a path written with either separator.
static std::string last_component(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string boot_path_from_system_cnf(const char* text, size_t size) {
  std::string lower(text, size);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  size_t i = lower.find("cdrom:");
  if (i == std::string::npos) return {};
  i += 6;
  while (i < size && (text[i] == '\\' || text[i] == '/')) ++i;
  std::string path;
  for (; i < size && path.size() < 65; ++i) {
    const char c = text[i];
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
    path += c;
  }
  return path;
}

static std::string boot_path_on_disc(PS1::ISOReader& iso) {
  char cnf[2048] = {};
  const u64 got = iso.ReadFile("SYSTEM.CNF", reinterpret_cast<u8*>(cnf), sizeof cnf - 1);
  return boot_path_from_system_cnf(cnf, size_t(got));
}

// Which disc file holds the boot executable: the local EXE's name, else
// SYSTEM.CNF's boot file. The boot file is looked for by name in the root,
// then by its folder path, since discs may keep it one folder down.
static bool choose_disc_exe(PS1::ISOReader& iso, const std::string& exe_path,
                            std::string& read_path, std::string& name) {
  PS1::ISOFileEntry entry;
  if (!exe_path.empty()) {
    name = last_component(exe_path);
    if (!name.empty() && iso.FindFile(name, entry)) {
      read_path = name;
      return true;
    }
  }
  const std::string boot = boot_path_on_disc(iso);
  name = last_component(boot);
  if (name.empty()) return false;
  for (const std::string& p : {name, boot}) {
    if (iso.FindFile(p, entry)) {
      read_path = p;
      return true;
    }
  }
  return false;
}

static bool arm_from_disc(const std::string& exe_path, u32 load_address,
                          const std::string& disc_path) {
  PS1::ISOReader iso;
  if (!iso.Open(disc_path)) return false;
  std::string read_path, name;
  if (!choose_disc_exe(iso, exe_path, read_path, name)) return false;
  PS1::ISOFileEntry entry;
  if (!iso.FindFile(read_path, entry) || entry.data_length <= kExeHeaderBytes) return false;
  if (entry.data_length - kExeHeaderBytes > kMaxTextBytes) {
    say_too_large(disc_path + ": " + name, entry.data_length);
    return false;
  }
  u8* file = new (std::nothrow) u8[entry.data_length];
  if (!file) return false;
  const u64 got = iso.ReadFile(read_path, file, entry.data_length);
  if (got <= kExeHeaderBytes) {
    delete[] file;
    return false;
  }
  const u32 text_size = u32(got - kExeHeaderBytes);
  u8* block = new (std::nothrow) u8[text_size];
  if (!block) {
    delete[] file;
    return false;
  }
  std::memcpy(block, file + kExeHeaderBytes, text_size);
  delete[] file;
  register_text(load_address, block, text_size);
  std::printf("korvalith: text image guard armed (0x%08X..0x%08X, disc %s)\n", load_address,
              load_address + text_size, name.c_str());
  return true;
}

void arm_text_image_guard(const std::string& exe_path, u32 load_address,
                          const std::string& disc_path) {
  // The code-validity check cannot take an image outside RAM; handing it
  // one would leave it holding the image this call replaces, freed.
  if ((load_address & 0x1FFFFFFF) >= kRamSize) {
    std::printf("korvalith: WARNING: text image guard NOT armed (load address 0x%08X is outside "
                "RAM)\n",
                load_address);
    return;
  }
  if (!exe_path.empty() && arm_from_local_exe(exe_path, load_address)) return;
  if (!disc_path.empty() && arm_from_disc(exe_path, load_address, disc_path)) return;
  std::printf(
      "korvalith: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native "
      "text dispatch will be conservative\n");
}
