#pragma once
// The third program's AI engine: its agent, start, record, search, download, extraction, pulls
// and the bootstrap that ties them together. The engine always listens on 127.0.0.1:11434.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/tolvenia/states.h"
#include "platform/http.h"
#include "platform/result.h"
#include "shell/app.h"

namespace launcher::tolvenia {

namespace fs = std::filesystem;

inline constexpr uint16_t kEnginePort = 11434;

// One client configuration for every engine request: its user agent, 30 s to connect, 180 s per
// read, 60 s per write, no overall limit, no proxy.
struct EngineAgent {
  platform::HttpRequest request(std::string method, std::string_view path) const;
};
EngineAgent ollama_agent();
// GET /api/tags answered with 200; the body is not read.
bool ollama_api_up(const EngineAgent& agent);

// ---- folders and the engine record ----
fs::path engine_folder(const fs::path& data);   // data / "ollama"
fs::path owned_pid_path(const fs::path& data);  // engine folder / "owned.pid"
fs::path models_dir(const fs::path& data);      // engine folder / "models"
// owned.pid as written: white space trimmed, an optional "+", decimal digits within 32 bits.
std::optional<uint32_t> parse_owned_pid(std::string_view text);
std::optional<uint32_t> read_owned_pid(const fs::path& data);

// ---- start and record ----
bool start_ollama_serve(const shell::AppHandle& app, const fs::path& program, const fs::path& data,
                        bool portable);
// Records the engine in OllamaState and in owned.pid (digits and a line feed).
void register_ollama_child(const shell::AppHandle& app, EngineProcess engine);
std::optional<fs::path> find_ollama_exe(const fs::path& folder);
std::optional<fs::path> find_ollama_exe_recursive(const fs::path& folder, uint8_t depth);

// ---- download and extraction ----
struct DownloadCandidate {
  std::string url;
  std::string file_name;
};
// Test seam: replaces the two download addresses for the whole process.
void set_download_candidates(std::optional<std::vector<DownloadCandidate>> candidates);
// The expected size from `curl.exe -sI -L --max-time 20 <url>`: the last content-length.
std::optional<uint64_t> probe_download_size(const std::string& url);
// The same over the probe's output.
std::optional<uint64_t> content_length_of(std::string_view headers);
void report_download_progress(const shell::AppHandle& app, uint64_t received,
                              std::optional<uint64_t> expected);
platform::Status extract_archive(const shell::AppHandle& app, const fs::path& archive,
                                 const fs::path& destination);
// The path of ollama.exe, or the last error text.
platform::Result<fs::path> obtain_portable_ollama(const shell::AppHandle& app,
                                                  const fs::path& data);

// ---- models and bootstrap ----
// Whether /api/tags lists the model (name equal or followed by "-" or ":", or model equal).
bool model_listed(std::string_view tags_json, const std::string& model);
void pull_model(const shell::AppHandle& app, const EngineAgent& agent, const std::string& model);
void ollama_bootstrap(const shell::AppHandle& app, uint16_t backend_port);
void bootstrap_thread(shell::AppHandle app, uint16_t backend_port);

}  // namespace launcher::tolvenia
