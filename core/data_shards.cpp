// Data shards (see core/data_shards.h).
//
// A replay checks interrupts between its cycle chunks, and a delivered
// handler may long-jump across psx_datashard_enter: it owns nothing with a
// destructor.
#include "core/data_shards.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_translated.h"
#include "disc/crc32.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"

namespace {

// Magic word at the start of a ".dss" image; ds_persist writes it and ds_parse_shard refuses an
// image that does not begin with it.
constexpr u32 kMagic = 0x31534450;  // "PDS1"
// Eight words (magic, key, cycles low and high, four counts), four arguments and nineteen
// registers: 32 + 16 + 76 = 124 bytes. Ranges and bytes follow. A new header field has to change
// this, ds_persist and the fixed offsets in ds_parse_shard together.
constexpr size_t kHeaderBytes = 124;
constexpr u32 kBuckets = 64;
constexpr u32 kMaxLoadedKeys = 256;
constexpr u32 kPageShift = 12;
constexpr u32 kPages = (kShardSpace + (1u << kPageShift) - 1) >> kPageShift;  // 513
// A byte counts at most twice, at its first read and at its first write, so even a call that
// touches the entire space stops near 0x400800.
constexpr u32 kTouchBudget = 0x400000;
// Cycles that replay credits between two interrupt checks.
constexpr u32 kChunk = 2048;
// Largest file worth reading: every byte of the space as a range of its
// own, in and out, with its bytes.
constexpr u64 kMaxFileBytes = kHeaderBytes + 2ull * 9 * kShardSpace;
constexpr u8 kFlagRead = 1, kFlagWrite = 2;

int s_enabled = 0;
char s_dir[1024] = {};
DataShard* s_buckets[kBuckets] = {};
u32 s_loaded_keys[kMaxLoadedKeys];
u32 s_loaded_n = 0;

// Recording.
u8* s_flags = nullptr;  // kFlagRead / kFlagWrite per byte of the space
u8* s_first = nullptr;  // value of each byte at its first read
u8 s_page_touched[kPages] = {};
u16 s_pages[kPages];
u32 s_pages_n = 0;
u32 s_touched = 0;
// Set once a recording is spoiled. The recording stays armed, so nested calls are still
// recognised, but nothing more is noted and the matching return throws it away.
int s_poisoned = 0;
// Identity of the armed call: psx_datashard_ret ends the recording when context, sp and ra all
// equal these.
CPUState* s_arm_ctx = nullptr;
u32 s_arm_key = 0, s_arm_args[4] = {}, s_arm_sp = 0, s_arm_ra = 0;
u64 s_arm_cycle = 0;

struct Stats {
  u64 enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail,
      bytes_replayed, cyc_credited;
  u32 last_key, last_poison_key, shards, poison_mmio, poison_dma, poison_thread, poison_budget,
      poison_stale;
};
Stats s_st{};

// Guest register behind each of the slots 0-16 of DataShard::regs; hi and lo take 17 and 18.
// r16-r23, gp, sp and fp are missing because a MIPS callee hands them back unchanged. The order is
// also the file order.
const u8 kRegIndex[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};

// Dividing by 4 keeps keys that are multiples of 4 from crowding into every fourth bucket: 0x104
// and 0x108 land in buckets 1 and 2.
u32 bucket_of(u32 key) { return (key / 4) % kBuckets; }

// Host address of one byte of the space. RAM and scratchpad are separate arrays, so the pointer
// may be advanced up to the end of its own array and no further.
u8* space_byte(u32 offset) {
  if (offset < kShardScratchBase) return memory_get_ram_ptr() + offset;
  return memory_get_scratchpad_ptr() + (offset - kShardScratchBase);
}

// Spoils the recording and charges the first cause alone; later causes return early, so
// captures_poisoned rises once per recording.
void poison(u32* counter) {
  if (s_poisoned) return;
  ++*counter;
  ++s_st.captures_poisoned;
  s_st.last_poison_key = s_arm_key;
  s_poisoned = 1;
}

// Shard-space offset of a guest address: 1 found, 0 ignored (BIOS ROM),
// -1 I/O.
int space_offset(u32 address, u32* offset) {
  const u32 phys = address & 0x1FFFFFFF;
  // The low 8 MiB of a segment mirror the 2 MiB of RAM, so 0x80200010 and 0x00000010 both give
  // offset 0x10 and share one set of flags.
  if ((address & 0x1F800000u) == 0) {
    *offset = address & 0x1FFFFF;
    return 1;
  }
  // The scratchpad follows RAM in the space: 0x1F800010 becomes 0x200010.
  if (phys >= 0x1F800000u && phys < 0x1F800400u) {
    *offset = kShardScratchBase + (phys - 0x1F800000u);
    return 1;
  }
  // The guest cannot change ROM, so a read of it is no input to verify. What remains counts as
  // I/O, whose effects a replay could not reproduce.
  return phys >= 0x1FC00000u ? 0 : -1;
}

// Marks the bytes of one access. A byte read before the call wrote it is an input; one read
// afterwards is the call's own data and is left alone. After a halfword write to 0x80001002, a
// word read at 0x80001000 makes bytes 0x1000 and 0x1001 inputs, but not 0x1002 and 0x1003.
void note(u32 address, u32 width, bool write) {
  // The flag alone, without a recording's buffers, has nothing to note into.
  if (!g_ds_recording || s_poisoned || s_flags == nullptr) return;
  u32 off = 0;
  const int where = space_offset(address, &off);
  if (where == 0) return;
  if (where < 0) {
    poison(&s_st.poison_mmio);
    return;
  }
  for (u32 i = 0; i < width && off + i < kShardSpace; ++i) {
    const u32 o = off + i;
    const u8 f = s_flags[o];
    // A write still has to be noted on a byte that was read, leaving both flags set; a read adds
    // nothing to a byte with either flag.
    if (write ? (f & kFlagWrite) != 0 : f != 0) continue;
    if (write) {
      s_flags[o] = f | kFlagWrite;
    } else {
      s_flags[o] = kFlagRead;
      // The call has not written this byte yet, so memory still holds the value it had on entry.
      s_first[o] = *space_byte(o);
    }
    const u32 page = o >> kPageShift;
    // Listing a page once bounds s_pages_n by kPages, so s_pages cannot overrun.
    if (!s_page_touched[page]) {
      s_page_touched[page] = 1;
      s_pages[s_pages_n++] = static_cast<u16>(page);
    }
    if (++s_touched > kTouchBudget) {
      poison(&s_st.poison_budget);
      return;
    }
  }
}

// Wipes the flags of the touched pages alone, which is far cheaper than clearing 2 MiB per
// recording. s_first needs no wipe, as it is read just where kFlagRead is set.
void clear_recording() {
  for (u32 i = 0; i < s_pages_n; ++i) {
    const u32 page = s_pages[i];
    const u32 lo = page << kPageShift;
    // Page 512 starts at 0x200000 and is cut at 0x200400; a full page would run past the end of
    // s_flags.
    const u32 hi = std::min(lo + (1u << kPageShift), kShardSpace);
    std::memset(s_flags + lo, 0, hi - lo);
    s_page_touched[page] = 0;
  }
  s_pages_n = 0;
  s_touched = 0;
  s_poisoned = 0;
}

// Runs of bytes carrying `flag` over the touched pages (sorted).
void collect_runs(u8 flag, std::vector<ShardRange>& out) {
  bool open = false;
  ShardRange cur{0, 0};
  for (u32 i = 0; i < s_pages_n; ++i) {
    const u32 lo = static_cast<u32>(s_pages[i]) << kPageShift;
    const u32 hi = std::min(lo + (1u << kPageShift), kShardSpace);
    for (u32 o = lo; o < hi; ++o) {
      if ((s_flags[o] & flag) != 0) {
        // A run may go on from one page into the next: one that reaches 0x1FFF grows at 0x2000
        // when both pages are listed. This relies on the pages being sorted.
        if (open && cur.offset + cur.length == o) {
          ++cur.length;
        } else {
          if (open) out.push_back(cur);
          cur = ShardRange{o, 1};
          open = true;
        }
      }
    }
  }
  // The last run has no later byte to close it.
  if (open) out.push_back(cur);
}

// Allocates at least one element, so the pointer is never null and ds_free_shard can delete it
// like the others. T must be trivially copyable.
template <typename T>
T* copy_array(const std::vector<T>& v) {
  T* p = new T[v.empty() ? 1 : v.size()];
  if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Hands ownership to the bucket list. The newest shard goes to the head and is therefore tried
// first.
void push_shard(DataShard* s) {
  DataShard*& head = s_buckets[bucket_of(s->key)];
  s->next = head;
  head = s;
  ++s_st.shards;
}

// Byte by byte, so the file is little-endian on any host and p needs no alignment.
u32 rd32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
void wr32(std::vector<u8>& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Ranges of one side: in the space, not across the RAM/scratchpad border,
// their lengths adding up to `total`.
bool ranges_ok(const ShardRange* r, u32 n, u32 total) {
  u64 sum = 0;
  for (u32 i = 0; i < n; ++i) {
    // Summed in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass the
    // bound.
    const u64 end = u64{r[i].offset} + r[i].length;
    if (end > kShardSpace) return false;
    if (r[i].offset < kShardScratchBase && end > kShardScratchBase) return false;
    sum += r[i].length;
  }
  // inputs_match and replay step through the byte array by range lengths; an equal total keeps
  // them inside it.
  return sum == total;
}

// in_bytes holds the ranges back to back, so b moves on by each length. With no input ranges the
// shard matches on its arguments alone.
bool inputs_match(const DataShard* s) {
  const u8* b = s->in_bytes;
  for (u32 i = 0; i < s->n_in; ++i) {
    if (std::memcmp(space_byte(s->in_ranges[i].offset), b, s->in_ranges[i].length) != 0)
      return false;
    b += s->in_ranges[i].length;
  }
  return true;
}

// Applies the recorded call: memory first, then registers, then time. A handler delivered during
// the cycle loop therefore sees the call's results already in place.
void replay(CPUState* ctx, DataShard* s) {
  ++s->replays;
  ++s_st.replays;
  const u8* b = s->out_bytes;
  for (u32 i = 0; i < s->n_out; ++i) {
    const ShardRange& r = s->out_ranges[i];
    if (r.offset < kShardScratchBase) {
      for (u32 k = 0; k < r.length; ++k) psx_write_byte(0x80000000u + r.offset + k, b[k]);
      // Byte stores do not set dirty bits above 0xFFFF. This marks the pages dirty wherever they
      // lie and drops kernel verdicts if the range touches the kernel window.
      dirty_ram_mark_executable_range(r.offset, r.length);
    } else {
      for (u32 k = 0; k < r.length; ++k)
        psx_write_byte(0x1F800000u + (r.offset - kShardScratchBase) + k, b[k]);
    }
    b += r.length;
  }
  for (u32 i = 0; i < 17; ++i) ctx->gpr[kRegIndex[i]] = s->regs[i];
  ctx->hi = s->regs[17];
  ctx->lo = s->regs[18];
  s_st.bytes_replayed += s->out_len;
  // Kept in a local because the handlers run below work on the same ctx.
  const u32 ra = ctx->gpr[31];
  // Time is paid in pieces so that an interrupt is taken near the cycle it falls due: 5000 cycles
  // go as 2048, 2048 and 904. The credit is counted before each check, so the counter stays right
  // if a handler jumps away.
  for (u64 left = s->cycles; left > 0;) {
    const u32 n = left > kChunk ? kChunk : static_cast<u32>(left);
    psx_advance_cycles(n);
    s_st.cyc_credited += n;
    left -= n;
    psx_check_interrupts_at(ctx, ra);
  }
  ctx->pc = ra;
}

}  // namespace

// Sets the folder for ".dss" files. While s_dir is empty, shards are neither loaded nor saved and
// live in memory alone.
void ds_init(const char* cache_dir, const char* sub_dir) {
  if (cache_dir == nullptr || sub_dir == nullptr) return;
  const int n = std::snprintf(s_dir, sizeof s_dir, "%s/%s/datashards", cache_dir, sub_dir);
  // A cut path would name some other folder, so a path that does not fit disables the files
  // instead.
  if (n < 0 || n >= static_cast<int>(sizeof s_dir)) {
    s_dir[0] = 0;
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(s_dir, ec);
}

void ds_set_enabled(int on) { s_enabled = on ? 1 : 0; }

// Returns 1 when the call was replayed: its results are in place, ctx->pc holds the return address
// and the body must not run. Returns 0 when the body has to run, whether or not a recording was
// armed for it.
int psx_datashard_enter(CPUState* ctx, u32 key) {
  if (!s_enabled) return 0;
  ++s_st.enters;
  s_st.last_key = key;
  // One recording at a time, and no replay inside it. A nested call with another key simply
  // becomes part of the outer one. The same key again, or another context, may mean that the armed
  // call was abandoned, so the recording is spoiled.
  if (g_ds_recording) {
    if (key != s_arm_key && ctx == s_arm_ctx) return 0;
    poison(&s_st.poison_stale);
    return 0;
  }
  ds_load_key(key);
  for (DataShard* s = s_buckets[bucket_of(key)]; s != nullptr; s = s->next) {
    if (s->key != key || std::memcmp(s->args, &ctx->gpr[4], sizeof s->args) != 0) continue;
    // Several shards may share key and arguments but differ in their inputs, so a failed
    // comparison moves on to the next one.
    if (!inputs_match(s)) {
      ++s_st.verify_fail;
      continue;
    }
    replay(ctx, s);
    return 1;
  }
  // The two buffers, about 4 MiB together, are allocated at the first capture. The flags must
  // start at zero, because clear_recording wipes touched pages only.
  if (s_flags == nullptr) {
    s_flags = new (std::nothrow) u8[kShardSpace]();
    s_first = new (std::nothrow) u8[kShardSpace];
    if (s_flags == nullptr || s_first == nullptr) {
      delete[] s_flags;
      delete[] s_first;
      // Both or neither: note takes a set s_flags to mean that s_first exists too.
      s_flags = s_first = nullptr;
      return 0;
    }
  }
  clear_recording();
  s_arm_ctx = ctx;
  s_arm_key = key;
  std::memcpy(s_arm_args, &ctx->gpr[4], sizeof s_arm_args);
  s_arm_sp = ctx->gpr[29];
  s_arm_ra = ctx->gpr[31];
  s_arm_cycle = psx_get_cycle_count();
  ++s_st.captures_armed;
  g_ds_recording = 1;
  return 0;
}

// Called at returns of shard functions. A return whose context, sp or ra differs belongs to
// another call and leaves the recording running.
void psx_datashard_ret(CPUState* ctx) {
  if (!g_ds_recording || ctx != s_arm_ctx || ctx->gpr[29] != s_arm_sp || ctx->gpr[31] != s_arm_ra)
    return;
  g_ds_recording = 0;
  if (!s_poisoned) {
    // Pages were listed in order of first touch; collect_runs needs them ascending to join
    // neighbours.
    std::sort(s_pages, s_pages + s_pages_n);
    std::vector<ShardRange> in, out;
    collect_runs(kFlagRead, in);
    collect_runs(kFlagWrite, out);
    std::vector<u8> in_bytes, out_bytes;
    // Inputs come from s_first, as the call may have overwritten them since. Outputs are read from
    // memory now, which gives the last value written to each byte.
    for (const ShardRange& r : in)
      in_bytes.insert(in_bytes.end(), s_first + r.offset, s_first + r.offset + r.length);
    for (const ShardRange& r : out)
      for (u32 k = 0; k < r.length; ++k) out_bytes.push_back(*space_byte(r.offset + k));
    DataShard* s = new DataShard{};
    s->key = s_arm_key;
    std::memcpy(s->args, s_arm_args, sizeof s->args);
    s->n_in = static_cast<u32>(in.size());
    s->n_out = static_cast<u32>(out.size());
    s->in_ranges = copy_array(in);
    s->out_ranges = copy_array(out);
    s->in_bytes = copy_array(in_bytes);
    s->out_bytes = copy_array(out_bytes);
    s->in_len = static_cast<u32>(in_bytes.size());
    s->out_len = static_cast<u32>(out_bytes.size());
    for (u32 i = 0; i < 17; ++i) s->regs[i] = ctx->gpr[kRegIndex[i]];
    s->regs[17] = ctx->hi;
    s->regs[18] = ctx->lo;
    s->cycles = psx_get_cycle_count() - s_arm_cycle;
    // Becomes part of the file name, so that captures of one key with different inputs get files
    // of their own.
    s->input_crc = crc32_compute(s->in_bytes, s->in_len);
    ++s_st.captures_ok;
    // From here the bucket list owns the shard; ds_persist just reads it.
    push_shard(s);
    ds_persist(s);
  }
  clear_recording();
}

void ds_note_read(u32 address, u32 width) { note(address, width, false); }
void ds_note_write(u32 address, u32 width) { note(address, width, true); }
// DMA, a thread switch and device access have effects that the byte flags cannot describe, so each
// of these hooks spoils a running recording.
void ds_note_dma_write() {
  if (g_ds_recording) poison(&s_st.poison_dma);
}
void ds_note_thread_switch() {
  if (g_ds_recording) poison(&s_st.poison_thread);
}
void ds_note_mmio() {
  if (g_ds_recording) poison(&s_st.poison_mmio);
}

DataShard* ds_parse_shard(const u8* d, size_t size, u32 key) {
  if (d == nullptr || size < kHeaderBytes) return nullptr;
  if (rd32(d) != kMagic || rd32(d + 4) != key) return nullptr;
  const u64 cycles = u64{rd32(d + 8)} | u64{rd32(d + 12)} << 32;
  const u32 n_in = rd32(d + 16), n_out = rd32(d + 20), in_len = rd32(d + 24),
            out_len = rd32(d + 28);
  // Every count bounded by the file before anything is allocated.
  const u64 need = kHeaderBytes + 8ull * n_in + in_len + 8ull * n_out + out_len;
  // One range and 4 bytes in, one range and 8 bytes out need 124 + 8 + 4 + 8 + 8 = 152 bytes. A
  // longer image is accepted and its tail ignored.
  if (need > size) return nullptr;
  DataShard* s = new DataShard{};
  s->key = key;
  s->cycles = cycles;
  s->n_in = n_in;
  s->n_out = n_out;
  s->in_len = in_len;
  s->out_len = out_len;
  for (u32 i = 0; i < 4; ++i) s->args[i] = rd32(d + 32 + 4 * i);
  for (u32 i = 0; i < 19; ++i) s->regs[i] = rd32(d + 48 + 4 * i);
  size_t p = kHeaderBytes;
  auto ranges = [&](u32 n) {
    ShardRange* r = new ShardRange[n ? n : 1];
    for (u32 i = 0; i < n; ++i, p += 8) r[i] = ShardRange{rd32(d + p), rd32(d + p + 4)};
    return r;
  };
  auto bytes = [&](u32 n) {
    u8* b = new u8[n ? n : 1];
    if (n) std::memcpy(b, d + p, n);
    p += n;
    return b;
  };
  // The two lambdas share the cursor p, so these four calls must keep the order in which
  // ds_persist writes the sections.
  s->in_ranges = ranges(n_in);
  s->in_bytes = bytes(in_len);
  s->out_ranges = ranges(n_out);
  s->out_bytes = bytes(out_len);
  if (!ranges_ok(s->in_ranges, n_in, in_len) || !ranges_ok(s->out_ranges, n_out, out_len)) {
    ds_free_shard(s);
    return nullptr;
  }
  s->input_crc = crc32_compute(s->in_bytes, in_len);
  return s;
}

// Does not unlink the shard: a caller walking a list must fetch next first.
void ds_free_shard(DataShard* s) {
  if (s == nullptr) return;
  delete[] s->in_ranges;
  delete[] s->in_bytes;
  delete[] s->out_ranges;
  delete[] s->out_bytes;
  delete s;
}

void ds_load_key(u32 key) {
  for (u32 i = 0; i < s_loaded_n; ++i)
    if (s_loaded_keys[i] == key) return;
  // Remembered before anything is read, so a key without files is not searched for again. For the
  // same reason ds_init has to come before the first call with a key.
  if (s_loaded_n < kMaxLoadedKeys) s_loaded_keys[s_loaded_n++] = key;
  if (s_dir[0] == 0) return;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%08X_", key);
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(s_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // More than 13 characters means at least one between the nine of the prefix and the four of
    // ".dss".
    if (name.size() > 13 && name.compare(0, 9, prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".dss") == 0)
      files.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the bucket list the same order on each run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::vector<u8> data;
    if (!platform::read_file_capped(f, kMaxFileBytes, data)) continue;
    DataShard* s = ds_parse_shard(data.data(), data.size(), key);
    if (s != nullptr) push_shard(s);
  }
}

void ds_persist(const DataShard* s) {
  if (s_dir[0] == 0 || s == nullptr) return;
  std::vector<u8> out;
  out.reserve(kHeaderBytes + 8ull * (s->n_in + s->n_out) + s->in_len + s->out_len);
  wr32(out, kMagic);
  wr32(out, s->key);
  wr32(out, static_cast<u32>(s->cycles));
  wr32(out, static_cast<u32>(s->cycles >> 32));
  for (u32 v : {s->n_in, s->n_out, s->in_len, s->out_len}) wr32(out, v);
  for (u32 v : s->args) wr32(out, v);
  for (u32 v : s->regs) wr32(out, v);
  auto put = [&](const ShardRange* r, u32 n, const u8* b, u32 len) {
    for (u32 i = 0; i < n; ++i) {
      wr32(out, r[i].offset);
      wr32(out, r[i].length);
    }
    out.insert(out.end(), b, b + len);
  };
  put(s->in_ranges, s->n_in, s->in_bytes, s->in_len);
  put(s->out_ranges, s->n_out, s->out_bytes, s->out_len);
  // s_dir holds at most 1023 characters and the file name with its slash adds 22, so the path
  // fits.
  char path[1100];
  const int n = std::snprintf(path, sizeof path, "%s/%08X_%08X.dss", s_dir, s->key, s->input_crc);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return;
  platform::write_file_atomic(path, out.data(), out.size());
}

int ds_stats_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  using ull = unsigned long long;
  // Members without the enclosing braces, for the caller to wrap.
  t.add_cut(
      "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,"
      "\"captures_ok\":%llu,\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,"
      "\"bytes_replayed\":%llu,\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\","
      "\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
      "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
      s_enabled, static_cast<ull>(s_st.enters), static_cast<ull>(s_st.replays),
      static_cast<ull>(s_st.captures_armed), static_cast<ull>(s_st.captures_ok),
      static_cast<ull>(s_st.captures_poisoned), static_cast<ull>(s_st.verify_fail), s_st.shards,
      static_cast<ull>(s_st.bytes_replayed), static_cast<ull>(s_st.cyc_credited), g_ds_recording,
      s_st.last_key, s_st.last_poison_key, s_st.poison_mmio, s_st.poison_dma, s_st.poison_thread,
      s_st.poison_budget, s_st.poison_stale);
  return static_cast<int>(t.size());
}

void ds_reset_for_tests() {
  if (s_flags != nullptr) clear_recording();
  g_ds_recording = 0;
  s_enabled = 0;
  s_dir[0] = 0;
  for (DataShard*& head : s_buckets) {
    // The next pointer is taken before the shard that holds it is freed.
    while (head != nullptr) {
      DataShard* next = head->next;
      ds_free_shard(head);
      head = next;
    }
  }
  // Forgetting the loaded keys lets their files be read again after a new ds_init.
  s_loaded_n = 0;
  s_st = Stats{};
  s_arm_ctx = nullptr;
}
