/*
 * Starts "ollama serve" as a hidden child in its own process group, on the local address and with
 * models in the launcher's folder. The child is recorded in OllamaState so shutdown can stop it,
 * and then its HTTP API is awaited. When an executable path is given, its folder, and also the
 * parent of a "bin" folder, goes ahead of this process's search path, and the two engine variables
 * are set on this process as well. The child always gets both variables in its request. A check of
 * the shutdown flag under the OllamaState lock closes the gap between spawning the child and
 * recording it.
 */
#include <chrono>
#include <string>

#include "main/engine.h"
#include "main/paths.h"
#include "main/product.h"
#include "main/states.h"
#include "main/status.h"
#include "main/stops.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"
#include "shell/fatal.h"

namespace launcher {

namespace {
constexpr const char* kOllamaHostValue = "127.0.0.1:11434";
// With 40 probes of up to 3 s each and a 500 ms pause after every failed one, an engine that never
// answers is waited on for up to about 140 s.
constexpr int kReadyProbes = 40;
constexpr int kReadyPauseMs = 500;
}  // namespace

bool ollama_api_up(uint16_t port) {
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/tags";
  request.total_timeout = std::chrono::seconds(3);
  // The status is known when the headers end; an engine slow with its body is up.
  auto head = platform::http_headers(request);
  // A failed request and any status other than 200 both count as down.
  return head && head->status == 200;
}

std::string ahead_of_search_path(std::string head, bool separated) {
  const auto old = platform::env_var_bytes("PATH");
  // For example, head "X" with PATH "Y" gives X, the separator, then Y. With no PATH it gives "X",
  // or "X" followed by the separator when separated is set.
  if (old || separated) head += platform::kPathListSeparator;
  if (old) head += *old;
  return head;
}

void prepend_to_path(const fs::path& folder) {
  if (!platform::set_env_var("PATH", ahead_of_search_path(platform::path_text(folder)))) {
    // Failing to set PATH ends the program.
    shell::fatal_end("no se pudo cambiar PATH");
  }
}

bool start_ollama_serve(const shell::AppHandle& app, const std::optional<fs::path>& exe,
                        const std::string& message) {
  publish_status(app, [&](AppStatus& s) {
    s.phase = "ollama";
    s.message = message;
    s.percent = -1;
  });

  platform::SpawnRequest request;
  request.program = exe ? platform::path_text(*exe) : std::string("ollama");
  platform::create_dirs(models_dir());

  if (exe) {
    // An empty parent would put the current folder on the search path.
    fs::path parent = exe->parent_path();
    if (!parent.empty()) {
      prepend_to_path(parent);
      // For example, ".../runtime/bin/ollama.exe" puts ".../runtime/bin" ahead, then
      // ".../runtime"; each prepend goes to the front, so ".../runtime" ends up first.
      if (parent.filename() == "bin" && !parent.parent_path().empty()) {
        prepend_to_path(parent.parent_path());
      }
    }
    platform::create_dirs(models_dir());
    platform::set_env_var("OLLAMA_MODELS", platform::path_text(models_dir()));
    platform::set_env_var("OLLAMA_HOST", kOllamaHostValue);
  }

  request.args = {"serve"};
  // The child gets both variables in its request even when no path was given, in which case this
  // process's own variables stay unchanged.
  request.env = {{"OLLAMA_HOST", kOllamaHostValue},
                 {"OLLAMA_MODELS", platform::path_text(models_dir())}};
  request.stdout_mode = platform::Stdio::Null;
  request.stderr_mode = platform::Stdio::Null;
  request.creation_flags = platform::CREATE_NO_WINDOW | platform::CREATE_NEW_PROCESS_GROUP;

  auto spawned = platform::spawn(request);
  if (!spawned) {
    log_line("No se pudo iniciar ollama serve: " + spawned.error());
    return false;
  }
  auto child = std::make_unique<platform::Child>(std::move(spawned).value());
  const uint32_t pid = child->pid();
  const std::string pid_text = std::to_string(pid);

  {
    auto engine = app.state<OllamaState>().engine.lock();
    // Shutdown sets its flag before it takes OllamaState: a child started meanwhile is stopped
    // here, or found recorded by shutdown, never missed by both.
    if (app.state<ShutdownState>().flag.load()) {
      // The stop is registered before the lock is released and the child is killed, so shutdown
      // finds it either recorded or pending.
      PendingStop stop{"kill_ollama_child", pid, kOllamaPort};
      pending_stop_add(app, stop);
      engine.unlock();
      kill_engine_child(app, OllamaChild{std::move(child), pid}, stop,
                        "kill_ollama_child: terminando Ollama iniciado por " +
                            std::string(product().name) + " (pid " + pid_text + ")");
      return false;
    }
    *engine = OllamaChild{std::move(child), pid};
  }

  log_line("Ollama iniciado por " + std::string(product().name) + " (pid " + pid_text +
           "); se detendra al cerrar la app");

  bool up = false;
  for (int i = 0; i < kReadyProbes; ++i) {
    // The loop stops at the first probe that answers.
    if (ollama_api_up()) {
      up = true;
      break;
    }
    platform::sleep_ms(kReadyPauseMs);
  }
  if (up) {
    log_line("Ollama HTTP API lista en 127.0.0.1:" + std::to_string(kOllamaPort));
    return true;
  }
  // The child stays recorded and running; only the return value reports the timeout.
  log_line("Ollama arranco pero /api/tags no respondio a tiempo");
  return false;
}

}  // namespace launcher
