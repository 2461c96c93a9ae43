// Holds a TCP listener in a given state, as someone else's program holding a port would:
//   hold_listener ADDRESS PORT idle|accepting|full [v6only]
//     idle       listens and never accepts: connections wait in its queue
//     accepting  accepts every connection and closes it at once
//     full       never accepts, its queue filled: the kernel drops every further handshake
// ADDRESS is "127.0.0.1", "127.0.0.2", "::"...; with v6only an IPv6 socket takes IPv6 alone.
// Prints "listening" once the listener is in its state (or "failed: why" and exits 1), then stays
// until killed. Tests start it afresh (exec) instead of forking themselves, since a fork of a
// process with threads may inherit a lock that one of them held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/accept_queue.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) fail("usage: hold_listener ADDRESS PORT idle|accepting|full [v6only]");
  const std::string address = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string mode = argv[3];
  const bool v6_only = argc == 5 && std::string(argv[4]) == "v6only";
  if (mode != "idle" && mode != "accepting" && mode != "full") fail("unknown state " + mode);

  sockaddr_storage storage{};
  socklen_t len = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) fail("bad address " + address);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) fail("bad address " + address);
    len = sizeof *a;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);

  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    const int only = v6_only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  const int backlog = mode == "idle" ? 4 : mode == "accepting" ? 16 : 0;
  if (bind(fd, addr, len) != 0 || listen(fd, backlog) != 0) {
    fail(address + " port " + std::to_string(port) + ": " + std::strerror(errno));
  }
  std::vector<int> queued;
  if (mode == "full" &&
      !testing_support::fill_accept_queue(fd, addr, len, queued, std::chrono::seconds(30))) {
    fail("the accept queue did not fill: " + std::string(std::strerror(errno)));
  }
  std::printf("listening\n");
  std::fflush(stdout);

  for (;;) {
    if (mode != "accepting") {
      pause();
      continue;
    }
    const int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
}
