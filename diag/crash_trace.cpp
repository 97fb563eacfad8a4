#include "diag/crash_trace.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

extern "C" {
const char* volatile g_psx_fatal_reason = nullptr;
}

static const char* volatile s_exit_origin = "unknown";
static volatile std::sig_atomic_t s_halted = 0;

int psx_crash_trace_install_handlers() { return 0; }

void psx_crash_trace_set_exit_origin(const char* origin) {
  if (origin) s_exit_origin = origin;
}

void psx_fatal_halt(const char* message) {
  if (!s_halted) {
    s_halted = 1;
    g_psx_fatal_reason = message ? message : "(fatal)";
    std::fprintf(stderr, "korvalith: fatal: %s\n", g_psx_fatal_reason);
    std::fflush(stderr);
  }
  std::exit(1);
}
