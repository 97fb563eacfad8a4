// Crash handlers and the fatal halt: the one way a guest-visible
// impossibility stops the emulator.
#pragma once

extern "C" {
// Reason of the first fatal event; null while none happened.
extern const char* volatile g_psx_fatal_reason;
}

int psx_crash_trace_install_handlers();
void psx_crash_trace_set_exit_origin(const char* origin);
// Records the reason once, then ends the process with exit code 1.
[[noreturn]] void psx_fatal_halt(const char* message);
