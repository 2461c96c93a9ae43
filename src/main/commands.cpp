/*
 * Serves the shared commands and turns the shell's run events into shutdown. dispatch_command
 * answers current_status, navigate_to_backend and retry_backend and passes on any other name.
 * retry_backend first requires the backend UI, then probes again, stores the diagnostic in
 * LastProbe and navigates the main window. Run events read Navigated and BootstrapStarted to
 * decide whether an early close of the main window is allowed.
 */
#include "main/commands.h"

#include <chrono>

#include "main/handover.h"
#include "main/paths.h"
#include "main/probes.h"
#include "main/shutdown.h"
#include "main/states.h"
#include "main/status.h"
#include "main/text_forms.h"

namespace launcher {

namespace {
shell::CommandResult retry_backend(const shell::AppHandle& app) {
  const uint16_t port = app.state<BackendPort>().port;
  // When the backend is not ready yet, the error carries the last stored probe diagnostic.
  if (platform::Status ready = require_backend_ui(app, port, mark_backend_ready); !ready) {
    return platform::make_error(ready.error());
  }
  // navigate_main_to_backend
  Probe probe = probe_backend(port);
  *app.state<LastProbe>().text.lock() = probe.diagnostic;
  log_line(std::string("navigate_main_to_backend probe: ok=") + (probe.ok ? "true" : "false") +
           " " + probe.diagnostic);
  // A failed probe leaves a warning phase with backend_error set, and no navigation happens.
  if (!probe.ok) {
    publish_status(app, [&](AppStatus& s) {
      s.phase = "warning";
      s.backend_error =
          "El servidor local no respondio: " + probe.diagnostic + ". Revise logs/ollama.log.";
    });
    log_line("navigate_main_to_backend: omitido (health/UI probe fallo)");
    return platform::make_error(probe.diagnostic);
  }
  (void)try_mark_backend_ready(app, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  platform::Status nav = navigate_main(app, url);
  if (!nav) return platform::make_error(nav.error());
  return json_string(url);
}

}  // namespace

platform::Status require_backend_ui(const shell::AppHandle& app, uint16_t port, MarkReady mark) {
  if (try_mark_backend_ready(app, port, mark)) return {};
  std::string last = *app.state<LastProbe>().text.lock();
  return platform::make_error("El servidor aun no responde con la UI. Diagnostico: " + last);
}

// Unknown commands give nothing rather than an error, so the caller decides how to answer them.
std::optional<shell::CommandResult> dispatch_command(const shell::AppHandle& app,
                                                     const std::string& command,
                                                     const nlohmann::json& args) {
  if (command == "current_status") {
    return shell::CommandResult(status_to_json(current_status_copy(app)));
  }
  if (command == "navigate_to_backend") {
    platform::Status s = open_splash_on_backend(app, app.state<BackendPort>().port);
    if (!s) return shell::CommandResult(platform::make_error(s.error()));
    // Success is reported as the JSON literal null.
    return shell::CommandResult(std::string("null"));
  }
  if (command == "retry_backend") return retry_backend(app);
  return std::nullopt;
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  handle_run_event(app, event, shutdown_app);
}

void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event,
                      ShutdownFn shutdown_app) {
  switch (event.kind) {
    case shell::RunEventKind::Exit:
      shutdown_app(app, "RunEvent::Exit (el bucle de eventos termina)");
      break;
    case shell::RunEventKind::ExitRequested:
      shutdown_app(app, "RunEvent::ExitRequested (se pidio salir)");
      break;
    case shell::RunEventKind::WindowCloseRequested: {
      if (event.label != "main") break;
      const bool navigated = *app.state<Navigated>().value.lock();
      const platform::Instant started = *app.state<BootstrapStarted>().at.lock();
      // Closing is allowed once navigation has happened or 2 seconds have passed since setup. A
      // close at 1.5 s before navigation is prevented and only logged.
      if (navigated || platform::monotonic_now() - started >= std::chrono::seconds(2)) {
        shutdown_app(app, "CloseRequested de la ventana main");
        // Shutdown runs before the exit request.
        app.exit(0);
      } else {
        event.prevent();
        log_line("CloseRequested temprano ignorado hasta iniciar el splash");
      }
      break;
    }
    case shell::RunEventKind::WindowDestroyed:
      if (event.label != "main") break;
      shutdown_app(app, "Destroyed de la ventana main");
      app.exit(0);
      break;
    case shell::RunEventKind::Ready:
      break;
  }
}

}  // namespace launcher
