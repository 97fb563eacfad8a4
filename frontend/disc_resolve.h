// Choosing the game disc image to mount and checking it before the machine
// starts.
#pragma once
#include <filesystem>
#include <string>

#include "disc/disc_identity.h"
#include "disc/disc_path.h"

// The disc to mount: --disc (never replaced by another source), the
// configured disc, disc.cfg, else the first-run dialog. Empty when none.
// `checked`, when given, gets the launch check's identity of the disc
// returned, so that the start-up need not scan it again.
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path& configured,
                                               const char* disc_argument,
                                               const std::string& game_id, const char* argv0,
                                               KorvalithV4::DiscIdentity* checked = nullptr);

// True when the image opens (with a warning when its boot serial is not the
// expected one); false, with "Disc Image Not Found", when it does not.
// `identity`, when given, gets what the check found.
bool validate_disc_for_launch(const std::filesystem::path& disc, const std::string& game_id,
                              KorvalithV4::DiscIdentity* identity = nullptr);

// Absolute; a .cue that cannot be used, with a .bin of the same name beside
// it, becomes that .bin (saying what the sheet lacks).
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& p);

// The boot serial the disc must carry; empty for no check.
std::string expected_serial_for_disc(const std::filesystem::path& disc, const std::string& game_id);

// What the drive opens for the disc to mount, whichever way it came: the
// resolution's mount (the cue sheet owning a chosen BIN, so the disc's CD
// audio tracks come too), its note said on the way.
KorvalithV4::DiscPathResolution resolve_disc_mount(const std::filesystem::path& disc);
