#include "frontend/bios_resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "disc/crc32.h"
#include "frontend/frontend_globals.h"
#include "frontend/launcher.h"
#include "frontend/runtime_paths.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

static const BiosImage* image_of(const BiosBackend* b) { return b ? b->image : nullptr; }

static bool registry_has_size(u64 size) {
  for (u32 i = 0; i < psx_bios_registry_count; ++i) {
    const BiosImage* img = image_of(psx_bios_registry[i]);
    if (img && img->rom_size == size) return true;
  }
  return false;
}

static bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

BiosBackend* bios_backend_for_file(const fs::path& path, u32* crc_out, u64* size_out) {
  if (crc_out) *crc_out = 0;
  if (size_out) *size_out = 0;
  // A FIFO, device or folder is no image: refused without waiting on it.
  u64 size = 0;
  const Fd file{platform::open_regular_file(path, &size)};
  if (file.fd < 0 || size < 1) return nullptr;
  if (size_out) *size_out = size;
  // Only a file of a registered image's size can be one; anything else (a
  // disc image picked by mistake) is never read.
  if (!registry_has_size(size)) return nullptr;
  std::vector<u8> chunk(64 << 10);
  u32 reg = 0xFFFFFFFFu;
  for (u64 off = 0; off < size;) {
    const size_t want = size_t(std::min<u64>(size - off, chunk.size()));
    if (!platform::read_fully_at(file.fd, off, chunk.data(), want)) return nullptr;
    reg = crc32_update(reg, chunk.data(), want);
    off += want;
  }
  const u32 crc = ~reg;
  if (crc_out) *crc_out = crc;
  for (u32 i = 0; i < psx_bios_registry_count; ++i) {
    const BiosImage* img = image_of(psx_bios_registry[i]);
    if (img && img->rom_size == size && img->expected_crc32 == crc) return psx_bios_registry[i];
  }
  return nullptr;
}

std::string bios_accepted_images() {
  std::string out;
  for (u32 i = 0; i < psx_bios_registry_count; ++i) {
    const BiosImage* img = image_of(psx_bios_registry[i]);
    if (!img || img->redistributable) continue;
    if (!out.empty()) out += ", ";
    out += std::string(img->name ? img->name : "") + " (" + std::to_string(img->rom_size / 1024) +
           " KB)";
  }
  return out.empty() ? "(this build ships its own BIOS)" : out;
}

bool validate_bios_for_launch(const fs::path& path) {
  u32 crc = 0;
  u64 size = 0;
  if (BiosBackend* b = bios_backend_for_file(path, &crc, &size)) return psx_bios_activate(b) != 0;
  char text[512];
  std::snprintf(text, sizeof text,
                "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled "
                "from.\n\nThis build accepts: %s\n\nThe compiled-in code would execute against "
                "mismatched data and crash.",
                static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
  launcher_warning("BIOS Mismatch", text);
  return false;
}

// The build ships its own image beside the executable: that file or nothing.
// Only the executable's folder and those above it are searched: a
// "bios/openbios.bin" in the current folder is not the installed image.
static fs::path use_own_image(BiosBackend* own, const char* argv0) {
  const fs::path p = resolve_bios_path_beside_exe(s_bundled_bios_rel, argv0);
  if (!p.empty() && p.is_absolute() && bios_backend_for_file(p, nullptr, nullptr) == own &&
      psx_bios_activate(own))
    return p;
  const char* name = own->image && own->image->name ? own->image->name : "";
  launcher_warning("Bundled BIOS Missing",
                   std::string("This build ships its own BIOS (") + name +
                       "), but the bundled image is missing or does not match.\n\n"
                       "Expected next to the executable:\n" +
                       (s_bundled_bios_rel.empty() ? "(default path)" : s_bundled_bios_rel) +
                       "\n\nReinstall or rebuild.");
  return {};
}

static fs::path first_run_bios_dialog(const char* argv0) {
  const std::string accepted = bios_accepted_images();
  launcher_message(
      platform::MessageKind::kInfo, s_picker_game_name + " — PlayStation BIOS needed",
      s_picker_game_name +
          " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next "
          "window, select your PlayStation BIOS dump. This build requires the exact image it "
          "was compiled from: " +
          accepted +
          ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or "
          "otherwise legally obtain it.\n\n(This is NOT the game disc — that is asked for "
          "next.)");
  const std::string title =
      s_picker_game_name + " — Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
  const std::vector<PickerFilter> filter = {{"PlayStation BIOS (*.bin)", "*.bin"},
                                            {"All Files (*.*)", "*.*"}};
  for (;;) {
    fs::path picked;
    if (!pick_runtime_file(title, filter, picked, "--bios")) return {};
    if (validate_bios_for_launch(picked)) {
      write_cached_path(argv0, "bios.cfg", picked);
      return picked;
    }
  }
}

// Why a path cannot be read as a BIOS image, or empty when it is a regular file.
static std::string why_unusable(const fs::path& p) {
  if (p.empty()) return "it names no file";
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    return std::string("it cannot be read: ") + std::strerror(errno);
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO (named pipe), not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a file";
  return "it is not a regular file";
}

// The user named a BIOS that cannot be used: say which and why before any
// fallback, so a later "supply it on the command line" is not the only word.
static void tell_unusable_bios(const std::string& text, const fs::path& candidate) {
  std::string msg = "The BIOS given cannot be used: " + text;
  if (!candidate.empty() && candidate.string() != text) msg += "\n(looked for as " + candidate.string() + ")";
  msg += "\n\n" + why_unusable(candidate.empty() ? fs::path(text) : candidate) + ".";
  launcher_warning("BIOS Not Usable", msg);
}

static void tell_setup_host() {
  launcher_warning(
      "Setup host — finish Generate & rebuild",
      "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate "
      "& rebuild in the launcher. After that succeeds, open this same shortcut again — it "
      "starts the game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
      "build-release/<game>.exe directly.");
}

fs::path resolve_bios_for_runtime(const std::string& text, const char* argv0, bool is_explicit) {
  BiosBackend* own = psx_bios_bundled();
  const bool may_use_own = own && s_openbios_allowed;
  if (!psx_bios_has_selectable() && may_use_own) {
    // Said once, so a --bios that changes nothing does not go unnoticed.
    if (is_explicit && !text.empty())
      std::printf("korvalith: this build uses its bundled BIOS (%s); the BIOS given (%s) is "
                  "ignored\n",
                  own->image && own->image->name ? own->image->name : "", text.c_str());
    return use_own_image(own, argv0);
  }

  fs::path candidate;
  if (is_explicit && !text.empty()) {
    candidate = resolve_bios_path(text, argv0);
  } else if (exists_quiet(exe_dir_from_argv(argv0) / "bios.cfg")) {
    candidate = read_cached_path(argv0, "bios.cfg");
  }
  // Anything but a regular file (a FIFO, a folder) counts as missing: it
  // is never opened.
  if (!candidate.empty() && platform::is_regular_file(candidate)) {
    if (validate_bios_for_launch(candidate)) return candidate;
    return may_use_own ? use_own_image(own, argv0) : fs::path();
  }
  if (is_explicit && !text.empty()) tell_unusable_bios(text, candidate);
  if (may_use_own) return use_own_image(own, argv0);
  if (psx_bios_registry_count > 0) return first_run_bios_dialog(argv0);
  tell_setup_host();
  return {};
}
