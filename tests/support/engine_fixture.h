#pragma once
// Helpers for the AI engine tests: the stand-in engine as a real child on 127.0.0.1:11434, the
// status events a launcher emitted, and engine-side environment clean-up.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "shell/headless.h"
#include "support/bounds.h"
#include "support/launcher_harness.h"

namespace testing_support {

using EngineEnv = std::vector<std::pair<std::string, std::string>>;

// Harness options for calling launcher functions directly: no setup hook, 16 GiB.
HarnessOptions no_setup();

// The stand-in engine serving on 127.0.0.1:11434 (or the port of OLLAMA_HOST from `env`),
// started by the test itself: the launcher did not start it. Killed when destroyed.
class RunningEngine {
 public:
  explicit RunningEngine(EngineEnv env = {});
  ~RunningEngine();
  // Waits until its port takes connections; false when it did not within the limit.
  bool wait_up(std::chrono::milliseconds limit = kWaitLimit) const;
  uint32_t pid() const { return child_->pid(); }
  bool alive() const;
  // Kills it now (any thread): a call that waits on it returns.
  void kill();

 private:
  std::unique_ptr<platform::Child> child_;
  uint16_t port_ = 11434;
};

// The stand-in engine executable ("ollama") and its copy named "ollama.exe".
std::filesystem::path stand_in_engine_program();
std::filesystem::path stand_in_engine_exe();

// The payloads of the "status" events emitted so far, parsed.
std::vector<nlohmann::json> status_events(const shell::HeadlessBackend& backend);

// The same, as the JSON text they were sent as.
std::vector<std::string> status_payloads(const shell::HeadlessBackend& backend);

// How many "status" events emitted so far carried the phase.
std::size_t status_phase_count(const shell::HeadlessBackend& backend, const std::string& phase);

// The "message" of each "status" event emitted so far.
std::vector<std::string> status_messages(const shell::HeadlessBackend& backend);

// What the stand-in engine's default pull of `model` leaves in the log, line by line.
std::vector<std::string> default_pull_lines(const std::string& model);

// Lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Waits until nothing accepts connections at 127.0.0.1:port.
bool wait_port_closed(uint16_t port, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace testing_support
