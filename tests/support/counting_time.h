#pragma once
// A clock for tests that records every pause asked of it and takes each at a hundredth of its
// length, and the scope that installs a clock for a test's life.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace testing_support {

class CountingTime : public platform::TimeSource {
 public:
  platform::Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(platform::Duration d) override {
    {
      std::lock_guard lock(m_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    std::this_thread::sleep_for(d / 100);
  }
  // The pauses so far, in milliseconds.
  std::vector<long long> pauses() {
    std::lock_guard lock(m_);
    return pauses_;
  }

 private:
  std::mutex m_;
  std::vector<long long> pauses_;
};

class TimeSourceScope {
 public:
  explicit TimeSourceScope(std::shared_ptr<platform::TimeSource> s)
      : previous_(platform::set_time_source(std::move(s))) {}
  ~TimeSourceScope() { platform::set_time_source(previous_); }

 private:
  std::shared_ptr<platform::TimeSource> previous_;
};

}  // namespace testing_support
