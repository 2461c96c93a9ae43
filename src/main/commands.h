#pragma once
// Page commands and run events.
#include <optional>
#include <string>

#include "shell/app.h"

namespace launcher {

std::optional<shell::CommandResult> dispatch_command(const shell::AppHandle& app,
                                                     const std::string& command,
                                                     const nlohmann::json& args);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace launcher
