#include "main/tolvenia/processes.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "main/paths.h"
#include "main/port_owners.h"
#include "main/states.h"
#include "main/stops.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/states.h"
#include "main/tolvenia/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/tools.h"

namespace launcher::tolvenia {

namespace {

std::optional<platform::ToolOutput> tasklist(uint32_t pid, bool csv) {
  platform::ToolCommand cmd;
  cmd.program = "tasklist";
  cmd.args = {"/FI", "PID eq " + std::to_string(pid)};
  if (csv) cmd.args.insert(cmd.args.end(), {"/FO", "CSV"});
  cmd.args.push_back("/NH");
  cmd.stdout_mode = platform::Stdio::Pipe;
  auto out = platform::run_tool(cmd);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Up to 25 checks 100 ms apart while `alive` answers true; a warning line when the process
// outlives them.
void wait_exit(uint32_t pid, const std::function<bool()>& alive) {
  for (int check = 0; check < 25; ++check) {
    if (!alive()) return;
    platform::sleep_ms(100);
  }
  log_line("WARNING: el proceso " + std::to_string(pid) + " sigue vivo tras esperar el cierre");
}

void stop_sidecar(const shell::AppHandle& app, std::optional<uint16_t> port) {
  auto slot = app.state<BackendState>().child.lock();
  if (!*slot) {
    if (port) kill_port_owners(*port);
    return;
  }
  shell::SidecarChild child = std::move(**slot);
  slot->reset();
  const uint32_t pid = child.pid();
  log_line("Deteniendo sidecar backend (PID " + std::to_string(pid) + ").");
  // Once the output task has reaped the sidecar, its number may name another program's process:
  // the tree stop and the wait reach the number only while it is still ours.
  (void)child.with_live_pid(taskkill_tree);
  if (port) kill_port_owners(*port);
  (void)child.kill();
  wait_exit(pid, [&] { return child_alive(child, pid_alive); });
}

}  // namespace

void stop_engine(const shell::AppHandle& app) {
  auto slot = app.state<OllamaState>().engine.lock();
  if (!*slot) return;
  EngineProcess engine = std::move(**slot);
  slot->reset();
  const uint32_t pid = engine_pid(engine);
  log_line("Deteniendo Ollama propio (PID " + std::to_string(pid) + ").");
  if (auto* own = std::get_if<OwnEngine>(&engine)) {
    if (own->child) {
      // Once reaped, the child's number may name another program's process: neither the tree
      // stop nor the wait reaches it then.
      (void)own->child->with_live_pid(taskkill_tree);
      (void)own->child->kill();
      (void)own->child->wait();
      wait_exit(pid, [&] { return child_alive(*own->child, pid_alive); });
      own->child.reset();
    }
  } else {
    // The number may by now belong to another program: only an engine is stopped.
    if (pid_is_ollama(pid)) taskkill_tree(pid);
    wait_pid_exit(pid);
  }
  remove_owned_pid(data_dir());
}

uint32_t engine_pid(const EngineProcess& engine) {
  if (const auto* adopted = std::get_if<AdoptedEngine>(&engine)) return adopted->pid;
  const auto& own = std::get<OwnEngine>(engine);
  return own.child ? own.child->pid() : 0;
}

void shutdown_services(const shell::AppHandle& app) {
  if (app.state<ShutdownState>().flag.exchange(true)) return;
  log_line("shutdown_services: cerrando sidecar y Ollama propio");
  const BackendPort* registered = app.try_state<BackendPort>();
  stop_sidecar(app, registered ? std::optional<uint16_t>(registered->port) : std::nullopt);
  { std::lock_guard wait_for_a_start(app.state<OllamaState>().starting); }
  stop_engine(app);
  log_line("shutdown_services: listo");
}

void taskkill_tree(uint32_t pid) {
  if (pid == 0) return;
  launcher::taskkill_tree(pid);
}

void kill_port_owners(uint16_t port) {
  for (uint32_t pid : port_owners(port)) taskkill_tree(pid);
}

bool pid_alive(uint32_t pid) {
  if (pid == 0) return false;
  auto out = tasklist(pid, false);
  if (!out || !out->status.success()) return false;
  const std::string text = platform::utf8_lossy(out->out);
  if (text.find(std::to_string(pid)) == std::string::npos) return false;
  return ascii_lower(text).find("no tasks") == std::string::npos;
}

bool pid_is_ollama(uint32_t pid) {
  if (!pid_alive(pid)) return false;
  auto out = tasklist(pid, true);
  if (!out) return false;
  return ascii_lower(platform::utf8_lossy(out->out)).find("ollama") != std::string::npos;
}

void wait_pid_exit(uint32_t pid) {
  if (pid == 0) return;
  wait_exit(pid, [pid] { return pid_alive(pid); });
}

void remove_owned_pid(const std::filesystem::path& data) {
  std::error_code ignored;
  std::filesystem::remove(owned_pid_path(data), ignored);
}

}  // namespace launcher::tolvenia
