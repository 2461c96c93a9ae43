#pragma once
// Backend probes and readiness.
#include <cstdint>
#include <string>
#include <utility>

#include "shell/app.h"

namespace launcher {

struct Probe {
  std::string diagnostic;
  bool ok = false;
};

Probe probe_backend(uint16_t port);
void backend_health_thread(shell::AppHandle app, uint16_t port);
void ui_ready_thread(shell::AppHandle app, uint16_t port);
bool try_mark_backend_ready(const shell::AppHandle& app, uint16_t port);
void mark_backend_ready(const shell::AppHandle& app, uint16_t port);

}  // namespace launcher
