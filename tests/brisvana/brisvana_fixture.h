#pragma once
// Fixtures of the second program's tests: its road in the harness and a small engine API whose
// answers a test sets.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/brisvana/road.h"
#include "main/brisvana/status.h"
#include "support/counting_time.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"

namespace brisvana_test {

// The second program's road, with or without its setup hook.
inline testing_support::HarnessOptions brisvana_options(bool run_setup = true,
                                                        double ram_gb = 16.0) {
  testing_support::HarnessOptions options;
  options.road = launcher::brisvana::brisvana_road();
  options.run_setup = run_setup;
  options.ram_gb = ram_gb;
  return options;
}

using testing_support::CountingTime;
using ClockScope = testing_support::TimeSourceScope;

// GET /api/tags on 127.0.0.1:port answering the statuses in turn (the last repeats) with `body`;
// POST /api/pull answers one "success" line and is counted.
class EngineApi {
 public:
  EngineApi(uint16_t port, std::vector<int> statuses, std::string body = "{\"models\":[]}")
      : statuses_(std::move(statuses)), body_(std::move(body)) {
    server_.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = tags_calls_++;
      res.status = statuses_[std::min(n, statuses_.size() - 1)];
      res.set_content(body_, "application/json");
    });
    server_.Post("/api/pull", [this](const httplib::Request&, httplib::Response& res) {
      ++pull_calls_;
      res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
    });
    bound_ = server_.bind_to_port("127.0.0.1", port);
    if (bound_) serving_.emplace(server_);
  }
  bool bound() const { return bound_; }
  std::size_t tags_calls() const { return tags_calls_; }
  std::size_t pull_calls() const { return pull_calls_; }

 private:
  httplib::Server server_;
  std::vector<int> statuses_;
  std::string body_;
  bool bound_ = false;
  std::atomic<std::size_t> tags_calls_{0};
  std::atomic<std::size_t> pull_calls_{0};
  std::optional<testing_support::ServerThread> serving_;
};

}  // namespace brisvana_test
