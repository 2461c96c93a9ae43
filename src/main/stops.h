#pragma once
// Process stops and the bookkeeping of stops in progress.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "main/states.h"
#include "shell/app.h"

namespace launcher {

void pending_stop_add(const shell::AppHandle& app, const PendingStop& stop);
void pending_stop_remove(const shell::AppHandle& app, const PendingStop& stop);

struct StopCheck {
  bool pid_dead = false;
  bool port_released = false;
};
StopCheck check_stop(const PendingStop& stop);
// Up to 25 checks 100 ms apart; always ends with the record removed.
void wait_stop(const shell::AppHandle& app, const PendingStop& stop);
// Up to 25 passes 100 ms apart over every listed stop, then one last check.
void wait_pending_stops(const shell::AppHandle& app);

// taskkill /PID n /T /F, output discarded, outcome ignored.
void taskkill_tree(uint32_t pid);

void kill_backend_child(const shell::AppHandle& app, const shell::SidecarChild& child,
                        std::optional<uint16_t> port);
void kill_backend_slot(const shell::AppHandle& app, std::optional<uint16_t> port);

// "Some(7860)" or "None".
std::string port_text(const std::optional<uint16_t>& port);

}  // namespace launcher
