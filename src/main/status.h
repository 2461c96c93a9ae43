#pragma once
// The status record shown by the splash pages, its JSON form and its publication.
#include <optional>
#include <string>
#include <utility>

#include "shell/app.h"
#include "shell/mutex.h"

namespace launcher {

struct AppStatus {
  std::string phase;
  std::string message;
  int32_t percent = -1;
  std::optional<std::string> backend_url;
  bool can_continue = false;
  bool ollama_done = false;
  std::optional<std::string> backend_error;
};

using StatusGuard = shell::Mutex<AppStatus>::Guard;

AppStatus initial_status();
// Compact JSON: keys in declared order, "backendUrl" null when absent, "backendError" only when
// present.
std::string status_to_json(const AppStatus& status);
// Replaces desktop_status.json in the data folder as a whole file; every error ignored; never
// creates the folder.
void write_desktop_status(const AppStatus& status);
// Sends the "status" event to every page.
platform::Status emit_status(const shell::AppHandle& app, AppStatus status);

// The one way to publish: takes a guard that the caller locked and changed, copies the record,
// unlocks, writes the file, emits the event. Publications from several threads write one at a
// time, and the file always ends with the last record changed.
void publish_locked(const shell::AppHandle& app, StatusGuard guard);

// Lock, change (by `change`), copy, unlock, write, emit.
template <class F>
void publish_status(const shell::AppHandle& app, F&& change) {
  auto guard = app.state<shell::Mutex<AppStatus>>().lock();
  change(*guard);
  publish_locked(app, std::move(guard));
}

// Lock and copy.
AppStatus current_status_copy(const shell::AppHandle& app);

}  // namespace launcher
