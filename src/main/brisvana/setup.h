#pragma once
// The second program's setup hook: the shared steps in its own order, with the engine port chosen
// before the backend starts.
#include <cstdint>

#include "platform/result.h"
#include "shell/app.h"

namespace launcher::brisvana {

inline constexpr uint16_t kDefaultEnginePort = 11434;

struct EnginePortChoice {
  uint16_t port = kDefaultEnginePort;
  bool engine_already_healthy = false;  // the engine's API answered on 11434
};

// 11434 when an engine answers there or nothing accepts connections there (an engine that begins
// to answer within six pauses of 500 ms counts too), else the first free port of 11435 to 11450,
// else one the system assigns, else 11435.
EnginePortChoice choose_engine_port();

platform::Status setup(const shell::AppHandle& app);

}  // namespace launcher::brisvana
