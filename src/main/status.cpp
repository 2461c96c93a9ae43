#include "main/status.h"

#include <string>

#include "main/paths.h"
#include "main/text_forms.h"
#include "platform/fs.h"

namespace launcher {

AppStatus initial_status() {
  AppStatus s;
  s.phase = "starting";
  s.message = "Iniciando servicios...";
  s.percent = -1;
  return s;
}

std::string status_to_json(const AppStatus& status) {
  std::string out = "{\"phase\":";
  append_json_string(out, status.phase);
  out += ",\"message\":";
  append_json_string(out, status.message);
  out += ",\"percent\":";
  out += std::to_string(status.percent);
  out += ",\"backendUrl\":";
  if (status.backend_url) {
    append_json_string(out, *status.backend_url);
  } else {
    out += "null";
  }
  out += ",\"canContinue\":";
  out += status.can_continue ? "true" : "false";
  out += ",\"ollamaDone\":";
  out += status.ollama_done ? "true" : "false";
  if (status.backend_error) {
    out += ",\"backendError\":";
    append_json_string(out, *status.backend_error);
  }
  out += '}';
  return out;
}

void write_desktop_status(const AppStatus& status) {
  // The data folder is not created here: before the first log line there is nothing to write to.
  (void)platform::write_file(data_dir() / "desktop_status.json", status_to_json(status));
}

platform::Status emit_status(const shell::AppHandle& app, AppStatus status) {
  return app.emit("status", status_to_json(status));
}

void publish_locked(const shell::AppHandle& app, StatusGuard guard) {
  AppStatus copy = *guard;
  guard.unlock();
  write_desktop_status(copy);
  (void)emit_status(app, std::move(copy));
}

AppStatus current_status_copy(const shell::AppHandle& app) {
  auto guard = app.state<shell::Mutex<AppStatus>>().lock();
  return *guard;
}

}  // namespace launcher
