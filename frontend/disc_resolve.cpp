/*
 * Settles which disc image to start with, trying the sources in order until one passes. Each
 * candidate path is first normalised, which may trade a cue sheet for the BIN beside it, and then
 * identified against the serial expected for its file name. Only an image that does not open is
 * rejected; other doubts produce a warning. A path picked in the dialog is remembered in disc.cfg,
 * which later starts read back. Turning the chosen path into what the drive opens is a separate,
 * later step.
 */
#include "frontend/disc_resolve.h"

#include <cctype>
#include <cstdio>
#include <system_error>
#include <vector>

#include "disc/disc_identity.h"
#include "frontend/frontend_globals.h"
#include "frontend/launcher.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

static std::string upper_ascii(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Present in any form (a dangling entry still counts, as the status says).
static bool disc_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

static fs::path absolute_or(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// The game ID applies only while the table is empty. Once it has entries, a disc it does not list
// gets an empty serial, meaning no check. The key is the upper-cased stem: "Game (Disc 2).cue" is
// looked up as "GAME (DISC 2)".
std::string expected_serial_for_disc(const fs::path& disc, const std::string& game_id) {
  if (g_disc_serials.empty()) return game_id;
  auto it = g_disc_serials.find(upper_ascii(disc.stem().string()));
  return it == g_disc_serials.end() ? std::string() : it->second;
}

fs::path normalize_disc_path_for_launch(const fs::path& p) {
  const fs::path a = absolute_or(p);
  if (upper_ascii(a.extension().string()) != ".CUE") return a;
  // Both spellings are tried because file names may be case-sensitive. The sheet is parsed only
  // once a BIN is found; without one the cue path is returned unparsed, and the launch check
  // judges it.
  for (const char* ext : {".bin", ".BIN"}) {
    fs::path b = a;
    b.replace_extension(ext);
    if (!disc_exists(b)) continue;
    // The sheet the user chose is read first: a same-named BIN beside it may
    // be another disc altogether, so it stands in only for a sheet that
    // cannot be used, and the user is told what the sheet lacks.
    const KorvalithV4::CueSheet sheet = KorvalithV4::parse_cue_sheet(a);
    if (sheet.usable()) return a;
    const fs::path bin = absolute_or(b);
    std::fprintf(stderr,
                 "korvalith: %s Mounting \"%s\" beside it instead; CD audio tracks described by "
                 "the cue will not be available.\n",
                 KorvalithV4::unusable_cue_message(sheet, a.filename().string()).c_str(),
                 bin.filename().string().c_str());
    return bin;
  }
  return a;
}

bool validate_disc_for_launch(const fs::path& disc, const std::string& game_id,
                              KorvalithV4::DiscIdentity* identity) {
  const std::string expected = expected_serial_for_disc(disc, game_id);
  const KorvalithV4::DiscIdentity id =
      KorvalithV4::identify_disc(disc, expected, 0, false, false, nullptr);
  // Filled in before any verdict, so the caller gets the findings for a rejected image too.
  if (identity) *identity = id;
  const bool ok = expected.empty() || id.serial_match;
  std::string text = id.error;
  if (!id.opened) {
    launcher_warning(id.empty_image ? "Disc Image Empty" : "Disc Image Not Found",
                     text + "\n\nSelected path:\n" + disc.string());
    return false;
  }
  // Supplies a text only when identification gave none; an error it did report is kept as the more
  // specific one.
  if (id.iso9660 && !ok && text.empty())
    text = "The disc header is readable, but it does not contain the expected game ID " +
           upper_ascii(expected) + " in the early disc metadata.";
  if (!id.iso9660 || !ok)
    launcher_warning("Disc Image Warning",
                     text + "\n\nThis may be the wrong game or a corrupt image. The runtime will "
                            "try to run it anyway.");
  return true;
}

static fs::path first_run_disc_dialog(const std::string& game_id, const char* argv0,
                                      KorvalithV4::DiscIdentity* checked) {
  const std::string& game = s_picker_game_name;
  const std::string label = game_id.empty() ? std::string() : " (" + game_id + ")";
  launcher_message(platform::MessageKind::kInfo, game + " — game disc image needed",
                   "Step 2 of 2 — game disc image\n\nIn the next window, select your " + game +
                       label +
                       " disc image ripped from your own disc.\n\nAccepted formats: .cue "
                       "(preferred, with its .bin next to it), .bin, .img, .iso, .car (Steam), "
                       "or .chd.\n\n(This is NOT the BIOS — the BIOS was already chosen.)");
  const std::string title = game + " — Step 2 of 2: select " + game +
                            " disc image (.cue / .bin / .img / .iso / .car / .chd)";
  const std::vector<PickerFilter> filter = {
      {"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)",
       "*.cue;*.bin;*.img;*.iso;*.car;*.chd"},
      {"All Files (*.*)", "*.*"}};
  // Repeats until a disc passes or the picker returns without a file. The normalised path is what
  // gets cached, so a BIN that replaced its sheet is remembered as the BIN.
  for (;;) {
    fs::path picked;
    if (!pick_runtime_file(title, filter, picked, "--disc")) return {};
    const fs::path p = normalize_disc_path_for_launch(picked);
    if (validate_disc_for_launch(p, game_id, checked)) {
      write_cached_path(argv0, "disc.cfg", p);
      return p;
    }
  }
}

fs::path resolve_disc_for_runtime(const fs::path& configured, const char* disc_argument,
                                  const std::string& game_id, const char* argv0,
                                  KorvalithV4::DiscIdentity* checked) {
  // A disc given as an argument is final: if it fails, the result is empty and neither the
  // configured disc, the cache nor the dialog is tried.
  if (disc_argument && *disc_argument) {
    const fs::path p = normalize_disc_path_for_launch(disc_argument);
    return validate_disc_for_launch(p, game_id, checked) ? p : fs::path();
  }
  if (!configured.empty()) {
    fs::path p = configured;
    // When the search finds nothing, the relative path is kept and normalising makes it absolute
    // against the current folder.
    if (!p.is_absolute()) {
      const fs::path q = resolve_existing_runtime_path(p.string(), argv0);
      if (!q.empty()) p = q;
    }
    p = normalize_disc_path_for_launch(p);
    // Testing for existence first lets a missing configured disc fall through to the next source
    // without a "not found" warning. One that exists but fails the check has been warned about,
    // and the search still goes on. Every check overwrites the caller's identity record, so after
    // an empty result it may describe a rejected disc.
    if (disc_exists(p) && validate_disc_for_launch(p, game_id, checked)) return p;
  }
  const fs::path cached = read_cached_path(argv0, "disc.cfg");
  if (!cached.empty()) {
    // Normalised again, since the sheet or its BIN may have changed since the path was saved.
    const fs::path p = normalize_disc_path_for_launch(cached);
    if (disc_exists(p) && validate_disc_for_launch(p, game_id, checked)) return p;
  }
  return first_run_disc_dialog(game_id, argv0, checked);
}

KorvalithV4::DiscPathResolution resolve_disc_mount(const fs::path& disc) {
  KorvalithV4::DiscPathResolution r = KorvalithV4::resolve_disc_path(disc);
  if (!r.file_note.empty()) std::printf("korvalith: %s\n", r.file_note.c_str());
  // A BIN traded for its cue sheet is good news; any other note says what
  // of the disc the user chose will be missing.
  if (!r.message.empty())
    std::fprintf(r.replaced_bin_with_cue ? stdout : stderr, "korvalith: %s\n", r.message.c_str());
  return r;
}
