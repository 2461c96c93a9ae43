#pragma once
// Process stops and the bookkeeping of stops in progress.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "main/states.h"
#include "shell/app.h"

namespace launcher {

void pending_stop_add(const shell::AppHandle& app, const PendingStop& stop);
void pending_stop_remove(const shell::AppHandle& app, const PendingStop& stop);

// Whether a child's process still runs, by `alive` on its number. Asked only while the number is
// still ours: once the child was reaped, the number may name another program's process, and the
// child counts as ended.
template <class Child, class Alive>
bool child_alive(Child& child, Alive&& alive) {
  bool found = false;
  (void)child.with_live_pid([&](uint32_t pid) { found = alive(pid); });
  return found;
}

struct StopCheck {
  bool pid_dead = false;
  bool port_released = false;
};
// Whether the stopped process still runs, where the stop holds its handle; without one, the
// process table is asked for the record's number.
using StillRunning = std::function<bool()>;
StopCheck check_stop(const PendingStop& stop, const StillRunning& running = {});
// Up to 25 checks 100 ms apart; always ends with the record removed.
void wait_stop(const shell::AppHandle& app, const PendingStop& stop,
               const StillRunning& running = {});
// Up to 25 passes 100 ms apart over every listed stop, then one last check.
void wait_pending_stops(const shell::AppHandle& app);

// taskkill /PID n /T /F, output discarded, outcome ignored.
void taskkill_tree(uint32_t pid);

void kill_backend_child(const shell::AppHandle& app, const shell::SidecarChild& child,
                        std::optional<uint16_t> port);
// Logs the announcement, ends the engine's tree and the child, waits for the stop (its record
// already listed) and logs "kill_ollama_child: OK".
void kill_engine_child(const shell::AppHandle& app, OllamaChild engine, const PendingStop& record,
                       const std::string& announcement);
void kill_backend_slot(const shell::AppHandle& app, std::optional<uint16_t> port);

// "Some(7860)" or "None".
std::string port_text(const std::optional<uint16_t>& port);

}  // namespace launcher
