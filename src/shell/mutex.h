#pragma once
// A mutex that owns its value. A holder that unwinds (an exception leaving its scope) poisons it;
// the next lock of a poisoned mutex ends the process.
#include <exception>
#include <mutex>
#include <utility>

#include "shell/fatal.h"

namespace shell {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    ~Guard() { release(); }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Releases early; the guard is empty afterwards.
    void unlock() { release(); }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->m_.unlock();
      owner_ = nullptr;
    }
    Mutex* owner_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    m_.lock();
    if (poisoned_) {
      m_.unlock();
      fatal_end("lock poisoned: a thread failed while holding it");
    }
    return Guard(this);
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace shell
