#pragma once
// What the third program's tests share: the harness on its road, a fast clock, the status record.
#include <memory>
#include <string>

#include "main/tolvenia/road.h"
#include "main/tolvenia/status.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/launcher_harness.h"

namespace tolvenia_test {

// The third program's road without its setup hook (functions are called directly), 16 GiB.
inline testing_support::HarnessOptions direct(double ram_gb = 16.0) {
  testing_support::HarnessOptions options;
  options.road = launcher::tolvenia::tolvenia_road();
  options.run_setup = false;
  options.ram_gb = ram_gb;
  return options;
}

// Pauses run a thousand times faster while the scope lasts.
class FastClock {
 public:
  FastClock()
      : previous_(platform::set_time_source(std::make_shared<platform::FastTimeSource>(1000))) {}
  ~FastClock() { platform::set_time_source(previous_); }

 private:
  std::shared_ptr<platform::TimeSource> previous_;
};

// A live process that is no engine.
inline platform::Child sleeper() {
  platform::SpawnRequest r;
  r.program = "sleep";
  r.args = {"120"};
  return std::move(platform::spawn(r)).value();
}

inline launcher::tolvenia::AppStatus status_of(const testing_support::LauncherHarness& h) {
  return launcher::tolvenia::current_status_copy(h.app());
}

template <class F>
void change_status(const testing_support::LauncherHarness& h, F&& change) {
  auto guard = h.app().state<launcher::tolvenia::StatusState>().lock();
  change(*guard);
}

}  // namespace tolvenia_test
