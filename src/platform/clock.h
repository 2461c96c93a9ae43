#pragma once
// The one timing seam: every pause and every "since start" reading goes through here, so that
// tests can run long waits fast.
#include <chrono>
#include <memory>

namespace platform {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() = 0;
  virtual void sleep(Duration d) = 0;
};

// Monotonic reading and pause, through the installed time source (the real clock by default).
Instant monotonic_now();
void sleep_for(Duration d);
inline void sleep_ms(long long ms) {
  sleep_for(std::chrono::milliseconds(ms));
}

// Installs a time source for the whole process; returns the previous one. Null restores the real
// clock.
std::shared_ptr<TimeSource> set_time_source(std::shared_ptr<TimeSource> source);

// A clock for tests: each pause takes 1/`divisor` of its length in real time, while the readings
// advance by the full length, so waits keep their order but finish quickly.
class FastTimeSource : public TimeSource {
 public:
  explicit FastTimeSource(int divisor);
  Instant now() override;
  void sleep(Duration d) override;

 private:
  int divisor_;
  Instant start_;
  std::chrono::steady_clock::time_point real_start_;
};

}  // namespace platform
