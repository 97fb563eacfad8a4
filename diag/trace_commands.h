// Replies of the debug commands that read the parity trace, the device
// trace and the starvation ring, built from the request's fields (the
// server's command table parses them and sends the text as it stands).
#pragma once
#include <cstdint>
#include <string>

// reset (default 0) first when non-zero; then arm 1 / disarm 0 (default -1: leave).
std::string parity_ctl_reply(int id, int reset, int arm);
std::string devtrace_ctl_reply(int id, int reset, int arm);
// count defaults to 131072 (clamped 1..131072); transitions folds runs of
// identical dispatch records into one entry with their repeat count.
std::string parity_dump_reply(int id, int count, int transitions);
// count defaults to 65536 (clamped 1..1048576); records with
// cyc_lo <= cycle < cyc_hi and, when src >= 0, that source.
std::string devtrace_dump_reply(int id, int count, uint64_t cyc_lo, uint64_t cyc_hi, int src);
// count defaults to 128 (clamped 1..2048); kind -1 = every kind.
std::string starv_ring_reply(int id, int count, int kind);

// The failure line every command uses.
std::string debug_error_reply(int id, const char* message);
