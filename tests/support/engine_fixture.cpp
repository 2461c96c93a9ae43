#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/http.h"
#include "platform/net.h"
#include "support/launcher_harness.h"

namespace testing_support {

namespace fs = std::filesystem;

fs::path stand_in_engine_program() {
  return stand_in_engine_dir() / "ollama";
}
fs::path stand_in_engine_exe() {
  return stand_in_engine_dir() / "ollama.exe";
}

HarnessOptions no_setup() {
  HarnessOptions options;
  options.run_setup = false;
  return options;
}

RunningEngine::RunningEngine(EngineEnv env) {
  platform::SpawnRequest request;
  request.program = stand_in_engine_program().string();
  request.args = {"serve"};
  request.env = {{"OLLAMA_HOST", "127.0.0.1:11434"}};
  for (auto& e : env) {
    if (e.first == "OLLAMA_HOST")
      port_ = static_cast<uint16_t>(std::stoi(e.second.substr(e.second.rfind(':') + 1)));
    request.env.push_back(std::move(e));
  }
  request.stdout_mode = platform::Stdio::Null;
  auto child = platform::spawn(request);
  if (child) child_ = std::make_unique<platform::Child>(std::move(child).value());
}

RunningEngine::~RunningEngine() {
  if (child_) {
    (void)child_->kill();
    (void)wait_child(*child_, "the stand-in engine to end");
  }
  // Checked after the child is reaped; EXPECT_TRUE records a failure without cutting the
  // destructor short.
  EXPECT_TRUE(wait_port_closed(port_)) << "the stand-in engine's port " << port_ << " stays open";
}

void RunningEngine::kill() {
  if (child_) (void)child_->kill();
}

bool RunningEngine::wait_up(std::chrono::milliseconds limit) const {
  // Copied so the predicate captures a number rather than this.
  const uint16_t port = port_;
  return wait_until([port] { return platform::can_connect_loopback(port); }, limit);
}

bool RunningEngine::alive() const {
  // False when the spawn failed, as child_ is then null.
  return child_ && platform::process_exists(child_->pid());
}

std::vector<nlohmann::json> status_events(const shell::HeadlessBackend& backend) {
  std::vector<nlohmann::json> out;
  for (const auto& [event, payload] : backend.emitted()) {
    if (event == "status") out.push_back(nlohmann::json::parse(payload));
  }
  return out;
}

std::vector<std::string> status_payloads(const shell::HeadlessBackend& backend) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : backend.emitted()) {
    if (event == "status") out.push_back(payload);
  }
  return out;
}

std::size_t status_phase_count(const shell::HeadlessBackend& backend, const std::string& phase) {
  std::size_t n = 0;
  // The comparison adds 1 or 0, so n counts the events whose phase equals `phase`.
  for (const auto& s : status_events(backend)) n += s["phase"] == phase;
  return n;
}

std::vector<std::string> status_messages(const shell::HeadlessBackend& backend) {
  std::vector<std::string> out;
  for (const auto& s : status_events(backend)) out.push_back(s["message"]);
  return out;
}

std::vector<std::string> default_pull_lines(const std::string& m) {
  return {
      "Preparando el modelo " + m + " (pulling manifest)...",
      "Descargando el modelo " + m + " - 0%",
      "Descargando el modelo " + m + " - 25%",
      "Descargando el modelo " + m + " - 50%",
      "Descargando el modelo " + m + " - 100%",
      "Preparando el modelo " + m + " (verifying sha256 digest)...",
      "Preparando el modelo " + m + " (writing manifest)...",
      "Preparando el modelo " + m + " (success)...",
  };
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool wait_port_closed(uint16_t port, std::chrono::milliseconds limit) {
  return wait_until([port] { return !platform::can_connect_loopback(port); }, limit);
}

}  // namespace testing_support
