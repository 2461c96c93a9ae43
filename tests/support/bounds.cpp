/*
 * Bounds each of the tests' waits: a thread join, a guard on a blocking call, a child's end and a
 * line from a descriptor. Each wait polls, or waits on a condition variable, up to its limit. Past
 * it, a wait that can be given up fails the test and cleans up, killing the child. A wait that
 * cannot be given up, because a thread still runs on the test's objects, ends the process through
 * end_hung.
 */
#include "support/bounds.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace testing_support {

namespace {

// After a release, how long the released call may take to return.
constexpr std::chrono::seconds kReleaseLimit{10};
constexpr std::chrono::milliseconds kPoll{10};

// The limit as text for a message: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void end_hung(std::string_view what, std::chrono::milliseconds limit) {
  std::fprintf(stderr, "\nFAILED: hung: waited %s for %.*s; the test program ends here\n",
               seconds_text(limit).c_str(), static_cast<int>(what.size()), what.data());
  // std::_Exit runs no destructors and flushes no stdio buffers, so both streams are flushed here
  // first; skipping destructors keeps them from tearing down objects a stuck thread still uses.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

struct BoundedThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

BoundedThread::BoundedThread(std::string what, std::function<void()> body)
    : what_(std::move(what)), state_(std::make_shared<State>()) {
  // The thread holds its own share of State rather than this, and sets done under the mutex after
  // the body returns, so join's predicate cannot miss the notify.
  thread_ = std::thread([state = state_, body = std::move(body)] {
    body();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  });
}

BoundedThread::~BoundedThread() {
  join();
}

void BoundedThread::join(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(state_->mutex);
    // wait_for with a predicate returns false only when the limit passed with done still false;
    // the process then ends rather than blocking forever in thread_.join.
    if (!state_->changed.wait_for(lock, limit, [this] { return state_->done; })) {
      end_hung(what_, limit);
    }
  }
  thread_.join();
}

bool BoundedThread::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

Watchdog::Watchdog(std::string what, std::function<void()> release, std::chrono::milliseconds limit)
    : what_(std::move(what)), limit_(limit) {
  // Started in the body, once every member the thread reads is initialized; it waits up to limit_
  // for the destructor to disarm it, and an early disarm returns at once.
  thread_ = std::thread([this, release = std::move(release)] {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit_, [this] { return disarmed_; })) return;
    fired_ = true;
    lock.unlock();
    if (release) release();
    lock.lock();
    // After the release the guarded call has kReleaseLimit to return and let the owner destroy the
    // guard; the message names the whole wait, so 30 s and 10 s are reported as "40 s".
    if (!changed_.wait_for(lock, kReleaseLimit, [this] { return disarmed_; })) {
      end_hung(what_ + ", and it did not return once released", limit_ + kReleaseLimit);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    disarmed_ = true;
    changed_.notify_all();
  }
  thread_.join();
  if (fired_) ADD_FAILURE() << "hung: waited " << seconds_text(limit_) << " for " << what_;
}

platform::ExitStatus wait_child(platform::Child& child, std::string_view what,
                                std::chrono::milliseconds limit) {
  // As Child::wait does: a child reading its input would otherwise wait for us forever.
  if (const int in = child.take_stdin_fd(); in >= 0) ::close(in);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto status = child.try_wait()) return *status;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kPoll);
  }
  (void)child.kill();
  (void)child.wait();  // killed: it ends at once
  ADD_FAILURE() << "hung: waited " << seconds_text(limit) << " for " << what
                << "; the process was killed";
  return {};
}

int reap_within(pid_t pid, std::string_view what, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // WNOHANG makes waitpid return 0 while the child runs, so the loop polls; EINTR just polls
    // again.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waiting for " << what << ": waitpid failed (errno " << errno << ")";
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking waitpid reaps the child; it is retried only on
  // EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ADD_FAILURE() << "hung: waited " << seconds_text(limit) << " for " << what
                << "; the process was killed";
  return -1;
}

std::string read_line_within(int fd, std::string_view what, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "hung: waited " << seconds_text(limit) << " for " << what << "; got \""
                    << line << "\"";
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c;
    // One byte at a time, so nothing past the line feed is taken from the descriptor and a later
    // read still finds it.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the stream ended before " << what << "; got \"" << line << "\"";
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace testing_support
