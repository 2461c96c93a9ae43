/*
 * Makes sure an engine is serving before the bootstrap goes on, trying in turn an engine already
 * answering on the API port, a portable copy left in the runtime folder, a program found on the
 * search path, and last a fresh portable install. The install downloads the release archive,
 * verifies it against the redirects met during the download, empties and refills the runtime
 * folder by extraction, then finds the executable and test-runs it. Each step reports its phase
 * through the shared status. A failed install ends in a "warning" phase rather than an error, so
 * the app still opens without the engine.
 */
#include <string>
#include <system_error>

#include "main/engine.h"
#include "main/paths.h"
#include "main/status.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace launcher {

namespace {

// Leaves every other status field as it was; percent -1 marks the progress as indeterminate.
void publish(const shell::AppHandle& app, const char* phase, const char* message) {
  publish_status(app, [&](AppStatus& s) {
    s.phase = phase;
    s.message = message;
    s.percent = -1;
  });
}

// Runs the program with "--version", output discarded and no console window. A program that cannot
// be spawned and one that exits with failure both give false.
bool program_runs(const std::string& program) {
  platform::SpawnRequest request;
  request.program = program;
  request.args = {"--version"};
  request.stdout_mode = platform::Stdio::Null;
  request.stderr_mode = platform::Stdio::Null;
  request.creation_flags = platform::CREATE_NO_WINDOW;
  auto status = platform::run_wait(request);
  return status && status->success();
}

// Download, verification, extraction and the final checks; the executable or the last error.
platform::Result<fs::path> install_portable(const shell::AppHandle& app) {
  const fs::path download_dir = engine_dir() / "download";
  platform::create_dirs(download_dir);

  // The redirect list returned by the download feeds the verification, so verification can only
  // happen after a complete download.
  const DownloadSource source{engine_release_download_url(), kEngineArchiveName};
  auto hops = download_engine_archive(app, source, download_dir);
  if (!hops) return platform::make_error(hops.error());
  const fs::path archive = download_dir / source.file_name;

  auto verified = verify_release_archive(archive, source.url, source.file_name, *hops);
  if (!verified) {
    // An archive that cannot be confirmed is never kept for a later look.
    std::error_code ec;
    fs::remove(archive, ec);
    return platform::make_error(verified.error());
  }

  publish(app, "ollama", "Extrayendo Ollama...");
  const fs::path runtime = runtime_dir();
  log_line("Extrayendo " + platform::path_text(archive) + " -> " + platform::path_text(runtime));
  std::error_code ec;
  // The runtime folder is emptied first, so a leftover executable from an earlier extraction
  // cannot be found instead of the new one. Removal errors are ignored through ec.
  fs::remove_all(runtime, ec);
  platform::create_dirs(runtime);
  auto extracted = extract_engine_archive(archive, runtime);
  if (!extracted) return platform::make_error(extracted.error());

  auto exe = find_ollama_exe(runtime);
  if (!exe) return platform::make_error("el archivo no contiene el binario ollama");
  if (!binary_runs(*exe)) {
    return platform::make_error("binario extraido no ejecuta: " + platform::path_text(*exe));
  }
  // The archive is deleted only after the binary is found and runs. The earlier returns for
  // extraction and binary errors leave it in the download folder.
  fs::remove(archive, ec);
  return *exe;
}

}  // namespace

bool binary_runs(const fs::path& exe) {
  return program_runs(platform::path_text(exe));
}

void ensure_ollama(const shell::AppHandle& app) {
  // An engine that already answers was not started here, so nothing is recorded in OllamaState for
  // it.
  if (ollama_api_up()) {
    log_line("Ollama del sistema ya responde en :11434 (no se detendra al cerrar)");
    publish(app, "ollama", "Usando Ollama del sistema (ya en ejecucion).");
    return;
  }

  if (auto exe = find_ollama_exe(runtime_dir()); exe && binary_runs(*exe)) {
    log_line("Arrancando Ollama portable existente: " + platform::path_text(*exe));
    start_ollama_serve(app, *exe, "Iniciando Ollama portable...");
    return;
  }

  // The bare name is resolved through the search path. Passing nullopt makes start_ollama_serve
  // leave this process's PATH and engine variables alone.
  if (program_runs("ollama")) {
    log_line("Arrancando Ollama del PATH (la app lo detendra al cerrar)");
    start_ollama_serve(app, std::nullopt, "Iniciando el servicio de IA...");
    return;
  }

  publish(app, "downloading", "Ollama no esta instalado. Descargando motor de IA portatil...");
  // In all three start branches the result of start_ollama_serve is ignored; ollama_bootstrap
  // checks the API again afterwards.
  auto installed = install_portable(app);
  if (installed) {
    log_line("Ollama portable listo: " + platform::path_text(*installed));
    start_ollama_serve(app, *installed, "Iniciando el servicio de IA...");
    return;
  }
  // The failure is logged with its reason and then published as a warning, so the bootstrap
  // carries on to its finish.
  log_line("No se pudo instalar Ollama portable: " + installed.error());
  publish(app, "warning", "No se pudo descargar Ollama. La app abrira sin IA.");
}

}  // namespace launcher
