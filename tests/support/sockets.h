#pragma once
// Sockets in given states, for tests: plain client connections to 127.0.0.1, listeners held by
// processes of their own, and a listener that never accepts.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A connected socket descriptor, or -1.
int connect_loopback(uint16_t port);

// A forked process that listens on address:port ("127.0.0.1", "127.0.0.2", "::") until the
// object goes away; `v6_only` sets IPV6_V6ONLY on an IPv6 socket.
class ListenerProcess {
 public:
  ListenerProcess(const std::string& address, uint16_t port, bool v6_only = false);
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;
  ~ListenerProcess();
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // False when the listener could not be set up (the port taken, for example).
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A listener on 127.0.0.1:port that never accepts, its queue filled, so that a further connect
// neither succeeds nor fails: the kernel drops its handshake and the client retries for minutes.
class FullListener {
 public:
  explicit FullListener(uint16_t port);
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  ~FullListener();
  bool ready() const { return full_; }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> queued_;
};

}  // namespace testing_support
