#pragma once
// The AI engine: start, acquisition and download, archive extraction and search, model pulls,
// bootstrap.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
platform::Status download_engine_archive(const shell::AppHandle& app, const DownloadSource& source,
                                         const fs::path& download_dir);

// ---- verification of the downloaded archive ----
// Where the engine's releases are published: `latest_url` answers JSON whose "tag_name" names the
// latest release; that release's files are at `download_base`/<tag>/<file name>, among them the
// checksum list "sha256sum.txt".
struct EngineReleaseSource {
  std::string latest_url;
  std::string download_base;
  std::optional<std::string> ca_file;  // an extra trust anchor (tests)
};
EngineReleaseSource engine_release_source();
// Test seam: replaces the release host for the whole process; nothing restores the default.
void set_engine_release_source(std::optional<EngineReleaseSource> source);

inline constexpr const char* kEngineArchiveName = "ollama-windows-amd64.zip";
inline constexpr const char* kEngineChecksumName = "sha256sum.txt";

// The tag of the latest release.
platform::Result<std::string> resolve_engine_release_tag(const EngineReleaseSource& source);
// The download source of that release's archive.
DownloadSource engine_download_source(const EngineReleaseSource& source, const std::string& tag);
// Fetches the release's checksum list whole.
platform::Result<std::string> fetch_engine_checksums(const EngineReleaseSource& source,
                                                     const std::string& tag);
// The lower-case hex SHA-256 listed for the file name ("<hex>  [./]name" lines), if any.
std::optional<std::string> checksum_for(std::string_view list, std::string_view file_name);
// The lower-case hex SHA-256 of a file's content.
platform::Result<std::string> file_sha256_hex(const fs::path& path);
// Compares the archive with its entry in the checksum list.
platform::Status verify_engine_archive(const fs::path& archive, std::string_view checksum_list,
                                       std::string_view file_name);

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
