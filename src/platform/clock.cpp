/*
 * Every time reading and pause goes through one shared time source. It is created as the real
 * steady clock on first use and can be swapped under the same mutex.
 */
#include "platform/clock.h"

#include <mutex>
#include <thread>

namespace platform {

namespace {
class RealTimeSource : public TimeSource {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

std::mutex g_mutex;
std::shared_ptr<TimeSource> g_source;

std::shared_ptr<TimeSource> current() {
  std::lock_guard lock(g_mutex);
  if (!g_source) g_source = std::make_shared<RealTimeSource>();
  // A copy of the shared pointer is returned, so a source replaced during a call stays alive until
  // that call ends.
  return g_source;
}
}  // namespace

Instant monotonic_now() {
  return current()->now();
}
void sleep_for(Duration d) {
  current()->sleep(d);
}

std::shared_ptr<TimeSource> set_time_source(std::shared_ptr<TimeSource> source) {
  std::lock_guard lock(g_mutex);
  auto previous = g_source;
  g_source = std::move(source);
  return previous;
}

FastTimeSource::FastTimeSource(int divisor)
    : divisor_(divisor > 0 ? divisor : 1),
      start_(std::chrono::steady_clock::now()),
      real_start_(start_) {}

Instant FastTimeSource::now() {
  // Real time elapsed, scaled up, so that a pause of d moves the reading by about d.
  auto real = std::chrono::steady_clock::now() - real_start_;
  // Example with divisor 10: a 500 ms sleep takes 50 ms of real time, and the reading moves by 500
  // ms.
  return start_ + real * divisor_;
}

void FastTimeSource::sleep(Duration d) {
  std::this_thread::sleep_for(d / divisor_);
}

}  // namespace platform
