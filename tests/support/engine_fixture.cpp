#include "support/engine_fixture.h"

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
  for (auto& e : env) request.env.push_back(std::move(e));
  request.stdout_mode = platform::Stdio::Null;
  auto child = platform::spawn(request);
  if (child) child_ = std::make_unique<platform::Child>(std::move(child).value());
}

RunningEngine::~RunningEngine() {
  if (child_) {
    (void)child_->kill();
    (void)child_->wait();
  }
  wait_port_closed(11434);
}

bool RunningEngine::wait_up(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (platform::can_connect_loopback(11434)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool RunningEngine::alive() const {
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
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!platform::can_connect_loopback(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
