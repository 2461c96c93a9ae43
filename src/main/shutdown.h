#pragma once
#include <string>

#include "shell/app.h"

namespace launcher {

// Stops, once per process, everything this launcher started; later calls only wait.
void shutdown_app(const shell::AppHandle& app, const std::string& reason);

}  // namespace launcher
