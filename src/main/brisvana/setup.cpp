/*
 * Runs this program's start-up. It records when the bootstrap began, clears the navigated flag,
 * writes the initial status and stops a leftover backend. It picks the engine port before the
 * backend sidecar starts, because the sidecar's OLLAMA_URL and OLLAMA_HOST carry that port. Once
 * the sidecar has started, or was already registered, three worker threads take over: backend
 * health, the engine bootstrap and UI readiness.
 */
#include "main/brisvana/setup.h"

#include <string>

#include "main/brisvana/bootstrap.h"
#include "main/brisvana/commands.h"
#include "main/brisvana/states.h"
#include "main/brisvana/status.h"
#include "main/engine.h"
#include "main/paths.h"
#include "main/probes.h"
#include "main/setup.h"
#include "main/states.h"
#include "main/status.h"
#include "main/stops.h"
#include "main/tier.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace launcher::brisvana {

namespace {
constexpr int kEngineStartPauses = 6;
constexpr int kEngineStartPauseMs = 500;
constexpr uint16_t kFirstSparePort = 11435;
constexpr uint16_t kLastSparePort = 11450;
}  // namespace

EnginePortChoice choose_engine_port() {
  // An engine already answering on 11434 is reused and marked healthy.
  if (ollama_api_up(kDefaultEnginePort)) return {kDefaultEnginePort, true};
  // When nothing accepts connections on 11434, that port is kept for the engine this program will
  // start.
  if (!platform::can_connect_loopback(kDefaultEnginePort)) return {kDefaultEnginePort, false};
  // Something holds 11434: perhaps an engine still starting.
  for (int i = 0; i < kEngineStartPauses; ++i) {
    // Up to six pauses of 500 ms, about 3 seconds, give a starting engine time to answer.
    platform::sleep_ms(kEngineStartPauseMs);
    if (ollama_api_up(kDefaultEnginePort)) return {kDefaultEnginePort, true};
  }
  // The first spare port that binds on loopback wins: 11435 is tried first, then each port in turn
  // up to 11450.
  for (uint16_t port = kFirstSparePort; port <= kLastSparePort; ++port) {
    if (platform::can_bind_loopback(port)) return {port, false};
  }
  // When no spare port binds, the port the system assigns is used, or 11435 if the system gives
  // none.
  return {platform::assign_loopback_port().value_or(kFirstSparePort), false};
}

// BootstrapStarted is set first because handle_run_event compares against it to refuse closing the
// main window in the first 2 seconds before navigation.
platform::Status setup(const shell::AppHandle& app) {
  *app.state<BootstrapStarted>().at.lock() = platform::monotonic_now();
  *app.state<Navigated>().value.lock() = false;

  write_desktop_status(initial_status());
  kill_backend_slot(app, std::nullopt);

  const uint16_t backend_port = register_backend_port(app);

  const EnginePortChoice choice = choose_engine_port();
  app.manage<OllamaPort>(OllamaPort{choice.port});
  const uint16_t engine_port = app.state<OllamaPort>().port;
  log_line("Ollama HTTP http://127.0.0.1:" + std::to_string(choice.port) +
           " (ya saludable=" + (choice.engine_already_healthy ? "true" : "false") + ")");

  const std::string data = platform::path_text(data_dir());

  const bool held = backend_sidecar_held(app);
  if (held) log_line("WARN: sidecar ya registrado; omitiendo segundo spawn");

  const std::string ollama_url = "http://127.0.0.1:" + std::to_string(engine_port);
  const std::string ollama_host = "127.0.0.1:" + std::to_string(engine_port);

  const Tier tier = choose_tier();
  log_line("sidecar env OLLAMA_URL=" + ollama_url + " OLLAMA_MODEL=" + tier.model +
           " OLLAMA_PROFILE=" + tier.id + " (agentes deben usar este si su modelo no esta)");
  brisvana::write_active_profile(tier);

  // A blocked RAM gate only publishes the refusal; setup still goes on to start the backend and
  // the workers.
  if (ram_gate(total_ram_gb()) == "block") {
    const std::string refusal = blocked_message(total_ram_gb());
    log_line(refusal);
    publish_blocked(app, refusal);
  }

  // A held sidecar skips the spawn but the workers still start; a failed spawn ends setup with
  // success and no workers.
  if (!held && !start_backend_sidecar(app, backend_port,
                                      {{"PORT", std::to_string(backend_port)},
                                       {"DATA_DIR", data},
                                       {kLauncherFlagVar, "1"},
                                       {"PYTHONIOENCODING", "utf-8"},
                                       {"OLLAMA_URL", ollama_url},
                                       {"OLLAMA_HOST", ollama_host},
                                       {"OLLAMA_MODEL", tier.model},
                                       {"OLLAMA_PROFILE", tier.id}})) {
    return {};
  }

  const BootstrapInputs inputs{app, engine_port, backend_port, choice.engine_already_healthy};
  start_worker([app, backend_port] {
    backend_health_thread(app, backend_port, brisvana::publish_health_wait_failed);
  });
  start_worker([inputs] { ollama_bootstrap(inputs); });
  start_worker(
      [app, backend_port] { ui_ready_thread(app, backend_port, brisvana::mark_backend_ready); });
  return {};
}

}  // namespace launcher::brisvana
