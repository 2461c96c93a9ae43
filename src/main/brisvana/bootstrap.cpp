/*
 * Runs the AI engine bootstrap thread: it applies the memory gate, uses an engine already
 * answering on the chosen port or finds, downloads and unpacks a portable copy, starts and records
 * it, pulls the chosen tier's models, and then publishes the final status. obtain_engine and
 * start_engine feed ollama_bootstrap. start_engine returns Next::End whenever the thread must
 * stop, and it has already published any failure it reports. The ShutdownState flag is read
 * between steps, so a shutdown stops the thread without publishing anything.
 */
#include "main/brisvana/bootstrap.h"

#include <string>
#include <system_error>

#include "main/brisvana/commands.h"
#include "main/brisvana/download.h"
#include "main/brisvana/engine_extract.h"
#include "main/brisvana/engine_start.h"
#include "main/brisvana/pull.h"
#include "main/engine.h"
#include "main/paths.h"
#include "main/probes.h"
#include "main/release_check.h"
#include "main/setup.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/fs.h"

namespace launcher::brisvana {

namespace {

std::string engine_url(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The detailed text goes only to the log. The short message is shown first as a "warning" with
// progress -1, and only then does fail_ollama_bootstrap copy that message into backendError, so
// this order matters.
void fail_with(const BootstrapInputs& in, const std::string& log_text, const std::string& message) {
  log_line(log_text);
  set_status(in.app, "warning", -1, message);
  fail_ollama_bootstrap(in.app, in.backend_port);
}

// Download, verification and extraction: the unpacked ollama.exe, or the error text.
platform::Result<fs::path> obtain_engine(const BootstrapInputs& in, const fs::path& data) {
  auto downloaded = download_ollama_zip(in.app, data);
  if (!downloaded) return platform::make_error(downloaded.error());
  // Refers into downloaded, so it stays valid only while downloaded lives.
  const fs::path& archive = downloaded->path;
  std::error_code ec;
  // The check is given both the address the file came from and the expected archive name.
  if (auto verified = verify_release_archive(archive, downloaded->url, kEngineArchiveName);
      !verified) {
    // A foreign or damaged archive is never unpacked, nor kept for a later run.
    fs::remove(archive, ec);
    return platform::make_error(verified.error());
  }

  set_status(in.app, "extract", 0, "Extrayendo Ollama...");
  const fs::path engine_folder = data / "ollama";
  // A folder that cannot be created stops the process with the OS error text before anything is
  // unpacked.
  fs::create_directories(engine_folder, ec);
  if (ec) return platform::make_error(platform::os_error_text(ec.value()));
  if (auto extracted = extract_ollama_zip(archive, engine_folder, in); !extracted) {
    return platform::make_error(extracted.error());
  }
  // The archive is deleted only after a successful extraction; a failed delete is ignored.
  fs::remove(archive, ec);
  // The executable is looked up the same way ollama_bootstrap does at start, so the next run finds
  // it and skips the download.
  return extracted_exe_or_error(find_ollama_exe(data), engine_folder);
}

// Pulls means go on to the health check and model pulls; End means the thread stops here.
enum class Next { Pulls, End };

Next start_engine(const BootstrapInputs& in, const fs::path& exe) {
  if (in.app.state<ShutdownState>().flag.load()) return Next::End;
  // Something already answers on the port, so no second engine is spawned and no PID is recorded
  // for it.
  if (ollama_api_up(in.engine_port)) {
    log_line("Ollama respondio en el puerto elegido antes de spawn; no se toma PID");
    return Next::Pulls;
  }
  set_status(in.app, "start", -1, "Iniciando el servicio de IA...");
  auto child = start_ollama_serve(exe, in.engine_port, models_dir());
  if (!child) {
    fail_with(in, "No se pudo iniciar Ollama portable: " + child.error(),
              "No se pudo iniciar Ollama. Revise logs/ollama.log.");
    return Next::End;
  }
  // A failed registration ends the thread without calling fail_with here.
  if (!register_ollama_child(in, std::move(child).value(), in.engine_port)) return Next::End;
  if (!wait_ollama_api(in.engine_port)) {
    fail_with(in, "Ollama portable no respondio a /api/tags",
              "Ollama no respondio a tiempo. Revise logs/ollama.log.");
    return Next::End;
  }
  log_line("Ollama portable listo en " + engine_url(in.engine_port));
  return Next::Pulls;
}

}  // namespace

// The tier's own model is passed as the active model name.
void write_active_profile(const Tier& tier) {
  write_profile_files(tier, tier.model);
}

void ollama_bootstrap(BootstrapInputs in) {
  const shell::AppHandle& app = in.app;
  const auto& shutdown = app.state<ShutdownState>().flag;
  if (shutdown.load()) return;

  const double ram = total_ram_gb();
  // A blocked machine still gets profile files for the chosen tier. It publishes the refusal and
  // returns without calling finish_ollama_bootstrap or fail_ollama_bootstrap.
  if (ram_gate(ram) == "block") {
    brisvana::write_active_profile(choose_tier());
    const std::string refusal = blocked_message(ram);
    log_line(refusal);
    publish_blocked(app, refusal);
    return;
  }

  set_status(app, "ollama", -1, "Verificando el motor de IA (Ollama)...");
  const fs::path data = data_dir();

  if (in.engine_already_healthy) {
    log_line("Usando Ollama ya en marcha en " + engine_url(in.engine_port) +
             " (no se registra PID propio)");
  } else {
    // A copy found under the data folder is reused, and the download runs only when none is found.
    std::optional<fs::path> exe = find_ollama_exe(data);
    if (!exe) {
      auto obtained = obtain_engine(in, data);
      if (!obtained) {
        fail_with(in, "Ollama portable no disponible: " + obtained.error(),
                  "No se pudo descargar Ollama. Revise logs/ollama.log.");
        return;
      }
      exe = *obtained;
    }
    if (start_engine(in, *exe) == Next::End) return;
  }

  if (shutdown.load()) return;
  // Checked on both paths, including an engine reported healthy at setup, because pulls need a
  // live API.
  if (!ollama_api_up(in.engine_port)) {
    fail_with(in, "API de Ollama no saludable; se omite pull",
              "Ollama no esta disponible. Revise logs/ollama.log.");
    return;
  }
  // The profile is rewritten only when the main model's pull succeeds.
  const Tier tier = choose_tier();
  if (pull_model(app, in.engine_port, tier.model)) {
    brisvana::write_active_profile(tier);
    log_line("Modelo " + tier.model + " listo (perfil " + tier.label +
             "); chat debe usar este si el agente pide otro");
  }
  // A failed extra pull is not reported and does not stop the loop; only a shutdown does.
  for (const std::string& name : tier.extra_models) {
    if (shutdown.load()) return;
    if (pull_model(app, in.engine_port, name)) {
      log_line("Modelo adicional '" + name + "' listo.");
      set_status(app, "downloading", 100, "Componente " + name + " listo.");
    }
  }
  // Reached even when the main model's pull failed.
  finish_ollama_bootstrap(app, in.backend_port);
}

void finish_ollama_bootstrap(const shell::AppHandle& app, uint16_t backend_port) {
  log_line("extra_models terminado; entrando a finish_ollama_bootstrap");
  log_line("== finish_ollama_bootstrap (post extra_models)");
  // Marks the backend ready before the final status is settled.
  try_mark_backend_ready(app, backend_port, brisvana::mark_backend_ready);
  // The guard is held from settling through publishing, so no other status update can land between
  // them.
  auto guard = app.state<shell::Mutex<AppStatus>>().lock();
  settle_finished_bootstrap(app, *guard, backend_port);
  publish_locked(app, std::move(guard));
  log_line("ollama_done=true; splash espera can_continue y luego location.replace('/')");
}

void fail_ollama_bootstrap(const shell::AppHandle& app, uint16_t backend_port) {
  try_mark_backend_ready(app, backend_port, brisvana::mark_backend_ready);
  // backend_error takes whatever message is current, which fail_with has just set.
  publish_status(app, [](AppStatus& s) {
    s.ollama_done = false;
    s.percent = -1;
    s.phase = "warning";
    s.backend_error = s.message;
  });
  log_line("ollama_done=false; el fallo no se publica como 100%");
}

}  // namespace launcher::brisvana
