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
#include "platform/result.h"
#include "platform/tools.h"
#include "shell/app.h"

namespace launcher {

namespace fs = std::filesystem;

inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";

// ---- engine start ----
bool ollama_api_up();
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
void ollama_bootstrap(shell::AppHandle app, uint16_t port);
void finish_ollama_bootstrap(const shell::AppHandle& app, uint16_t port);

}  // namespace launcher
