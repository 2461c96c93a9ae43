/*
 * Hooks the second program into the shared command and run-event handling: it intercepts one page
 * command, retry_backend, and passes this program's readiness and shutdown callbacks to the shared
 * helpers.
 */
#include "main/brisvana/commands.h"

#include "main/brisvana/shutdown.h"
#include "main/commands.h"
#include "main/handover.h"
#include "main/probes.h"
#include "main/states.h"
#include "main/status.h"
#include "main/text_forms.h"

namespace launcher::brisvana {

namespace {
shell::CommandResult retry_backend(const shell::AppHandle& app) {
  const uint16_t port = app.state<BackendPort>().port;
  if (platform::Status ready = require_backend_ui(app, port, mark_backend_ready); !ready) {
    return platform::make_error(ready.error());
  }
  if (platform::Status opened = open_splash_on_backend(app, port); !opened) {
    return platform::make_error(opened.error());
  }
  return json_string("http://127.0.0.1:" + std::to_string(port) + "/");
}
}  // namespace

void mark_backend_ready(const shell::AppHandle& app, uint16_t port) {
  publish_status(app, [&](AppStatus& s) { set_backend_ready(s, port); });
}

void publish_health_wait_failed(const shell::AppHandle& app) {
  publish_status(app, [](AppStatus& s) { set_loading_ui(s); });
}

std::optional<shell::CommandResult> dispatch_command(const shell::AppHandle& app,
                                                     const std::string& command,
                                                     const nlohmann::json& args) {
  // Every other command name falls through to the shared dispatcher unchanged.
  if (command == "retry_backend") return retry_backend(app);
  return launcher::dispatch_command(app, command, args);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  handle_run_event(app, event, brisvana::shutdown_app);
}

}  // namespace launcher::brisvana
