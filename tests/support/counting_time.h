#pragma once
// Clocks for tests: one that records every pause asked of it and takes each at a hundredth of its
// length, one whose reading the test moves, and the scope that installs a clock for a test's life.
//
// The hundredth shortens every pause of the process, those of the launcher's other threads too: a
// wait that the product gives some real event (a process to start, a thread to publish first)
// shrinks with it. A test that needs such an event to come first holds the pauses until it came.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/bounds.h"

namespace testing_support {

class CountingTime : public platform::TimeSource {
 public:
  platform::Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(platform::Duration d) override {
    {
      std::unique_lock lock(m_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      // A hold that is never let go ends after the tests' bound, so the product's thread ends.
      released_.wait_for(lock, kWaitLimit, [this] { return !held_; });
    }
    std::this_thread::sleep_for(d / 100);
  }
  // The pauses so far, in milliseconds (held ones included).
  std::vector<long long> pauses() {
    std::lock_guard lock(m_);
    return pauses_;
  }
  // Pauses asked from now on wait until release().
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(m_);
    held_ = false;
    released_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<long long> pauses_;
};

// A clock whose reading moves only when the test moves it, so that a length the product measures
// (a guard of two seconds) is met exactly, whatever the machine's pace. Pauses take their real
// length.
class SteppedTime : public platform::TimeSource {
 public:
  platform::Instant now() override {
    std::lock_guard lock(m_);
    return at_;
  }
  void sleep(platform::Duration d) override { std::this_thread::sleep_for(d); }
  void advance(platform::Duration d) {
    std::lock_guard lock(m_);
    at_ += d;
  }

 private:
  std::mutex m_;
  platform::Instant at_ = std::chrono::steady_clock::now();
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
