#pragma once
// Page commands and run events.
#include <optional>
#include <string>

#include "main/probes.h"
#include "shell/app.h"

namespace launcher {

std::optional<shell::CommandResult> dispatch_command(const shell::AppHandle& app,
                                                     const std::string& command,
                                                     const nlohmann::json& args);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

// The run-event handler with a program's own shutdown.
using ShutdownFn = void (*)(const shell::AppHandle& app, const std::string& reason);
void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event, ShutdownFn shutdown_app);

// First step of retry_backend: one readiness probe (marking the backend ready with `mark` when it
// serves its interface); the failure text carries the last probe's diagnosis.
platform::Status require_backend_ui(const shell::AppHandle& app, uint16_t port, MarkReady mark);

}  // namespace launcher
