/*
 * Turns game.toml into one GameConfig, or throws before any is returned. load_game_config makes
 * the path absolute, finds the project root, parses the file and runs Reader's steps over one
 * parsed table and one record being filled. Their order matters: game() derives the output stem
 * that recompiler() may replace, and late_recompiler() relies on recompiler() having checked that
 * its block exists. The widescreen tables and the run-time block are added last, to the same
 * record.
 */
#include "config/game_config.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "config/project_root.h"
#include "config/ps1_exe.h"
#include "config/toml_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Everything read before the record is built, so a failure leaves nothing.
struct Reader {
  // Held by reference, so the parsed table must outlive the Reader.
  const toml::value& root;
  const std::string where;  // config_path as text, for messages
  GameConfig c;

  // Relative values hang off the project root, not the working directory. An absolute value
  // replaces the root, as operator/ does for paths. Needs c.project_root to be set before any step
  // runs.
  fs::path path_key(const std::string& value) const { return fs::absolute(c.project_root / value); }

  void game();
  void addresses(const toml::value& g);
  void netplay();
  void recompiler();
  void patches(const toml::value& rec);
  void late_recompiler();
  void load_accel();
};

// [game] wins when both blocks exist, and 'exe' wins over 'rom' in the same way; the loser is not
// read. The executable path has to be stored before addresses() runs, since that may open the
// file.
void Reader::game() {
  const char* table = root.contains("game")      ? "game"
                      : root.contains("program") ? "program"
                                                 : nullptr;
  if (!table) fail(fmt::format("{}: missing [game] (or [program]) block", where));
  const toml::value& g = toml::find(root, table);
  c.name = toml::find<std::string>(g, "name");
  get_opt(g, "id", c.id);
  get_opt(g, "region", c.region);
  int64_t players = 1;
  if (get_opt(g, "players", players))
    c.players = static_cast<int32_t>(static_cast<uint32_t>(players));
  const char* exe_key = g.contains("exe") ? "exe" : g.contains("rom") ? "rom" : nullptr;
  if (!exe_key) fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", where));
  const std::string exe_text = toml::find<std::string>(g, exe_key);
  c.exe = path_key(exe_text);
  addresses(g);
  // A 'discs' list hides 'disc' entirely, even when the list is empty. Disc order is kept as
  // written.
  if (g.contains("discs")) {
    for (const std::string& d : toml::find<std::vector<std::string>>(g, "discs"))
      c.discs.push_back(path_key(d));
  } else if (g.contains("disc")) {
    c.discs.push_back(path_key(toml::find<std::string>(g, "disc")));
  }
  get_opt(g, "disc_serials", c.disc_serials);
  // The flag tells a written CRC of zero from no CRC. It is set after hex_key returns, so a bad
  // value throws first.
  if (g.contains("disc_crc"))
    c.disc_crc = hex_key(g, "disc_crc", "game.disc_crc"), c.has_disc_crc = true;
  if (get_opt(g, "disc_sha1", c.disc_sha1)) c.disc_sha1 = ascii_lower(c.disc_sha1);
  // The default output stem comes from the executable's name as written.
  c.out_stem = derive_out_stem(fs::path(exe_text).filename().string());
}

// The four addresses, each from its key or else from the executable's
// header; the executable is opened only when a key is missing.
void Reader::addresses(const toml::value& g) {
  const bool has_load = g.contains("load_address"), has_entry = g.contains("entry_pc");
  const bool has_text = g.contains("text_size"), has_stack = g.contains("stack_base");
  bool detected = false;
  uint32_t load = 0, entry = 0, text = 0, stack = 0;
  if (!(has_load && has_entry && has_text && has_stack)) {
    // The parser's own message is dropped: an unreadable executable matters only if a key without
    // a fallback is missing, and the checks below report that.
    std::string ignored;
    if (auto exe = Korvalith::PS1ExeParser::parse_file(c.exe, ignored)) {
      detected = true;
      load = exe->header.t_addr;
      entry = exe->header.pc0;
      // Rounds the header size up to a whole 4096-byte page: 0x1234 becomes 0x2000, while 0x1000
      // stays 0x1000.
      text = (exe->header.t_size + 4095u) & ~4095u;
      stack = exe->header.saved_sp;
    }
  }
  // Written keys are applied after the header, so each one overrides its detected value on its
  // own.
  if (has_load) load = hex_key(g, "load_address", "game.load_address");
  if (has_entry) entry = hex_key(g, "entry_pc", "game.entry_pc");
  if (has_text) text = hex_key(g, "text_size", "game.text_size");
  if (has_stack) stack = hex_key(g, "stack_base", "game.stack_base");
  // The load address and text size have no default, so without a key or a readable header the load
  // fails. The entry point and stack do have one, given below.
  if (!has_load && !detected)
    fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
  if (!has_text && !detected)
    fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
  // Getting here without a header means load_address was written, so load already holds a real
  // value to copy.
  if (!has_entry && !detected) entry = load;
  // A zero stack pointer in the header counts as none. For example, a readable header with
  // saved_sp 0 and no stack_base key gives 0x801FFFF0, while a non-zero saved_sp is kept.
  if (!has_stack && !(detected && stack != 0)) stack = 0x801FFFF0;
  c.load_address = load;
  c.entry_pc = entry;
  c.text_size = text;
  c.stack_base = stack;
}

void Reader::netplay() {
  if (!root.contains("netplay")) return;
  const toml::value& n = toml::find(root, "netplay");
  get_opt(n, "require_cue", c.netplay.require_cue);
  int64_t i = 0;
  if (get_opt(n, "required_tracks", i))
    c.netplay.required_tracks = static_cast<int32_t>(static_cast<uint32_t>(i));
  // The flag records that the key was written, so a required lead-out of 0 differs from no
  // requirement.
  if (get_opt(n, "required_leadout_lba", i)) {
    c.netplay.required_leadout_lba = static_cast<uint32_t>(i);
    c.netplay.has_required_leadout_lba = true;
  }
  if (get_opt(n, "required_disc_fp", c.netplay.required_disc_fp))
    c.netplay.required_disc_fp = ascii_lower(c.netplay.required_disc_fp);
  // Lowered like the single fingerprint, so that all of them are stored in one letter case.
  if (get_opt(n, "required_disc_fps", c.required_disc_fps))
    for (std::string& s : c.required_disc_fps) s = ascii_lower(s);
  // Lowered before the comparison, so "Vertical_Split" is accepted. An empty value passes and
  // counts as no local viewport.
  if (get_opt(n, "local_viewport", c.local_viewport)) {
    c.local_viewport = ascii_lower(c.local_viewport);
    if (!c.local_viewport.empty() && c.local_viewport != "vertical_split")
      fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'",
                       c.local_viewport));
  }
  // Must follow the local_viewport read, because a non-empty aspect is refused unless a viewport
  // is already set. An empty aspect needs no viewport.
  if (get_opt(n, "local_viewport_aspect", c.local_viewport_aspect)) {
    std::string& a = c.local_viewport_aspect;
    a = ascii_lower(a);
    if (!a.empty()) {
      if (a != "16:9" && a != "21:9" && a != "adaptive")
        fail(fmt::format(
            "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'",
            a));
      if (c.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
    }
  }
}

void Reader::recompiler() {
  if (!root.contains("recompiler")) fail(fmt::format("{}: missing [recompiler] block", where));
  const toml::value& rec = toml::find(root, "recompiler");
  if (!rec.contains("seeds")) fail(fmt::format("{}: [recompiler] missing 'seeds' field", where));
  c.seeds = path_key(toml::find<std::string>(rec, "seeds"));
  std::string text;
  if (get_opt(rec, "bios_thunks", text)) c.bios_thunks = path_key(text);
  if (get_opt(rec, "bios_config", text)) c.bios_config = path_key(text);
  // Without out_dir the output goes to "generated" under the project root.
  c.out_dir =
      path_key(rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated");
  get_opt(rec, "strict", c.strict);
  // Checked only when written; the default, "whole-image", is one of the two accepted values. The
  // match is case-sensitive.
  if (get_opt(rec, "discovery", c.discovery) && c.discovery != "whole-image" &&
      c.discovery != "reachable")
    fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", where));
  // Replaces the stem game() took from the executable's name; without the key that one stays.
  get_opt(rec, "out_stem", c.out_stem);
  patches(rec);
}

// Patches must be unique twice over, by id and by physical address. The first bad entry throws, so
// either the whole list is accepted or the load fails.
void Reader::patches(const toml::value& rec) {
  if (!rec.contains("patch")) return;
  std::unordered_set<std::string> ids;
  std::unordered_set<uint32_t> phys;
  for (const toml::value& e : toml::find(rec, "patch").as_array()) {
    RecompilerPatch p;
    p.id = toml::find<std::string>(e, "id");
    p.address = hex_key(e, "address", "recompiler.patch.address");
    p.expected = hex_key(e, "expected", "recompiler.patch.expected");
    p.replacement = hex_key(e, "replacement", "recompiler.patch.replacement");
    get_opt(e, "note", p.note);
    if (p.id.empty()) fail("recompiler.patch.id must not be empty");
    if (p.address % 4 != 0)
      fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned",
                       where, p.id, p.address));
    if (!ids.insert(p.id).second)
      fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", where, p.id));
    // KUSEG, KSEG0 and KSEG1 forms of one address are one site.
    const uint32_t masked = p.address & 0x1FFFFFFFu;
    // For example 0x80010000 and 0xA0010000 both mask to 0x00010000, so the second is refused even
    // under another id. The stored patch keeps its address as written.
    if (!phys.insert(masked).second)
      fail(
          fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG "
                      "aliases are one site)",
                      where, masked));
    c.patches.push_back(std::move(p));
  }
}

void Reader::late_recompiler() {
  const toml::value& rec = toml::find(root, "recompiler");
  hex_list(rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs",
           c.mod_function_entry_funcs);
  hex_list(rec, "hot_funcs", "recompiler.hot_funcs", c.hot_funcs);
  get_opt(rec, "load_charge_batch", c.load_charge_batch);
  hex_list(rec, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs",
           c.load_charge_batch_funcs);
  // Batching with no list of its own falls back to the hot functions, so hot_funcs has to be read
  // first. With batching off the list stays as written.
  if (c.load_charge_batch && c.load_charge_batch_funcs.empty())
    c.load_charge_batch_funcs = c.hot_funcs;
}

void Reader::load_accel() {
  if (!root.contains("load_accel")) return;
  const toml::value& la = toml::find(root, "load_accel");
  if (!la.contains("vsync_query")) return;
  const toml::value& vq = toml::find(la, "vsync_query");
  // One row per required key, tying its name to its member, so the presence count and the reading
  // loop work from the same list.
  struct Key {
    const char* key;
    uint32_t VsyncQueryConfig::*field;
  };
  static const Key kKeys[] = {
      {"func", &VsyncQueryConfig::func},
      {"counter_addr", &VsyncQueryConfig::counter_addr},
      {"gpustat_ptr_addr", &VsyncQueryConfig::gpustat_ptr_addr},
      {"timer1_ptr_addr", &VsyncQueryConfig::timer1_ptr_addr},
      {"timer1_cache_addr", &VsyncQueryConfig::timer1_cache_addr},
  };
  int present = 0;
  for (const Key& k : kKeys) present += vq.contains(k.key) ? 1 : 0;
  // With none of the five keys the block is left alone, and the event_horizon keys below are not
  // read either.
  if (present == 0) return;
  // All or nothing: the 5 is the number of rows in kKeys and has to change with it. Three keys out
  // of five, for instance, is an error rather than a partly filled record.
  if (present != 5)
    fail(
        fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, "
                    "timer1_ptr_addr, and timer1_cache_addr must be set together",
                    where));
  for (const Key& k : kKeys)
    c.vsync_query.*k.field = hex_key(vq, k.key, std::string("load_accel.vsync_query.") + k.key);
  hex_list(vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites",
           c.event_horizon_sites);
  hex_list(vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites",
           c.event_horizon_extra_sites);
  get_opt(vq, "event_horizon_any", c.event_horizon_any);
}

}  // namespace

// The path is made absolute first, so the messages and the project root search do not depend on
// how the caller wrote it.
GameConfig load_game_config(const fs::path& path) {
  const fs::path config_path = fs::absolute(path);
  const std::string where = config_path.string();
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined is reported as not
  // found.
  if (!fs::exists(config_path, ec)) fail(fmt::format("game config not found: {}", where));
  const fs::path project_root = find_project_root(config_path);
  // Declared outside the try block because the Reader refers to it through all the later steps.
  toml::value root;
  // Syntax and size errors are rethrown with the file's path. A missing key or wrong type is met
  // after this block, and toml11's own error for it passes through unchanged.
  try {
    root = parse_toml_file(config_path);
  } catch (const toml::syntax_error& e) {
    fail(fmt::format("TOML syntax error in {}: {}", where, e.what()));
  } catch (const TomlTooLarge& e) {
    fail(fmt::format("{}: {}", where, e.what()));
  }
  Reader r{root, where, {}};
  r.c.config_path = config_path;
  r.c.project_root = project_root;
  r.game();
  r.netplay();
  r.recompiler();
  if (root.contains("video")) get_opt(toml::find(root, "video"), "offer_vulkan", r.c.offer_vulkan);
  if (root.contains("data_shards"))
    hex_list(toml::find(root, "data_shards"), "funcs", "data_shards.funcs", r.c.data_shard_funcs);
  r.late_recompiler();
  r.load_accel();
  read_widescreen_tables(root, where, r.c);
  r.c.runtime = parse_runtime_block(root, project_root);
  // The explicit move is needed: r.c is a member of a local, which a plain return would copy.
  return std::move(r.c);
}

}  // namespace KorvalithV4
