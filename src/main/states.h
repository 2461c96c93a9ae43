#pragma once
// The launcher's managed states, registered by main in this order.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "shell/mutex.h"
#include "shell/sidecar.h"

namespace launcher {

// The backend sidecar child, if any.
struct BackendState {
  shell::Mutex<std::optional<shell::SidecarChild>> child;
};

// The AI engine process that this launcher started, if any.
struct OllamaChild {
  std::unique_ptr<platform::Child> child;
  uint32_t pid = 0;
};
struct OllamaState {
  shell::Mutex<std::optional<OllamaChild>> engine;
};

struct ShutdownState {
  std::atomic<bool> flag{false};
};

struct BootstrapStarted {
  explicit BootstrapStarted(platform::Instant at) : at(at) {}
  shell::Mutex<platform::Instant> at;
};

struct PendingStop {
  std::string label;  // "kill_backend_child" or "kill_ollama_child"
  uint32_t pid = 0;
  std::optional<uint16_t> port;
  // The engine's stop in a program that records its engine in owned.pid: removing the record
  // deletes that file. Takes no part in matching records.
  bool is_engine = false;
};
struct PendingStops {
  shell::Mutex<std::vector<PendingStop>> list;
};

// AppStatus itself is registered as shell::Mutex<AppStatus> (status.h).

struct Navigated {
  shell::Mutex<bool> value{false};
};

struct LastProbe {
  shell::Mutex<std::string> text;
};

// Registered by the setup hook; never changed.
struct BackendPort {
  uint16_t port = 0;
};

inline constexpr uint16_t kOllamaPort = 11434;

}  // namespace launcher
