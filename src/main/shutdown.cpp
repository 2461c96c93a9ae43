/*
 * Stops what this launcher started, once per process. run_shutdown sets the shared shutdown flag,
 * empties the backend slot, runs the program's engine stop, and then waits for every listed stop.
 * shutdown_app supplies an engine stop that moves the engine out of its slot and kills it.
 */
#include "main/shutdown.h"

#include "main/paths.h"
#include "main/product.h"
#include "main/states.h"
#include "main/stops.h"

namespace launcher {

void shutdown_app(const shell::AppHandle& app, const std::string& reason) {
  run_shutdown(app, reason, [&] {
    auto engine_slot = app.state<OllamaState>().engine.lock();
    if (!*engine_slot) return;
    OllamaChild engine = std::move(**engine_slot);
    engine_slot->reset();
    // Listed before the slot is unlocked, so a concurrent caller's wait already covers this
    // engine.
    PendingStop record{"kill_ollama_child", engine.pid, kOllamaPort};
    pending_stop_add(app, record);
    engine_slot.unlock();
    kill_engine_child(app, std::move(engine), record,
                      "kill_ollama_child: terminando Ollama iniciado por " +
                          std::string(product().name) + " (pid " + std::to_string(record.pid) +
                          ")");
  });
}

void run_shutdown(const shell::AppHandle& app, const std::string& reason,
                  const std::function<void()>& stop_engine) {
  // exchange returns the earlier value, so only the first caller stops anything. Later callers
  // just wait for the stops already listed.
  if (app.state<ShutdownState>().flag.exchange(true)) {
    wait_pending_stops(app);
    return;
  }
  log_line("shutdown_app: " + reason);

  // try_state, because shutdown can run before setup registered a port.
  const BackendPort* port = app.try_state<BackendPort>();
  kill_backend_slot(app, port ? std::optional<uint16_t>(port->port) : std::nullopt);
  stop_engine();

  wait_pending_stops(app);
  log_line("shutdown_app: procesos propios terminados y puertos liberados");
}

}  // namespace launcher
