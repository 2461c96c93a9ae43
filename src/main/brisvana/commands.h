#pragma once
// The second program's page commands, run events and backend readiness rules: neither the
// readiness mark nor the health waiter's give-up spares a "blocked" status, and retry_backend
// hands the window over through the backend-served splash.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.h"

namespace launcher::brisvana {

// backendUrl, canContinue, no error; "ready" only once ollamaDone is set. Whatever the phase.
void mark_backend_ready(const shell::AppHandle& app, uint16_t port);
// "loading-ui" with "Cargando la aplicación...", whatever the phase.
void publish_health_wait_failed(const shell::AppHandle& app);

std::optional<shell::CommandResult> dispatch_command(const shell::AppHandle& app,
                                                     const std::string& command,
                                                     const nlohmann::json& args);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace launcher::brisvana
