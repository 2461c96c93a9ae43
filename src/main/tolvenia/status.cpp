/*
 * Builds, serializes and publishes the status record that the page reads through the
 * "current_status" command and the "status" event.
 */
#include "main/tolvenia/status.h"

#include "main/text_forms.h"

namespace launcher::tolvenia {

AppStatus initial_status() {
  AppStatus s;
  s.phase = "starting";
  s.message = "Iniciando servicios…";
  s.percent = -1;
  return s;
}

std::string status_to_json(const AppStatus& status) {
  // Keys come out in a fixed order; percent is written as a plain integer, so -1 stays -1, and a
  // missing backend_url becomes JSON null.
  std::string out = "{\"phase\":";
  append_json_string(out, status.phase);
  out += ",\"message\":";
  append_json_string(out, status.message);
  out += ",\"percent\":";
  out += std::to_string(status.percent);
  out += ",\"backend_url\":";
  if (status.backend_url) {
    append_json_string(out, *status.backend_url);
  } else {
    out += "null";
  }
  out += ",\"can_continue\":";
  out += status.can_continue ? "true" : "false";
  out += ",\"ollama_done\":";
  out += status.ollama_done ? "true" : "false";
  out += '}';
  return out;
}

AppStatus current_status_copy(const shell::AppHandle& app) {
  // Copies under the lock, so the caller reads a consistent record without holding it.
  auto guard = app.state<StatusState>().lock();
  return *guard;
}

void publish_blocked(const shell::AppHandle& app, const std::string& message) {
  publish_status(app, [&](AppStatus& s) {
    s.phase = "blocked";
    s.message = message;
    s.percent = -1;
    s.can_continue = false;
    s.ollama_done = false;
  });
}

}  // namespace launcher::tolvenia
