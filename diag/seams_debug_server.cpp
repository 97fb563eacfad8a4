// Placeholders until the debug server's transport lands; its definitions
// replace these. The server is never started, so it reports not listening.
#include "diag/seams_debug_server.h"

__attribute__((weak)) void debug_server_get_status(int* listening, int* port, int* error) {
  if (listening) *listening = 0;
  if (port) *port = 0;
  if (error) *error = 0;
}
