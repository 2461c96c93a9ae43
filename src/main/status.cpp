#include "main/status.h"

#include <atomic>
#include <cstdint>
#include <mutex>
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

namespace {

// Publications in the order of their changes to the record: numbered under the record's lock.
std::atomic<uint64_t> g_publications{0};

// One writer at a time; a record older than the one on disk is not written over it.
struct StatusFileWriter {
  std::mutex m;
  uint64_t written = 0;
};
StatusFileWriter& status_file_writer() {
  static StatusFileWriter* writer = new StatusFileWriter;  // may be used while statics go away
  return *writer;
}

void write_status_file(const AppStatus& status, uint64_t publication) {
  auto& writer = status_file_writer();
  std::lock_guard lock(writer.m);
  if (publication < writer.written) return;
  writer.written = publication;
  // The data folder is not created here: before the first log line there is nothing to write to.
  (void)platform::write_file(data_dir() / "desktop_status.json", status_to_json(status));
}

}  // namespace

void write_desktop_status(const AppStatus& status) {
  write_status_file(status, ++g_publications);
}

platform::Status emit_status(const shell::AppHandle& app, AppStatus status) {
  return app.emit("status", status_to_json(status));
}

void publish_locked(const shell::AppHandle& app, StatusGuard guard) {
  AppStatus copy = *guard;
  const uint64_t publication = ++g_publications;
  guard.unlock();
  write_status_file(copy, publication);
  (void)emit_status(app, std::move(copy));
}

AppStatus current_status_copy(const shell::AppHandle& app) {
  auto guard = app.state<shell::Mutex<AppStatus>>().lock();
  return *guard;
}

}  // namespace launcher
