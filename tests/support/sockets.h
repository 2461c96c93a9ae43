#pragma once
// Sockets in given states, for tests: plain client connections to 127.0.0.1, listeners held by
// processes of their own, and a listener that never accepts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testing_support {

// A connected socket descriptor, or -1.
int connect_loopback(uint16_t port);

// What a listener does with the connections it gets.
enum class ListenerMode {
  Idle,       // never accepts: connections wait in its queue
  Accepting,  // accepts every connection and closes it at once
  Full,       // never accepts, its queue filled: further handshakes are dropped
};

// A process of its own (tests/programs/hold_listener, started afresh: a test process has threads,
// so it never forks without an exec) that listens on address:port ("127.0.0.1", "127.0.0.2",
// "::") until the object goes away; `v6_only` sets IPV6_V6ONLY on an IPv6 socket. The process
// ends with the test process, however that ends.
class ListenerProcess {
 public:
  ListenerProcess(const std::string& address, uint16_t port, bool v6_only = false)
      : ListenerProcess(address, port, ListenerMode::Idle, v6_only) {}
  ListenerProcess(const std::string& address, uint16_t port, ListenerMode mode, bool v6_only);
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;
  // Kills the process and waits, within a bound, for its end.
  ~ListenerProcess();
  uint32_t pid() const { return child_ ? child_->pid() : 0; }
  // False when the listener could not be set up (the port taken, for example); error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // False once its process has ended (someone killed it).
  bool running();

 private:
  std::optional<platform::Child> child_;
  bool ready_ = false;
  bool ended_ = false;
  std::string what_;  // "listener 127.0.0.1:7860", for messages
  std::string error_;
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
