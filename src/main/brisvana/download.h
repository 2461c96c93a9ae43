#pragma once
// The second program's engine download, delegated to the system's tools: curl.exe first, then
// PowerShell, each writing a partial file that is checked and renamed onto the archive; two
// addresses in a fixed order.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "shell/app.h"

namespace launcher::brisvana {

namespace fs = std::filesystem;

struct DownloadedArchive {
  fs::path path;    // download/ollama-windows-amd64.zip in the engine folder
  std::string url;  // the address it came from
};

// The archive, or "No se pudo descargar Ollama (…)" carrying the last address's failure.
platform::Result<DownloadedArchive> download_ollama_zip(const shell::AppHandle& app,
                                                        const fs::path& data_folder);

// A tool's output: a regular file that is not empty.
platform::Status check_download(const fs::path& path);
// Renames `source` onto `destination`, deleting a file in the way first.
platform::Status replace_path(const fs::path& source, const fs::path& destination);

// The download addresses in the order they are tried: the code-hosting site's latest release
// download, then the engine's own site (hosts from engine_release_source()).
std::vector<std::string> download_addresses();

}  // namespace launcher::brisvana
