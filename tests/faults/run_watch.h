#pragma once
// What a program's run leaves behind, seen from outside: its processes (every process whose
// environment carries the run's mark, orphans included), the TCP listeners of this network
// namespace, and listeners of someone else's that a run must leave alone.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/sockets.h"

namespace testing_support {

struct MarkedProcess {
  uint32_t pid = 0;
  std::string name;  // the kernel's short name (comm)
};

// Live processes (zombies excluded) whose environment holds the entry `mark` ("NAME=value").
std::vector<MarkedProcess> marked_processes(const std::string& mark);

// Every listening TCP socket of this network namespace, as "127.0.0.1:7860" or "[::]:7860".
std::vector<std::string> tcp_listeners();

enum class ForeignKind {
  Accepting,       // accepts every connection and closes it at once
  NeverAccepting,  // a full backlog: further connections are never taken
};

struct ForeignListener {
  std::string address;  // "127.0.0.1", "127.0.0.2", "::" (IPv6 only)
  uint16_t port = 0;
  ForeignKind kind = ForeignKind::Accepting;
  // The form tcp_listeners() gives for it.
  std::string text() const;
};

// Each listener held by a process of its own (a child of the test, not of the run, started afresh
// as a ListenerProcess), so a stop that ends someone else's listener is seen instead of ending
// the test.
class ForeignListeners {
 public:
  explicit ForeignListeners(const std::vector<ForeignListener>& listeners);
  ~ForeignListeners();
  ForeignListeners(const ForeignListeners&) = delete;
  ForeignListeners& operator=(const ForeignListeners&) = delete;

  // Empty when every listener was set up; else why not.
  const std::string& error() const { return error_; }
  // The listeners whose process is gone.
  std::vector<std::string> lost();
  std::vector<std::string> texts() const;

 private:
  struct Held {
    ForeignListener listener;
    std::unique_ptr<ListenerProcess> process;
  };
  std::vector<Held> held_;
  std::string error_;
};

}  // namespace testing_support
