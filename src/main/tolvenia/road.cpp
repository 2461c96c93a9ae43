/*
 * Wires this program into the shared launcher. register_states creates its managed states, and
 * setup starts the backend sidecar and two detached worker threads. dispatch_command answers the
 * page's status query, and on_run_event turns exit and main-window events into one shutdown of the
 * services. setup must run after register_states, since it reads BootstrapStarted, BackendState
 * and the status state created there.
 */
#include "main/tolvenia/road.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "main/paths.h"
#include "main/setup.h"
#include "main/states.h"
#include "main/tier.h"
#include "main/tolvenia/backend_wait.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/processes.h"
#include "main/tolvenia/states.h"
#include "main/tolvenia/status.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "shell/fatal.h"

namespace launcher::tolvenia {

namespace {

constexpr const char* kOllamaUrl = "http://127.0.0.1:11434";
constexpr const char* kOllamaHost = "127.0.0.1:11434";

// A thread that cannot be created ends the program; each worker gets its own copy of the handle
// and the port.
void start_worker(void (*body)(shell::AppHandle, uint16_t), const shell::AppHandle& app,
                  uint16_t port) {
  try {
    std::thread(body, app, port).detach();
  } catch (const std::system_error&) {
    shell::fatal_end("failed to spawn thread");
  }
}

// The output task ends silently with the channel; the sidecar stays recorded until shutdown.
void sidecar_event_loop(shell::SidecarReceiver events) {
  // recv gives nothing once the channel closes, which ends the loop; events other than output
  // lines are dropped.
  while (auto event = events.recv()) {
    if (event->kind == shell::CommandEvent::Kind::Stdout ||
        event->kind == shell::CommandEvent::Kind::Stderr) {
      log_line(platform::utf8_lossy(event->data));
    }
  }
}

// The start time is reset here, so the two-second close guard counts from setup rather than from
// state registration.
platform::Status setup(const shell::AppHandle& app) {
  *app.state<BootstrapStarted>().at.lock() = platform::monotonic_now();

  // The port is managed before anything reads it; shutdown_services looks it up with try_state,
  // which also covers a shutdown before this point.
  app.manage<BackendPort>(BackendPort{choose_backend_port()});
  const uint16_t port = app.state<BackendPort>().port;

  const fs::path data = data_dir();
  const std::string data_text = platform::path_text(data);
  const std::string models_text = platform::path_text(models_dir(data));

  Tier tier = choose_tier();
  write_active_profile(tier);

  // A blocked verdict only changes the published status; the sidecar and the workers are still
  // started.
  if (ram_gate(total_ram_gb()) == "block") publish_blocked(app, blocked_message(total_ram_gb()));

  log_line(std::string("sidecar env OLLAMA_URL=") + kOllamaUrl + " OLLAMA_MODEL=" + tier.model +
           " OLLAMA_PROFILE=" + tier.id);

  auto command = app.sidecar("backend");
  if (!command) shell::fatal_end("no se encontró el sidecar 'backend': " + command.error());
  command->env("PORT", std::to_string(port))
      .env("DATA_DIR", data_text)
      .env(kLauncherFlagVar, "1")
      .env("PYTHONIOENCODING", "utf-8")
      .env("OLLAMA_URL", kOllamaUrl)
      .env("OLLAMA_HOST", kOllamaHost)
      .env("OLLAMA_MODELS", models_text)
      .env("OLLAMA_MODEL", tier.model)
      .env("OLLAMA_PROFILE", tier.id);
  auto spawned = command->spawn();
  if (!spawned) shell::fatal_end("no se pudo iniciar el backend: " + spawned.error());
  // The child is recorded in BackendState so that shutdown can stop it; the event channel moves
  // into the output task.
  auto& [events, child] = *spawned;
  *app.state<BackendState>().child.lock() = child;

  app.spawn_async(
      [events = std::move(events)]() mutable { sidecar_event_loop(std::move(events)); });

  start_worker(backend_health_thread, app, port);
  start_worker(bootstrap_thread, app, port);
  return {};
}

std::optional<shell::CommandResult> dispatch_command(const shell::AppHandle& app,
                                                     const std::string& command,
                                                     const nlohmann::json&) {
  // Only "current_status" is handled; its arguments are ignored, and any other name returns
  // nullopt.
  if (command != "current_status") return std::nullopt;
  return shell::CommandResult(status_to_json(current_status_copy(app)));
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::Exit:
    case shell::RunEventKind::ExitRequested:
      // A later exit event finds shutdown_services already done, and it returns at once.
      shutdown_services(app);
      break;
    case shell::RunEventKind::WindowCloseRequested: {
      if (event.label != "main") break;
      // The window stays open whatever follows; a late close ends the loop itself.
      event.prevent();
      // Example: a close 1.5 s after setup is ignored and the window stays open; one at 3 s stops
      // the services and ends the loop with code 0.
      const platform::Instant started = *app.state<BootstrapStarted>().at.lock();
      if (platform::monotonic_now() - started < std::chrono::seconds(2)) {
        log_line("CloseRequested temprano ignorado (arranque)");
        break;
      }
      shutdown_services(app);
      app.exit(0);
      break;
    }
    case shell::RunEventKind::WindowDestroyed:
      if (event.label != "main") break;
      shutdown_services(app);
      app.exit(0);
      break;
    case shell::RunEventKind::Ready:
      break;
  }
}

}  // namespace

void register_states(shell::Builder& builder) {
  builder.manage<BackendState>();
  builder.manage<OllamaState>();
  builder.manage<ShutdownState>();
  // A first reading, so the close guard has a value before setup overwrites it.
  builder.manage<BootstrapStarted>(platform::monotonic_now());
  builder.manage<StatusState>(initial_status());
}

Road tolvenia_road() {
  return Road{register_states, setup, dispatch_command, on_run_event};
}

}  // namespace launcher::tolvenia
