#pragma once
// Backend probes and readiness.
#include <cstdint>
#include <string>
#include <utility>

#include "main/status.h"
#include "shell/app.h"

namespace launcher {

void mark_backend_ready(const shell::AppHandle& app, uint16_t port);
void publish_health_wait_failed(const shell::AppHandle& app);
// The status changes of those two, without the test of the phase.
void set_backend_ready(AppStatus& status, uint16_t port);
void set_loading_ui(AppStatus& status);

struct Probe {
  std::string diagnostic;
  bool ok = false;
};

// What a program does once the backend serves its interface, and after the health waiter gave up;
// the shared ones spare a "blocked" status.
using MarkReady = void (*)(const shell::AppHandle& app, uint16_t port);
using HealthWaitFailed = void (*)(const shell::AppHandle& app);

Probe probe_backend(uint16_t port);
void backend_health_thread(shell::AppHandle app, uint16_t port,
                           HealthWaitFailed on_failed_wait = publish_health_wait_failed);
void ui_ready_thread(shell::AppHandle app, uint16_t port, MarkReady mark = mark_backend_ready);
bool try_mark_backend_ready(const shell::AppHandle& app, uint16_t port,
                            MarkReady mark = mark_backend_ready);

}  // namespace launcher
