/*
 * Keeps code that ran in guest RAM from being lost when a DMA overwrites it, by writing it to disk
 * as JSON. overlay_capture_before_dma copies RAM and its PC bitmaps into a snapshot for a
 * background writer, or writes at once if that fails, then clears the bits. Both ways lead through
 * write_and_commit_snapshot to capture_commit_temp, which files the text under its signature,
 * replaces the latest store unless a newer snapshot already has, and logs a history line. It stays
 * idle until overlay_capture_on_dma sees that the game has started. Set the path before
 * configuring history, whose log path derives from it.
 */
#include "overlay/overlay_capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <algorithm>
#include <vector>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/memory.h"
#include "disc/crc32.h"
#include "platform/clock.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 kPageBytes = 4096;
constexpr u32 kPages = kRamSize / kPageBytes;
// The PC bitmaps hold one bit per 4-byte word of RAM, so bit w stands for address w * 4.
constexpr size_t kBitmapBytes = kCaptureBitmapWords * 4;
// Start value of capture_signature. Changing it renames every later history file, so equal content
// would no longer meet its existing copy.
constexpr u64 kSignatureSeed = 0x14650FB0739D0383ull;
constexpr size_t kMaxDmaBlocks = 4096;
constexpr u64 kMaxStoreBytes = 256ull << 20;  // far above any store of 2 MiB of RAM

// Room for the 767 characters that overlay_capture_set_path accepts, plus the terminator.
char s_path[768];
bool s_configured = false;
int s_enabled = 0;
// Set by the first DMA seen after the game has started; until then nothing is preserved.
int s_armed = 0;
std::atomic<u64> s_sequence{0};

// Commit steps (history naming, store replacement) run one at a time.
std::mutex s_commit_mutex;
// Guarded by s_commit_mutex. Holds the sequence of the snapshot now in the store, so that a late
// older one cannot replace it.
u64 s_last_committed_seq = 0;

// Durable history.
struct History {
  bool enabled = false;
  char immutable_dir[600] = "";
  char game[64] = "UNKNOWN";
  char session[64] = "";
  char log_path[600] = "";
  u32 sequence = 0;
  // Tells whether last_signature holds anything yet, so that no signature value has to be reserved
  // for "none".
  bool appended = false;
  u64 last_signature = 0;
};
History s_hist;
std::mutex s_hist_mutex;

struct DmaBlock {
  u32 address;
  std::vector<u8> bytes;
};
// One entry per DMA target address. No lock guards it, so its users must not run at the same time.
std::vector<DmaBlock> s_blocks;

// Preserve writer. Never destroyed: a process that exits without the
// shutdown steps must not destroy a running thread or the condition it
// waits on.
struct PreserveQueue {
  // Guards the list and both flags. The queue owns the snapshots linked in it, and head and tail
  // are null together when it is empty.
  std::mutex mutex;
  std::condition_variable cv;
  OverlayCaptureSnapshot* head = nullptr;
  OverlayCaptureSnapshot* tail = nullptr;
  std::thread thread;
  bool running = false;
  bool stop = false;
};
PreserveQueue& s_pq = *new PreserveQueue;

void low_priority_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  // On Linux a thread id given here lowers the priority of that thread alone, so disk work yields
  // to emulation.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

// Index 37 reads bit 5 of word 1.
bool bit(const u32* bm, u32 index) { return (bm[index >> 5] >> (index & 31)) & 1u; }

// ---- store text

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base64_append(const u8* p, size_t n, std::string* out) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const u32 v = (u32{p[i]} << 16) | (u32{p[i + 1]} << 8) | p[i + 2];
    const char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    out->append(q, 4);
  }
  // One byte left over gives two characters and "==", two give three and "=". The bytes 4D 61 make
  // v = 0x4D6100 and come out as "TWE=".
  if (i < n) {
    const u32 v = (u32{p[i]} << 16) | (i + 1 < n ? u32{p[i + 1]} << 8 : 0u);
    out->push_back(kB64[v >> 18]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(i + 1 < n ? kB64[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

void pcs_append(const u32* bm, u32 first_word, u32 end_word, std::string* out) {
  bool any = false;
  char b[16];
  for (u32 w = first_word; w < end_word; ++w) {
    if (!bit(bm, w)) continue;
    // A word index becomes an address in the cached segment: w = 0x4000 gives 0x80010000.
    std::snprintf(b, sizeof b, "\"0x%08X\"", 0x80000000u | (w << 2));
    if (any) out->append(", ");
    out->append(b);
    any = true;
  }
}

bool window_has_code(const u32* dispatch, const u32* executed, u32 first_word, u32 end_word) {
  for (u32 w = first_word; w < end_word; ++w) {
    if (bit(dispatch, w) || bit(executed, w)) return true;
  }
  return false;
}

// Writes one array element. The start must be word aligned and start + size must stay inside RAM,
// since bytes and bitmaps are read without a check. Dispatch entries are written twice, the second
// time as seeds.
void record_append(u32 start, u32 size, const u32* dispatch, const u32* executed, const u8* ram,
                   bool first, std::string* out) {
  char b[96];
  if (!first) out->append(",\n");
  out->append("  {\n    \"schema\": \"korvalith overlay capture v2\",\n");
  std::snprintf(b, sizeof b, "    \"load_addr\": \"0x%08X\",\n    \"size\": %u,\n",
                (start & 0x1FFFFFu) | 0x80000000u, size);
  out->append(b);
  out->append("    \"bytes_b64\": \"");
  base64_append(ram + start, size, out);
  out->append("\",\n    \"executed_pcs\": [");
  const u32 w0 = start >> 2, w1 = (start + size) >> 2;
  pcs_append(executed, w0, w1, out);
  out->append("],\n    \"dispatch_entry_pcs\": [");
  pcs_append(dispatch, w0, w1, out);
  out->append("],\n    \"function_entry_pcs\": [],\n    \"seeds\": [");
  pcs_append(dispatch, w0, w1, out);
  out->append("]\n  }");
}

// ---- files

// Durable and never through what was planted at the name (a link, a FIFO).
bool write_whole(const char* path, const void* data, size_t size) {
  return platform::write_file_atomic(path, data, size);
}

bool read_whole(const char* path, std::vector<u8>* out) {
  return platform::read_file_capped(path, kMaxStoreBytes, *out);
}

u64 file_signature(const char* path) {
  std::vector<u8> bytes;
  if (!read_whole(path, &bytes)) return 0;
  return capture_signature(bytes.data(), bytes.size());
}

// A file that cannot be read counts as different, so the caller picks another name instead of
// taking it for its own copy.
bool same_content(const char* a, const std::vector<u8>& bytes) {
  std::vector<u8> other;
  return read_whole(a, &other) && other == bytes;
}

// Replaces dst with src, then makes the rename durable.
bool move_replace(const char* src, const char* dst) {
  // Within one file system rename swaps the file in a single step, so a reader finds the old
  // content or the new, never a part.
  if (std::rename(src, dst) != 0) return false;
  const fs::path parent = fs::path(dst).parent_path();
  // The rename is an entry in the directory, so it is the directory that has to be synced. Failing
  // to open it does not undo the move, and the result stays true.
  const int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Copies bytes to dst through a temporary beside it.
bool place_copy(const std::vector<u8>& bytes, const char* dst, const char* tmp) {
  if (!write_whole(tmp, bytes.data(), bytes.size()) || !move_replace(tmp, dst)) {
    std::remove(tmp);
    return false;
  }
  return true;
}

// ---- durable history

void json_path_append(const char* path, std::string* out) {
  char b[8];
  out->push_back('"');
  for (const char* p = path; *p; ++p) {
    // Unsigned, so that bytes of UTF-8 names from 0x80 up are copied as they are and not escaped
    // as control bytes.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) {
      std::snprintf(b, sizeof b, "\\u%04X", c);
      out->append(b);
      continue;
    }
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(static_cast<char>(c));
  }
  out->push_back('"');
}

// The store JSON without whitespace outside strings.
void compact_append(const std::vector<u8>& text, std::string* out) {
  // The escaped flag keeps a backslash-quote pair from ending the string. Dropping the line breaks
  // between tokens is what lets a whole store fit on one line of the history log.
  bool in_string = false, escaped = false;
  for (const u8 c : text) {
    if (in_string) {
      out->push_back(static_cast<char>(c));
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    out->push_back(static_cast<char>(c));
  }
}

bool append_line(const char* log_path, const std::string& line) {
  const int fd = platform::open_append_regular(log_path);
  if (fd < 0) return false;
  bool ok = true;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // If an earlier append was cut off, its line has no newline; adding one keeps the new record
    // from being glued to it. The preset newline means that a failed read adds nothing.
    char last = '\n';
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') ok = platform::write_fully(fd, "\n", 1);
  }
  ok = ok && platform::write_fully(fd, line.data(), line.size()) && fsync(fd) == 0;
  // close comes first in the expression, so the descriptor is released even when a write has
  // failed.
  return ::close(fd) == 0 && ok;
}

// Skips a store equal to the one logged last, though not one seen further back: A, B, A makes
// three lines. The reason goes into the JSON unescaped, so it must be plain text.
void durable_append(u64 signature, const std::vector<u8>& store, const char* reason) {
  std::lock_guard<std::mutex> lock(s_hist_mutex);
  if (!s_hist.enabled || (s_hist.appended && s_hist.last_signature == signature)) return;
  const u32 seq = ++s_hist.sequence;
  char head[512];
  std::string line;
  bool copied = false;
  char copy_path[1024] = "";
  // With a copy in the immutable directory the line only names that file (v2). Without the
  // directory, or when the copy fails, the line carries the whole store (v1), so the content is
  // kept either way.
  if (s_hist.immutable_dir[0]) {
    std::snprintf(copy_path, sizeof copy_path, "%s/%s_%s_%04u_%016llX.json", s_hist.immutable_dir,
                  s_hist.game, s_hist.session, seq, static_cast<unsigned long long>(signature));
    char tmp[1100];
    std::snprintf(tmp, sizeof tmp, "%s.tmp-p%d", copy_path, static_cast<int>(getpid()));
    std::error_code ec;
    fs::create_directories(s_hist.immutable_dir, ec);
    copied = place_copy(store, copy_path, tmp);
    if (!copied) std::fprintf(stderr, "korvalith: failed to persist overlay capture snapshot %s\n", copy_path);
  }
  std::snprintf(head, sizeof head,
                "{\"schema\":\"korvalith overlay capture addendum v%d\",\"game\":\"%s\",\"session\":\"%s\","
                "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",\"%s\":",
                copied ? 2 : 1, s_hist.game, s_hist.session, seq, reason,
                static_cast<unsigned long long>(signature), copied ? "snapshot" : "captures");
  line = head;
  if (copied) json_path_append(copy_path, &line);
  else compact_append(store, &line);
  line.append("}\n");
  if (!append_line(s_hist.log_path, line)) {
    std::fprintf(stderr, "korvalith: failed to append overlay capture history %s\n", s_hist.log_path);
    return;
  }
  // Remembered only after a successful append, so the same content is tried again after a failure.
  s_hist.appended = true;
  s_hist.last_signature = signature;
}

// ---- preserve writer

void pq_append_locked(OverlayCaptureSnapshot* s) {
  // The caller must hold s_pq.mutex. The link is cleared because a retried snapshot may still
  // point at its former neighbour.
  s->next = nullptr;
  if (s_pq.tail) s_pq.tail->next = s;
  else s_pq.head = s;
  s_pq.tail = s;
}

// Passes the sequence given at creation, so a retry keeps its place in time and does not pose as
// the newest.
u64 write_snapshot(OverlayCaptureSnapshot* s, const char* reason) {
  return write_and_commit_snapshot(s->page_words, s->page_bitmap, s->dispatch_bitmap,
                                   s->executed_bitmap, s->ram, reason, s->sequence);
}

void preserve_writer_main() {
  low_priority_thread("overlay-preserv");
  std::unique_lock<std::mutex> lock(s_pq.mutex);
  for (;;) {
    // The condition is tested under the lock, so a snapshot queued before the wait begins is not
    // missed.
    s_pq.cv.wait(lock, [] { return s_pq.head || s_pq.stop; });
    if (!s_pq.head) break;  // stop with an empty queue
    OverlayCaptureSnapshot* s = s_pq.head;
    s_pq.head = s->next;
    if (!s_pq.head) s_pq.tail = nullptr;
    // The write runs unlocked; otherwise the emulation thread would block on the disk when it
    // queues the next snapshot.
    lock.unlock();
    const u64 sig = write_snapshot(s, "preserve-outgoing");
    lock.lock();
    if (sig != 0) {
      capture_snapshot_free(s);
      continue;
    }
    ++s->retries;
    // While running there is no limit on retries. Once a stop is asked for, a snapshot with five
    // or more failures is given up, so that a full disk cannot hold up shutdown for ever.
    if (s_pq.stop && s->retries >= 5) {
      std::fprintf(stderr,
                   "korvalith: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
      capture_snapshot_free(s);
      continue;
    }
    // Goes to the tail, so one failing snapshot does not hold back the others.
    pq_append_locked(s);
    // Waits 100, 200 and 300 ms after the first three failures, then 1000 ms each time.
    const u32 ms = s->retries < 4 ? 100 * s->retries : 1000;
    lock.unlock();
    platform::sleep_ms(ms);
    lock.lock();
  }
}

// Starts the writer on first need; false when it cannot run.
bool preserve_writer_start() {
  std::lock_guard<std::mutex> lock(s_pq.mutex);
  if (s_pq.running) return true;
  try {
    s_pq.stop = false;
    // The new thread waits for the mutex held here, so it sees the queue only after running is
    // set. If no thread can be made, running stays false and the next call tries again.
    s_pq.thread = std::thread(preserve_writer_main);
  } catch (...) {
    return false;
  }
  s_pq.running = true;
  return true;
}

void preserve_writer_stop() {
  {
    std::lock_guard<std::mutex> lock(s_pq.mutex);
    if (!s_pq.running) return;
    s_pq.stop = true;
  }
  s_pq.cv.notify_all();
  // Joined without the lock, since the writer needs it to empty the queue. When this returns, each
  // queued snapshot has been written or given up.
  s_pq.thread.join();
  std::lock_guard<std::mutex> lock(s_pq.mutex);
  s_pq.running = false;
  s_pq.stop = false;
}

void clear_bits(u32* bm, u32 first_word, u32 end_word) {
  for (u32 w = first_word; w < end_word; ++w) bm[w >> 5] &= ~(1u << (w & 31));
}

// The id becomes part of file names and JSON text, so characters other than letters, digits and
// '-' turn into '_': "AB/01.2" gives "AB_01_2". An id that is null or empty gives "UNKNOWN".
void safe_game_id(const char* id, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = id ? id : ""; *p && n + 1 < size && n < 63; ++p) {
    const char c = *p;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out[n++] = keep ? c : '_';
  }
  out[n] = '\0';
  if (n == 0) std::snprintf(out, size, "UNKNOWN");
}

}  // namespace

// ---- set-up

int overlay_capture_set_path(const char* path) {
  const char* p = (path && *path) ? path : "overlay_captures.json";
  const size_t n = std::strlen(p);
  // A path that is too long is refused whole and the earlier one stays in force.
  if (n > 767) {
    std::fprintf(stderr, "korvalith: overlay capture path is too long (%zu bytes)\n", n);
    return 0;
  }
  std::memcpy(s_path, p, n + 1);
  s_configured = true;
  // The result can be ignored, because capture_preserve_enqueue tries to start the writer again.
  preserve_writer_start();
  return 1;
}

void overlay_capture_set_out_dir(const char* dir) {
  char p[1024];
  // If a very long directory is cut at 1023 characters, the result is still over the 767 limit and
  // is refused, so a shortened path is never used.
  std::snprintf(p, sizeof p, "%s/overlay_captures.json", dir && *dir ? dir : ".");
  overlay_capture_set_path(p);
}

void overlay_capture_init(const char* dir) { overlay_capture_set_out_dir(dir); }

void overlay_capture_set_enabled(int on) { s_enabled = on ? 1 : 0; }

const char* overlay_capture_path() { return s_configured ? s_path : ""; }

int overlay_capture_armed() { return s_armed; }

// Call after overlay_capture_set_path: the log is placed beside s_path as it stands now and does
// not follow a later change.
int overlay_capture_configure_history(int enabled, const char* immutable_dir, const char* game_id) {
  std::lock_guard<std::mutex> lock(s_hist_mutex);
  // Starts a fresh session: numbering begins again at 1 and the last signature is forgotten.
  s_hist = History{};
  // A directory that does not fit is left out, and history lines then carry the store text
  // themselves.
  if (immutable_dir && *immutable_dir && std::strlen(immutable_dir) <= 599)
    std::snprintf(s_hist.immutable_dir, sizeof s_hist.immutable_dir, "%s", immutable_dir);
  safe_game_id(game_id, s_hist.game, sizeof s_hist.game);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // UTC time and process id keep the file names of two runs apart.
  std::snprintf(s_hist.session, sizeof s_hist.session, "%s-p%d", stamp, static_cast<int>(getpid()));
  const char* slash = std::strrchr(s_path, '/');
  const char* back = std::strrchr(s_path, '\\');
  // Either kind of slash may separate the directory; the later one wins.
  if (back && (!slash || back > slash)) slash = back;
  const int dir_len = slash ? static_cast<int>(std::min<size_t>(slash - s_path, 511)) : 0;
  if (slash) std::snprintf(s_hist.log_path, sizeof s_hist.log_path, "%.*s/overlay_captures.addendum.jsonl", dir_len, s_path);
  else std::snprintf(s_hist.log_path, sizeof s_hist.log_path, "./overlay_captures.addendum.jsonl");
  if (!enabled) return 0;
  s_hist.enabled = true;
  return std::printf("korvalith: durable overlay capture history enabled (%s%s%s)\n", s_hist.log_path,
                     s_hist.immutable_dir[0] ? "; immutable dir=" : "", s_hist.immutable_dir);
}

// ---- snapshots

u64 capture_signature(const u8* bytes, size_t size) {
  // The FNV-1a scheme with its 64-bit prime but a different start value, so results do not match
  // standard FNV-1a. Empty input returns the seed.
  u64 h = kSignatureSeed;
  for (size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// fetch_add returns the old value, so the first number handed out is 1, above the 0 that means
// nothing is committed.
u64 capture_next_sequence() { return s_sequence.fetch_add(1) + 1; }

// Marks the pages in [first, end) that hold an executed word. With widen, both neighbours of a
// marked page are added even outside the range: for 0x10000 to 0x11000 with code in page 16, pages
// 15, 16 and 17 are set.
void capture_executed_pages(u32 first, u32 end, int widen, const u32* executed, u32* pages) {
  std::memset(pages, 0, kCapturePageWords * 4);
  if (end <= first) return;
  const u32 p0 = first / kPageBytes, p1 = std::min((end - 1) / kPageBytes, kPages - 1);
  for (u32 p = p0; p <= p1; ++p) {
    bool any = false;
    // A page has 1024 words, which is 32 words of bitmap, so page 16 is covered by words 512 to
    // 543.
    for (u32 w = p * 32; w < p * 32 + 32 && !any; ++w) any = executed[w] != 0;
    if (!any) continue;
    pages[p >> 5] |= 1u << (p & 31);
    if (!widen) continue;
    if (p > 0) pages[(p - 1) >> 5] |= 1u << ((p - 1) & 31);
    if (p + 1 < kPages) pages[(p + 1) >> 5] |= 1u << ((p + 1) & 31);
  }
}

OverlayCaptureSnapshot* capture_snapshot_create(u32 first, u32 end) {
  // Zeroed, so that capture_snapshot_free can run after a partial allocation and find null where
  // nothing was obtained.
  auto* s = static_cast<OverlayCaptureSnapshot*>(std::calloc(1, sizeof(OverlayCaptureSnapshot)));
  if (!s) return nullptr;
  s->ram = static_cast<u8*>(std::malloc(kRamSize));
  s->dispatch_bitmap = static_cast<u32*>(std::malloc(kBitmapBytes));
  s->executed_bitmap = static_cast<u32*>(std::malloc(kBitmapBytes));
  if (!s->ram || !s->dispatch_bitmap || !s->executed_bitmap) {
    capture_snapshot_free(s);
    return nullptr;
  }
  // Copies the whole of RAM because the writer reads it later, when the DMA has already replaced
  // the live bytes.
  std::memcpy(s->ram, memory_get_ram_ptr(), kRamSize);
  std::memcpy(s->dispatch_bitmap, g_dirty_ram_dispatch_pc_bitmap, kBitmapBytes);
  std::memcpy(s->executed_bitmap, g_dirty_ram_exec_pc_bitmap, kBitmapBytes);
  // Uses the copied bitmap, so pages and PCs in the snapshot agree.
  capture_executed_pages(first, end, 1, s->executed_bitmap, s->page_bitmap);
  s->page_words = kCapturePageWords;
  // Numbered at the moment of the copy, not when it is written; commits compare snapshots by this.
  s->sequence = capture_next_sequence();
  return s;
}

void capture_snapshot_free(OverlayCaptureSnapshot* s) {
  if (!s) return;
  std::free(s->ram);
  std::free(s->dispatch_bitmap);
  std::free(s->executed_bitmap);
  std::free(s);
}

// Joins neighbouring marked pages into one record each, but splits at page 16 and at the overlay
// floor: pages 14 to 17 give records 14-15 and 16-17. The result is a complete JSON array even
// when no record is written.
void capture_store_text(u32 page_words, const u32* pages, const u32* dispatch, const u32* executed,
                        const u8* ram, std::string* out) {
  out->assign("[\n");
  const u32 npages = std::min(page_words * 32, kPages);
  // Clamping keeps the group bounds in ascending order, so no page lands in two groups.
  const u32 floor_page = std::clamp<u32>(g_overlay_region_floor / kPageBytes, 16, kPages);
  const u32 groups[4] = {0, 16, floor_page, npages};
  bool first = true;
  for (int g = 0; g < 3; ++g) {
    const u32 end_page = std::min(groups[g + 1], npages);
    u32 p = groups[g];
    while (p < end_page) {
      if (!bit(pages, p)) {
        ++p;
        continue;
      }
      u32 q = p;
      while (q < end_page && bit(pages, q)) ++q;
      const u32 start = p * kPageBytes;
      u32 end = q * kPageBytes;
      // A run of page 16 alone thus has 4100 bytes. A run that ends with RAM gets no extra word,
      // as there is nothing behind it to read.
      if (end < kRamSize) end += 4;  // a delay slot at the page end
      // Pages marked only as neighbours may hold no code; a run without any recorded PC is left
      // out, and the comma logic then still fits.
      if (window_has_code(dispatch, executed, start >> 2, end >> 2)) {
        record_append(start, end - start, dispatch, executed, ram, first, out);
        first = false;
      }
      p = q;
    }
  }
  out->append("\n]\n");
}

// Returns the signature of the stored text, or 0 when nothing durable came of it. The bitmaps and
// RAM are only read, so they may be the live ones or a snapshot's.
u64 write_and_commit_snapshot(u32 page_words, const u32* page_bitmap, const u32* dispatch_bitmap,
                              const u32* executed_bitmap, const u8* ram, const char* reason,
                              u64 sequence) {
  if (!s_configured) return 0;
  std::string text;
  try {
    capture_store_text(page_words, page_bitmap, dispatch_bitmap, executed_bitmap, ram, &text);
  } catch (const std::bad_alloc&) {
    // The base64 text is larger than the bytes it holds. Running out of memory here is reported as
    // a failure, which the background writer retries.
    return 0;
  }
  char temp[1024];
  // Process id and sequence keep the writer thread, a direct write and a second process from
  // sharing one temporary.
  std::snprintf(temp, sizeof temp, "%s.%lu.%llu.tmp", s_path, static_cast<unsigned long>(getpid()),
                static_cast<unsigned long long>(sequence));
  if (!write_whole(temp, text.data(), text.size())) {
    std::remove(temp);
    return 0;
  }
  return capture_commit_temp(temp, reason, sequence);
}

// Takes over the temporary: on each way out it has been removed or renamed to the store. The bytes
// are read back, so the signature describes what is on disk.
u64 capture_commit_temp(const char* temp, const char* reason, u64 sequence) {
  std::vector<u8> bytes;
  if (!read_whole(temp, &bytes)) {
    std::remove(temp);
    return 0;
  }
  const u64 sig = capture_signature(bytes.data(), bytes.size());
  char history[1024] = "";
  bool history_ok = true;
  {
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    char dir[800];
    std::snprintf(dir, sizeof dir, "%s.d", s_path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::snprintf(history, sizeof history, "%s/%016llX.json", dir, static_cast<unsigned long long>(sig));
    // A name taken by other content gets -1, -2 and so on. If the content is equal the loop stops
    // at that file, which is then reused.
    for (u32 n = 1; fs::exists(history, ec) && !same_content(history, bytes); ++n)
      std::snprintf(history, sizeof history, "%s/%016llX-%u.json", dir, static_cast<unsigned long long>(sig), n);
    if (!fs::exists(history, ec)) {
      char tmp[1100];
      std::snprintf(tmp, sizeof tmp, "%s.%lu.%llu.tmp", history, static_cast<unsigned long>(getpid()),
                    static_cast<unsigned long long>(sequence));
      history_ok = place_copy(bytes, history, tmp);
      if (!history_ok)
        std::fprintf(stderr, "korvalith: ERROR: additive capture history write failed: %s\n", history);
    }
    // If snapshot 7 is in the store and a retry of 5 arrives, 5 still gets its history file but
    // the store stays at 7. An equal number passes, so a retry can replace its own earlier result.
    if (sequence < s_last_committed_seq) {
      std::remove(temp);  // a newer snapshot already replaced the store
    } else if (move_replace(temp, s_path)) {
      s_last_committed_seq = sequence;
    } else {
      std::remove(temp);
      std::fprintf(stderr, "korvalith: ERROR: latest capture write failed: %s\n", s_path);
    }
  }
  // The history file is what counts as preserved: without it the caller gets 0 and tries again,
  // while a failed store replacement alone still counts as success.
  if (!history_ok) return 0;
  durable_append(sig, bytes, reason);
  return sig;
}

// ---- DMA

void overlay_capture_before_dma(u32 address, u32 length) {
  // Must run while RAM still holds the outgoing code.
  if (!s_enabled || !s_armed || length == 0 || address >= kRamSize) return;
  const u32 first = address & ~(kPageBytes - 1);
  // The sum is taken in 64 bits so that a huge length cannot wrap. Address 0x10800 with length
  // 0x1000 gives last 0x117FF, and the range grows to the whole pages 0x10000 to 0x12000.
  const u64 last = std::min<u64>(u64{address} + length, kRamSize) - 1;
  const u32 end = static_cast<u32>(std::min<u64>((last | (kPageBytes - 1)) + 1, kRamSize));
  // Only executed words count here: a range that was merely a dispatch target is neither saved nor
  // cleared.
  if (!window_has_code(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap, first >> 2, end >> 2)) return;
  OverlayCaptureSnapshot* s = capture_snapshot_create(first, end);
  if (!s || !capture_preserve_enqueue(s)) {
    // A refused snapshot still belongs to this function; null is accepted when the creation itself
    // failed.
    capture_snapshot_free(s);
    u32 pages[kCapturePageWords];
    capture_executed_pages(first, end, 1, g_dirty_ram_exec_pc_bitmap, pages);
    // The live bitmaps and RAM can be used directly, since the transfer has not happened yet; the
    // price is that the caller waits for the disk.
    if (write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                                  g_dirty_ram_exec_pc_bitmap, memory_get_ram_ptr(),
                                  "preserve-sync-fallback", capture_next_sequence()) == 0)
      std::fprintf(stderr, "korvalith: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
  }
  // Cleared even if saving failed. Old PCs left in place would be credited to the code that the
  // DMA brings in.
  clear_bits(g_dirty_ram_exec_pc_bitmap, first >> 2, end >> 2);
  clear_bits(g_dirty_ram_dispatch_pc_bitmap, first >> 2, end >> 2);
  for (u32 p = first / kPageBytes; p < end / kPageBytes; ++p)
    g_dirty_ram_exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
}

// On 1 the queue owns the snapshot and the caller must not touch it again; on 0 it stays with the
// caller.
int capture_preserve_enqueue(OverlayCaptureSnapshot* s) {
  if (!preserve_writer_start()) return 0;
  {
    std::lock_guard<std::mutex> lock(s_pq.mutex);
    pq_append_locked(s);
  }
  s_pq.cv.notify_one();
  return 1;
}

void overlay_loader_check_cache() {}

void overlay_capture_on_dma(u32 address, u32 length, const u8* bytes) {
  if (!s_enabled || length == 0 || !bytes) return;
  if (!s_armed) {
    // Transfers before the game starts are not recorded. Once armed, the question is not asked
    // again.
    if (!fntrace_is_game_started()) return;
    s_armed = 1;
  }
  for (DmaBlock& b : s_blocks) {
    // Blocks are matched by exact start address, so overlapping transfers with different starts
    // are kept side by side.
    if (b.address != address) continue;
    if (b.bytes.size() == length && std::memcmp(b.bytes.data(), bytes, length) == 0) return;
    try {
      b.bytes.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
      return;  // the old copy stays
    }
    overlay_loader_check_cache();
    return;
  }
  // When the table is full, new addresses are ignored while known ones are still updated.
  if (s_blocks.size() >= kMaxDmaBlocks) return;
  try {
    s_blocks.push_back(DmaBlock{address, std::vector<u8>(bytes, bytes + length)});
  } catch (const std::bad_alloc&) {
    return;
  }
  overlay_loader_check_cache();
}

int overlay_capture_count() { return static_cast<int>(s_blocks.size()); }

// Lays the recorded blocks over a zeroed buffer, so gaps count as zeros and, where blocks overlap,
// the one later in the list wins.
u32 overlay_capture_get_region_crc(u32 address, u32 size) {
  std::vector<u8> buf;
  try {
    buf.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (const DmaBlock& b : s_blocks) {
    // A block that starts before the region is left out even if it reaches into it. One that runs
    // past the end is cut: region 0x1000 of size 0x800 and a block at 0x1600 of length 0x400 give
    // offset 0x600 and 0x200 bytes.
    if (b.address < address || u64{b.address} >= u64{address} + size) continue;
    const u32 off = b.address - address;
    const size_t n = std::min<size_t>(b.bytes.size(), size - off);
    std::memcpy(buf.data() + off, b.bytes.data(), n);
  }
  return crc32_compute(buf.data(), buf.size());
}

// ---- explicit write and shutdown

void overlay_capture_write_json() {
  // Does not look at s_enabled, so an explicit write works with automatic capture switched off.
  if (!s_armed || !s_configured) return;
  u32 pages[kCapturePageWords];
  // No widening here: only pages with executed code are taken.
  capture_executed_pages(0, kRamSize, 0, g_dirty_ram_exec_pc_bitmap, pages);
  write_and_commit_snapshot(kCapturePageWords, pages, g_dirty_ram_dispatch_pc_bitmap,
                            g_dirty_ram_exec_pc_bitmap, memory_get_ram_ptr(), "shutdown-or-manual",
                            capture_next_sequence());
}

// Blocks until the queue is empty. A snapshot queued afterwards starts a new writer.
void capture_preserve_drain_and_stop() { preserve_writer_stop(); }

// ---- tests

void overlay_capture_reset_for_tests() {
  // The writer goes first, because it uses the path and history that are cleared below.
  preserve_writer_stop();
  {
    std::lock_guard<std::mutex> lock(s_pq.mutex);
    while (OverlayCaptureSnapshot* s = s_pq.head) {
      s_pq.head = s->next;
      capture_snapshot_free(s);
    }
    s_pq.tail = nullptr;
  }
  s_path[0] = '\0';
  s_configured = false;
  s_enabled = 0;
  s_armed = 0;
  // s_sequence is not reset; its numbers keep rising and so still pass the comparison with 0.
  s_last_committed_seq = 0;
  s_blocks.clear();
  std::lock_guard<std::mutex> lock(s_hist_mutex);
  s_hist = History{};
}

// Stands in for the first DMA after game start, which would otherwise do the arming.
void overlay_capture_arm_for_tests() { s_armed = 1; }
