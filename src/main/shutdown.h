#pragma once
#include <functional>
#include <string>

#include "shell/app.h"

namespace launcher {

// Stops, once per process, everything this launcher started; later calls only wait.
void shutdown_app(const shell::AppHandle& app, const std::string& reason);
// The same with a program's own engine stop, run after the backend's and before the wait for
// pending stops.
void run_shutdown(const shell::AppHandle& app, const std::string& reason,
                  const std::function<void()>& stop_engine);

}  // namespace launcher
