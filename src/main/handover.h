#pragma once
// Hand-over of the main window to the backend.
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "shell/app.h"

namespace launcher {

// Any thread. Success means only that the task was posted to the main thread.
platform::Status open_splash_on_backend(const shell::AppHandle& app, uint16_t port);
// Main thread.
void open_splash_on_main_thread(const shell::AppHandle& app, const std::string& url);
// Main thread.
platform::Status navigate_main(const shell::AppHandle& app, const std::string& url);

}  // namespace launcher
