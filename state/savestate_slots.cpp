// Save-state slots: where the files are, their names, thumbnails, the
// one-time sorting of older states into per-BIOS folders, slot queries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"
#include "state/boot_state.h"
#include "state/savestate.h"

namespace fs = std::filesystem;

namespace {

// Maps a slot number to a file path and moves thumbnails and state containers between those files
// and memory. Everything hangs on one static configuration: the disc scope is set first, then
// savestate_configure settles the folder, sorting older files on the way, and later calls build
// their paths from it through file_name. That function rejects an unconfigured run or a bad slot,
// so the slot operations rely on its 0 instead of checking for themselves. Writes go through an
// atomic replace, so a failed one leaves the previous file in place.
constexpr const char* kNoteName = ".pst_bios_isolated";
// 8 MiB, the largest container savestate_read_slot accepts.
constexpr size_t kSlotFileMax = 8388608;
// Room for the longest name: 511 characters of folder plus at most 43 of separator, file name and
// suffix make 554, below 600.
constexpr size_t kPathCap = 600;

// The configured flag decides whether paths are given out at all. An empty dir with the flag set
// is valid and yields bare file names, relative to the working directory. The disc_token field is
// the one savestate_configure leaves alone, which is why it can be set beforehand.
struct Config {
  int configured;
  u32 bios_checksum;
  u32 entry_pc;
  char root[512];
  char bios_token[32];
  u32 openbios_checksum;
  char dir[512];
  char disc_token[16];
};
Config s_cfg{};

constexpr const char* kNotConfigured = "Save states are not available for this start";
char s_unavailable[96];

// A null or empty text falls back to the general sentence, so the stored reason is never blank
// after this call; longer texts are cut to 95 characters.
void set_unavailable(const char* text) {
  std::snprintf(s_unavailable, sizeof s_unavailable, "%s",
                text != nullptr && text[0] != 0 ? text : kNotConfigured);
}

bool slot_ok(int slot) { return slot >= 0 && slot < kSavestateSlots; }

// Copies text into a field of `cap` bytes; false (field untouched) when it
// does not fit: a state path is refused, never cut.
bool fits(char* field, size_t cap, const char* text) {
  const size_t n = std::strlen(text);
  if (n >= cap) return false;
  // The extra byte copies the terminator, which the size test above has already made room for.
  std::memcpy(field, text, n + 1);
  return true;
}

void make_dir(const char* path) {
  if (path[0] == 0) return;
  std::error_code ec;
  fs::create_directories(path, ec);  // "already exists" and the like are fine
}

// Regular file and its size; false when missing or not a plain file.
bool regular_file(const char* path, struct stat* st) {
  return ::stat(path, st) == 0 && S_ISREG(st->st_mode);
}

// Reads the first n bytes of a regular file.
bool read_prefix(const char* path, void* out, size_t n) {
  struct stat st {};
  // The size is tested before opening, so a short file fails here; a longer one is accepted and
  // only its start is read.
  if (!regular_file(path, &st) || static_cast<u64>(st.st_size) < n) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = platform::read_fully_at(fd, 0, out, n);
  ::close(fd);
  return ok;
}

// Byte by byte, so the result does not depend on the host's byte order: 50 53 54 48 gives
// 0x48545350. The top byte is widened to u32 first because shifting it as an int could reach the
// sign bit.
u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24; }

// "state_" + 1-8 hex digits + "_slot" + two decimal digits + ".pst".
bool legacy_name(const std::string& n) {
  if (n.rfind("state_", 0) != 0) return false;
  size_t i = 6, hex = 0;
  while (i < n.size() && std::isxdigit(static_cast<unsigned char>(n[i]))) ++i, ++hex;
  if (hex < 1 || hex > 8 || n.compare(i, 5, "_slot") != 0) return false;
  i += 5;
  if (i + 6 != n.size()) return false;
  return std::isdigit(static_cast<unsigned char>(n[i])) &&
         std::isdigit(static_cast<unsigned char>(n[i + 1])) && n.compare(i + 2, 4, ".pst") == 0;
}

// Which BIOS a legacy state was taken with, from its header.
const char* legacy_token(const fs::path& file) {
  u8 h[12];
  const bool openbios = read_prefix(file.c_str(), h, sizeof h) && le32(h) == kBootStateMagic &&
                        le32(h + 4) == kBootStateVersion &&
                        le32(h + 8) == s_cfg.openbios_checksum && s_cfg.openbios_checksum != 0;
  return openbios ? "openbios" : "scph1001";
}

// Only the note's existence is tested later; the counts inside are for people. If it cannot be
// written, the next configuration of this root goes through the migration again.
void write_note(const fs::path& root, int moved, int skipped) {
  char text[128];
  std::snprintf(text, sizeof text, "korvalith-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved,
                skipped);
  std::string err;
  if (!platform::write_file_atomic(root / kNoteName, text, std::strlen(text), &err))
    std::fprintf(stderr, "savestate: migration note not written: %s\n", err.c_str());
}

// Once per root: states from before the per-BIOS folders move into the
// folder of the BIOS their header names.
void migrate_legacy_states() {
  const fs::path root = s_cfg.root;
  std::error_code ec;
  // The note marks a root as done, so states dropped into it afterwards stay where they are.
  if (s_cfg.root[0] == 0 || fs::exists(root / kNoteName, ec)) return;
  make_dir(s_cfg.root);
  // Names first: the folder is not changed while it is being listed.
  std::vector<fs::path> legacy;
  for (const fs::directory_entry& e : fs::directory_iterator(root, ec))
    if (!e.is_directory(ec) && legacy_name(e.path().filename().string())) legacy.push_back(e.path());
  int moved = 0, skipped = 0;
  for (const fs::path& file : legacy) {
    const fs::path dir = root / legacy_token(file);
    fs::create_directories(dir, ec);
    const fs::path target = dir / file.filename();
    // A state already in the BIOS folder is never overwritten.
    std::error_code mv;
    // A clash leaves the older file in the root and counts as skipped, as does a failed rename.
    bool ok = !fs::exists(target, mv);
    if (ok) {
      fs::rename(file, target, mv);
      ok = !mv;
    }
    // The conditional picks which counter to increment, so moved plus skipped equals the number of
    // files found.
    ++(ok ? moved : skipped);
  }
  // Written even when nothing was found, so a new root is marked as well and its later states are
  // not sorted.
  write_note(root, moved, skipped);
  if (moved > 0 || skipped > 0)
    std::printf("korvalith: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n",
                moved, skipped, s_cfg.root);
}

// States in the folder named without a disc token are not listed once a
// disc token is in use; say so, leave them alone.
void unscoped_states_notice() {
  std::error_code ec;
  int count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(s_cfg.dir, ec))
    if (!e.is_directory(ec) && legacy_name(e.path().filename().string())) ++count;
  if (count > 0)
    std::printf("korvalith: %d savestate(s) in %s predate per-disc naming and are not listed; "
                "nothing in them says which disc they were taken on, so rename with the disc "
                "token to use one.\n",
                count, s_cfg.dir);
}

// Clearing both the flag and the folder makes every path request fail from here on, and the stored
// reason is what the player gets to see.
void refuse_configuration(const char* what, const char* text) {
  std::fprintf(stderr, "savestate: %s too long, save states are off: %s\n", what, text);
  s_cfg.configured = 0;
  s_cfg.dir[0] = 0;
  set_unavailable("Save states are off: the save folder's path is not usable");
}

// Slot 3 with entry pc 0x80010000 and disc 2 gives "<dir>/state_80010000_disc2_slot03.pst". The
// entry pc keeps games sharing a folder apart.
int file_name(int slot, const char* suffix, char* buffer, size_t size) {
  if (!s_cfg.configured || buffer == nullptr || size == 0 || !slot_ok(slot)) return 0;
  const int n = std::snprintf(buffer, size, "%s%sstate_%08X%s_slot%02d.%s", s_cfg.dir,
                              s_cfg.dir[0] ? "/" : "", s_cfg.entry_pc, s_cfg.disc_token, slot,
                              suffix);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // Emptied so that a caller who ignores the result does not use a cut path.
    buffer[0] = 0;
    return 0;
  }
  return 1;
}

}  // namespace

// The largest int has ten digits, so "_disc" plus the number and terminator fills the 16-byte
// field exactly.
void savestate_set_disc_scope(int disc) {
  if (disc > 0)
    std::snprintf(s_cfg.disc_token, sizeof s_cfg.disc_token, "_disc%d", disc);
  else
    s_cfg.disc_token[0] = 0;
}

// Three layouts come out of this: no root means the working directory, a root without a token
// means the root itself, and both together mean a folder per BIOS. Only the last one migrates
// older states.
void savestate_configure(const char* root, u32 bios_checksum, u32 entry_pc, const char* bios_token,
                         u32 openbios_checksum) {
  s_cfg.configured = 1;
  s_cfg.bios_checksum = bios_checksum;
  s_cfg.entry_pc = entry_pc;
  s_cfg.dir[0] = 0;
  s_cfg.bios_token[0] = 0;
  s_cfg.openbios_checksum = 0;
  // Still configured: with dir empty, file_name leaves out the separator.
  if (root == nullptr || root[0] == 0) {
    s_cfg.root[0] = 0;
    return;
  }
  if (!fits(s_cfg.root, sizeof s_cfg.root, root)) return refuse_configuration("state folder", root);
  if (bios_token == nullptr || bios_token[0] == 0) {
    std::memcpy(s_cfg.dir, s_cfg.root, sizeof s_cfg.dir);
    make_dir(s_cfg.dir);
    return;
  }
  // Trailing separators go, but never the first character ("/" stays).
  for (size_t n = std::strlen(s_cfg.root); n > 1 && (s_cfg.root[n - 1] == '/' || s_cfg.root[n - 1] == '\\');)
    s_cfg.root[--n] = 0;
  // The token becomes a folder name below the root, so it has to pass the file-name check and fit
  // in 31 characters.
  if (!platform::is_safe_file_name(bios_token) ||
      !fits(s_cfg.bios_token, sizeof s_cfg.bios_token, bios_token))
    return refuse_configuration("BIOS token", bios_token);
  // Must be set before the migration, which compares each header with it; at zero no state would
  // be sorted as OpenBIOS.
  s_cfg.openbios_checksum = openbios_checksum;
  migrate_legacy_states();
  // True only for the root "/", where adding another separator would give "//token".
  const bool slash = s_cfg.root[std::strlen(s_cfg.root) - 1] == '/';
  const int n = std::snprintf(s_cfg.dir, sizeof s_cfg.dir, "%s%s%s", s_cfg.root, slash ? "" : "/",
                              s_cfg.bios_token);
  if (n < 0 || static_cast<size_t>(n) >= sizeof s_cfg.dir)
    return refuse_configuration("state folder", s_cfg.root);
  make_dir(s_cfg.dir);
  if (s_cfg.disc_token[0]) unscoped_states_notice();
}

int savestate_configured() { return s_cfg.configured; }
// The configured flag is tested first, so a reason left from an earlier refusal is not reported
// after a successful configuration.
const char* savestate_unavailable_reason() {
  if (s_cfg.configured) return "";
  return s_unavailable[0] ? s_unavailable : kNotConfigured;
}
void savestate_set_unavailable_reason(const char* text) { set_unavailable(text); }
const char* savestate_dir() { return s_cfg.dir; }
const char* savestate_root_dir() { return s_cfg.root; }
const char* savestate_bios_token() { return s_cfg.bios_token; }
u32 savestate_openbios_wordsum() { return s_cfg.openbios_checksum; }

void savestate_get_integrity(u32* out_bios_checksum, u32* out_entry_pc) {
  if (out_bios_checksum != nullptr) *out_bios_checksum = s_cfg.bios_checksum;
  if (out_entry_pc != nullptr) *out_entry_pc = s_cfg.entry_pc;
}

int savestate_slot_path(int slot, char* buffer, size_t size) {
  return file_name(slot, "pst", buffer, size);
}

int savestate_thumb_path(int slot, char* buffer, size_t size) {
  return file_name(slot, "thumb", buffer, size);
}

int savestate_slot_exists(int slot) {
  s64 t = 0;
  return savestate_slot_mtime(slot, &t);
}

// The time is zeroed before any check, so a failure never leaves an old value behind.
int savestate_slot_mtime(int slot, s64* out_time) {
  if (out_time != nullptr) *out_time = 0;
  char path[kPathCap];
  struct stat st {};
  if (!savestate_slot_path(slot, path, sizeof path) || !regular_file(path, &st) || st.st_size <= 0)
    return 0;
  if (out_time != nullptr) *out_time = static_cast<s64>(st.st_mtime);
  return 1;
}

int savestate_capture_thumb(int slot) {
  char path[kPathCap];
  if (!savestate_thumb_path(slot, path, sizeof path)) return 0;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // A size that is not positive is replaced by 320x240, so sampling always has an area to work on.
  const u32 w = info.width > 0 ? static_cast<u32>(info.width) : 320;
  const u32 h = info.height > 0 ? static_cast<u32>(info.height) : 240;
  std::vector<u8> file(kThumbFileBytes);
  const u32 header[3] = {kThumbMagic, kThumbWidth, kThumbHeight};
  std::memcpy(file.data(), header, sizeof header);
  u8* px = file.data() + sizeof header;
  for (u32 y = 0; y < kThumbHeight; ++y)
    for (u32 x = 0; x < kThumbWidth; ++x, px += 4) {
      // Nearest-neighbour sampling of the display area.
      const u32 argb = info.disabled ? 0xFF000000u
                                     : gpu_display_pixel_argb(&info, (x * w) >> 7, (y * h) / 96) |
                                           0xFF000000u;
      // Stored lowest byte first (B, G, R, A), the order le32 puts back together when the
      // thumbnail is read.
      for (int i = 0; i < 4; ++i) px[i] = static_cast<u8>(argb >> (8 * i));
    }
  std::string err;
  if (!platform::write_file_atomic(path, file.data(), file.size(), &err)) {
    std::fprintf(stderr, "savestate: thumbnail not written, the previous one is kept: %s\n",
                 err.c_str());
    return 0;
  }
  return 1;
}

int savestate_read_thumb(int slot, u32* pixels, int width, int height) {
  char path[kPathCap];
  if (pixels == nullptr || width != kThumbWidth || height != kThumbHeight ||
      !savestate_thumb_path(slot, path, sizeof path))
    return 0;
  // Static to keep 49,164 bytes off the stack; each call overwrites it, which is fine on a single
  // thread.
  static u8 file[kThumbFileBytes];
  if (!read_prefix(path, file, sizeof file) || le32(file) != kThumbMagic ||
      le32(file + 4) != kThumbWidth || le32(file + 8) != kThumbHeight)
    return 0;
  for (size_t i = 0; i < size_t{kThumbWidth} * kThumbHeight; ++i) pixels[i] = le32(file + 12 + 4 * i);
  return 1;
}

int savestate_read_slot(int slot, u8** out_data, size_t* out_size) {
  if (out_data == nullptr || out_size == nullptr) return 0;
  *out_data = nullptr;
  *out_size = 0;
  char path[kPathCap];
  struct stat st {};
  if (!savestate_slot_path(slot, path, sizeof path) || !regular_file(path, &st) ||
      st.st_size < 1 || static_cast<u64>(st.st_size) > kSlotFileMax)
    return 0;
  std::vector<u8> bytes;
  // The file can change between the size check and this read, so the cap and the empty test are
  // applied again.
  if (!platform::read_file_capped(path, kSlotFileMax, bytes) || bytes.empty()) return 0;
  // Copied out of the vector because the caller releases the block with free.
  u8* block = static_cast<u8*>(std::malloc(bytes.size()));
  if (block == nullptr) return 0;
  std::memcpy(block, bytes.data(), bytes.size());
  *out_data = block;
  *out_size = bytes.size();
  return 1;
}

int savestate_write_slot(int slot, const u8* data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  char path[kPathCap];
  if (!savestate_slot_path(slot, path, sizeof path)) {
    std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                 slot, s_cfg.dir, s_cfg.configured);
    return 0;
  }
  // Repeated here because the folder may have been removed since configuration.
  make_dir(s_cfg.dir);
  std::string err;
  if (!platform::write_file_atomic(path, data, length, &err)) {
    std::fprintf(stderr, "savestate: write_slot('%s') failed, the previous file is kept: %s\n",
                 path, err.c_str());
    return 0;
  }
  return 1;
}

int savestate_slot_compatible(int slot, char* reasons, size_t reasons_size) {
  // A null buffer gets capacity 0, so callers who only want the verdict may pass none.
  platform::TextBuf out(reasons, reasons ? reasons_size : 0);
  if (!s_cfg.configured) {
    out.add_cut("not_configured");
    return 0;
  }
  u8* data = nullptr;
  size_t size = 0;
  if (!savestate_read_slot(slot, &data, &size)) {
    out.add_cut("missing");
    return 0;
  }
  const int ok = boot_state_check_buffer(data, size, s_cfg.bios_checksum, s_cfg.entry_pc, reasons,
                                         reasons_size);
  std::free(data);
  return ok;
}

// Clears the disc token too, so a test that needs one must set it again before configuring.
void savestate_slots_reset_for_tests() {
  s_cfg = Config{};
  s_unavailable[0] = 0;
}
