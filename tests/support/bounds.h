#pragma once
// The bounds of the tests' own waits. Each sits far above what a slow, busy machine takes, so
// reaching one means a hang; it turns the hang into a failure that names what was awaited, long
// before the test runner's own time-out.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http.h"
#include "platform/process.h"

namespace testing_support {

// The whole exchange of one request a test makes, connection included.
inline constexpr std::chrono::seconds kRequestLimit{30};
// Every other wait of a test: a process to end, a server to come up, a thread to finish, an
// answer or a text to come.
inline constexpr std::chrono::seconds kWaitLimit{30};

// A GET of the address with the tests' bound on the whole exchange.
inline platform::HttpRequest bounded_request(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = kRequestLimit;
  request.total_timeout = kRequestLimit;
  return request;
}

// Ends the test program at once, with a failure that names what was awaited. For a wait that
// cannot be given up: a thread still runs on the test's objects, so nothing can unwind. The
// children the test started end with it (they end with their parent).
[[noreturn]] void end_hung(std::string_view what, std::chrono::milliseconds limit);

// The value of the future, awaited at most `limit`; past it, end_hung.
template <class T>
T value_within(std::future<T> future, std::string_view what,
               std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) end_hung(what, limit);
  return future.get();
}

// A thread whose join is bounded: past the bound the test program ends (end_hung), naming what
// the thread does. Joined at the latest when destroyed.
class BoundedThread {
 public:
  BoundedThread(std::string what, std::function<void()> body);
  ~BoundedThread();
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  void join(std::chrono::milliseconds limit = kWaitLimit);
  // The body has returned.
  bool done() const;

 private:
  struct State;
  std::string what_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Guards a call that blocks for as long as its peer wants (a fixture that never answers, a child
// that never ends). Past the limit, `release` runs on the guard's own thread to make the call
// return (kill the child, stop the server), and the test fails, naming `what`, once the guard goes.
// Should the call still not return a while after the release, the test program ends (end_hung).
class Watchdog {
 public:
  Watchdog(std::string what, std::function<void()> release,
           std::chrono::milliseconds limit = kWaitLimit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Waits at most `limit` for the child to end. Past it, kills and reaps it and fails the test,
// naming `what`; the status is then empty.
platform::ExitStatus wait_child(platform::Child& child, std::string_view what,
                                std::chrono::milliseconds limit = kWaitLimit);

// The same for a child of ours started without platform::Child: its raw wait status, or -1.
int reap_within(pid_t pid, std::string_view what, std::chrono::milliseconds limit = kWaitLimit);

// One line from the descriptor, without its line feed, awaited at most `limit`. A stream that
// ends first, or the limit, fails the test, naming `what`; what came so far is returned.
std::string read_line_within(int fd, std::string_view what,
                             std::chrono::milliseconds limit = kWaitLimit);

}  // namespace testing_support
