#pragma once
// The number of a child that has ended, handed to another process on purpose: what a stop does
// with a number that is no longer its own. Choosing the next number needs a writable
// /proc/sys/kernel/ns_last_pid (root in the test's own namespaces).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <utility>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace testing_support {

// Makes `pid` the next process number handed out; false when this machine does not allow it.
inline bool set_next_pid(uint32_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << pid - 1;
  last.flush();
  return static_cast<bool>(last);
}

// Whether a test may choose the next process number here.
inline bool can_choose_next_pid() {
  uint32_t last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  return last != 0 && set_next_pid(last + 1);
}

// A sleeping process started now under the given number, which must be free; nothing when
// another process takes the number first.
inline std::optional<platform::Child> take_number(uint32_t pid) {
  if (!set_next_pid(pid)) return std::nullopt;
  platform::SpawnRequest sleep;
  sleep.program = "sleep";
  sleep.args = {"120"};
  auto child = platform::spawn(sleep);
  if (!child) return std::nullopt;
  if (child->pid() == pid) return std::move(child).value();
  (void)child->kill();
  (void)child->wait();
  return std::nullopt;
}

// Starts children with `start` (each must end by itself at once) until the number of one, ended
// and reaped, goes to a sleeping stranger: that child's handle and the stranger. Nothing when
// other processes took the number every time.
template <class Start>
auto child_with_reused_number(Start start)
    -> std::optional<std::pair<decltype(start()), platform::Child>> {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto child = start();
    // Reaped (by its own output task or by this check), its number is free again.
    if (!wait_until([&] { return !child.with_live_pid([](uint32_t) {}); })) {
      ADD_FAILURE() << "a child that ends at once was still running after the tests' bound";
      return std::nullopt;
    }
    if (auto stranger = take_number(child.pid())) {
      return std::make_pair(std::move(child), std::move(*stranger));
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
