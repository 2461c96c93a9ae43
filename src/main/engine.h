#pragma once
// The AI engine: start, acquisition and download, archive extraction and search, model pulls,
// bootstrap.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/release_check.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/tools.h"
#include "shell/app.h"

namespace launcher {

namespace fs = std::filesystem;

inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";

// ---- engine start ----
// GET /api/tags on 127.0.0.1 at the port with a 3 s limit: true only on status 200.
bool ollama_api_up(uint16_t port = kOllamaPort);
// `head` ahead of the launcher's search path, which is taken as the system holds it: byte for
// byte, even where it is not valid UTF-8. A list separator stands between the two, and after
// `head` alone when there is no search path and `separated` is set.
std::string ahead_of_search_path(std::string head, bool separated = false);
// Puts the folder ahead of this process's own search path.
void prepend_to_path(const fs::path& folder);
bool start_ollama_serve(const shell::AppHandle& app, const std::optional<fs::path>& exe,
                        const std::string& message);

// ---- acquisition and download ----
struct DownloadSource {
  std::string url;        // the archive
  std::string file_name;  // "ollama-windows-amd64.zip"
};
bool binary_runs(const fs::path& exe);
void ensure_ollama(const shell::AppHandle& app);
// Downloads the archive into the folder; on success, the redirects met on the way (every
// Location, in order), which name the release for its verification.
platform::Result<std::vector<std::string>> download_engine_archive(const shell::AppHandle& app,
                                                                   const DownloadSource& source,
                                                                   const fs::path& download_dir);

// ---- extraction and search ----
platform::Status extract_engine_archive(const fs::path& archive, const fs::path& destination);
platform::Status run_extractor(const platform::ToolCommand& command);
std::optional<fs::path> find_ollama_exe(const fs::path& folder);
std::optional<fs::path> find_ollama_exe_recursive(const fs::path& folder, int depth);
bool is_ollama_exe(const fs::path& path);

// ---- pulls and bootstrap ----
bool pull_model(const shell::AppHandle& app, const std::string& model);
// POST /api/pull at the base address with {"name": model}, read in 8 KiB pieces.
platform::HttpRequest pull_request(const std::string& base_url, const std::string& model);
// Sends the pull and turns each progress line into a logged status change ("downloading"), the
// figure set off by `dash`; true when a "success" line came and no "error" line.
bool stream_pull(const shell::AppHandle& app, const platform::HttpRequest& request,
                 const std::string& model, std::string_view dash);
void ollama_bootstrap(shell::AppHandle app, uint16_t port);
void finish_ollama_bootstrap(const shell::AppHandle& app, uint16_t port);
// The finish under the AppStatus lock: ollamaDone set, the error cleared, then "ready" (the
// backend's address filled in when absent) or, logging the last probe, "loading-ui".
void settle_finished_bootstrap(const shell::AppHandle& app, AppStatus& status, uint16_t port);

}  // namespace launcher
