/*
 * Starts, finds and checks the local engine process, and talks to its HTTP API on the loopback
 * port. start_ollama_serve publishes a start status and spawns "serve" with OLLAMA_HOST set. When
 * portable, it also sets the engine's own models folder, PATH and working folder. It hands the
 * child to register_ollama_child under the OllamaState starting lock, then waits first for the
 * port to accept connections and then for /api/tags to answer 200. register_ollama_child writes
 * owned.pid, which read_owned_pid reads back. find_ollama_exe tries four fixed places before a
 * bounded recursive search.
 */
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "main/engine.h"
#include "main/paths.h"
#include "main/states.h"
#include "main/text_forms.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/processes.h"
#include "main/tolvenia/status.h"
#include "main/tolvenia/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"

namespace launcher::tolvenia {

namespace {
constexpr const char* kUserAgent = "Tolvenia-XQO/1.0 (portable-ollama)";
constexpr const char* kNotAnswering = "Ollama arrancó pero la API HTTP no respondió a tiempo.";
// Both waits below use these: up to 40 checks 500 ms apart, about 20 s per phase.
constexpr int kWaitAttempts = 40;
constexpr int kPauseMs = 500;
}  // namespace

platform::HttpRequest EngineAgent::request(std::string method, std::string_view path) const {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(kEnginePort) + std::string(path);
  r.user_agent = kUserAgent;
  r.connect_timeout = std::chrono::seconds(30);
  r.read_timeout = std::chrono::seconds(180);
  r.write_timeout = std::chrono::seconds(60);
  return r;
}

EngineAgent ollama_agent() {
  return EngineAgent{};
}

// True only when a response head with status 200 arrives; a failed connection or any other status
// leaves up false, and the result of http_stream itself is not consulted.
bool ollama_api_up(const EngineAgent& agent) {
  bool up = false;
  platform::HttpStreamHandlers handlers;
  handlers.on_response = [&](const platform::HttpResponse& head) {
    up = head.status == 200;
    return false;  // the status is all we need
  };
  handlers.on_data = [](std::string_view) { return false; };
  (void)platform::http_stream(agent.request("GET", "/api/tags"), handlers);
  return up;
}

fs::path engine_folder(const fs::path& data) {
  return data / "ollama";
}
fs::path owned_pid_path(const fs::path& data) {
  return engine_folder(data) / "owned.pid";
}
fs::path models_dir(const fs::path& data) {
  return engine_folder(data) / "models";
}

// White space is trimmed first, so "1234\n" as written by register_ollama_child gives 1234; empty
// text, any sign other than one leading "+", or a value above UINT32_MAX gives nullopt.
std::optional<uint32_t> parse_owned_pid(std::string_view text) {
  auto value = parse_decimal(trim_white_space(text), UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint32_t> read_owned_pid(const fs::path& data) {
  auto text = platform::read_file(owned_pid_path(data));
  // A missing or unreadable file, or one that is not valid UTF-8, counts as no recorded engine.
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  return parse_owned_pid(*text);
}

void register_ollama_child(const shell::AppHandle& app, EngineProcess engine) {
  const uint32_t pid = engine_pid(engine);
  const fs::path data = data_dir();
  // The folder is created first so the write can succeed on a fresh data folder; a failed write is
  // not reported.
  platform::create_dirs(owned_pid_path(data).parent_path());
  (void)platform::write_file(owned_pid_path(data), std::to_string(pid) + "\n");
  log_line("Ollama propio registrado (PID " + std::to_string(pid) + ").");

  auto slot = app.state<OllamaState>().engine.lock();
  // The old record is taken out and the new one put in under one lock, so the slot is never seen
  // empty between them; a replaced adopted engine gets no call at all.
  std::optional<EngineProcess> replaced = std::move(*slot);
  *slot = std::move(engine);
  // A replaced child of this run is let go, not stopped: only its handle is closed.
  if (replaced) {
    if (auto* own = std::get_if<OwnEngine>(&*replaced); own && own->child) own->child->detach();
  }
  // stop_engine takes this same slot lock, so it is released before the shutdown check.
  slot.unlock();
  // An engine that comes up once the shutdown has begun would outlive the program: the stop may
  // already have passed it.
  if (app.state<ShutdownState>().flag.load()) stop_engine(app);
}

bool start_ollama_serve(const shell::AppHandle& app, const fs::path& program, const fs::path& data,
                        bool portable) {
  // Published before the spawn, so the start phase is shown even when the spawn then fails.
  publish_status(app, [](AppStatus& s) {
    s.phase = "start";
    s.message = "Iniciando el servicio de IA…";
    s.percent = -1;
  });
  const std::string host = "127.0.0.1:" + std::to_string(kEnginePort);
  log_line("Iniciando '" + platform::path_text(program) + "' serve en " + host +
           " (portable=" + (portable ? "true" : "false") + ")");

  platform::SpawnRequest request;
  request.program = platform::path_text(program);
  request.args = {"serve"};
  request.env = {{"OLLAMA_HOST", host}};
  request.stdout_mode = platform::Stdio::Null;
  request.stderr_mode = platform::Stdio::Null;
  request.creation_flags = platform::CREATE_NO_WINDOW | platform::CREATE_NEW_PROCESS_GROUP;
  // A launcher killed outright leaves its engine to the next run, which adopts it by owned.pid.
  request.ends_with_launcher = false;
  if (portable) {
    const fs::path models = models_dir(data);
    request.env.emplace_back("OLLAMA_MODELS", platform::path_text(models));
    platform::create_dirs(models);
    const fs::path folder = program.parent_path();
    // A bare program name has no parent folder, so then neither a PATH entry nor a working folder
    // is set.
    if (!folder.empty()) {
      std::string head = platform::path_text(folder);
      // Adds the parent too: for .../ollama/bin/ollama.exe the head is ".../ollama/bin" then
      // ".../ollama", joined by the list separator; a root folder, whose parent is itself, adds
      // nothing.
      if (folder.has_parent_path() && folder.parent_path() != folder) {
        head += platform::kPathListSeparator + platform::path_text(folder.parent_path());
      }
      request.env.emplace_back("PATH", launcher::ahead_of_search_path(head, true));
      request.cwd = folder;
    }
  }

  {
    // This engine does not end with the launcher: once the shutdown has begun nothing is started,
    // and a shutdown that begins meanwhile waits until the engine is registered.
    std::lock_guard starting(app.state<OllamaState>().starting);
    if (app.state<ShutdownState>().flag.load()) {
      log_line("start_ollama_serve: cancelado por cierre; no se inicia Ollama");
      return false;
    }
    auto spawned = platform::spawn(request);
    if (!spawned) {
      log_line("No se pudo iniciar ollama serve: " + spawned.error());
      return false;
    }
    register_ollama_child(app,
                          OwnEngine{std::make_unique<platform::Child>(std::move(spawned).value())});
  }

  const EngineAgent agent = ollama_agent();
  bool listening = false;
  // First phase: wait until the port accepts a TCP connection, pausing only after a failed check.
  for (int attempt = 0; attempt < kWaitAttempts && !listening; ++attempt) {
    listening = platform::can_connect_loopback(kEnginePort);
    if (!listening) platform::sleep_ms(kPauseMs);
  }
  if (listening) {
    // Second phase: up to 41 probes with 40 pauses between them and none after the last. When
    // either phase runs out, the engine stays registered, so shutdown still stops it.
    for (int probe = 0; probe <= kWaitAttempts; ++probe) {
      if (ollama_api_up(agent)) return true;
      if (probe < kWaitAttempts) platform::sleep_ms(kPauseMs);
    }
  }
  log_line(kNotAnswering);
  return false;
}

std::optional<fs::path> find_ollama_exe(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  // A folder whose status cannot be read, or that does not exist, yields nothing without any
  // search.
  if (ec || !fs::exists(folder, ec)) return std::nullopt;
  // The fixed layouts are tried in this order, and the first regular file found wins before any
  // recursive walk.
  for (const fs::path& candidate :
       {folder / "bin" / "ollama.exe", folder / "ollama.exe",
        folder / "ollama" / "bin" / "ollama.exe", folder / "ollama" / "ollama.exe"}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return find_ollama_exe_recursive(folder, 0);
}

std::optional<fs::path> find_ollama_exe_recursive(const fs::path& folder, uint8_t depth) {
  // Depths 0 to 4 are searched: the given folder and four levels below it.
  if (depth > 4) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  // An error while advancing ends this folder's listing, but subfolders already collected are
  // still searched.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code sec;
    // fs::status follows links, so a link to a folder is walked like a folder; an entry whose
    // status fails is skipped.
    const auto st = fs::status(entry, sec);
    if (sec) continue;
    const std::string name = entry.filename().string();
    if (fs::is_regular_file(st)) {
      // Byte for byte: letter case counts, and a name that is not UTF-8 never matches.
      if (name == "ollama.exe") return entry;
    } else if (fs::is_directory(st) && name != "models" && name != "cache" && name != "logs") {
      folders.push_back(entry);
    }
  }
  // Every file of this folder is checked before any subfolder is entered; among sibling folders,
  // the listing order decides which match is found first.
  for (const auto& sub : folders) {
    if (auto found = find_ollama_exe_recursive(sub, static_cast<uint8_t>(depth + 1))) return found;
  }
  return std::nullopt;
}

}  // namespace launcher::tolvenia
