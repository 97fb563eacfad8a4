// Overlay loader: start-up, the cache scan and lazy index, loading one
// library with all its checks, candidate registration, validation against
// RAM and the lazy choice of a library for an address.
#include "overlay/overlay_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/data_shards.h"
#include "core/dirty_ram.h"
#include "core/memory.h"
#include "overlay/overlay_elf.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_path_canon.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_util.h"
#include "platform/modules.h"
#include "platform/text_buf.h"
#include "state/boot_state.h"
#include "state/psx_netplay.h"

namespace fs = std::filesystem;

// Turns compiled overlay libraries on disk into native functions that can be called for guest
// addresses. Start-up allocates the tables, scans the cache folders and copies each manifest into
// a lazy index without mapping a library, apart from BIOS-resident ones. Later, try_load_region
// compares indexed manifests with live RAM, picks one library and hands it to load_with_check,
// which registers its functions as candidates in g_ovl. Published files reach the same checks
// through prepare and commit. Candidates stay registered while RAM changes; cand_validate decides
// whether one fits the bytes there now. overlay_loader_init has to run first, since it creates the
// tables.
OverlayLoader g_ovl;

namespace {

// Goes into the cache folder name as "cg10", so changing it makes the loader read a different
// folder and leave the libraries of the old one unread.
constexpr int kCodegenVersion = 10;
// Has to match the 0xFFFF masks in slot_of and the probe loops. With at most 0x8000 candidates the
// table is no more than half full, so a probe for an absent entry meets an empty slot.
constexpr u32 kIdxSlots = 65536;
// Leaves an average of eight page links for each of the 65,536 lazy entries.
constexpr int kLazyPageLinkCap = 0x80000;
constexpr char kArch[] = "linux-x64";

// A slot of the open-addressed table that leads from a masked entry address to its candidates.
// first is an index into g_ovl.cand, and the rest of the chain follows each candidate's next.
struct IdxSlot {
  u32 entry;  // 0 = empty
  s32 first;
};
IdxSlot s_idx[kIdxSlots];
// One bit per 4-byte RAM word. Address 0x10084 uses array element 0x201 (the address shifted right
// by 7) and bit 1 (its word number modulo 32).
u32 s_exact_bitmap[kRamLimit / 4 / 32];

// Lazy index buckets, per-DLL heads and per-page lists.
s32 s_bucket_head[65536];
// Indexed by cache index, each list running through next_dll. Cache entries therefore must not
// move once their manifests are indexed.
s32 s_dll_head[kCacheIdxCap];
// One list for each 4 KB page of the 2 MB RAM. The tail lets links be appended in index order and
// shows at once whether an entry is already on the page.
s32 s_lpage_head[512], s_lpage_tail[512];
struct PageLink {
  s32 lazy, next;
};
PageLink* s_lpage_links = nullptr;
int s_nlpage_links = 0;

// What identifies an accepted library by content: its pair id, its whole manifest, its tier and
// its provenance. A second file with the same content is recognised by this whatever its path.
struct LoadedPair {
  u64 id;
  std::vector<OverlayManifestEntry> entries;
  u8 tier;
  int provenance;
};
std::vector<LoadedPair> s_pairs;
struct Module {
  void* handle;
  int fd;
};
std::vector<Module> s_modules;  // accepted libraries stay mapped for the run

// The canonical cache folder, computed on first use by canon_root. It may be read once
// s_canon_root_valid is 1; init and the test reset set the flag back to 0 because the folder may
// change.
char s_canon_root[768];
std::atomic<int> s_canon_root_valid{0};

// The low 16 bits of the product depend only on the low 16 bits of v: 0x4 and 0x10004 both give
// slot 0xE6C4. Sharing a slot says nothing about equal addresses, so users of the table or the
// buckets must compare the full entry.
u32 slot_of(u32 v) { return (v * 0x9E3779B1u) & 0xFFFFu; }

const u8* ram() { return memory_get_ram_ptr(); }

u32 pagegen_sum(const u32* starts, const u32* lengths, int n) {
  u32 sum = 0;
  for (int i = 0; i < n; ++i) sum += overlay_watch_pagegen_sum(starts[i] & 0x1FFFFFFFu, lengths[i]);
  return sum;
}

// Works on a masked copy because manifest starts may carry segment bits: 0x80010000 becomes
// 0x00010000, an offset into RAM. n must not exceed kOverlayMaxRanges, the size of the copy.
u32 ranges_crc_masked(const u32* starts, const u32* lengths, int n) {
  u32 s[kOverlayMaxRanges];
  for (int i = 0; i < n; ++i) s[i] = starts[i] & 0x1FFFFFFFu;
  return overlay_ranges_crc(ram(), s, lengths, n);
}

// The range count is tested before the local array is filled. A count of zero gives 0, the same
// answer as a failed rule, so a manifest entry without ranges cannot match through here.
int delay_rule_masked(const u32* starts, const u32* lengths, int n) {
  u32 s[kOverlayMaxRanges];
  if (n < 1 || n > kOverlayMaxRanges) return 0;
  for (int i = 0; i < n; ++i) s[i] = starts[i] & 0x1FFFFFFFu;
  return ranges_delay_slots_hashed_in(ram(), s, lengths, n);
}

// Compares whole components between slashes, so "/x/gcc/y" contains "gcc" but "/x/gcc2/y" does
// not. The last component is tested too, because a missing slash is taken as the end of the path.
bool path_component_eq(const std::string& path, const char* name) {
  size_t b = 0;
  while (b <= path.size()) {
    size_t e = path.find('/', b);
    if (e == std::string::npos) e = path.size();
    if (path.compare(b, e - b, name) == 0) return true;
    b = e + 1;
  }
  return false;
}

// The manifest sits beside its library: "dir/a.so" gives "dir/a.ranges". A name without the suffix
// gets ".ranges" appended.
std::string manifest_path_of(const std::string& lib) {
  if (lib.size() > 3 && lib.compare(lib.size() - 3, 3, ".so") == 0)
    return lib.substr(0, lib.size() - 3) + ".ranges";
  return lib + ".ranges";
}

// After 2^32 steps the numbers start to repeat, so a miss recorded long ago could look current. On
// the wrap the recorded misses are dropped and zero is skipped. Returns true in that case.
bool bump(u32* gen) {
  if (++*gen == 0) {
    overlay_lazy_miss_clear_all();
    *gen = 1;
    return true;
  }
  return false;
}

// A folder another user could write into may hold a planted library.
bool folder_is_private(const std::string& dir) {
  struct stat st{};
  // stat follows links, so a linked folder is judged by its target. A folder that cannot be
  // examined counts as not private.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == getuid() || st.st_uid == 0;
}

// Every folder from the library's up to the cache folder must be private;
// outside the cache only the library's own folder is checked.
bool folders_private_for(const std::string& canon_path) {
  // For a cache at /c and a library in /c/g/gcc, the loop checks /c/g/gcc, then /c/g, then /c, and
  // stops there. The path has to be canonical, since both the climb and the comparison with the
  // root work on its text.
  fs::path dir = fs::path(canon_path).parent_path();
  char root[768];
  const bool have_root = overlay_path_canonicalize(g_ovl.cache_dir.c_str(), root, sizeof root);
  for (;;) {
    if (!folder_is_private(dir.string())) return false;
    if (!have_root) return true;
    const std::string d = dir.string();
    if (d == root) return true;
    // The character after the root must be a slash; otherwise /c/cache2 would be taken for a
    // folder inside /c/cache.
    if (d.size() <= std::strlen(root) || d.compare(0, std::strlen(root), root) != 0 ||
        d[std::strlen(root)] != '/')
      return true;  // not under the cache
    dir = dir.parent_path();
  }
}

// Compares the exact text, so another spelling of the same file gives -1. load_with_check then
// takes the tier from the folder names and skips the suppression bookkeeping.
int cache_index_of(const std::string& path) {
  for (int i = 0; i < g_ovl.ncache; ++i)
    if (g_ovl.cache[i].path == path) return i;
  return -1;
}

// Knows the paths of libraries that were mapped and kept. One dropped as a duplicate pair is not
// recorded here.
bool path_loaded(const std::string& path) {
  for (int i = 0; i < g_ovl.nloaded; ++i)
    if (g_ovl.loaded_paths[i] == path) return true;
  return false;
}

// Entries are compared position by position, so two manifests with the same functions in another
// order are different. Range starts are compared without their segment bits: 0x80010000 equals
// 0x00010000.
bool pair_equal(const LoadedPair& p, u8 tier, int prov, u64 id, const OverlayManifestEntry* e,
                int n) {
  if (p.tier != tier || p.provenance != prov || p.id != id ||
      p.entries.size() != static_cast<size_t>(n))
    return false;
  for (int i = 0; i < n; ++i) {
    const OverlayManifestEntry& a = p.entries[static_cast<size_t>(i)];
    const OverlayManifestEntry& b = e[i];
    if (a.entry != b.entry || a.crc != b.crc || a.present != b.present || a.nranges != b.nranges)
      return false;
    for (u32 r = 0; r < a.nranges; ++r)
      if ((a.start[r] & 0x1FFFFFFFu) != (b.start[r] & 0x1FFFFFFFu) || a.length[r] != b.length[r])
        return false;
  }
  return true;
}

const LoadedPair* loaded_pair_find(u8 tier, int prov, u64 id, const OverlayManifestEntry* e,
                                   int n) {
  for (const LoadedPair& p : s_pairs)
    if (pair_equal(p, tier, prov, id, e, n)) return &p;
  return nullptr;
}

// Candidates are not removed during a run, stale ones included, so this number only shrinks until
// the test reset.
int free_slots() { return kCandCap - g_ovl.ncand; }

// True means the load may go on, which includes libraries outside the index. On a shortfall the
// entry is marked suppressed, and later calls return early, so its functions are added to dropped
// once and the message is not repeated. The mark lasts until a rescan rebuilds the entry.
bool cache_entry_suppress_for_shortfall(int ci, int needed) {
  if (ci < 0 || ci >= g_ovl.ncache || needed <= 0) return true;
  OverlayCacheEntry& ce = g_ovl.cache[ci];
  if (ce.suppressed) return false;
  if (free_slots() >= needed) return true;
  g_ovl.dropped += static_cast<u64>(needed);
  ce.suppressed = 1;
  loader_log(
      "*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots "
      "remain); native coverage is falling back to the interpreter",
      kCandCap, ce.path.c_str(), needed, free_slots());
  return false;
}

// The caller has checked that a slot is free and that the manifest entry is structurally valid;
// neither is tested here. owner selects the library's cycle flush in owner_flush.
void register_candidate(OverlayFunc fn, const OverlayManifestEntry& m, int owner, u8 tier) {
  const int g = g_ovl.ncand++;
  OverlayCandidate& c = g_ovl.cand[g];
  std::memset(&c, 0, sizeof c);
  c.entry = m.entry & 0x1FFFFFFFu;
  c.fn = fn;
  c.owner = owner;
  c.tier = tier;
  c.nranges = static_cast<s32>(m.nranges);
  c.crc = m.crc;
  c.next = -1;
  for (u32 r = 0; r < m.nranges; ++r) {
    c.start[r] = m.start[r] & 0x1FFFFFFFu;
    c.length[r] = m.length[r];
    overlay_watch_set_range(c.start[r], c.length[r]);
  }
  // A mismatch with RAM makes the candidate stale instead of refusing it: other code may occupy
  // those addresses now, and cand_validate can make it valid when the expected bytes are there.
  const bool ok = overlay_ranges_crc(ram(), c.start, c.length, c.nranges) == c.crc &&
                  ranges_delay_slots_hashed_in(ram(), c.start, c.length, c.nranges);
  c.state = ok ? 0 : 1;
  // Recorded together with the state, so the first cand_validate can answer from the state while
  // the pages are unchanged.
  c.val_gen = pagegen_sum(c.start, c.length, c.nranges);
  // The entry's chain, higher tier first; a newer candidate precedes older
  // ones of its tier.
  u32 s = slot_of(c.entry);
  for (u32 probes = 0; probes < kIdxSlots; ++probes, s = (s + 1) & 0xFFFFu) {
    IdxSlot& slot = s_idx[s];
    if (slot.entry == c.entry) {
      // Chain order decides which candidate a lookup meets first. Adding a tier 1 candidate to a
      // chain of tiers 2, 1 passes the 2 and stops at the old 1, giving 2, new 1, old 1.
      s32* link = &slot.first;
      while (*link >= 0 && g_ovl.cand[*link].tier > tier) link = &g_ovl.cand[*link].next;
      c.next = *link;
      *link = g;
      break;
    }
    if (slot.entry == 0) {
      slot.entry = c.entry;
      slot.first = g;
      break;
    }
  }
  if ((c.entry & 3) == 0 && c.entry < kRamLimit) overlay_exact_bit_set(c.entry);
  overlay_range_link(g);
  // A new candidate can change the result of a range lookup, so the generation moves on; zero is
  // skipped when it wraps.
  if (++g_ovl.range_gen == 0) g_ovl.range_gen = 1;
  if (c.state == 0) ++g_ovl.valid;
}

void release(void* module) {
  if (module) dlclose(module);
}

// Looks for a ".resident" file beside the library and wants the mark within its first 255 bytes.
// The presence of the file alone is not enough.
bool entry_is_bios_resident(const std::string& lib) {
  if (lib.size() <= 3 || lib.compare(lib.size() - 3, 3, ".so") != 0) return false;
  const std::string marker = lib.substr(0, lib.size() - 3) + ".resident";
  FILE* f = std::fopen(marker.c_str(), "rb");
  if (!f) return false;
  char buf[256];
  const size_t n = std::fread(buf, 1, 255, f);
  std::fclose(f);
  buf[n] = 0;
  static const char kMark[] = "korvalith bios resident shard v1";
  // Written as a sum so that a file shorter than the mark ends the loop at once; subtracting from
  // the unsigned n would wrap to a huge bound.
  for (size_t i = 0; i + sizeof kMark - 1 <= n; ++i)
    if (std::memcmp(buf + i, kMark, sizeof kMark - 1) == 0) return true;
  return false;
}

// Sorted because directory iteration has no defined order. Cache indices, and the choice among
// equal demands in index_manifests, are then the same on each start. A missing or unreadable
// folder gives an empty list.
std::vector<std::string> library_names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (psx_overlay_cache_name_parse(name.c_str(), nullptr, nullptr)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void scan_one_cache_dir(const std::string& dir, u8 tier) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  if (!folder_is_private(dir)) {
    loader_log("refusing overlay cache folder %s: writable by group or others", dir.c_str());
    return;
  }
  for (const std::string& name : library_names_in(dir)) {
    const std::string path = dir + "/" + name;
    if (cache_index_of(path) >= 0) continue;
    if (g_ovl.ncache >= kCacheIdxCap) {
      loader_log(
          "*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will "
          "run interpreted. Raise CACHE_IDX_CAP.",
          kCacheIdxCap, dir.c_str());
      return;
    }
    OverlayCacheEntry& e = g_ovl.cache[g_ovl.ncache++];
    // Clears what an earlier scan left in this slot, such as load_failed and suppressed. This is
    // how a rescan gives a refused library another chance.
    e = OverlayCacheEntry{};
    psx_overlay_cache_name_parse(name.c_str(), &e.region, &e.second);
    struct stat st{};
    // The time is kept in nanoseconds: 5 s and 7 ns become 5,000,000,007. If stat fails it stays
    // 0, which better ranks as the oldest.
    if (stat(path.c_str(), &st) == 0)
      e.write_time = static_cast<s64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.tier = tier;
    e.path = path;
  }
}

// Removes libraries built for another ABI from the index without touching the files. The marker
// records that the folder was swept for this ABI; libraries added afterwards are not swept, but
// load_with_check tests the ABI of each one it loads.
void abi_preflight_sweep(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || !folder_is_private(dir)) return;
  char marker[640];
  // The ABI number is part of the name: 21 gives ".abi_00000015.ok". A new ABI finds no marker and
  // sweeps the folder again.
  std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir.c_str(), kOverlayAbi);
  if (access(marker, F_OK) == 0) return;
  int rejected = 0, kept = 0;
  // The loop header has no increment because a removal puts the last entry into slot i, and that
  // one still has to be examined.
  for (int i = 0; i < g_ovl.ncache;) {
    OverlayCacheEntry& e = g_ovl.cache[i];
    if (fs::path(e.path).parent_path() != fs::path(dir)) {
      ++i;
      continue;
    }
    // Read from the file, never by loading it.
    bool keep = false;
    const int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      OverlayElfExports ex;
      if (overlay_elf_read_exports(fd, &ex, nullptr)) {
        bool has_abi = false;
        for (const std::string& n : ex.names) has_abi |= n == "overlay_abi";
        // A library whose ABI value cannot be read from the file stays indexed here, whereas
        // load_with_check refuses it.
        keep = has_abi && (!ex.abi_known || ex.abi_value == kOverlayAbi);
      }
      close(fd);
    }
    if (keep) {
      ++kept;
      ++i;
    } else {
      ++rejected;
      // Filling the gap from the end changes cache indices. That is allowed at this point because
      // the manifests, whose lazy entries hold such indices, are indexed after the sweeps.
      e = std::move(g_ovl.cache[g_ovl.ncache - 1]);
      --g_ovl.ncache;
    }
  }
  if (rejected)
    loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept,
               dir.c_str());
  platform::write_file_replacing(marker, "", 0);
}

// Looks for sibling folders that start with "cg", carry another tag and contain at least one
// library. It tells an empty cache from one filled under a different hash, which would otherwise
// both just appear as slow interpretation.
void warn_on_cgtag_mismatch(const char* tier) {
  const std::string base = g_ovl.cache_dir + "/" + g_ovl.game_id + "/" + tier + "/" + kArch;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("cg", 0) != 0 || name == g_ovl.cache_tag || !it->is_directory(ec)) continue;
    if (library_names_in(it->path().string()).empty()) continue;
    loader_log(
        "*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. "
        "The autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads "
        "-> ALL overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's "
        "--recompiler/--runtime-include to match THIS build's framework.",
        tier, g_ovl.cache_tag.c_str(), tier, name.c_str());
  }
}

// What one manifest asks of the lazy index: its entries, and the page
// links they make (one per distinct page that each entry's ranges touch).
struct LazyDemand {
  u64 entries = 0, links = 0;
};

// The count must equal the number of links index_manifest creates, or the room reserved for a
// manifest is wrong. Ranges 0x10F00 with length 0x200 and 0x11800 with length 0x100 touch pages
// 0x10 to 0x11 and 0x11. After the first, next is 0x12, so the second adds nothing and the result
// is 2.
u64 page_links_of(const OverlayManifestEntry& e) {
  std::pair<u32, u32> pages[kOverlayMaxRanges];
  int n = 0;
  for (u32 r = 0; r < e.nranges && r < kOverlayMaxRanges; ++r) {
    const u32 s = e.start[r] & 0x1FFFFFFFu;
    if (s >= kRamLimit) continue;
    // The sum is made in 64 bits so that a long range cannot wrap to a low page, and the last page
    // is held to 511, the end of RAM.
    pages[n++] = {s >> 12, std::min<u32>(static_cast<u32>((u64{s} + e.length[r] - 1) >> 12), 511)};
  }
  std::sort(pages, pages + n);
  u64 links = 0;
  u32 next = 0;  // first page not yet counted
  for (int i = 0; i < n; ++i) {
    const u32 from = std::max(pages[i].first, next);
    if (pages[i].second >= from) {
      links += pages[i].second - from + 1;
      next = pages[i].second + 1;
    }
  }
  return links;
}

LazyDemand demand_of(const OverlayManifestEntry* m, int n) {
  LazyDemand d;
  for (int k = 0; k < n; ++k)
    if (m[k].nranges) {
      ++d.entries;
      d.links += page_links_of(m[k]);
    }
  return d;
}

// Puts one manifest's entries into the lazy index and the page lists.
void index_manifest(int ci, const OverlayManifestEntry* m, int n) {
  OverlayCacheEntry& ce = g_ovl.cache[ci];
  for (int k = 0; k < n; ++k) {
    const OverlayManifestEntry& e = m[k];
    // An entry without ranges is not indexed but still counts in manifest_count. The two counts
    // then differ, and such a library does not pass as a full bundle or a BIOS preload.
    if (e.nranges == 0) continue;
    // The caller made room for the whole manifest; this only guards the
    // tables.
    if (g_ovl.nlazy >= kLazyCap) {
      g_ovl.lazy_overflow = 1;
      return;
    }
    const u32 entry = e.entry & 0x1FFFFFFFu;
    // Set for indexed functions as well as loaded ones, so the bit also marks addresses for which
    // a library could still be loaded.
    if ((entry & 3) == 0 && entry < kRamLimit) overlay_exact_bit_set(entry);
    const int li = g_ovl.nlazy++;
    OverlayLazyEntry& le = g_ovl.lazy[li];
    le.cache_index = ci;
    le.man = e;
    le.val_gen = 0;
    // 255 means no verdict yet and makes the first lazy_man_matches hash the ranges, whatever
    // val_gen holds.
    le.verdict = 255;
    const u32 b = slot_of(entry);
    // Entries go to the front of their bucket. A bucket mixes different addresses that share a
    // slot, so whoever walks it compares the entry.
    le.next_bucket = s_bucket_head[b];
    s_bucket_head[b] = li;
    le.next_dll = s_dll_head[ci];
    s_dll_head[ci] = li;
    ++ce.indexed_count;
    for (u32 r = 0; r < e.nranges; ++r) {
      const u32 s = e.start[r] & 0x1FFFFFFFu;
      overlay_watch_set_range(s, e.length[r]);
      if (s >= kRamLimit) continue;
      const u32 p0 = s >> 12;
      const u32 p1 = std::min<u32>(static_cast<u32>((u64{s} + e.length[r] - 1) >> 12), 511);
      for (u32 p = p0; p <= p1; ++p) {
        // This entry's links are the newest on every page, so one already
        // made for this page is its tail.
        if (s_lpage_tail[p] >= 0 && s_lpage_links[s_lpage_tail[p]].lazy == li) continue;
        if (s_nlpage_links >= kLazyPageLinkCap) {
          g_ovl.lazy_overflow = 1;
          return;
        }
        // Appending keeps each page list in index order, and the test above relies on it: a link
        // of this entry can only be the last one of a page.
        const int l = s_nlpage_links++;
        s_lpage_links[l] = {li, -1};
        if (s_lpage_tail[p] >= 0) s_lpage_links[s_lpage_tail[p]].next = l;
        else s_lpage_head[p] = l;
        s_lpage_tail[p] = l;
      }
    }
  }
}

// Reads every manifest and indexes them. The index has room for 65,536
// entries and 524,288 page links in all; when the manifests ask for more,
// each gets its share: the smallest are taken first, and those that no
// longer fit are refused by name (their functions stay interpreted), so
// one oversized manifest cannot leave every library after it without
// native code.
void index_manifests() {
  using Manifest = std::unique_ptr<OverlayManifestEntry, void (*)(void*)>;
  // ok remembers that the first read succeeded even after m has been freed to limit memory, which
  // is how the later loop knows to read that manifest again.
  struct Read {
    Manifest m{nullptr, std::free};
    int n = 0;
    bool ok = false;
    LazyDemand need;
  };
  std::vector<Read> reads(static_cast<size_t>(g_ovl.ncache));
  u64 kept = 0;
  for (int ci = 0; ci < g_ovl.ncache; ++ci) {
    Read& r = reads[static_cast<size_t>(ci)];
    r.m.reset(parse_manifest(manifest_path_of(g_ovl.cache[ci].path).c_str(), &r.n, nullptr, nullptr, nullptr));
    r.ok = r.m != nullptr;
    if (!r.ok) continue;
    r.need = demand_of(r.m.get(), r.n);
    // Those beyond what the index could hold are read again when indexed.
    if (kept + static_cast<u64>(r.n) <= kLazyCap) kept += static_cast<u64>(r.n);
    else r.m.reset();
  }
  // The share: the smallest demand first (the larger of its two parts,
  // each against its own room), in scan order among equals.
  std::vector<int> order;
  for (int ci = 0; ci < g_ovl.ncache; ++ci)
    if (reads[static_cast<size_t>(ci)].ok) order.push_back(ci);
  auto weight = [&](int ci) {
    const LazyDemand& d = reads[static_cast<size_t>(ci)].need;
    // Compares entries/65,536 with links/524,288 by cross-multiplying, without division. For 1,000
    // entries and 4,000 links the products are 524,288,000 and 262,144,000, so the entries set the
    // weight. Whichever table a manifest fills more decides its place.
    return std::max(d.entries * kLazyPageLinkCap, d.links * kLazyCap);
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return weight(a) < weight(b); });
  std::vector<u8> admitted(static_cast<size_t>(g_ovl.ncache), 0);
  u64 entries = 0, links = 0;
  for (int ci : order) {
    const LazyDemand& d = reads[static_cast<size_t>(ci)].need;
    // Admission ends at the first manifest that does not fit. Those after it weigh at least as
    // much, so none of them gets in ahead of a lighter one.
    if (entries + d.entries > kLazyCap || links + d.links > kLazyPageLinkCap) break;
    entries += d.entries;
    links += d.links;
    admitted[static_cast<size_t>(ci)] = 1;
  }
  // Indexing goes in scan order, not in order of weight; the sort above only decided who is
  // admitted.
  for (int ci = 0; ci < g_ovl.ncache; ++ci) {
    OverlayCacheEntry& ce = g_ovl.cache[ci];
    Read& r = reads[static_cast<size_t>(ci)];
    ce.manifest_count = ce.indexed_count = 0;
    ce.manifest_read = 0;
    if (!r.ok) continue;
    if (!r.m) {
      r.m.reset(parse_manifest(manifest_path_of(ce.path).c_str(), &r.n, nullptr, nullptr, nullptr));
      if (!r.m) continue;
      r.need = demand_of(r.m.get(), r.n);  // the file may have changed
    }
    ce.manifest_read = 1;
    ce.manifest_count = r.n;
    // Tested again against the real fill level, because a manifest that was read a second time may
    // have grown since its share was computed. A refused one keeps indexed_count at 0 and so is
    // not treated as complete.
    if (!admitted[static_cast<size_t>(ci)] || static_cast<u64>(g_ovl.nlazy) + r.need.entries > kLazyCap ||
        static_cast<u64>(s_nlpage_links) + r.need.links > kLazyPageLinkCap) {
      g_ovl.lazy_overflow = 1;
      loader_log(
          "*** LAZY INDEX SHARE: refusing the manifest of %s -- its %llu functions (%llu page links) "
          "would crowd out the other libraries; they run interpreted",
          ce.path.c_str(), static_cast<unsigned long long>(r.need.entries),
          static_cast<unsigned long long>(r.need.links));
      continue;
    }
    index_manifest(ci, r.m.get(), r.n);
    r.m.reset();
  }
}

// The order matters: the sweeps move cache entries, so resident marks and lazy indexing come after
// both. The tier 2 folder is scanned first and gets the lower indices. Candidates already loaded
// are left alone; only the index is rebuilt.
void scan_cache_dir() {
  g_ovl.ncache = 0;
  scan_one_cache_dir(g_ovl.tier_dir[2], 2);
  abi_preflight_sweep(g_ovl.tier_dir[2]);
  scan_one_cache_dir(g_ovl.tier_dir[1], 1);
  abi_preflight_sweep(g_ovl.tier_dir[1]);
  for (int i = 0; i < g_ovl.ncache; ++i)
    g_ovl.cache[i].bios_resident = entry_is_bios_resident(g_ovl.cache[i].path) ? 1 : 0;
  overlay_exact_bits_clear();
  g_ovl.nlazy = 0;
  g_ovl.lazy_overflow = 0;
  s_nlpage_links = 0;
  // -1 ends a list. Zero would not do, since it is a valid lazy index.
  std::fill(std::begin(s_bucket_head), std::end(s_bucket_head), -1);
  std::fill(std::begin(s_dll_head), std::end(s_dll_head), -1);
  std::fill(std::begin(s_lpage_head), std::end(s_lpage_head), -1);
  std::fill(std::begin(s_lpage_tail), std::end(s_lpage_tail), -1);
  index_manifests();
  // The bitmap was cleared above and is shared with the candidates, so those that survive a rescan
  // have to put their bits back.
  for (int c = 0; c < g_ovl.ncand; ++c) {
    const u32 e = g_ovl.cand[c].entry;
    if ((e & 3) == 0 && e < kRamLimit) overlay_exact_bit_set(e);
  }
  if (g_ovl.ncache == 0) {
    warn_on_cgtag_mismatch("gcc");
    warn_on_cgtag_mismatch("tcc");
  }
  static platform::EnvSwitch s_inventory{"PSX_OVERLAY_CACHE_INVENTORY",
                                         platform::EnvRule::kSetNotZero};
  if (s_inventory.on()) {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n",
                 g_ovl.ncache, kArch);
    for (int i = 0; i < g_ovl.ncache; ++i) {
      const OverlayCacheEntry& e = g_ovl.cache[i];
      const size_t slash = e.path.rfind('/');
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i,
                   e.path.c_str() + (slash == std::string::npos ? 0 : slash + 1), e.region,
                   e.indexed_count, e.bios_resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
  }
}

// Returns the number of functions registered, 0 when the library is refused, or -1 when an equal
// pair is already loaded and its candidates serve instead. Callers test for more than 0 to see
// whether something new was added.
int load_with_check(const std::string& path, int fd_in, bool* fd_taken = nullptr);

void load_bios_resident_shards() {
  int loaded = 0, cands = 0;
  for (int i = 0; i < g_ovl.ncache; ++i) {
    const OverlayCacheEntry& e = g_ovl.cache[i];
    // Only a completely indexed manifest qualifies. The path_loaded test lets a rescan call this
    // again without mapping the same library twice.
    if (!e.bios_resident || e.manifest_count <= 0 || e.manifest_count != e.indexed_count ||
        e.suppressed || path_loaded(e.path))
      continue;
    if (g_ovl.nloaded >= kMaxLoadedDlls) {
      loader_log(
          "*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
          "MAX_LOADED_DLLS.",
          kMaxLoadedDlls, e.path.c_str());
      continue;
    }
    const int r = load_with_check(e.path, -1);
    if (r > 0) {
      ++loaded;
      cands += r;
    }
  }
  if (loaded) loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", loaded, cands);
}

// A dependency the dynamic loader finds among the libraries it already has,
// without searching: a bare name that is the file name of a library mapped
// from a system folder, or a link there to one. Anything else (a path, a
// name it would search for) could bring in code nobody checked.
bool system_library_loaded(const std::string& name, const std::vector<platform::ModuleInfo>& modules) {
  // A name with a slash would be opened as a path instead of being matched with a loaded library,
  // so it is refused before the module list is looked at.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  static const char* const kSystemFolders[] = {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"};
  for (const platform::ModuleInfo& m : modules) {
    bool system = false;
    for (const char* f : kSystemFolders) system |= m.path.rfind(f, 0) == 0;
    if (!system) continue;
    const fs::path file(m.path);
    if (file.filename() == name) return true;
    std::error_code ec;
    // Handles a dependency named by its link: "libx.so.1" beside the mapped "libx.so.1.2" resolves
    // to that file and is accepted. A name that does not exist there sets ec and does not match.
    const fs::path link = fs::canonical(file.parent_path() / name, ec);
    if (!ec && link == file) return true;
  }
  return false;
}

// The export names sorted once, so checking a large manifest against them
// is a search per entry, not a walk of every name.
struct ExportIndex {
  // The views point into the names of the OverlayElfExports passed in, so that object must outlive
  // the index and its names must not change.
  std::vector<std::string_view> sorted;
  explicit ExportIndex(const OverlayElfExports& ex) : sorted(ex.names.begin(), ex.names.end()) {
    std::sort(sorted.begin(), sorted.end());
  }
};

bool has_export(const ExportIndex& ex, const char* name) {
  return std::binary_search(ex.sorted.begin(), ex.sorted.end(), std::string_view(name));
}

// Loads one library. fd_in >= 0 is a descriptor the caller opened and
// checked (publication); otherwise the path is opened here. The library is
// mapped through its descriptor, so the file checked is the file loaded.
int load_with_check(const std::string& path, int fd_in, bool* fd_taken) {
  int ci = cache_index_of(path);
  u8 tier = path_component_eq(path, "gcc") ? 2 : path_component_eq(path, "tcc") ? 1 : 0;
  // The tier given by the scan takes precedence over the folder names, which serve for a path that
  // is not indexed. A path with neither name gets tier 0 and comes last in candidate chains.
  if (ci >= 0) tier = g_ovl.cache[ci].tier;
  const u64 t0 = platform::mono_us();
  // Leaves a descriptor passed in as fd_in open on failure; the caller still owns it until
  // fd_taken is set.
  auto close_fd = [&](int fd) {
    if (fd >= 0 && fd != fd_in) close(fd);
  };

  int n = 0, has_pair = 0, prov = 0;
  u64 pair = 0;
  std::unique_ptr<OverlayManifestEntry, void (*)(void*)> man(
      parse_manifest(manifest_path_of(path).c_str(), &n, &pair, &has_pair, &prov), std::free);
  if (!man || n == 0) {
    loader_log("no/empty manifest %s — DLL left to interpreter", path.c_str());
    return 0;
  }
  const bool known_pair = has_pair && prov != -1;
  // A pair that is already loaded will need no new slots, so it skips the space check and goes on
  // to be confirmed as a duplicate below.
  if (!(known_pair && loaded_pair_find(tier, prov, pair, man.get(), n)) && ci >= 0) {
    OverlayCacheEntry& ce = g_ovl.cache[ci];
    if (free_slots() == 0 && ce.suppressed) return 0;
    // With 100 free slots and a manifest of 300 functions, all indexed, needed is 300 and the
    // entry is suppressed. The last choice of 1 keeps the number positive, because zero would let
    // the load through.
    const int needed = free_slots() >= n ? n
                       : ce.indexed_count ? ce.indexed_count
                       : ce.manifest_count ? ce.manifest_count
                                           : 1;
    if (!cache_entry_suppress_for_shortfall(ci, needed)) return 0;
  }

  // O_NOFOLLOW refuses a path whose last component is a link, and O_CLOEXEC keeps the descriptor
  // out of programs started by this process.
  const int fd = fd_in >= 0 ? fd_in : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    loader_log("LoadLibrary(%s) failed: %d", path.c_str(), errno);
    return 0;
  }
  char canon[1024];
  // The path is taken from the open descriptor, so the folders checked are those of the file being
  // read even if the name was pointed elsewhere meanwhile.
  if (!overlay_path_canonicalize_handle(fd, canon, sizeof canon) || !folders_private_for(canon)) {
    loader_log("refusing %s: its folder is writable by group or others, or not ours", path.c_str());
    close_fd(fd);
    return 0;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
      (st.st_uid != getuid() && st.st_uid != 0)) {
    loader_log("refusing %s: the file is writable by group or others, or not ours", path.c_str());
    close_fd(fd);
    return 0;
  }
  OverlayElfExports ex;
  std::string why;
  if (!overlay_elf_read_exports(fd, &ex, &why)) {
    loader_log("LoadLibrary(%s) failed: %s", path.c_str(), why.c_str());
    close_fd(fd);
    return 0;
  }
  // Undoes whatever has been acquired so far and returns 0. It takes a null module while nothing
  // is mapped yet.
  auto reject = [&](void* module) {
    release(module);
    close_fd(fd);
    return 0;
  };
  // Every check below reads the file: a library whose loading would run
  // code (its own initialisers or resolvers, or another library's) is
  // refused before that can happen.
  std::string load_code = ex.load_code;
  if (load_code.empty()) {
    // The module list is read only when the library names dependencies. The first name that fails
    // is kept as the reason and ends the search.
    const std::vector<platform::ModuleInfo> modules =
        ex.needed.empty() ? std::vector<platform::ModuleInfo>{} : platform::read_module_list();
    for (const std::string& dep : ex.needed)
      if (load_code.empty() && !system_library_loaded(dep, modules)) load_code = "DT_NEEDED " + dep;
  }
  if (!load_code.empty()) {
    loader_log("refusing %s: loading it would run code (%s) -- rejecting without pathname deletion",
               path.c_str(), load_code.c_str());
    return reject(nullptr);
  }
  if (!ex.disagreement.empty()) {
    loader_log("refusing %s: its section and program headers disagree on %s", path.c_str(),
               ex.disagreement.c_str());
    return reject(nullptr);
  }
  const ExportIndex exports(ex);
  const bool has_abi = has_export(exports, "overlay_abi");
  // An ABI value that cannot be read from the file counts as a mismatch, since finding it out
  // would mean running the library's code.
  if (!has_abi || !ex.abi_known || ex.abi_value != kOverlayAbi) {
    loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion",
               path.c_str(), has_abi ? ex.abi_value : 0u, kOverlayAbi);
    return reject(nullptr);
  }
  // Library and manifest must both have a pair id or both lack one, and the values must be equal.
  // During publication one of the two files can be new while the other is still old.
  if (has_export(exports, "overlay_pair_id") != (has_pair != 0) ||
      (has_pair && (!ex.pair_known || ex.pair_value != pair))) {
    loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
               path.c_str());
    return reject(nullptr);
  }
  if (!has_export(exports, "overlay_init")) {
    loader_log("no overlay_init in %s", path.c_str());
    return reject(nullptr);
  }
  char fname[16];
  for (int i = 0; i < n; ++i) {
    // The export name carries the address with its top bit set: entry 0x00012340 gives
    // "func_80012340". That is 13 characters and the terminator, which fits the 16 bytes.
    std::snprintf(fname, sizeof fname, "func_%08X", (man.get()[i].entry & 0x1FFFFFFFu) | 0x80000000u);
    if (!has_export(exports, fname)) {
      loader_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path.c_str(), fname);
      return reject(nullptr);
    }
  }
  if (!has_export(exports, "overlay_flush_cycles")) {
    loader_log("no ABI-v11 cycle flush export in %s", path.c_str());
    return reject(nullptr);
  }

  // Every check the file allows is done: map it through the descriptor.
  char via[64];
  std::snprintf(via, sizeof via, "/proc/self/fd/%d", fd);
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. RTLD_LOCAL keeps
  // the equally named exports of different libraries from being used to resolve one another.
  void* module = dlopen(via, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* e = dlerror();
    loader_log("LoadLibrary(%s) failed: %s", path.c_str(), e ? e : "unknown");
    return reject(nullptr);
  }
  // The ABI and pair values were read from the file above; nothing of the
  // library is called before overlay_init.
  auto init = reinterpret_cast<void (*)(const void*)>(dlsym(module, "overlay_init"));
  auto flush = reinterpret_cast<OverlayFlush>(dlsym(module, "overlay_flush_cycles"));
  if (!init || !flush) return reject(module);
  // Done after the checks above, so only a library that passed them is reported as a duplicate.
  // The new mapping is dropped and the candidates of the first copy go on serving.
  if (known_pair && loaded_pair_find(tier, prov, pair, man.get(), n)) {
    ++g_ovl.dup_pairs;
    loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path.c_str());
    release(module);
    close_fd(fd);
    return -1;
  }
  if (g_ovl.dll_count >= kMaxLoadedDlls) {
    loader_log("overlay DLL owner table full for %s", path.c_str());
    return reject(module);
  }
  if (n > free_slots()) {
    g_ovl.dropped += static_cast<u64>(n);
    loader_log(
        "*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); "
        "native coverage is falling back to the interpreter",
        kCandCap, path.c_str(), n);
    return reject(module);
  }
  // Gives the library its callback table before any of its functions can be called. From here on
  // the library is no longer refused, so the capacity checks have to come before this line.
  init(overlay_callbacks_table());
  // The number is used now but claimed at the end, and only if something was registered. Otherwise
  // the next library takes the same slot.
  const int owner = g_ovl.dll_count;
  g_ovl.owner_flush[owner] = flush;
  int registered = 0;
  u64 no_manifest = 0, dropped = 0;
  // Manifest entries by address (distinct: the reader refuses repeats).
  std::vector<std::pair<u32, int>> by_entry(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) by_entry[static_cast<size_t>(i)] = {man.get()[i].entry, i};
  std::sort(by_entry.begin(), by_entry.end());
  // Walks the exports, not the manifest, so candidates are registered in symbol table order. An
  // exported function without a manifest entry has no ranges to validate and is only counted.
  for (const std::string& name : ex.names) {
    if (name.size() != 13 || name.compare(0, 5, "func_") != 0) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(name.c_str() + 5, &end, 16);
    if (v == 0 || *end != 0) continue;
    const OverlayManifestEntry* m = nullptr;
    // Index 0 is the lowest second value, so the search lands on the pair with this address if
    // there is one. The address has to have the same form as in the manifest, segment bits
    // included.
    const auto at = std::lower_bound(by_entry.begin(), by_entry.end(), std::pair<u32, int>{static_cast<u32>(v), 0});
    if (at != by_entry.end() && at->first == static_cast<u32>(v)) m = &man.get()[at->second];
    if (!m || m->nranges == 0) {
      ++no_manifest;
      continue;
    }
    if (g_ovl.ncand >= kCandCap) {
      ++dropped;
      continue;
    }
    if (!man_structurally_valid(m)) continue;
    auto fn = reinterpret_cast<OverlayFunc>(dlsym(module, name.c_str()));
    if (!fn) continue;
    register_candidate(fn, *m, owner, tier);
    ++registered;
  }
  g_ovl.no_manifest += no_manifest;
  g_ovl.dropped += dropped;
  // A pair is remembered only if its whole manifest was registered. If a partial one were kept, a
  // later copy would be dropped as a duplicate and the functions left out would stay without
  // native code.
  if (known_pair && registered == n && registered > 0 && s_pairs.size() < kMaxLoadedDlls &&
      !loaded_pair_find(tier, prov, pair, man.get(), n))
    s_pairs.push_back({pair, std::vector<OverlayManifestEntry>(man.get(), man.get() + n), tier, prov});
  if (dropped)
    loader_log(
        "*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage "
        "is falling back to the interpreter. Raise CAND_CAP.",
        kCandCap, path.c_str(), registered, static_cast<unsigned long long>(dropped));
  else
    loader_log("loaded %s -> %d candidates (%u no-manifest)", path.c_str(), registered,
               static_cast<unsigned>(no_manifest));
  if (registered == 0) g_ovl.owner_flush[owner] = nullptr;
  const u64 dt = platform::mono_us() - t0;
  g_ovl.load_us_total += dt;
  g_ovl.load_us_max = std::max(g_ovl.load_us_max, dt);
  g_ovl.load_us_last = dt;
  // The descriptor stays open while the library is mapped: the loader knows
  // it by the name "/proc/self/fd/N", and a reused N would make a later
  // dlopen hand back this library instead of the new file.
  if (fd == fd_in && fd_taken) *fd_taken = true;
  // Holds both the mapping and its descriptor for the rest of the run; neither is closed, as
  // candidates keep pointers into the library.
  s_modules.push_back({module, fd});
  // Addresses that found no native code earlier may have it now, so recorded misses must stop
  // counting.
  bump(&g_ovl.lazy_gen);
  if (g_ovl.nloaded < kMaxLoadedDlls) g_ovl.loaded_paths[g_ovl.nloaded++] = path;
  if (registered) ++g_ovl.dll_count;
  return registered;
}

void allocate_tables() {
  // The tables outlive a second init and the test reset; this test keeps them from being allocated
  // twice.
  if (g_ovl.cand) return;
  // One descriptor per accepted library stays open.
  rlimit lim{};
  // Asks for 4,096 + 1,024 = 5,120 descriptors, or the hard limit if that is lower. If this fails
  // the old limit stays, and libraries beyond it fail at open.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < kMaxLoadedDlls + 1024 &&
      lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kMaxLoadedDlls + 1024);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  g_ovl.cand = new OverlayCandidate[kCandCap];
  g_ovl.cache = new OverlayCacheEntry[kCacheIdxCap];
  g_ovl.lazy = new OverlayLazyEntry[kLazyCap];
  g_ovl.loaded_paths = new std::string[kMaxLoadedDlls];
  s_lpage_links = new PageLink[kLazyPageLinkCap];
}

void read_block_env() {
  const char* v = std::getenv("PSX_NATIVE_BLOCK");
  if (!v || !*v) return;
  int seeded = 0;
  const char* p = v;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (!*p) break;
    char* end = nullptr;
    // Base 0 accepts "0x80012340" as hexadecimal and a plain number as decimal; a leading zero
    // means octal.
    const unsigned long a = std::strtoul(p, &end, 0);
    // Nothing was parsed here, so one character is skipped and the scan resumes. Without this step
    // an unreadable character would hold the loop for ever.
    if (end == p) {
      ++p;
      continue;
    }
    p = end;
    // Masked so that 0x80012340 and 0x00012340 block the same function and are stored once.
    const u32 m = static_cast<u32>(a) & 0x1FFFFFFFu;
    if (a == 0) continue;
    bool present = false;
    for (int i = 0; i < g_ovl.nblock; ++i) present |= g_ovl.block_list[i] == m;
    if (!present && g_ovl.nblock < 64) {
      g_ovl.block_list[g_ovl.nblock++] = m;
      ++seeded;
    }
  }
  loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded,
             seeded == 1 ? "y" : "ies", v);
}

}  // namespace

// Keeps just the latest message, cut to 255 characters; each call overwrites the one before. The
// text returned by overlay_loader_last_msg changes with it.
void loader_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_ovl.last_msg, sizeof g_ovl.last_msg, fmt, ap);
  va_end(ap);
}

const char* overlay_loader_last_msg() { return g_ovl.last_msg; }
const char* overlay_loader_arch_abi() { return kArch; }
const char* overlay_loader_tier_dir(int tier) {
  return tier == 1 || tier == 2 ? g_ovl.tier_dir[tier].c_str() : "";
}

// The two low address bits are ignored, so 0x10086 reads the bit of 0x10084. Callers that need an
// exact entry have to check alignment themselves.
int overlay_exact_bit(u32 offset) {
  return offset < kRamLimit && ((s_exact_bitmap[offset >> 7] >> ((offset >> 2) & 31)) & 1u);
}
// Has no range check, unlike the read above: the offset must be below kRamLimit, which the callers
// in this file test first.
void overlay_exact_bit_set(u32 offset) { s_exact_bitmap[offset >> 7] |= 1u << ((offset >> 2) & 31); }
void overlay_exact_bits_clear() { std::memset(s_exact_bitmap, 0, sizeof s_exact_bitmap); }

// Follows the same probe sequence as register_candidate. Slots are not emptied during a run, so an
// empty one proves that the entry is absent. entry must be masked, as the stored ones are.
int overlay_cand_index_lookup(u32 entry) {
  u32 s = slot_of(entry);
  for (u32 probes = 0; probes < kIdxSlots; ++probes, s = (s + 1) & 0xFFFFu) {
    if (s_idx[s].entry == entry) return s_idx[s].first;
    if (s_idx[s].entry == 0) return -1;
  }
  return -1;
}

void overlay_loader_init(const char* cache_dir, const char* game_id, u32 config_hash) {
  allocate_tables();
  overlay_dispatch_init_env();
  overlay_ranges_reset();
  g_ovl.cache_dir = std::string(cache_dir ? cache_dir : "").substr(0, 511);
  g_ovl.game_id = std::string(game_id ? game_id : "").substr(0, 63);
  g_ovl.config_hash = config_hash;
  // The cached canonical folder belongs to the previous cache_dir and has to be computed again.
  s_canon_root_valid.store(0);
  ds_init(g_ovl.cache_dir.c_str(), g_ovl.game_id.c_str());
  // The callback table must be ready before the preload below, because each loaded library
  // receives it in overlay_init.
  overlay_init_callbacks();
  char tag[64];
  // The tag names the folder that is read, so libraries built with another generator version,
  // codegen hash or configuration hash lie under another name and are not picked up.
  std::snprintf(tag, sizeof tag, "cg%d_%08x_gc%08x_f%u", kCodegenVersion, boot_state_codegen_hash(),
                config_hash, 0u);
  g_ovl.cache_tag = tag;
  g_ovl.tier_dir[2] = g_ovl.cache_dir + "/" + g_ovl.game_id + "/gcc/" + kArch + "/" + tag;
  g_ovl.tier_dir[1] = g_ovl.cache_dir + "/" + g_ovl.game_id + "/tcc/" + kArch + "/" + tag;
  scan_cache_dir();
  load_bios_resident_shards();
  read_block_env();
  static platform::EnvSwitch s_off{"PSX_OVERLAY_NATIVE_OFF", platform::EnvRule::kSetNotZero};
  if (s_off.on()) {
    // Libraries are still scanned, loaded and registered; only the running of their code is
    // switched off.
    g_ovl.native_exec = 0;
    loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  overlay_shadow_init_env();
  // Set last: rescans and publication return early until the tables and the index are complete.
  g_ovl.active = 1;
}

int load_one_dll(const char* path) {
  if (!path || !g_ovl.cand) return 0;
  return load_with_check(path, -1);
}

// Does nothing while loading is frozen or netplay is replaying frames. Otherwise it rebuilds the
// index, drops recorded misses and starts the list of tried regions afresh. Loaded libraries and
// their candidates stay.
void overlay_loader_rescan() {
  if (!g_ovl.active || g_ovl.load_frozen || psx_netplay_is_resimulating()) return;
  scan_cache_dir();
  load_bios_resident_shards();
  bump(&g_ovl.lazy_gen);
  g_ovl.nregions = 0;
}

// Returns 1 when the candidate may run on the bytes now in RAM. A blacklisted one is refused
// before any hashing and has no way back here. The others move between valid and stale as RAM
// changes, and g_ovl.valid follows each change.
int cand_validate(int ci, int exact) {
  OverlayCandidate& c = g_ovl.cand[ci];
  if (c.state == 2) return 0;
  const u32 sum = pagegen_sum(c.start, c.length, c.nranges);
  if (sum == c.val_gen) {
    if (c.state == 0) {
      ++g_ovl.fastpath;
      return 1;
    }
    return 0;  // still stale
  }
  const u32 crc = overlay_ranges_crc(ram(), c.start, c.length, c.nranges);
  ++g_ovl.rehashes;
  g_ovl.last_crc = crc;
  // Stored whether or not the hash matches, so a stale candidate is not hashed again until one of
  // its pages changes.
  c.val_gen = sum;
  if (crc == c.crc && ranges_delay_slots_hashed_in(ram(), c.start, c.length, c.nranges)) {
    if (c.state == 1) {
      c.state = 0;
      ++g_ovl.valid;
      if (exact) ++g_ovl.revalidations;
    }
    return 1;
  }
  ++g_ovl.rehash_misses;
  if (c.state == 0) {
    ++g_ovl.invalidations;
    if (g_ovl.valid > 0) --g_ovl.valid;
  }
  c.state = 1;
  ++g_ovl.stale_blocked;
  return 0;
}

// The lazy counterpart of cand_validate. The structure is checked first because the range count is
// used to index fixed arrays, and the verdict is then reused while the page generations stay the
// same.
int lazy_man_matches(int li) {
  OverlayLazyEntry& le = g_ovl.lazy[li];
  if (!man_structurally_valid(&le.man)) {
    le.verdict = 1;
    return 0;
  }
  const int n = static_cast<int>(le.man.nranges);
  const u32 sum = pagegen_sum(le.man.start, le.man.length, n);
  if (le.verdict != 255 && sum == le.val_gen) return le.verdict == 0;
  const u32 crc = ranges_crc_masked(le.man.start, le.man.length, n);
  le.val_gen = sum;
  g_ovl.last_crc = crc;
  le.verdict = (crc == le.man.crc && delay_rule_masked(le.man.start, le.man.length, n)) ? 0 : 1;
  return le.verdict == 0;
}

// Tells whether a fully indexed library for this pair of numbers fits the RAM as it is. It hashes
// afresh and leaves the cached verdicts untouched, so asking does not change later lookups.
int overlay_loader_has_cached_crc(u32 region, u32 second) {
  for (int ci = 0; ci < g_ovl.ncache; ++ci) {
    const OverlayCacheEntry& e = g_ovl.cache[ci];
    if (e.region != region || e.second != second || !e.manifest_read || e.load_failed ||
        e.manifest_count <= 0 || e.manifest_count != e.indexed_count)
      continue;
    bool all = true;
    for (s32 li = s_dll_head[ci]; li >= 0 && all; li = g_ovl.lazy[li].next_dll) {
      const OverlayManifestEntry& m = g_ovl.lazy[li].man;
      const int n = static_cast<int>(m.nranges);
      all = ranges_crc_masked(m.start, m.length, n) == m.crc && delay_rule_masked(m.start, m.length, n);
    }
    if (all) return 1;
  }
  return 0;
}

// Walks down from the address while the page below is dirty. With pages 0x10 and 0x11 dirty and
// g_overlay_region_floor above 0x12FFF, 0x12345 goes from page 0x12 to 0x10 and gives 0x10000. The
// floor keeps the walk from crossing into lower memory, and the page of the address itself need
// not be dirty.
u32 overlay_region_base(u32 address) {
  u32 p = address >> 12;
  u32 floor_page;
  if (address < 0x10000) floor_page = 0;
  else if (p < (g_overlay_region_floor >> 12)) floor_page = 16;
  else floor_page = g_overlay_region_floor >> 12;
  while (p > floor_page && p - 1 < 512 &&
         ((dirty_ram_get_bitmap_word((p - 1) >> 5) >> ((p - 1) & 31)) & 1u))
    --p;
  return p << 12;
}

namespace {

struct Match {
  int ci = -1;
};

// Higher tier first, then the newer file, then the greater path. The path settles equal times, so
// the choice does not depend on the order of the index.
bool better(int a, int b) {  // is cache entry a better than b?
  if (b < 0) return true;
  const OverlayCacheEntry &x = g_ovl.cache[a], &y = g_ovl.cache[b];
  if (x.tier != y.tier) return x.tier > y.tier;
  if (x.write_time != y.write_time) return x.write_time > y.write_time;
  return x.path > y.path;
}

bool usable(int ci) {
  const OverlayCacheEntry& e = g_ovl.cache[ci];
  return !e.load_failed && !e.suppressed && !path_loaded(e.path);
}

// Stronger than a match of one function: each function in the manifest must fit RAM now. A library
// that was only partly indexed cannot prove that and is refused.
bool full_bundle(int ci) {
  const OverlayCacheEntry& e = g_ovl.cache[ci];
  if (e.manifest_count <= 0 || e.manifest_count != e.indexed_count) return false;
  for (s32 li = s_dll_head[ci]; li >= 0; li = g_ovl.lazy[li].next_dll)
    if (!lazy_man_matches(li)) return false;
  return true;
}

}  // namespace

// Returns 1 once a library has been loaded for the address, and 0 when no usable one fits. Expects
// a masked address, as it is compared with masked entries.
int try_load_region(u32 address) {
  const u32 base = overlay_region_base(address);
  bool tried = false;
  for (int i = 0; i < g_ovl.nregions; ++i) tried |= g_ovl.regions_tried[i] == base;
  if (!tried && g_ovl.nregions < 256) g_ovl.regions_tried[g_ovl.nregions++] = base;
  // Each round that does not return marks the chosen library as failed, and usable then leaves it
  // out. So one round per cache entry is enough to try them all.
  for (int attempt = 0; attempt < g_ovl.ncache; ++attempt) {
    int region = -1, bundle = -1;
    for (s32 li = s_bucket_head[slot_of(address)]; li >= 0; li = g_ovl.lazy[li].next_bucket) {
      const OverlayLazyEntry& le = g_ovl.lazy[li];
      if ((le.man.entry & 0x1FFFFFFFu) != address || !usable(le.cache_index)) continue;
      if (!lazy_man_matches(li)) continue;
      const int ci = le.cache_index;
      // Two rankings are kept: region holds the best library whose file name gives the same base,
      // bundle the best one whose whole manifest fits RAM, whatever its region.
      if (g_ovl.cache[ci].region == base && better(ci, region)) region = ci;
      if (full_bundle(ci) && better(ci, bundle)) bundle = ci;
    }
    // When no library of this region has a function starting at the address, look for one with a
    // function that merely covers it, as with a jump into the middle of a body.
    if (region < 0 && address < kRamLimit) {
      for (s32 l = s_lpage_head[address >> 12]; l >= 0; l = s_lpage_links[l].next) {
        const int li = s_lpage_links[l].lazy;
        const OverlayLazyEntry& le = g_ovl.lazy[li];
        const int ci = le.cache_index;
        if ((le.man.entry & 0x1FFFFFFFu) == address || g_ovl.cache[ci].region != base || !usable(ci))
          continue;
        bool contains = false;
        for (u32 r = 0; r < le.man.nranges; ++r) {
          const u32 s = le.man.start[r] & 0x1FFFFFFFu;
          contains |= address >= s && u64{address} < u64{s} + le.man.length[r];
        }
        if (!contains || !lazy_man_matches(li)) continue;
        if (better(ci, region)) region = ci;
        if (full_bundle(ci) && better(ci, bundle)) bundle = ci;
      }
    }
    // A complete match is the stronger evidence and wins, except over a library of this region
    // with a higher tier.
    int chosen = bundle >= 0 ? bundle : region;
    if (bundle >= 0 && region >= 0 && g_ovl.cache[region].tier > g_ovl.cache[bundle].tier)
      chosen = region;
    if (chosen < 0) return 0;
    OverlayCacheEntry& ce = g_ovl.cache[chosen];
    if (ce.load_failed || ce.suppressed || path_loaded(ce.path) || ce.manifest_count == 0) continue;
    g_ovl.last_file_found = 1;
    if (g_ovl.nloaded >= kMaxLoadedDlls) {
      loader_log(
          "*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
          "MAX_LOADED_DLLS.",
          kMaxLoadedDlls, ce.path.c_str());
      ce.load_failed = 1;
      continue;
    }
    const std::string path = ce.path;
    if (load_with_check(path, -1) > 0) return 1;
    // Also reached for a duplicate pair, where load_with_check returns -1. The mark keeps the
    // library out of further choices until a rescan.
    ce.load_failed = 1;
  }
  return 0;
}

int overlay_loader_dump_lazy_at(u32 address, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const u32 a = address & 0x1FFFFFFFu;
  platform::TextBuf t(buf, static_cast<size_t>(size));
  t.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_region_base(a));
  bool first = true;
  // Before init the bucket heads are zero, which looks like a valid index, so the table pointer is
  // tested first. The walk stops when little room is left, so a long list may be cut short.
  for (s32 li = g_ovl.lazy ? s_bucket_head[slot_of(a)] : -1; li >= 0 && t.room() > 320;
       li = g_ovl.lazy[li].next_bucket) {
    const OverlayLazyEntry& le = g_ovl.lazy[li];
    const OverlayManifestEntry& m = le.man;
    if ((m.entry & 0x1FFFFFFFu) != a) continue;
    const OverlayCacheEntry& ce = g_ovl.cache[le.cache_index];
    const int n = static_cast<int>(m.nranges);
    // Hashed now instead of taken from the stored verdict, so the dump shows the present state of
    // RAM without altering the index.
    const u32 live = n ? ranges_crc_masked(m.start, m.length, n) : 0;
    // Cache paths come from folder listings: quote them for JSON.
    char file[2 * 4096];
    platform::escape_json_text(ce.path.c_str(), file, sizeof file, platform::ControlChars::kDrop);
    t.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
          "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
          "\"contains\":1}",  // only entries at the address are listed
          first ? "" : ",", li, le.cache_index, ce.region, file, ce.manifest_count,
          ce.indexed_count, path_loaded(ce.path) ? 1 : 0, m.crc, live, live == m.crc ? 1 : 0);
    first = false;
  }
  t.add("]}");
  return static_cast<int>(t.size());
}

// ---- publication ----

struct OverlayPreparedDll {
  // Owned by this record until load_with_check takes it over for a mapped library; commit then
  // sets it to -1.
  int fd;
  std::string path;
};

namespace {

// Trailing slashes of the root are ignored, and a slash must follow it in the path: root
// "/c/cache/" accepts "/c/cache/x" but not "/c/cache2/x". A root of "/" accepts any absolute path.
bool cache_path_has_root(const char* path, const char* root) {
  size_t n = std::strlen(root);
  while (n > 0 && root[n - 1] == '/') --n;
  if (n == 0) return path[0] == '/';
  return std::strncmp(path, root, n) == 0 && path[n] == '/';
}

bool name_ok(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return psx_overlay_cache_name_parse(name.c_str(), nullptr, nullptr) != 0;
}

bool canon_root() {
  if (s_canon_root_valid.load(std::memory_order_acquire)) return true;
  if (!overlay_path_canonicalize(g_ovl.cache_dir.c_str(), s_canon_root, sizeof s_canon_root)) {
    loader_log("publication rejected: cache root %s does not canonicalize", g_ovl.cache_dir.c_str());
    return false;
  }
  // Written after the string is complete, with release order, so a thread that reads 1 with
  // acquire order also sees the finished path.
  s_canon_root_valid.store(1, std::memory_order_release);
  return true;
}

}  // namespace

// Opens a new library ahead of loading without changing the index or the candidates. The result
// belongs to the caller, who must pass it to commit or discard. Null means the path was refused.
OverlayPreparedDll* overlay_loader_prepare_published(const char* path) {
  if (!g_ovl.active || !path || !*path || !canon_root()) return nullptr;
  char canon[1024];
  if (!overlay_path_canonicalize(path, canon, sizeof canon) || !cache_path_has_root(canon, s_canon_root) ||
      !name_ok(canon))
    return nullptr;
  const int fd = open(canon, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  char again[1024];
  // The name could have been pointed elsewhere between the first check and the open, so root and
  // file name are checked again for the file actually held. That path is the one recorded.
  if (!overlay_path_canonicalize_handle(fd, again, sizeof again) ||
      !cache_path_has_root(again, s_canon_root) || !name_ok(again)) {
    close(fd);
    return nullptr;
  }
  return new OverlayPreparedDll{fd, again};
}

void overlay_loader_discard_prepared(OverlayPreparedDll* p) {
  if (!p) return;
  if (p->fd >= 0) close(p->fd);
  delete p;
}

// Uses up p whatever the outcome, so the caller must not touch it afterwards. The conditions are
// tested here and not just at prepare, since a freeze, a replay or another load of the same path
// may have come in between.
int overlay_loader_commit_published(OverlayPreparedDll* p) {
  if (!p) return 0;
  int r = 0;
  if (!g_ovl.load_frozen && !psx_netplay_is_resimulating() && g_ovl.active &&
      s_canon_root_valid.load() && cache_path_has_root(p->path.c_str(), s_canon_root) &&
      name_ok(p->path) && !path_loaded(p->path)) {
    if (g_ovl.nloaded >= kMaxLoadedDlls)
      loader_log(
          "*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise "
          "MAX_LOADED_DLLS.",
          kMaxLoadedDlls, p->path.c_str());
    else
    {
      bool taken = false;
      r = load_with_check(p->path, p->fd, &taken);
      // The mapped library now needs this descriptor for the rest of the run; -1 keeps the discard
      // below from closing it.
      if (taken) p->fd = -1;
    }
  }
  overlay_loader_discard_prepared(p);
  return r;
}

// ---- small services ----

void overlay_loader_set_load_freeze(int on) { g_ovl.load_frozen = on ? 1 : 0; }
int overlay_loader_load_frozen() { return g_ovl.load_frozen; }
// Counts the candidates currently valid against RAM, not the number registered; it moves as code
// is overwritten or comes back.
int overlay_loader_registered_count() { return g_ovl.valid; }

void overlay_loader_note_code_write() { bump(&g_ovl.watch_gen); }

void overlay_loader_clear_lazy_miss() {
  bump(&g_ovl.lazy_gen);
  g_ovl.nregions = 0;
}

// Moves each stored sum by half the 32-bit range, 5 becoming 0x80000005, so it no longer equals
// the current sum if the pages' generations did not move. The next cand_validate then hashes the
// restored RAM instead of relying on the old state.
void overlay_loader_resync_validation_after_restore() {
  for (int i = 0; i < g_ovl.ncand; ++i) g_ovl.cand[i].val_gen -= 0x80000000u;
}

void overlay_loader_get_load_timing(u64* total_us, u64* max_us, u64* last_us) {
  if (total_us) *total_us = g_ovl.load_us_total;
  if (max_us) *max_us = g_ovl.load_us_max;
  if (last_us) *last_us = g_ovl.load_us_last;
}
int overlay_loader_lazy_manifest_count() { return g_ovl.nlazy; }
int overlay_loader_lazy_manifest_overflow() { return g_ovl.lazy_overflow; }
u64 overlay_loader_candidate_overflow() { return g_ovl.dropped; }
u64 overlay_loader_pair_aliases() { return g_ovl.dup_pairs; }
u64 overlay_loader_gen_fastpath() { return g_ovl.fastpath; }

// Rebuilds g_ovl in place but carries over the four large tables, whose pointers would otherwise
// be lost. The static indexes are cleared separately, because they are not part of g_ovl.
void overlay_loader_reset_for_tests() {
  allocate_tables();
  // Mapped libraries stay (their code may still be on a stack), and so do
  // their descriptors.
  OverlayCandidate* cand = g_ovl.cand;
  OverlayCacheEntry* cache = g_ovl.cache;
  OverlayLazyEntry* lazy = g_ovl.lazy;
  std::string* paths = g_ovl.loaded_paths;
  for (int i = 0; i < kMaxLoadedDlls; ++i) paths[i].clear();
  for (int i = 0; i < kCacheIdxCap; ++i) cache[i] = OverlayCacheEntry{};
  g_ovl.~OverlayLoader();
  new (&g_ovl) OverlayLoader();
  g_ovl.cand = cand;
  g_ovl.cache = cache;
  g_ovl.lazy = lazy;
  g_ovl.loaded_paths = paths;
  // Zero marks an empty slot here, unlike the list heads below, which need -1.
  std::memset(s_idx, 0, sizeof s_idx);
  overlay_exact_bits_clear();
  std::fill(std::begin(s_bucket_head), std::end(s_bucket_head), -1);
  std::fill(std::begin(s_dll_head), std::end(s_dll_head), -1);
  std::fill(std::begin(s_lpage_head), std::end(s_lpage_head), -1);
  std::fill(std::begin(s_lpage_tail), std::end(s_lpage_tail), -1);
  s_nlpage_links = 0;
  s_pairs.clear();
  s_canon_root_valid.store(0);
  overlay_ranges_reset();
  overlay_lazy_miss_clear_all();
  overlay_ring_reset_for_tests();
  overlay_shadow_reset_for_tests();
}

// Another platform's loader backend: unused here.
int psx_overlay_posix_scan_cache_dir(const char*, int) { return 0; }
int psx_overlay_posix_find_other_cache_tag(const char*, char*, int) { return 0; }
void* psx_overlay_posix_library_open(const char*) { return nullptr; }
void* psx_overlay_posix_library_symbol(void*, const char*) { return nullptr; }
void* psx_overlay_posix_library_entry(void*, u32) { return nullptr; }
void psx_overlay_posix_library_close(void*) {}
