// Loopback TCP listeners: bound to 127.0.0.1 only, never to other interfaces.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A listening socket on 127.0.0.1:port (0 = any free port), close-on-exec,
// with address reuse. Returns the descriptor, or -1 with *err set.
int tcp_listen_loopback(uint16_t port, int backlog, std::string* err = nullptr);

// The local port of a bound socket; 0 on error.
uint16_t tcp_local_port(int fd);

// Accepts one connection (close-on-exec); waits at most timeout_ms
// (negative = for ever). -1 on timeout or error.
int tcp_accept(int listen_fd, int timeout_ms);

// A client connection to 127.0.0.1:port; -1 on failure.
int tcp_connect_loopback(uint16_t port);

}  // namespace platform
