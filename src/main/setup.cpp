/*
 * Runs the launcher's startup and owns the backend sidecar's lifetime. setup stamps the bootstrap
 * time, writes the initial status file, and empties any leftover backend slot. It then registers
 * the port, chooses the tier and spawns the backend with its environment. Last, it starts three
 * detached workers that all capture the app handle and port by value. The child lives in
 * BackendState's mutex-guarded slot, which start_backend_sidecar fills and kill_backend_slot
 * empties. Every stop is first listed as a PendingStop so that a concurrent shutdown waits for it.
 * sidecar_event_loop logs the child's output and clears the slot when the channel closes.
 */
#include "main/setup.h"

#include <system_error>
#include <thread>

#include "main/engine.h"
#include "main/paths.h"
#include "main/probes.h"
#include "main/states.h"
#include "main/status.h"
#include "main/stops.h"
#include "main/tier.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "shell/fatal.h"

namespace launcher {

namespace {
constexpr const char* kOllamaUrl = "http://127.0.0.1:11434";
// The same loopback port as kOllamaPort in states.h. The URL form goes to the backend as
// OLLAMA_URL and this host:port form as OLLAMA_HOST.
constexpr const char* kOllamaHost = "127.0.0.1:11434";

// Besides phase and message, it fills backend_error, so the status JSON gains a "backendError"
// key. Percent and the two flags keep whatever the record held.
void publish_warning(const shell::AppHandle& app, const std::string& message) {
  publish_status(app, [&](AppStatus& s) {
    s.phase = "warning";
    s.message = message;
    s.backend_error = message;
  });
}

}  // namespace

// Probes the fixed ports in order and returns the first that binds: with 7860 and 7861 taken, the
// result is 7862. If all four are taken and the system assigns nothing, it still returns 7860.
uint16_t choose_backend_port() {
  for (uint16_t port : {7860, 7861, 7862, 7863}) {
    if (platform::can_bind_loopback(port)) return port;
  }
  if (auto assigned = platform::assign_loopback_port()) return *assigned;
  return 7860;
}

// std::thread's constructor throws std::system_error when no thread can be started, and that ends
// the process. Detached threads are never joined, so a body must own copies of what it uses, not
// references.
void start_worker(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    shell::fatal_end(std::string("no se pudo iniciar un hilo de trabajo: ") + e.what());
  }
}

// Reads the port back from state instead of returning the chosen one: when a BackendPort was
// already registered, that earlier value is kept and returned.
uint16_t register_backend_port(const shell::AppHandle& app) {
  app.manage<BackendPort>(BackendPort{choose_backend_port()});
  const uint16_t port = app.state<BackendPort>().port;
  log_line("Puerto backend elegido: " + std::to_string(port));
  return port;
}

bool backend_sidecar_held(const shell::AppHandle& app) {
  return app.state<BackendState>().child.lock()->has_value();
}

// percent -1 and both flags false tell the splash pages that there is no progress and nothing to
// continue to. Setup itself goes on after this.
void publish_blocked(const shell::AppHandle& app, const std::string& message) {
  publish_status(app, [&](AppStatus& s) {
    s.phase = "blocked";
    s.message = message;
    s.percent = -1;
    s.can_continue = false;
    s.ollama_done = false;
  });
}

// A missing sidecar or a failed spawn only publishes a warning and returns true, so setup still
// starts its workers. Only a shutdown seen here yields false.
bool start_backend_sidecar(const shell::AppHandle& app, uint16_t port, const SidecarEnv& env) {
  auto command = app.sidecar("backend");
  if (!command) {
    log_line("sidecar missing: " + command.error());
    publish_warning(app, "Backend no encontrado en el instalador: " + command.error());
    return true;
  }
  for (const auto& [name, value] : env) command->env(name, value);
  auto spawned = command->spawn();
  if (!spawned) {
    log_line("spawn error: " + spawned.error());
    publish_warning(app, "No se pudo iniciar el servidor: " + spawned.error());
    return true;
  }
  auto& [events, child] = *spawned;
  auto& shutdown = app.state<ShutdownState>().flag;
  // The slot stays locked from the shutdown check until the child is stored, so no other thread
  // can fill or empty it in between.
  auto slot = app.state<BackendState>().child.lock();
  // Lists the stop before unlocking so that a shutdown's wait_pending_stops sees it. It unlocks
  // before killing because the kill can wait up to about 2.5 s, and kill_backend_slot on other
  // threads needs this lock.
  auto stop_new_child = [&] {
    pending_stop_add(app, PendingStop{"kill_backend_child", child.pid(), port});
    slot.unlock();
    kill_backend_child(app, child, port);
  };
  if (shutdown.load()) {
    stop_new_child();
    return false;
  }
  // An already occupied slot is emptied and its child killed without the lock held. The lock is
  // then retaken and the shutdown flag checked again, since shutdown may have begun during that
  // kill.
  if (*slot) {
    shell::SidecarChild older = std::move(**slot);
    slot->reset();
    log_line("WARN: sidecar slot ocupado; matando instancia duplicada");
    pending_stop_add(app, PendingStop{"kill_backend_child", older.pid(), port});
    slot.unlock();
    kill_backend_child(app, older, port);
    slot = app.state<BackendState>().child.lock();
    if (shutdown.load()) {
      stop_new_child();
      return false;
    }
  }
  *slot = child;
  shell::AppHandle task_app = app;
  // The event loop gets its own copy of the handle, because this call's `app` reference does not
  // outlive setup.
  app.spawn_async([events = std::move(events), task_app, port]() mutable {
    sidecar_event_loop(std::move(events), task_app, port);
  });
  return true;
}

platform::Status setup(const shell::AppHandle& app) {
  *app.state<BootstrapStarted>().at.lock() = platform::monotonic_now();
  *app.state<Navigated>().value.lock() = false;

  write_desktop_status(initial_status());
  // No port is registered yet, so only a leftover child is ended, without looking for listeners on
  // a port.
  kill_backend_slot(app, std::nullopt);

  const uint16_t port = register_backend_port(app);

  const std::string data = platform::path_text(data_dir());
  const std::string models = platform::path_text(models_dir());

  Tier tier = choose_tier();
  const std::string model = tier.model;
  const std::string profile = tier.id;
  write_active_profile(tier);

  // A "block" verdict only publishes the blocked status; the backend is still started below.
  if (ram_gate(total_ram_gb()) == "block") publish_blocked(app, blocked_message(total_ram_gb()));

  log_line(std::string("sidecar env OLLAMA_URL=") + kOllamaUrl + " OLLAMA_MODEL=" + model +
           " OLLAMA_PROFILE=" + profile);

  // A held slot skips the spawn, but the workers below still start.
  if (backend_sidecar_held(app)) {
    log_line("WARN: sidecar ya registrado; omitiendo segundo spawn");
  } else if (!start_backend_sidecar(app, port,
                                    {{"PORT", std::to_string(port)},
                                     {"DATA_DIR", data},
                                     {kLauncherFlagVar, "1"},
                                     {"PYTHONIOENCODING", "utf-8"},
                                     {"OLLAMA_URL", kOllamaUrl},
                                     {"OLLAMA_HOST", kOllamaHost},
                                     {"OLLAMA_MODELS", models},
                                     {"OLLAMA_MODEL", model},
                                     {"OLLAMA_PROFILE", profile}})) {
    // Shutdown had begun and the new child was already stopped: success is returned without
    // starting any worker.
    return {};
  }

  // Each worker gets its own copies of the handle and the port.
  start_worker([app, port] { backend_health_thread(app, port); });
  start_worker([app, port] { ollama_bootstrap(app, port); });
  start_worker([app, port] { ui_ready_thread(app, port); });
  return {};
}

// recv yields events until the channel closes. Stdout and stderr data are logged as lossy UTF-8,
// and other event kinds are ignored. Closing empties the slot with the port known, so listeners
// left on that port are ended too.
void sidecar_event_loop(shell::SidecarReceiver events, shell::AppHandle app, uint16_t port) {
  while (auto event = events.recv()) {
    if (event->kind == shell::CommandEvent::Kind::Stdout ||
        event->kind == shell::CommandEvent::Kind::Stderr) {
      log_line(platform::utf8_lossy(event->data));
    }
  }
  log_line("sidecar backend: canal de eventos cerrado (proceso terminó?)");
  kill_backend_slot(app, port);
}

}  // namespace launcher
