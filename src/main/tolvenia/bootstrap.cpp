#include <string>

#include "main/app_config.h"
#include "main/paths.h"
#include "main/tier.h"
#include "main/tolvenia/backend_wait.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/instance.h"
#include "main/tolvenia/processes.h"
#include "main/tolvenia/status.h"
#include "platform/clock.h"
#include "platform/tools.h"

namespace launcher::tolvenia {

namespace {

constexpr const char* kUnrecordedEngine =
    "Ollama de sistema ya escuchaba en 11434; no se detendrá al salir.";
// Pauses of 500 ms granted to another instance's engine to come up, as many as a start gets.
constexpr int kOtherEnginePauses = 40;

// `ollama --version` from the search path ends with exit code 0.
bool engine_on_path() {
  platform::ToolCommand version;
  version.program = "ollama";
  version.args = {"--version"};
  auto ran = platform::run_tool(version);
  return ran && ran->status.success();
}

// Step 7's table: adopt, leave alone or clear what owned.pid names. True when an engine answers.
bool settle_recorded_engine(const shell::AppHandle& app, const fs::path& data, bool answers) {
  const std::optional<uint32_t> recorded = read_owned_pid(data);
  if (answers && !recorded) {
    log_line(kUnrecordedEngine);
    return true;
  }
  const bool is_engine = recorded && pid_is_ollama(*recorded);
  if (answers && is_engine) {
    log_line("Reutilizando Ollama portable ya en ejecución (PID " + std::to_string(*recorded) +
             ").");
    register_ollama_child(app, AdoptedEngine{*recorded});
    return true;
  }
  if (answers) {
    remove_owned_pid(data);
    log_line("Ollama de sistema ya escuchaba en 11434; no se tomará posesión.");
    return true;
  }
  if (is_engine) {
    log_line("PID propio " + std::to_string(*recorded) +
             " sigue vivo pero la API no responde; se reinicia.");
    taskkill_tree(*recorded);
  }
  if (recorded) remove_owned_pid(data);
  return false;
}

void publish_engine_warning(const shell::AppHandle& app, const std::string& reason) {
  publish_status(app, [&](AppStatus& s) {
    s.phase = "warning";
    s.message =
        "No se pudo preparar Ollama (" + reason + "). La app abrirá; la IA quedará desconectada.";
    s.percent = -1;
  });
}

// Another live instance owns whatever owned.pid names, and may still be starting it: its engine
// is used as one answering without a record, never adopted, stopped or started a second time (a
// start here would rewrite its record and race its start for the port). True when it answers.
bool use_other_instance_engine(const shell::AppHandle& app, const EngineAgent& agent,
                               bool answers) {
  for (int pause = 0; !answers && pause < kOtherEnginePauses; ++pause) {
    platform::sleep_ms(500);
    answers = ollama_api_up(agent);
  }
  if (answers) {
    log_line(kUnrecordedEngine);
    return true;
  }
  const std::string reason = "otra instancia de " + load_app_config().product_name +
                             " usa la carpeta de datos y su Ollama no responde";
  log_line("No se inicia Ollama: " + reason + ".");
  publish_engine_warning(app, reason);
  return false;
}

// Step 8: a portable copy, the search path, then a download. False when none came up.
bool start_an_engine(const shell::AppHandle& app, const fs::path& data) {
  if (auto local = find_ollama_exe(engine_folder(data))) {
    if (start_ollama_serve(app, *local, data, true)) return true;
  }
  if (engine_on_path()) {
    log_line("Ollama está en PATH; se arranca sin instalador MSI.");
    if (start_ollama_serve(app, "ollama", data, false)) return true;
  }
  auto obtained = obtain_portable_ollama(app, data);
  if (obtained) return start_ollama_serve(app, *obtained, data, true);
  log_line("No se pudo obtener Ollama portable: " + obtained.error());
  publish_engine_warning(app, obtained.error());
  return false;
}

void pull_tier_models(const shell::AppHandle& app, const EngineAgent& agent) {
  log_line("Servicio Ollama disponible (API HTTP).");
  const Tier tier = choose_tier();
  pull_model(app, agent, tier.model);
  write_active_profile(tier);
  log_line("Modelo activo (RAM): " + tier.model + " extras=" + quoted_list(tier.extra_models));
  for (const std::string& extra : tier.extra_models) pull_model(app, agent, extra);
}

void finish(const shell::AppHandle& app, uint16_t backend_port) {
  const bool can_continue = current_status_copy(app).can_continue;
  if (!can_continue && wait_backend_health(backend_port, 600)) {
    mark_backend_ready(app, backend_port);
  }
  publish_status(app, [](AppStatus& s) {
    s.ollama_done = true;
    if (s.can_continue && s.backend_url) s.phase = "ready";
  });
}

}  // namespace

void ollama_bootstrap(const shell::AppHandle& app, uint16_t backend_port) {
  const double ram = total_ram_gb();
  const Tier tier = choose_tier();
  if (ram_gate(ram) == "block") {
    write_active_profile(tier);
    const std::string message = blocked_message(ram);
    log_line(message);
    publish_blocked(app, message);
    return;
  }
  publish_status(app, [](AppStatus& s) {
    s.phase = "ollama";
    s.message = "Verificando el motor de IA (Ollama)…";
    s.percent = -1;
  });
  log_line("== " + load_app_config().product_name +
           ": preparando el motor de IA (Ollama portable) ==");

  const EngineAgent agent = ollama_agent();
  const fs::path data = data_dir();
  // Taken before owned.pid is read, and at once: of two runs started together, only one can
  // believe it is alone.
  const bool shared = another_instance_holds(app, data);
  const bool answers = ollama_api_up(agent);
  bool available;
  if (shared) {
    available = use_other_instance_engine(app, agent, answers);
  } else {
    available = settle_recorded_engine(app, data, answers) || start_an_engine(app, data);
  }
  if (available) pull_tier_models(app, agent);
  finish(app, backend_port);
}

void bootstrap_thread(shell::AppHandle app, uint16_t backend_port) {
  ollama_bootstrap(app, backend_port);
}

}  // namespace launcher::tolvenia
