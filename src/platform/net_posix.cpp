#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/fs.h"
#include "platform/net.h"

namespace platform {

namespace {

// A loopback connect to a listener that accepts completes at once; only a full queue waits, and
// six of these tests must fit in a shutdown of a few seconds.
constexpr std::chrono::milliseconds kConnectLimit{150};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on 127.0.0.1:port, or the errno. SO_REUSEADDR as usual for listeners: a
// port left in TIME_WAIT by a killed server can be taken again, a live listener still blocks.
Result<int> open_listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return fd;
}

std::optional<uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

}  // namespace

bool can_bind_loopback(uint16_t port) {
  auto fd = open_listener(port);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

bool can_connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  int r;
  do r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  bool held = r == 0;
  if (r != 0 && errno == EINPROGRESS) {
    // A listener whose queue is full drops the handshake and the client retries for minutes; a
    // connect still pending at the limit means something holds the port.
    pollfd p{fd, POLLOUT, 0};
    const auto limit = std::chrono::steady_clock::now() + kConnectLimit;
    int ready = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready == 0) {
      held = true;
    } else if (ready > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      held = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return held;
}

std::optional<uint16_t> assign_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr = loopback(0);
  std::optional<uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port = local_port(fd);
  ::close(fd);
  return port;
}

Result<TcpListener> TcpListener::bind_loopback(uint16_t port) {
  auto fd = open_listener(port);
  if (!fd) return make_error(fd.error());
  auto bound = local_port(*fd);
  if (!bound) {
    int err = errno;
    ::close(*fd);
    return make_error(os_error_text(err));
  }
  return TcpListener(*fd, *bound);
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
