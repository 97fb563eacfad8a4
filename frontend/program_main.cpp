// Program entry. Until the machine start-up is built in, the program goes as
// far as choosing the BIOS and the disc; a build without translated code is
// the first-run setup host and stops at the BIOS step.
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/crash_trace.h"
#include "frontend/bios_resolve.h"
#include "frontend/disc_resolve.h"
#include "frontend/frontend_globals.h"
#include "platform/env.h"

static platform::EnvSwitch s_env_headless{"PSX_HEADLESS", platform::EnvRule::kSetNotZero};

// Options of the full command line whose one-word value this entry does not
// use yet; their values are consumed so they are not taken for a BIOS path.
static const char* const kOptionsWithValue[] = {
    "--game", "--debug-port", "--memcard-dir", "--renderer", "--window-title", "--net-slot",
    "--net-input-player", "--net-bind", "--net-peer", "--net-delay", "--net-session-id",
};

static bool takes_unused_value(const char* word) {
  for (const char* o : kOptionsWithValue)
    if (std::strcmp(word, o) == 0) return true;
  return false;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 512);
  std::setvbuf(stderr, nullptr, _IOLBF, 512);
  std::fprintf(stderr, "korvalith: main() entered\n");
  std::fflush(stderr);
  psx_crash_trace_install_handlers();

  std::string bios = "bios/SCPH1001.BIN";
  bool bios_explicit = false;
  const char* disc_argument = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (std::strcmp(a, "--bios") == 0 && has_value) {
      bios = argv[++i];
      bios_explicit = true;
    } else if (std::strcmp(a, "--disc") == 0 && has_value) {
      disc_argument = argv[++i];
    } else if (takes_unused_value(a) && has_value) {
      ++i;
    } else if (std::strcmp(a, "--headless") == 0) {
      g_headless = 1;
    } else if (a[0] == '-') {
      continue;
    } else if (!bios_explicit) {
      bios = a;
      bios_explicit = true;
    } else {
      std::fprintf(stderr,
                   "korvalith: ignoring unexpected positional argument after BIOS selection: %s\n",
                   a);
    }
  }
  if (s_env_headless.on()) g_headless = 1;

  const std::filesystem::path bios_path = resolve_bios_for_runtime(bios, argv[0], bios_explicit);
  if (bios_path.empty()) {
    std::fprintf(stderr, "korvalith: no BIOS selected; exiting.\n");
    return 1;
  }
  const std::filesystem::path disc = resolve_disc_for_runtime({}, disc_argument, "", argv[0]);
  std::printf("korvalith: BIOS %s, disc %s\n", bios_path.c_str(),
              disc.empty() ? "(none)" : disc.c_str());
  std::fprintf(stderr, "korvalith: the machine start-up is not built into this program yet; "
                       "exiting.\n");
  return 1;
}
