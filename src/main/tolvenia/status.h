#pragma once
// The third program's status record: snake_case keys, no error field, published only as the
// "status" event (no status file).
#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/mutex.h"

namespace launcher::tolvenia {

struct AppStatus {
  std::string phase;
  std::string message;
  std::optional<std::string> backend_url;
  int32_t percent = -1;
  bool can_continue = false;
  bool ollama_done = false;
};

using StatusState = shell::Mutex<AppStatus>;

AppStatus initial_status();
// Compact JSON: phase, message, percent, backend_url (null when absent), can_continue,
// ollama_done.
std::string status_to_json(const AppStatus& status);

// Lock, change, copy, unlock, emit "status".
template <class F>
void publish_status(const shell::AppHandle& app, F&& change) {
  auto guard = app.state<StatusState>().lock();
  change(*guard);
  AppStatus copy = *guard;
  guard.unlock();
  (void)app.emit("status", status_to_json(copy));
}

AppStatus current_status_copy(const shell::AppHandle& app);

// Phase "blocked" with the message, percent -1 and both flags false; the address stays.
void publish_blocked(const shell::AppHandle& app, const std::string& message);

}  // namespace launcher::tolvenia
