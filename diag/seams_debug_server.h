// Debug-server status the fatal halt asks, declared here until the debug
// server's transport exists.
#pragma once

// Each out-pointer may be null; listening = 1 while the server listens.
void debug_server_get_status(int* listening, int* port, int* error);
