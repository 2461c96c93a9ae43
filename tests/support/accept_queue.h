#pragma once
// Fills the accept queue of a listener that never accepts, so that the kernel drops every further
// handshake: a connect to it then neither succeeds nor fails. Used in process by the tests and by
// the listener program (tests/programs/hold_listener.cpp), so it makes system calls only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace testing_support {

// The connections waiting in a listener's queue and the most it holds beyond that (TCP_INFO of a
// listening socket); false when the socket cannot say.
inline bool accept_queue(int listener, unsigned& queued, unsigned& limit) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  queued = info.tcpi_unacked;
  limit = info.tcpi_sacked;
  return true;
}

// Connects clients to the listener at `address` until its queue is full (the kernel drops a
// handshake once the queue holds more than its limit); a client counts once the listener's queue
// holds its connection, which is awaited up to `limit_per_client`. The clients are added to
// `clients`, for the caller to keep open and close. False when the queue cannot be read or a
// connection is not queued in time.
inline bool fill_accept_queue(int listener, const sockaddr* address, socklen_t address_len,
                              std::vector<int>& clients,
                              std::chrono::milliseconds limit_per_client) {
  for (;;) {
    unsigned queued = 0, limit = 0;
    if (!accept_queue(listener, queued, limit)) return false;
    if (queued > limit) return true;
    const int client = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client < 0) return false;
    clients.push_back(client);
    if (::connect(client, address, address_len) != 0 && errno != EINPROGRESS) return false;
    const auto end = std::chrono::steady_clock::now() + limit_per_client;
    unsigned now_queued = queued;
    while (now_queued <= queued) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!accept_queue(listener, now_queued, limit)) return false;
    }
  }
}

}  // namespace testing_support
