// Memory-card images and their files. Files are replaced atomically
// (temporary file, flush, rename), so a failed write never damages the card
// on disk; the in-memory card stays right and the write is retried.
#include "input/memcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_util.h"
#include "platform/file_mode_write.h"
#include "platform/paths.h"
#include "render_gl/host_osd.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 kFrameBytes = 128;
constexpr u32 kDirFrames = 15;

struct MemcardSlot {
  u8 image[kMemcardBytes];
  char path[kMemcardPathMax + 1];  // empty: unbound
  bool present;
  bool dirty;
  bool failure_reported;  // the current run of failed writes was reported
  bool read_only;         // the user made the file read-only: saves stay in memory
};
MemcardSlot cards[2];

bool valid_slot(int slot) { return slot == 0 || slot == 1; }

void report(const std::string& text) {
  std::fprintf(stderr, "korvalith: %s\n", text.c_str());
  std::fflush(stderr);
}

// What the player is told on screen about a card, after "Memory card N ".
enum class Notice { kNone, kNotCreated, kNotLoaded, kWrongSize, kReadOnly, kNotSaved };
constexpr const char* kNoticeText[] = {"", "not created", "not loaded", "has the wrong size",
                                       "is read-only", "not saved"};
static_assert(sizeof kNoticeText / sizeof *kNoticeText == static_cast<int>(Notice::kNotSaved) + 1);

// The screen holds one message and a newer one replaces it: while the slots
// are bound, notices wait here and both cards' are then shown together.
struct PendingNotices {
  bool collecting;
  Notice slot[2];
};
PendingNotices s_pending;

// A card problem the player must see: on stderr and on screen.
void report_to_player(int slot, const std::string& text, Notice notice) {
  report(text);
  if (s_pending.collecting) {
    if (s_pending.slot[slot] == Notice::kNone) s_pending.slot[slot] = notice;
    return;
  }
  char line[48];
  std::snprintf(line, sizeof line, "Memory card %d %s", slot + 1,
                kNoticeText[static_cast<int>(notice)]);
  host_osd_push(line, 4000);
}

// A card that could not be created is in a folder this process cannot
// write; the command line and the settings can put the cards elsewhere.
void say_where_cards_can_go() {
  const fs::path user = platform::user_data_dir_path();
  report("memory cards need a folder this program can write: start it with --memcard-dir DIR" +
         (user.empty() ? std::string() : " (for example --memcard-dir " + user.string() + ")") +
         ", or set dir in the [memcard] table of settings.toml");
}

// One on-screen message for what binding the slots found, a line per card.
void show_pending_notices() {
  s_pending.collecting = false;
  std::string text;
  bool not_created = false;
  for (int i = 0; i < 2; ++i) {
    const Notice n = s_pending.slot[i];
    if (n == Notice::kNone) continue;
    if (!text.empty()) text += '\n';
    text += "Memory card " + std::to_string(i + 1) + " " + kNoticeText[static_cast<int>(n)];
    not_created |= n == Notice::kNotCreated;
  }
  if (text.empty()) return;
  if (not_created) {
    say_where_cards_can_go();
    text += "\nPick a folder with --memcard-dir";
  }
  host_osd_push(text.c_str(), 4000);
}

bool path_fits(const char* what, const std::string& path) {
  if (path.size() <= kMemcardPathMax) return true;
  report(std::string(what) + " is too long (" + std::to_string(path.size()) +
         " characters, at most " + std::to_string(kMemcardPathMax) + "), refused: " + path);
  return false;
}

bool bind_path(MemcardSlot& c, const std::string& path) {
  if (!path_fits("memory card path", path)) return false;
  std::memcpy(c.path, path.c_str(), path.size() + 1);
  c.read_only = false;
  return true;
}

std::string default_path(const char* dir, int slot) {
  return std::string(dir) + "/card" + std::to_string(slot + 1) + ".mcd";
}

// Where a card file's bytes go. A link is written through, to the file it
// finally names, so the card it points to keeps receiving saves; a dangling
// link is refused. *mode is the existing file's permission bits (0644 for a
// new file).
bool card_target(const char* path, fs::path* target, unsigned* mode, std::string* err) {
  std::error_code ec;
  *target = path;
  *mode = 0644;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    *target = fs::canonical(path, ec);
    if (ec) {
      std::error_code ec2;
      const fs::path to = fs::read_symlink(path, ec2);
      *err = std::string(path) + " is a link to " + (ec2 ? std::string("?") : to.string()) +
             ", which cannot be reached (" + ec.message() + ")";
      return false;
    }
  }
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) *mode = static_cast<unsigned>(st.st_mode & 07777);
  return true;
}

// Read-only is decided from the mode bits: a root process may write any file.
bool mode_read_only(unsigned mode) { return (mode & 0222) == 0; }

bool write_card_file(const char* path, const u8* image, std::string* err) {
  fs::path target;
  unsigned mode = 0;
  if (!card_target(path, &target, &mode, err)) return false;
  return platform::write_file_atomic_mode(target, image, kMemcardBytes, mode, err);
}

void note_read_only(int slot) {
  MemcardSlot& c = cards[slot];
  if (c.read_only) return;
  c.read_only = true;
  report_to_player(slot,
                   "memory card " + std::to_string(slot + 1) + ": " + c.path +
                       " is read-only; the card works in memory and saves are not written to it",
                   Notice::kReadOnly);
}

// The bound file (through a link) has no write permission at all.
bool file_read_only(const char* path) {
  fs::path target;
  unsigned mode = 0;
  std::string err;
  return card_target(path, &target, &mode, &err) && mode_read_only(mode);
}

// Writes a slot's image to its file; reports the first failure of a run.
bool store_slot(int slot) {
  MemcardSlot& c = cards[slot];
  if (c.read_only || file_read_only(c.path)) {
    note_read_only(slot);
    return false;
  }
  std::string err;
  if (write_card_file(c.path, c.image, &err)) {
    c.dirty = false;
    c.failure_reported = false;
    return true;
  }
  if (!c.failure_reported) {
    report_to_player(slot,
                     "memory card " + std::to_string(slot + 1) +
                         " not saved (the card keeps the data; the write is tried again): " + err,
                     Notice::kNotSaved);
    c.failure_reported = true;
  }
  return false;
}

std::string wrong_size(const char* name, u64 size) {
  std::string text = std::string(name) + " has " + std::to_string(size) +
                     " bytes, a memory card image has exactly 131072";
  if (size == kMemcardBytes + kFrameBytes)
    text += " (128 more: a header some card tools put in front)";
  return text + "; the slot stays empty and the file is left as it is";
}

// Loads a bound slot's file. A file of any other size leaves the slot empty
// and the file untouched.
bool read_card_file(int slot) {
  MemcardSlot& c = cards[slot];
  const std::string card = "memory card " + std::to_string(slot + 1);
  u64 size = 0;
  const int fd = platform::open_regular_file(c.path, &size);
  if (fd < 0) {
    const int e = errno;
    const bool odd = e == EISDIR || e == ENXIO;
    report_to_player(slot,
                     card + " not loaded, the file is left as it is: " + c.path +
                         (odd ? ": not a regular file" : std::string(": ") + std::strerror(e)),
                     Notice::kNotLoaded);
    return false;
  }
  std::vector<u8> image;
  if (size == kMemcardBytes) {
    image.resize(kMemcardBytes);
    if (!platform::read_fully_at(fd, 0, image.data(), kMemcardBytes)) image.clear();
  }
  ::close(fd);
  if (image.size() != kMemcardBytes) {
    report_to_player(slot, card + ": " + wrong_size(c.path, size), Notice::kWrongSize);
    return false;
  }
  std::memcpy(c.image, image.data(), kMemcardBytes);
  c.present = true;
  return true;
}

// A missing file gets a fresh card; any other file is only ever read here,
// so a card that cannot be read is never replaced by a blank one.
void load_or_create(int slot) {
  MemcardSlot& c = cards[slot];
  std::error_code ec;
  // The name itself, not what it points to: a dangling link is no missing
  // file, and a blank card written there would replace the link.
  const fs::file_status st = fs::symlink_status(c.path, ec);
  if (st.type() != fs::file_type::not_found) {
    fs::path target;
    unsigned mode = 0;
    std::string err;
    if (!card_target(c.path, &target, &mode, &err)) {
      report_to_player(slot,
                       "memory card " + std::to_string(slot + 1) +
                           " not loaded, the link is left as it is: " + err,
                       Notice::kNotLoaded);
      return;
    }
    if (read_card_file(slot) && mode_read_only(mode)) note_read_only(slot);
    return;
  }
  memcard_format(c.image);
  std::string err;
  if (write_card_file(c.path, c.image, &err))
    c.present = true;
  else
    report_to_player(slot, "memory card " + std::to_string(slot + 1) + " could not be created: " + err,
                     Notice::kNotCreated);
}

}  // namespace

void memcard_init_slots(const char* dir, const MemcardSlotConfig* slots) {
  for (MemcardSlot& c : cards) std::memset(&c, 0, sizeof c);
  s_pending = PendingNotices{true, {Notice::kNone, Notice::kNone}};
  const bool have_dir = dir != nullptr && dir[0] != '\0';
  if (have_dir) memcard_ensure_dir(dir);
  for (int i = 0; i < 2; ++i) {
    if (slots != nullptr && !slots[i].enabled) continue;
    std::string path;
    if (slots != nullptr && slots[i].path != nullptr && slots[i].path[0] != '\0')
      path = slots[i].path;
    else if (have_dir)
      path = default_path(dir, i);
    if (path.empty() || !bind_path(cards[i], path)) continue;
    load_or_create(i);
  }
  show_pending_notices();
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr); }

int memcard_is_present(int slot) { return valid_slot(slot) && cards[slot].present ? 1 : 0; }

int memcard_read_sector(int slot, int sector, u8* out128) {
  if (!memcard_is_present(slot) || sector < 0 || sector >= static_cast<int>(kMemcardSectors))
    return -1;
  std::memcpy(out128, cards[slot].image + sector * kMemcardSectorBytes, kMemcardSectorBytes);
  return 0;
}

int memcard_write_sector(int slot, int sector, const u8* in128) {
  if (!memcard_is_present(slot) || sector < 0 || sector >= static_cast<int>(kMemcardSectors))
    return -1;
  std::memcpy(cards[slot].image + sector * kMemcardSectorBytes, in128, kMemcardSectorBytes);
  cards[slot].dirty = true;
  return 0;
}

void memcard_flush(int slot) {
  if (!valid_slot(slot) || !cards[slot].dirty || cards[slot].path[0] == '\0' || cards[slot].read_only) return;
  store_slot(slot);
}

void memcard_flush_all() {
  memcard_flush(0);
  memcard_flush(1);
}

void memcard_format(u8* image) {
  std::memset(image, 0, kMemcardBytes);
  std::memset(image + 8192, 0xFF, kMemcardBytes - 8192);
  auto frame = [image](u32 n) { return image + n * kFrameBytes; };
  frame(0)[0] = 'M';
  frame(0)[1] = 'C';
  for (u32 n = 1; n <= kDirFrames; ++n) {
    u8* f = frame(n);
    f[0] = 0xA0;
    f[8] = f[9] = 0xFF;
  }
  for (u32 n = 16; n <= 35; ++n) {
    u8* f = frame(n);
    std::memset(f, 0xFF, 4);
    f[8] = f[9] = 0xFF;
  }
  // The last byte of every frame of block 0 is the XOR of its other bytes.
  for (u32 n = 0; n < 64; ++n) {
    u8* f = frame(n);
    u8 x = 0;
    for (u32 i = 0; i < kFrameBytes - 1; ++i) x ^= f[i];
    f[kFrameBytes - 1] = x;
  }
  std::memcpy(frame(63), frame(0), kFrameBytes);
}

bool memcard_ensure_dir(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  const std::string p = path;
  if (!path_fits("memory card folder", p)) return false;
  std::error_code ec;
  fs::create_directories(p, ec);  // an existing folder is fine
  return fs::is_directory(p, ec);
}

int memcard_debug_info(int slot, const char** path, u8* first_two, int* present, int* dirty) {
  if (!valid_slot(slot)) return -1;
  const MemcardSlot& c = cards[slot];
  if (path) *path = c.path;
  if (first_two) std::memcpy(first_two, c.image, 2);
  if (present) *present = c.present ? 1 : 0;
  if (dirty) *dirty = c.dirty ? 1 : 0;
  return 0;
}

u32 memcard_debug_read_buffer(int slot, u32 offset, u32 length, u8* dest) {
  if (!memcard_is_present(slot) || dest == nullptr || length == 0 || offset >= kMemcardBytes)
    return 0;
  const u32 n = length < kMemcardBytes - offset ? length : kMemcardBytes - offset;
  std::memcpy(dest, cards[slot].image + offset, n);
  return n;
}

int memcard_format_file(const char* path) {
  if (path == nullptr || path[0] == '\0' || !path_fits("memory card path", path)) return -1;
  std::vector<u8> image(kMemcardBytes);
  memcard_format(image.data());
  std::string err;
  if (write_card_file(path, image.data(), &err)) return 0;
  report("memory card file not written: " + err);
  return -1;
}

void memcard_summary_bytes(const u8* data, u64 size, MemcardSummary* out) {
  out->total_entries = kDirFrames;
  out->bytes_read = static_cast<s64>(size);
  out->valid = size == kMemcardBytes && data[0] == 'M' && data[1] == 'C';
  out->used_entries = 0;
  for (u32 n = 1; n <= kDirFrames; ++n) {
    const u64 at = u64{n} * kFrameBytes;
    const bool used = at < size && (data[at] >> 4) == 0x5;
    out->entry_used[n - 1] = used ? 1 : 0;
    out->used_entries += used ? 1 : 0;
  }
}

int memcard_summary_path(const char* path, MemcardSummary* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  out->total_entries = kDirFrames;
  if (path == nullptr) return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  out->opened = 1;
  struct stat st {};
  if (::fstat(fd, &st) == 0) out->mtime = static_cast<s64>(st.st_mtime);
  std::vector<u8> buf(kMemcardBytes);
  u64 got = 0;
  while (got < kMemcardBytes) {
    const ssize_t n = ::read(fd, buf.data() + got, kMemcardBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<u64>(n);
  }
  ::close(fd);
  memcard_summary_bytes(buf.data(), got, out);
  return 0;
}

int memcard_export_raw(int slot, u8* dest) {
  if (!memcard_is_present(slot) || dest == nullptr) return -1;
  std::memcpy(dest, cards[slot].image, kMemcardBytes);
  return 0;
}

int memcard_import_raw(int slot, const u8* src) {
  if (!valid_slot(slot) || src == nullptr || cards[slot].path[0] == '\0') return -1;
  MemcardSlot& c = cards[slot];
  std::memcpy(c.image, src, kMemcardBytes);
  c.present = true;
  c.dirty = true;
  store_slot(slot);
  return 0;
}

int memcard_rebind_dir(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return -1;
  if (!memcard_ensure_dir(dir)) return -1;
  for (int i = 0; i < 2; ++i) {
    MemcardSlot& c = cards[i];
    if (!c.present && c.path[0] == '\0') continue;
    if (!bind_path(c, default_path(dir, i))) continue;
    c.dirty = true;
    store_slot(i);
  }
  return 0;
}

void memcard_rebind_paths(const char* path1, const char* path2) {
  const char* paths[2] = {path1, path2};
  for (int i = 0; i < 2; ++i)
    if (paths[i] != nullptr && paths[i][0] != '\0') bind_path(cards[i], paths[i]);
}

void memcard_reload_bound() {
  for (int i = 0; i < 2; ++i) {
    MemcardSlot& c = cards[i];
    c.present = false;
    c.dirty = false;
    if (c.path[0] != '\0') read_card_file(i);
  }
}

int memcard_set_image_for_tests(int slot, const u8* data, u64 size) {
  if (!valid_slot(slot) || data == nullptr) return -1;
  MemcardSlot& c = cards[slot];
  c.present = false;
  if (size != kMemcardBytes) {
    report(wrong_size("test image", size));
    return -1;
  }
  std::memcpy(c.image, data, kMemcardBytes);
  c.present = true;
  return 0;
}
