/*
 * Finds a portable ollama.exe under the data folder, starts it as a hidden loopback `serve`
 * process, records it as this program's engine and polls its API. Registration holds the
 * OllamaState lock while it checks the shutdown flag, and an older registered child is listed as a
 * pending stop and killed before the new one takes its place.
 */
#include "main/brisvana/engine_start.h"

#include <memory>
#include <string>
#include <system_error>

#include "main/brisvana/shutdown.h"
#include "main/engine.h"
#include "main/paths.h"
#include "main/states.h"
#include "main/stops.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace launcher::brisvana {

namespace {
// Sixty probes with a 500 ms pause after each failed one come to about 30 seconds of sleeping
// before giving up.
constexpr int kApiProbes = 60;
constexpr int kApiPauseMs = 500;
constexpr const char* kExeName = "ollama.exe";
}  // namespace

std::optional<fs::path> find_ollama_exe(const fs::path& data_folder) {
  const fs::path engine_folder = data_folder / "ollama";
  std::error_code ec;
  if (!fs::is_directory(engine_folder, ec)) return std::nullopt;
  // Depth 4 covers the engine folder and three levels below it; a folder four levels down is
  // called with 0 and yields nothing.
  return find_ollama_exe_recursive(engine_folder, 4);
}

std::optional<fs::path> find_ollama_exe_recursive(const fs::path& folder, int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  if (fs::is_regular_file(folder / kExeName, ec)) return folder / kExeName;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error ends the search of this folder only; the caller goes on with its own
    // remaining entries.
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code sec;
    const bool folder_entry = it->is_directory(sec);
    // An entry that cannot be read (a link to nothing, say) is skipped, not taken for the engine.
    if (sec) continue;
    if (folder_entry) {
      if (auto found = find_ollama_exe_recursive(entry, depth - 1)) return found;
    } else if (entry.filename() == kExeName) {
      return entry;
    }
  }
  return std::nullopt;
}

bool wait_ollama_api(uint16_t port) {
  for (int i = 0; i < kApiProbes; ++i) {
    if (ollama_api_up(port)) return true;
    platform::sleep_ms(kApiPauseMs);
  }
  return false;
}

platform::Result<platform::Child> start_ollama_serve(const fs::path& exe, uint16_t port,
                                                     const fs::path& models) {
  platform::create_dirs(models);
  platform::SpawnRequest request;
  request.program = platform::path_text(exe);
  request.args = {"serve"};
  request.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                 {"OLLAMA_MODELS", platform::path_text(models)}};
  request.cwd = exe.parent_path();
  request.stdout_mode = platform::Stdio::Null;
  request.stderr_mode = platform::Stdio::Null;
  // No console window appears, and the engine gets a process group of its own, apart from the
  // launcher's.
  request.creation_flags = platform::CREATE_NO_WINDOW | platform::CREATE_NEW_PROCESS_GROUP;
  return platform::spawn(request);
}

bool register_ollama_child(const BootstrapInputs& inputs, platform::Child child, uint16_t port) {
  const shell::AppHandle& app = inputs.app;
  const uint32_t pid = child.pid();
  OllamaChild fresh{std::make_unique<platform::Child>(std::move(child)), pid};
  const auto& shutdown = app.state<ShutdownState>().flag;

  auto slot = app.state<OllamaState>().engine.lock();
  // Shutdown sets its flag before it takes OllamaState: a child registered meanwhile is stopped
  // either here or by shutdown, never by neither.
  auto stop_fresh = [&] {
    pending_stop_add(app, engine_stop_record(pid, port));
    slot.unlock();
    kill_ollama_child(app, std::move(fresh), port);
    return false;
  };
  if (shutdown.load()) return stop_fresh();
  if (*slot) {
    OllamaChild older = std::move(**slot);
    slot->reset();
    // The older child is taken out and listed as a pending stop under the lock, then killed
    // without the lock, since the kill waits for the process and its port.
    pending_stop_add(app, engine_stop_record(older.pid, port));
    slot.unlock();
    kill_ollama_child(app, std::move(older), port);
    slot = app.state<OllamaState>().engine.lock();
    // Shutdown may have set its flag while the lock was released, so the check is repeated.
    if (shutdown.load()) return stop_fresh();
  }
  *slot = std::move(fresh);
  // owned.pid is written before the lock is released, once the slot already holds the child.
  platform::create_dirs(engine_dir());
  (void)platform::write_file(owned_pid_path(), std::to_string(pid));
  slot.unlock();

  log_line("Ollama portable iniciado por esta instancia (pid=" + std::to_string(pid) + ")");
  return true;
}

}  // namespace launcher::brisvana
