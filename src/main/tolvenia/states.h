#pragma once
// The third program's engine record. The other states (BackendState, ShutdownState,
// BootstrapStarted, BackendPort) are the shared launcher's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/process.h"
#include "shell/mutex.h"

namespace launcher::tolvenia {

// An engine that this run started.
struct OwnEngine {
  std::unique_ptr<platform::Child> child;
};
// An engine that an earlier run started and that owned.pid still names.
struct AdoptedEngine {
  uint32_t pid = 0;
};
using EngineProcess = std::variant<OwnEngine, AdoptedEngine>;

uint32_t engine_pid(const EngineProcess& engine);

struct OllamaState {
  shell::Mutex<std::optional<EngineProcess>> engine;
  // Held from the shutdown check before a start until the new engine is registered: a shutdown
  // waits for it, so its stop never passes an engine that is being started.
  std::mutex starting;
};

}  // namespace launcher::tolvenia
