// The derived disc: the stock image run through a package's VCDIFF patch by
// the xdelta3 decoder, cached under mods/cache by plan fingerprint; and the
// image hashes the commit checks plans against.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "disc/psx_sha256.h"
#include "mods/mod_archive.h"
#include "mods/mod_runtime.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/process.h"

namespace KorvalithV4 {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1048576;

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

std::string digest_text(Sha256Context& ctx) {
  std::vector<uint8_t> d(32);
  psx_sha256_final(&ctx, d.data());
  return hex_bytes(d);
}

// Closes the descriptor when it leaves scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes at pos; false on an error or an early end, with
// the offset it stopped at in `stopped` when given.
bool read_at(int fd, uint64_t pos, uint8_t* out, size_t n, uint64_t* stopped = nullptr) {
  while (n) {
    const ssize_t got = ::pread(fd, out, n, off_t(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (stopped) *stopped = pos;
      return false;
    }
    out += got;
    pos += uint64_t(got);
    n -= size_t(got);
  }
  return true;
}

bool open_image(PS1::ISOReader& reader, const fs::path& image) { return reader.Open(image.string()); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool regular_file_size(const fs::path& p, uint64_t& size) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(p, ec)) || ec) return false;
  size = fs::file_size(p, ec);
  return !ec;
}

// The mods root without a trailing separator, so its parent is the
// executable's folder.
fs::path tidy_root(const fs::path& root) {
  fs::path r = root.lexically_normal();
  if (r.filename().empty()) r = r.parent_path();
  return r;
}

// The trusted decoder: KORVALITH_XDELTA3, else "xdelta3" beside the
// executable, else the distribution's own binary.
fs::path decoder_path(const fs::path& mods_root) {
  const char* env = std::getenv("KORVALITH_XDELTA3");
  if (env && *env) return fs::path(env);
  const fs::path beside = tidy_root(mods_root).parent_path() / "xdelta3";
  if (platform::is_regular_file(beside) || !platform::is_regular_file("/usr/bin/xdelta3"))
    return beside;
  return "/usr/bin/xdelta3";
}

uint64_t (*s_hash_clock)() = nullptr;

uint64_t hash_clock_ns() { return s_hash_clock ? s_hash_clock() : platform::mono_ns(); }

// The one line a long image hash prints once it has run kHashNoticeNs:
// a player should not face a silent start.
struct HashNotice {
  const fs::path& image;
  const char* purpose;  // null: say nothing
  uint64_t bytes = 0;
  uint64_t start = hash_clock_ns();
  bool said = false;
  void step() {
    if (!purpose || said || hash_clock_ns() - start <= kHashNoticeNs) return;
    said = true;
    std::printf("korvalith: checking the disc image %s %s (SHA-256 of %llu MB)...\n",
                image.c_str(), purpose, static_cast<unsigned long long>((bytes + 999999) / 1000000));
    std::fflush(stdout);
  }
};

// The track holding an LBA: the last one whose pregap starts at or before it.
int track_of(const PS1::ISOReader& reader, uint32_t lba) {
  int track = 0;
  for (const PS1::CDTrack& t : reader.toc)
    if (std::min(t.pregap_lba, t.start_lba) <= lba) track = t.number;
  return track;
}

// A sector the opened image cannot give: the disc is at fault, and the
// player is told which one and where, not that a mod does not fit it.
std::string unreadable_image(const fs::path& image, uint64_t sector, int track) {
  std::string where = "sector " + std::to_string(sector);
  if (track > 0) where += " (track " + std::to_string(track) + ")";
  return "the disc image " + image.string() + " cannot be read: " + where + " is damaged";
}

// Every raw sector of a CHD through our own reader, in order, to `sink`.
// `damaged` (when given) is set when a sector of the opened image failed.
template <typename Sink>
bool each_chd_sector(const fs::path& chd, const char* open_fault, std::string* error, Sink sink,
                     HashNotice* notice = nullptr, bool* damaged = nullptr) {
  PS1::ISOReader reader;
  if (!open_image(reader, chd)) return fail(error, open_fault + chd.string());
  std::vector<uint8_t> sector(PS1::kRawSectorBytes);
  const uint32_t count = reader.GetSectorCount();
  if (notice) notice->bytes = uint64_t(count) * PS1::kRawSectorBytes;
  for (uint32_t lba = 0; lba < count; ++lba) {
    if (!reader.ReadRawSector(lba, sector.data())) {
      if (damaged) *damaged = true;
      return fail(error, unreadable_image(chd, lba, track_of(reader, lba)));
    }
    if (!sink(sector)) return false;
    if (notice && lba % 256 == 0) notice->step();
  }
  return true;
}

// A CHD stock image becomes a temporary raw BIN through our own reader;
// xdelta3 only reads plain files.
bool decode_chd_to_bin(const fs::path& chd, const fs::path& bin, std::string* error) {
  const std::string write_fault = "cannot write decoded stock image: " + bin.string();
  platform::ReplacementFile tmp;
  FILE* out = platform::replacement_fopen(&tmp, bin.c_str());
  if (!out) return fail(error, write_fault);
  const bool ok = each_chd_sector(chd, "cannot decode stock CHD: ", error,
                                  [&](const std::vector<uint8_t>& s) {
                                    return std::fwrite(s.data(), 1, s.size(), out) == s.size() ||
                                           fail(error, write_fault);
                                  });
  // Placed only whole: a cut-short image never stands under the name.
  if (!platform::replacement_fclose(&tmp, out, ok)) return ok ? fail(error, write_fault) : false;
  return true;
}

// Refuses a cache folder another user could plant files in: it must be a
// folder of ours (not a link to one) that nobody else may write.
bool cache_folder_private(const fs::path& dir, std::string* error) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(error, "cannot create derived-disc cache: " + dir.string());
  if (S_ISLNK(st.st_mode)) return fail(error, "derived-disc cache is a link: " + dir.string());
  if (!S_ISDIR(st.st_mode)) return fail(error, "cannot create derived-disc cache: " + dir.string());
  if (st.st_uid != ::getuid())
    return fail(error, "derived-disc cache is owned by another user: " + dir.string());
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(error, "derived-disc cache is writable by other users: " + dir.string());
  return true;
}

// Streams `size` bytes of fd into the hash; false on a short read, with the
// offset it stopped at in `failed_at` when given.
bool hash_fd(int fd, uint64_t size, Sha256Context& ctx, HashNotice* notice = nullptr,
             uint64_t* failed_at = nullptr) {
  std::vector<uint8_t> chunk(kChunk);
  if (notice) notice->bytes = size;
  for (uint64_t pos = 0; pos < size;) {
    const size_t n = size_t(std::min<uint64_t>(kChunk, size - pos));
    if (!read_at(fd, pos, chunk.data(), n, failed_at)) return false;
    psx_sha256_update(&ctx, chunk.data(), n);
    pos += n;
    if (notice) notice->step();
  }
  return true;
}

// A cached image is used only as the plan describes it: a regular file of
// ours, reached without a link, of the planned size and hash. Anything else
// (planted, damaged, cut short) is rebuilt.
bool cached_image_matches(const fs::path& cache, const ModResolution::DerivedDisc& d) {
  Fd f;
  f.fd = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    if (errno != ENOENT)
      std::fprintf(stderr, "korvalith: derived-disc cache %s is not a plain file; rebuilding\n", cache.c_str());
    return false;
  }
  struct stat st {};
  const char* why = nullptr;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "is not a plain file";
  else if (st.st_uid != ::getuid()) why = "belongs to another user";
  else if (uint64_t(st.st_size) != d.output_size) why = "has the wrong size";
  if (!why) {
    Sha256Context ctx;
    psx_sha256_init(&ctx);
    if (!hash_fd(f.fd, uint64_t(st.st_size), ctx)) why = "cannot be read";
    else if (digest_text(ctx) != d.output_sha256) why = "does not match the plan's checksum";
  }
  if (!why) return true;
  std::fprintf(stderr, "korvalith: derived-disc cache %s %s; rebuilding\n", cache.c_str(), why);
  return false;
}

std::string msf(uint32_t lba) {
  char t[16];
  std::snprintf(t, sizeof t, "%02u:%02u:%02u", lba / 4500, lba / 75 % 60, lba % 75);
  return t;
}

// The stock disc's tracks as a cue sheet over one image of the same
// sectors; empty when the stock disc has a single track, or when its tracks
// cannot lie in an image of `size` bytes.
std::string stock_layout_cue(const PS1::ISOReader& stock, const std::string& image_name,
                             uint64_t size) {
  const int tracks = stock.TrackCount();
  if (tracks < 2 || size != uint64_t(stock.GetSectorCount()) * PS1::kRawSectorBytes) return {};
  std::string cue = "FILE \"" + image_name + "\" BINARY\n";
  uint32_t prev = 0;
  for (int i = 1; i <= tracks; ++i) {
    const uint32_t start = stock.TrackStartLBA(i), pregap = stock.TrackPregapLBA(i);
    if ((i > 1 && start <= prev) || pregap > start || start >= stock.GetSectorCount()) return {};
    prev = start;
    char head[32];
    std::snprintf(head, sizeof head, "  TRACK %02d %s\n", i,
                  stock.TrackIsAudio(i) ? "AUDIO" : "MODE2/2352");
    cue += head;
    if (pregap < start) cue += "    INDEX 00 " + msf(pregap) + "\n";
    cue += "    INDEX 01 " + msf(start) + "\n";
  }
  return cue;
}

// The derived image takes the stock disc's tracks: a cue sheet beside it,
// which the drive then mounts (its audio tracks play as from the stock
// disc). A stale sheet of an earlier stock disc goes; the image still
// mounts when the sheet cannot be written, only without those tracks.
void lay_stock_tracks_over(const fs::path& stock_disc, const fs::path& image, uint64_t size) {
  fs::path cue_path = image;
  cue_path.replace_extension(".cue");
  PS1::ISOReader stock;
  std::string cue;
  if (open_image(stock, resolve_disc_path(stock_disc).mount)) {
    cue = stock_layout_cue(stock, image.filename().string(), size);
    if (cue.empty() && stock.TrackCount() > 1)
      std::fprintf(stderr,
                   "korvalith: derived disc %s does not fit the %d tracks of the stock disc %s; "
                   "it is mounted without its CD audio tracks\n",
                   image.c_str(), stock.TrackCount(), stock_disc.c_str());
  }
  if (cue.empty()) {
    remove_quietly(cue_path);
    return;
  }
  std::string old;
  if (platform::read_text_file_capped(cue_path, 65536, old) && old == cue) return;
  std::string why;
  if (!platform::write_file_atomic(cue_path, cue, &why)) {
    remove_quietly(cue_path);
    std::fprintf(stderr, "korvalith: cannot lay the stock disc's tracks over %s: %s\n",
                 image.c_str(), why.c_str());
  }
}

}  // namespace

fs::path raw_image_path(const fs::path& image, std::string* error) {
  if (!path_has_extension_ci(image, ".cue")) return image;
  const CueSheet cue = parse_cue_sheet(image);
  if (!cue.ok) {
    fail(error, "cannot open disc CUE: " + image.string());
    return {};
  }
  if (cue.files.empty()) {
    fail(error, "disc CUE has no source file: " + image.string());
    return {};
  }
  // The file the drive reads for this FILE line (another letter case,
  // backslash folders, another machine's path): never the name as written.
  return cue.files.front().path.lexically_normal();
}

void mod_hash_set_clock_for_tests(uint64_t (*now_ns)()) { s_hash_clock = now_ns; }

bool sha256_file(const fs::path& image, std::string& digest, std::string* error,
                 const char* purpose, bool* damaged) {
  digest.clear();
  if (damaged) *damaged = false;
  if (image.empty()) return true;
  const DiscPathResolution r = resolve_disc_path(image);
  Sha256Context ctx;
  psx_sha256_init(&ctx);
  if (path_has_extension_ci(r.mount, ".chd")) {
    HashNotice notice{r.mount, purpose};
    if (!each_chd_sector(r.mount, "cannot decode image fingerprint: ", error,
                         [&ctx](const std::vector<uint8_t>& s) {
                           psx_sha256_update(&ctx, s.data(), s.size());
                           return true;
                         },
                         &notice, damaged))
      return false;
    digest = digest_text(ctx);
    return true;
  }
  Fd f;
  uint64_t size = 0;
  f.fd = platform::open_regular_file(r.data_file, &size);
  if (f.fd < 0) return fail(error, "cannot fingerprint image: " + r.data_file.string());
  HashNotice notice{r.data_file, purpose};
  uint64_t failed_at = 0;
  if (!hash_fd(f.fd, size, ctx, &notice, &failed_at)) {
    if (damaged) *damaged = true;
    const uint64_t sector_bytes =
        size % PS1::kRawSectorBytes == 0 ? PS1::kRawSectorBytes : PS1::kUserDataBytes;
    return fail(error, unreadable_image(r.data_file, failed_at / sector_bytes, 0));
  }
  digest = digest_text(ctx);
  return true;
}

bool sha256_disc_range(const fs::path& image, ModPatchTarget target, uint64_t offset,
                       uint64_t length, std::string& digest, std::string* error) {
  digest.clear();
  Sha256Context ctx;
  psx_sha256_init(&ctx);
  if (path_has_extension_ci(image, ".chd")) {
    PS1::ISOReader reader;
    if (!open_image(reader, image)) return fail(error, "cannot open stock CHD range: " + image.string());
    const bool raw = target == ModPatchTarget::disc_raw;
    const uint64_t n = raw ? PS1::kRawSectorBytes : PS1::kUserDataBytes;
    const uint64_t count = reader.GetSectorCount();
    std::vector<uint8_t> sector(PS1::kRawSectorBytes);
    while (length) {
      const uint64_t lba = offset / n;
      if (lba >= count) return fail(error, "overlay expected range exceeds stock CHD");
      const bool ok = raw ? reader.ReadRawSector(uint32_t(lba), sector.data())
                          : reader.ReadSector(uint32_t(lba), sector.data());
      if (!ok) return fail(error, "cannot decode stock CHD overlay range");
      const uint64_t at = offset % n;
      const uint64_t take = std::min(n - at, length);
      psx_sha256_update(&ctx, sector.data() + at, size_t(take));
      offset += take;
      length -= take;
    }
    digest = digest_text(ctx);
    return true;
  }
  const fs::path file = raw_image_path(image, error);
  if (file.empty()) return false;
  Fd f;
  uint64_t size = 0;
  f.fd = platform::open_regular_file(file, &size);
  if (f.fd < 0) return fail(error, "cannot open stock image range: " + file.string());
  const bool user_in_raw =
      size != 0 && size % PS1::kRawSectorBytes == 0 && target == ModPatchTarget::disc_user;
  std::vector<uint8_t> chunk(PS1::kUserDataBytes);
  while (length) {
    uint64_t pos = offset, take = std::min<uint64_t>(PS1::kUserDataBytes, length);
    if (user_in_raw) {
      const uint64_t at = offset % PS1::kUserDataBytes;
      pos = at + (offset / PS1::kUserDataBytes) * PS1::kRawSectorBytes + PS1::kRawUserDataOffset;
      take = std::min(PS1::kUserDataBytes - at, length);
    }
    if (pos > size || size - pos < take) return fail(error, "overlay expected range exceeds stock image");
    if (!read_at(f.fd, pos, chunk.data(), size_t(take)))
      return fail(error, "cannot read stock image overlay range");
    psx_sha256_update(&ctx, chunk.data(), size_t(take));
    offset += take;
    length -= take;
  }
  digest = digest_text(ctx);
  return true;
}

bool materialize_derived_disc(RuntimeMods& state, const ModResolution& plan, fs::path& out,
                              std::string* error) {
  out.clear();
  if (plan.derived_discs.empty()) return true;
  const ModResolution::DerivedDisc& d = plan.derived_discs.front();
  std::string digest, hash_error;
  if (!sha256_file(d.patch, digest, &hash_error) || digest != d.patch_sha256)
    return fail(error, digest.empty() && d.patch_sha256.empty() && !hash_error.empty()
                           ? hash_error
                           : d.package_id + ": derived-disc patch checksum failed");

  const fs::path root = tidy_root(state.manager.root);
  const fs::path cache_dir = root / "cache";
  const fs::path cache = cache_dir / (plan.fingerprint + ".bin");
  uint64_t size = 0;
  std::error_code ec;
  struct stat dir_st {};
  if (::lstat(cache_dir.c_str(), &dir_st) != 0) {
    // A new cache folder is private from the start.
    fs::create_directories(root, ec);
    if (ec) return fail(error, "cannot create derived-disc cache: " + ec.message());
    if (::mkdir(cache_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(error, "cannot create derived-disc cache: " + std::string(std::strerror(errno)));
  }
  // The folder is checked before its image is trusted, not only when building.
  if (!cache_folder_private(cache_dir, error)) return false;
  if (cached_image_matches(cache, d)) {
    lay_stock_tracks_over(state.disc_path, cache, d.output_size);
    out = cache;
    return true;
  }

  const fs::path decoder = decoder_path(root);
  if (!platform::is_regular_file(decoder))
    return fail(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                           decoder.string());
  std::string source_error;
  fs::path source = raw_image_path(state.disc_path, &source_error);
  if (source.empty()) return fail(error, source_error);
  // Only the first FILE of a cue sheet reaches the decoder: refuse the rest.
  if (path_has_extension_ci(state.disc_path, ".cue") && parse_cue_sheet(state.disc_path).files.size() > 1)
    return fail(error, d.package_id + ": derived discs need a stock image in one file; " +
                           state.disc_path.string() + " names several");

  const std::string pid = std::to_string(::getpid());
  const fs::path tmp = cache_dir / (plan.fingerprint + ".tmp." + pid);
  const fs::path decoded = cache_dir / (plan.fingerprint + ".src." + pid);
  remove_quietly(tmp);
  std::printf("korvalith: building derived disc for %s...\n", d.package_id.c_str());
  if (path_has_extension_ci(source, ".chd")) {
    remove_quietly(decoded);
    if (!decode_chd_to_bin(source, decoded, error)) {
      remove_quietly(decoded);
      return false;
    }
    source = decoded;
  }
  // Absolute paths in their own arguments: no name can read as an option.
  const std::vector<std::string> argv = {decoder.string(), "-f", "-n", "-d", "-s",
                                         fs::absolute(source, ec).string(),
                                         fs::absolute(d.patch, ec).string(),
                                         fs::absolute(tmp, ec).string()};
  platform::SpawnOptions options;
  options.env = platform::environment_with({});
  pid_t child = -1;
  std::string spawn_error;
  const bool started = platform::spawn_process(argv, options, &child, &spawn_error);
  const int code = started ? platform::wait_process(child) : 0;
  remove_quietly(decoded);
  if (!started) {
    remove_quietly(tmp);
    return fail(error, "cannot start trusted xdelta3 decoder (" + spawn_error + ")");
  }
  if (code != 0) {
    remove_quietly(tmp);
    return fail(error, "trusted xdelta3 decoder failed with exit code " +
                           std::to_string(code < 0 ? 1 : code));
  }
  if (!regular_file_size(tmp, size) || size != d.output_size) {
    remove_quietly(tmp);
    return fail(error, d.package_id + ": derived disc has the wrong output size");
  }
  if (!sha256_file(tmp, digest, &hash_error) || digest != d.output_sha256) {
    remove_quietly(tmp);
    return fail(error, digest.empty() && d.output_sha256.empty() && !hash_error.empty()
                           ? hash_error
                           : d.package_id + ": derived disc checksum failed");
  }
  fs::rename(tmp, cache, ec);
  if (ec) {
    remove_quietly(cache);
    ec.clear();
    fs::rename(tmp, cache, ec);
    if (ec) {
      remove_quietly(tmp);
      return fail(error, "cannot publish derived-disc cache: " + ec.message());
    }
  }
  std::printf("korvalith: cached derived disc %s\n", cache.c_str());
  lay_stock_tracks_over(state.disc_path, cache, d.output_size);
  out = cache;
  return true;
}

}  // namespace KorvalithV4
