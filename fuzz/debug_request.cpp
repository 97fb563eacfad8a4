// Debug request lines through the field readers and the command table, as
// the emulation thread runs them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "diag/debug_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The I/O thread hands over at most 8191 characters, NUL-terminated.
  const size_t n = size < 8191 ? size : 8191;
  std::string line(reinterpret_cast<const char*>(data), n);
  line = line.c_str();  // the line ends at its first NUL
  char out[512];
  for (const char* key : {"cmd", "id", "addr", "len", "count", "set"}) {
    (void)json_get_int(line.c_str(), key, -1);
    if (char* s = json_get_str(line.c_str(), key, out, sizeof out)) {
      if (std::strlen(s) >= sizeof out) __builtin_trap();
    }
  }
  char esc[1024];
  json_escape_string(esc, line.c_str());
  if (std::strlen(esc) > 1023) __builtin_trap();
  // Guest stores reach every device (their own targets fuzz them); quit ends
  // only through the poll, never here.
  if (line.find("write_ram") == std::string::npos) debug_server_execute(line.c_str());
  size_t len = 0;
  debug_server_response(&len);
  if (len >= kDebugReplyCap) __builtin_trap();
  return 0;
}
