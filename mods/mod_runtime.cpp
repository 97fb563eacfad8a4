// The mod runtime's record and start-up (initialise, commit, netplay clear),
// and the guarded main-executable writes at the game's entry point and after
// a save-state restore.
#include "mods/mod_runtime.h"

#include <cstdio>
#include <unordered_map>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "mods/mod_guest_read.h"

namespace KorvalithV4 {

namespace fs = std::filesystem;

namespace {

using Write = ModResolution::Write;

// Lets callers pass null when they do not want the text.
void copy_out(const std::string& message, std::string* error) {
  if (error) *error = message;
}

void index_range(ModSectorIndex& index, uint64_t first, uint64_t size, uint64_t sector_bytes,
                 uint64_t i) {
  // With size 0 the end calculation would step back before first, and from offset 0 it would wrap
  // to the largest 64-bit value and make the loop run over a huge range.
  if (size == 0) return;
  // The last byte decides the last sector: 100 bytes at offset 2000 with 2048-byte sectors end at
  // byte 2099, so the item is listed under sectors 0 and 1.
  const uint64_t last = (first + size - 1) / sector_bytes;
  for (uint64_t s = first / sector_bytes; s <= last; ++s) index[uint32_t(s)].push_back(i);
}

void clear_indexes(RuntimeMods& m) {
  m.raw_write_sectors.clear();
  m.user_write_sectors.clear();
  m.raw_overlay_sectors.clear();
  m.user_overlay_sectors.clear();
}

}  // namespace

// The indexes hold positions in m.active.writes and m.active.overlays, not copies, so this must
// run again whenever the active plan is replaced. Clearing first keeps positions of the previous
// plan from lingering.
void mod_runtime_index_sectors(RuntimeMods& m) {
  clear_indexes(m);
  for (uint64_t i = 0; i < m.active.writes.size(); ++i) {
    const Write& w = m.active.writes[i];
    // Raw addresses count 2352-byte sectors and user-data addresses 2048-byte ones, so byte 5000
    // is in sector 2 either way, but byte 4500 is in raw sector 1 and user sector 2. Writes to the
    // main executable enter neither index.
    if (w.target == ModPatchTarget::disc_raw)
      m.raw_write_sectors[uint32_t(w.address / 2352)].push_back(i);
    else if (w.target == ModPatchTarget::disc_user)
      m.user_write_sectors[uint32_t(w.address / 2048)].push_back(i);
  }
  for (uint64_t i = 0; i < m.active.overlays.size(); ++i) {
    const ModResolution::Overlay& o = m.active.overlays[i];
    if (o.target == ModPatchTarget::disc_raw)
      index_range(m.raw_overlay_sectors, o.offset, o.data.size(), 2352, i);
    else
      index_range(m.user_overlay_sectors, o.offset, o.data.size(), 2048, i);
  }
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines, so a single message gets none and an empty list gives an
    // empty string.
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

bool is_main(const Write& w) { return w.target == ModPatchTarget::main_exe; }

void write_bytes(uint32_t address, const ModBytes& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) psx_write_byte(address + uint32_t(i), bytes[i]);
  // The range is reported after the bytes are stored, with the top three address bits removed:
  // 0x80010000 is passed on as 0x00010000.
  dirty_ram_mark_executable_range(address & 0x1FFFFFFFu, uint32_t(bytes.size()));
}

// The first guard byte of the plan's main_exe writes that `passes` refuses.
template <typename Passes>
bool first_guard_failure(const ModResolution& plan, Passes passes, uint32_t& bad) {
  // Callers run this over the whole plan before their first write, so a mismatch in the last write
  // still leaves memory untouched. A write without expected bytes has nothing to fail on.
  for (const Write& w : plan.writes) {
    if (!is_main(w)) continue;
    for (size_t i = 0; i < w.expected.size(); ++i) {
      const uint32_t a = uint32_t(w.address) + uint32_t(i);
      if (!passes(a, w.expected[i])) {
        bad = a;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The one record shared by the functions here, built on first use.
RuntimeMods& state() {
  static RuntimeMods record;
  return record;
}

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id,
                            uint32_t entry_pc, const fs::path& exe_path, std::string* error) {
  RuntimeMods& m = state();
  // Everything from an earlier run is dropped before anything can fail. initialized stays false
  // until the last step, so after a failed start commit, netplay clear and the dispatch and
  // savestate hooks return without doing anything.
  m.manager.set_root(fs::path());
  m.active = ModResolution();
  m.last_resolution = ModResolution();
  clear_indexes(m);
  m.game_id.clear();
  m.error.clear();
  m.exe_sha256.clear();
  m.disc_sha256.clear();
  m.disc_path.clear();
  m.derived_disc_path.clear();
  m.entry_pc = 0;
  m.initialized = m.main_writes_done = m.disc_patches_enabled = m.disc_patches_rejected = false;

  m.manager.set_root(mods_root);
  m.game_id = game_id;
  // Stored without segment bits because the dispatch hook masks the pc the same way; 0x80010000
  // and 0xA0010000 then both match.
  m.entry_pc = entry_pc & 0x1FFFFFFFu;
  // State is loaded only after a successful scan; the first failure leaves its message in m.error.
  if (!m.manager.scan(&m.error) || !m.manager.load_state(&m.error)) {
    copy_out(m.error, error);
    return false;
  }
  for (const ModPackageManager::SkippedManifest& s : m.manager.skipped_manifests)
    std::fprintf(stderr, "korvalith: mod package %s %s skipped: %s\n", s.id.c_str(),
                 s.version.c_str(), s.error.c_str());
  // An unreadable executable only makes packages that name its hash miss.
  if (!sha256_file(exe_path, m.exe_sha256, &m.error)) {
    m.exe_sha256.clear();
    m.error.clear();
  }
  m.initialized = true;
  return true;
}

// Works on a local plan and replaces m.active only after resolving, checking and building the disc
// have all succeeded, so a failed commit leaves the earlier active plan in place. Without a
// successful initialise it reports success and does nothing.
bool mod_runtime_commit(const fs::path& disc_path, std::string* error) {
  RuntimeMods& m = state();
  if (!m.initialized) return true;
  if (m.disc_path != disc_path) {
    // Reading a whole disc at every start is only worth it for a package
    // the player switched on that can use its digest.
    std::string digest, why;
    bool damaged = false;
    if (m.manager.selection_uses_disc_digest() &&
        !sha256_file(disc_path, digest, &why, "for the installed mods", &damaged)) {
      digest.clear();
      // A disc that cannot be read through is its own fault: left unknown,
      // its digest would make every package miss its target. Nothing is
      // kept of it, so the next commit reads it again.
      if (damaged) {
        m.disc_path.clear();
        m.disc_sha256.clear();
        m.error = why;
        copy_out(m.error, error);
        return false;
      }
    }
    m.disc_path = disc_path;
    m.disc_sha256 = digest;
  }
  ModResolution plan = m.manager.resolve(m.game_id, m.exe_sha256, m.disc_sha256);
  // Kept before the ok test, so a refused plan can still be inspected while m.active is unchanged.
  m.last_resolution = plan;
  if (!plan.ok) {
    m.error = join_lines(plan.resolver_messages);
    copy_out(m.error, error);
    return false;
  }
  for (const ModResolution::Overlay& o : plan.overlays) {
    // An overlay without a checksum accepts whatever the disc holds in its range.
    if (o.expected_sha256.empty()) continue;
    // Cleared so that an empty message after the call means the range was read but its digest
    // differed, which then gets the checksum text.
    m.error.clear();
    std::string digest;
    if (!sha256_disc_range(m.disc_path, o.target, o.offset, o.data.size(), digest, &m.error) ||
        digest != o.expected_sha256) {
      if (m.error.empty())
        m.error = o.package_id + "/" + o.feature_id + ": stock overlay range checksum failed";
      copy_out(m.error, error);
      return false;
    }
  }
  fs::path derived;
  // The plan is passed explicitly because m.active still holds the previous one at this point.
  if (!materialize_derived_disc(m, plan, derived, &m.error)) {
    copy_out(m.error, error);
    return false;
  }
  // The selection is recorded only when it changed, and a folder that cannot
  // be written (a read-only install) costs the record, not the run.
  std::string why;
  if (!m.manager.save_state_if_changed(&why))
    std::fprintf(stderr, "korvalith: the mod selection could not be recorded: %s\n", why.c_str());
  // The plan is moved out here, so nothing below may read it. Indexing has to follow, since it
  // reads m.active.
  m.active = std::move(plan);
  mod_runtime_index_sectors(m);
  m.derived_disc_path = derived;
  // Lets the next arrival at the entry point apply the new plan even if an earlier one was already
  // written.
  m.main_writes_done = false;
  m.error.clear();
  return true;
}

bool mod_runtime_clear_for_netplay(std::string* error) {
  if (error) error->clear();
  RuntimeMods& m = state();
  if (!m.initialized) return true;
  // Only the plan and what derives from it are dropped. The game id, hashes and initialized flag
  // stay, so a later commit can resolve the mods again.
  m.active = ModResolution();
  m.last_resolution = ModResolution();
  clear_indexes(m);
  m.derived_disc_path.clear();
  m.main_writes_done = m.disc_patches_enabled = m.disc_patches_rejected = false;
  m.error.clear();
  std::printf("korvalith: mods cleared for netplay (vanilla session)\n");
  return true;
}

// Returns a reference into the shared record, as the disc path getter below does, so its content
// changes with the next commit or clear. Copy it to keep it.
const std::string& mod_runtime_fingerprint() { return state().active.fingerprint; }

const fs::path& mod_runtime_effective_disc_path() { return state().derived_disc_path; }

void apply_main_write(const Write& write) {
  const uint32_t base = uint32_t(write.address);
  if (write.fields.empty()) {
    write_bytes(base, write.replacement);
    return;
  }
  // With fields, just those pieces are written and the bytes between them keep their current
  // values. Offsets count from the write's address: offset 4 on 0x80010000 goes to 0x80010004.
  for (const Write::Field& f : write.fields) write_bytes(base + uint32_t(f.offset), f.bytes);
}

}  // namespace KorvalithV4

using namespace KorvalithV4;

extern "C" void mod_runtime_enable_disc_patches() { state().disc_patches_enabled = true; }

extern "C" void mod_runtime_on_dispatch(u32 pc) {
  RuntimeMods& m = state();
  // The done flag makes this a one-time step per plan; later passes through the entry point return
  // here.
  if (!m.initialized || m.main_writes_done || (pc & 0x1FFFFFFFu) != m.entry_pc) return;
  uint32_t bad = 0;
  const auto guard = [](uint32_t a, uint8_t want) {
    uint8_t got = 0;
    // A byte that cannot be read counts as a mismatch.
    return mod_guest_read_byte(a, got) && got == want;
  };
  if (first_guard_failure(m.active, guard, bad)) {
    std::fprintf(stderr,
                 "korvalith: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting "
                 "unmodified)\n",
                 m.active.fingerprint.c_str(), bad);
    // A rejected plan is also marked done, so it is not tried again at the next entry.
    m.main_writes_done = true;
    return;
  }
  // Writes go in plan order, so where two overlap the later one wins.
  for (const ModResolution::Write& w : m.active.writes)
    if (is_main(w)) apply_main_write(w);
  m.main_writes_done = true;
  if (!m.active.writes.empty())
    std::printf("korvalith: applied mod plan %s\n", m.active.fingerprint.c_str());
}

extern "C" void mod_runtime_on_savestate_loaded() {
  RuntimeMods& m = state();
  if (!m.initialized || !m.active.ok) return;
  if (m.active.writes.empty()) {
    // Nothing needs writing, so the entry-point hook is told to skip its work too.
    m.main_writes_done = true;
    return;
  }
  // What the plan leaves at each address: a state saved after the mod was
  // applied already carries these bytes.
  std::unordered_map<uint32_t, uint8_t> written;
  bool any_main = false;
  for (const ModResolution::Write& w : m.active.writes) {
    if (!is_main(w)) continue;
    any_main = true;
    const uint32_t base = uint32_t(w.address);
    if (w.fields.empty()) {
      // Filled in the same order as the writes are applied, so for overlapping writes the map
      // keeps the final byte.
      for (size_t i = 0; i < w.replacement.size(); ++i) written[base + uint32_t(i)] = w.replacement[i];
    } else {
      for (const ModResolution::Write::Field& f : w.fields)
        for (size_t i = 0; i < f.bytes.size(); ++i)
          written[base + uint32_t(f.offset) + uint32_t(i)] = f.bytes[i];
    }
  }
  // Accepts either the original byte or the one the plan leaves there. If 0x10 is expected and the
  // plan writes 0x20, both pass and 0x33 fails. A guarded byte that the plan does not write must
  // still match its original.
  const auto guard = [&written](uint32_t a, uint8_t want) {
    uint8_t got = 0;
    if (!mod_guest_read_byte(a, got)) return false;
    if (got == want) return true;
    const auto it = written.find(a);
    return it != written.end() && it->second == got;
  };
  uint32_t bad = 0;
  if (first_guard_failure(m.active, guard, bad)) {
    std::fprintf(stderr,
                 "korvalith: mod plan %s rejected after savestate restore at 0x%08X "
                 "(expected-byte guard failed)\n",
                 m.active.fingerprint.c_str(), bad);
    return;
  }
  // Writing over bytes that are already patched ends with the same values, so states saved before
  // and after the mod was applied take the same path.
  for (const ModResolution::Write& w : m.active.writes)
    if (is_main(w)) apply_main_write(w);
  m.main_writes_done = true;
  if (any_main)
    std::printf("korvalith: reapplied mod plan %s after savestate restore\n",
                m.active.fingerprint.c_str());
}
