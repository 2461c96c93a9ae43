/*
 * Runs the engine side of startup in order: a RAM gate that can block the app, ensure_ollama,
 * model pulls for the chosen tier, then the finish that chooses between "ready" and waiting for
 * the UI. Progress reaches the splash only through publish_status changes to the shared AppStatus.
 * The shutdown flag is checked before the gate and again after ensure_ollama, so a closing app
 * stops early. The finish reads the "blocked" phase twice, before and after the backend probe,
 * because the AppStatus lock is not held during the probe.
 */
#include <string>

#include "main/app_config.h"
#include "main/engine.h"
#include "main/paths.h"
#include "main/probes.h"
#include "main/setup.h"
#include "main/states.h"
#include "main/status.h"
#include "main/tier.h"

namespace launcher {

void ollama_bootstrap(shell::AppHandle app, uint16_t port) {
  const auto& shutdown = app.state<ShutdownState>().flag;
  if (shutdown.load()) return;

  const double ram = total_ram_gb();
  // The tier is chosen before the gate, so a blocked machine still gets its profile written.
  const Tier first_tier = choose_tier();
  // A "block" result ends the bootstrap here, without touching the engine and without the finish.
  if (ram_gate(ram) == "block") {
    write_active_profile(first_tier);
    const std::string refusal = blocked_message(ram);
    log_line(refusal);
    publish_blocked(app, refusal);
    return;
  }

  publish_status(app, [](AppStatus& s) {
    s.phase = "ollama";
    s.message = "Verificando el motor de IA (Ollama)...";
    s.percent = -1;
  });
  log_line("== " + load_app_config().product_name +
           ": bootstrap Ollama portable (sin MSI, sin reinicio) ==");

  ensure_ollama(app);
  if (shutdown.load()) return;

  if (ollama_api_up()) {
    // The tier is chosen again rather than reusing first_tier, and the profile written here
    // belongs to the model that is pulled.
    const Tier tier = choose_tier();
    write_active_profile(tier);
    publish_status(app, [&](AppStatus& s) {
      s.phase = "downloading";
      s.message = "Descargando el modelo " + tier.model + " (solo la primera vez)...";
      s.percent = -1;
    });
    // A failed pull only skips the "ready" message; the extras and the finish still run.
    if (pull_model(app, tier.model)) {
      log_line("Modelo " + tier.model +
               " listo en /api/tags; chat debe usar este si el agente pide otro");
      publish_status(app, [&](AppStatus& s) {
        s.message = "Modelo " + tier.model + " listo.";
        s.percent = 100;
      });
    }
    log_line("Modelo activo (RAM): " + tier.model + " extras=" + quoted_list(tier.extra_models));
    // Extra models are pulled one after another, each with its own status line. A failure of one
    // does not stop the rest.
    for (const std::string& name : tier.extra_models) {
      publish_status(app, [&](AppStatus& s) {
        s.phase = "downloading";
        s.message = "Descargando componente de IA " + name + "...";
        s.percent = -1;
      });
      if (pull_model(app, name)) {
        log_line("Modelo adicional '" + name + "' listo.");
        publish_status(app, [&](AppStatus& s) {
          s.message = "Componente " + name + " listo.";
          s.percent = 100;
        });
      }
    }
  } else {
    // Without the API the pulls are skipped, but the finish still runs, so the splash still gets a
    // final state.
    log_line("Omitiendo pull: API Ollama no disponible");
  }

  log_line("bootstrap Ollama terminado; la app continua sin reiniciar");
  finish_ollama_bootstrap(app, port);
}

void finish_ollama_bootstrap(const shell::AppHandle& app, uint16_t port) {
  log_line("== finish_ollama_bootstrap (post extra_models del perfil)");
  auto& status = app.state<shell::Mutex<AppStatus>>();

  {
    // The phase is read and the guard released before publish_status is called, so that update is
    // not made while this guard is held.
    auto guard = status.lock();
    const bool blocked = guard->phase == "blocked";
    guard.unlock();
    if (blocked) {
      publish_status(app, [](AppStatus& s) {
        s.can_continue = false;
        s.ollama_done = false;
      });
      return;
    }
  }

  // The backend probe runs with no AppStatus lock held.
  try_mark_backend_ready(app, port);

  auto guard = status.lock();
  // Checked again because the phase could change while the lock was released.
  if (guard->phase == "blocked") {
    guard->can_continue = false;
    guard->ollama_done = false;
  } else {
    settle_finished_bootstrap(app, *guard, port);
  }
  // The guard itself is handed to publish_locked, so the changes above and their publication
  // happen under one lock.
  publish_locked(app, std::move(guard));

  log_line("ollama_done=true; splash espera can_continue y luego location.replace('/')");
}

void settle_finished_bootstrap(const shell::AppHandle& app, AppStatus& status, uint16_t port) {
  status.ollama_done = true;
  status.backend_error.reset();
  if (status.can_continue) {
    status.percent = 100;
    status.phase = "ready";
    status.message = "Abriendo la aplicación...";
    if (!status.backend_url) status.backend_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  } else {
    // The only nesting of these two locks: AppStatus first, then LastProbe.
    std::string last_probe = *app.state<LastProbe>().text.lock();
    // The probe text was copied out under a lock that ends with that statement, so the log is
    // written with only AppStatus held.
    log_line("UI aun no lista (se sigue esperando, sin mostrar el error): " + last_probe);
    set_loading_ui(status);
  }
}

}  // namespace launcher
