/*
 * Stops the engine child this program started, both at shutdown and on request. Each stop is first
 * listed as a pending stop, then the child is killed through the shared engine-kill path.
 */
#include "main/brisvana/shutdown.h"

#include "main/brisvana/states.h"
#include "main/shutdown.h"
#include "main/stops.h"

namespace launcher::brisvana {

PendingStop engine_stop_record(uint32_t pid, std::optional<uint16_t> port) {
  return PendingStop{"kill_ollama_child", pid, port, true};
}

void shutdown_app(const shell::AppHandle& app, const std::string& reason) {
  // Shutdown can come before setup has registered OllamaPort; the stop then carries no port.
  const OllamaPort* registered = app.try_state<OllamaPort>();
  const std::optional<uint16_t> port =
      registered ? std::optional<uint16_t>(registered->port) : std::nullopt;
  run_shutdown(app, reason, [&] {
    auto slot = app.state<OllamaState>().engine.lock();
    // The child is moved out and the slot emptied under the lock, so a second caller finds the
    // slot empty.
    if (!*slot) return;
    OllamaChild engine = std::move(**slot);
    slot->reset();
    pending_stop_add(app, engine_stop_record(engine.pid, port));
    slot.unlock();
    kill_ollama_child(app, std::move(engine), port);
  });
}

void kill_ollama_child(const shell::AppHandle& app, OllamaChild engine,
                       std::optional<uint16_t> port) {
  const PendingStop record = engine_stop_record(engine.pid, port);
  kill_engine_child(app, std::move(engine), record,
                    "kill_ollama_child: terminando Ollama iniciado por esta app (pid=" +
                        std::to_string(record.pid) + ")");
}

}  // namespace launcher::brisvana
