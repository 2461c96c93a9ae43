#pragma once
// TCP helpers on 127.0.0.1.
#include <cstdint>
#include <optional>

#include "platform/result.h"

namespace platform {

// Binds a listener to 127.0.0.1:port and closes it at once; true when the bind succeeded.
bool can_bind_loopback(uint16_t port);
// A connect to 127.0.0.1:port, closed at once; true when it connected, or when it had not
// finished after 150 ms (a listener that never accepts still holds the port), so a port test
// never blocks its caller for longer.
bool can_connect_loopback(uint16_t port);
// Binds 127.0.0.1:0, reads the assigned port and closes the socket.
std::optional<uint16_t> assign_loopback_port();

// A listening socket on 127.0.0.1 held open (tests and stand-ins).
class TcpListener {
 public:
  static Result<TcpListener> bind_loopback(uint16_t port);
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  TcpListener(const TcpListener&) = delete;
  ~TcpListener();
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace platform
