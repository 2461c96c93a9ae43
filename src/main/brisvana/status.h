#pragma once
// The second program's one road for the bootstrap's status changes.
#include <cstdint>
#include <string>

#include "shell/app.h"

namespace launcher::brisvana {

// What setup hands to the engine bootstrap's thread.
struct BootstrapInputs {
  shell::AppHandle app;
  uint16_t engine_port = 0;
  uint16_t backend_port = 0;
  bool engine_already_healthy = false;  // the engine answered when setup chose its port
};

// Logs the message, then replaces phase, message and percent (nothing else) and publishes.
void set_status(const shell::AppHandle& app, const std::string& phase, int32_t percent,
                const std::string& message);

}  // namespace launcher::brisvana
