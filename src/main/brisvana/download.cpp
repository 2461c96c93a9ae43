/*
 * Downloads the engine archive into <data>/ollama/download. It tries each address from
 * download_addresses in order, and for each one it tries curl and then PowerShell. Each tool
 * writes to a ".part" file, which must exist as a non-empty regular file before it is renamed over
 * the archive, so a half-finished download never takes the archive's name. The first address that
 * succeeds returns the archive path together with that address. Otherwise the error returned names
 * only the last address tried and that address's tool errors.
 */
#include "main/brisvana/download.h"

#include <cerrno>
#include <system_error>

#include "main/brisvana/status.h"
#include "main/release_check.h"
#include "platform/fs.h"
#include "platform/tools.h"

namespace launcher::brisvana {

namespace {

constexpr const char* kCurl = "curl.exe";
constexpr const char* kPowerShell = "powershell.exe";
// The address and the destination reach the script through the environment only, so neither
// can change what the script does.
constexpr const char* kPowerShellScript =
    "$ProgressPreference='SilentlyContinue';$ErrorActionPreference='Stop';"
    "[Net.ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12;"
    "Invoke-WebRequest -UseBasicParsing -Uri $env:BRISVANA_OLLAMA_URL -OutFile "
    "$env:BRISVANA_OLLAMA_DEST";

std::string show(const fs::path& path) {
  return platform::path_text(path);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// With --fail, an HTTP error status gives a non-zero exit. Only https is allowed, including after
// redirects. The connection limit is 30 s, the whole transfer is limited to 21600 s (six hours),
// and there are 2 retries 2 s apart.
platform::ToolCommand curl_command(const std::string& url, const fs::path& partial) {
  platform::ToolCommand command;
  command.program = kCurl;
  command.args = {"--fail",
                  "--location",
                  "--silent",
                  "--show-error",
                  "--proto",
                  "=https",
                  "--proto-redir",
                  "=https",
                  "--connect-timeout",
                  "30",
                  "--max-time",
                  "21600",
                  "--retry",
                  "2",
                  "--retry-delay",
                  "2",
                  "--output",
                  show(partial),
                  url};
  return command;
}

platform::ToolCommand powershell_command(const std::string& url, const fs::path& partial) {
  platform::ToolCommand command;
  command.program = kPowerShell;
  command.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                  "Bypass",  "-Command",   kPowerShellScript};
  // These two variable names are exactly the ones kPowerShellScript reads.
  command.env = {{"BRISVANA_OLLAMA_URL", url}, {"BRISVANA_OLLAMA_DEST", show(partial)}};
  return command;
}

// Runs the tool and checks what it left in the partial file.
platform::Status run_downloader(const platform::ToolCommand& command, const fs::path& partial) {
  // This gives three separate failures: the tool could not be launched, it exited unsuccessfully,
  // or the partial file is missing or empty.
  auto ran = platform::run_tool(command);
  if (!ran)
    return platform::make_error("no se pudo ejecutar " + command.program + ": " + ran.error());
  if (!ran->status.success()) {
    return platform::make_error(command.program + " termino con " + ran->status.to_string());
  }
  return check_download(partial);
}

}  // namespace

// The release address is tried before the site address.
std::vector<std::string> download_addresses() {
  return {engine_release_download_url(), engine_site_download_url()};
}

platform::Status check_download(const fs::path& path) {
  std::error_code ec;
  // A failing status call reports its own error code; a path that simply is not there reports
  // ENOENT.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    return platform::make_error(
        show(path) + " no fue creado: " + platform::os_error_text(ec ? ec.value() : ENOENT));
  }
  // A directory, a zero-byte file, or a size that cannot be read all count as empty.
  if (!fs::is_regular_file(st) || fs::file_size(path, ec) == 0 || ec) {
    return platform::make_error(show(path) + " quedo vacio");
  }
  return {};
}

// An existing file at the destination is removed before the rename. A directory there is refused
// with is_a_directory, and a missing destination goes straight to the rename.
platform::Status replace_path(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(destination, ec);
  if (!ec && fs::exists(st)) {
    // Deleted as a file: a folder in the way is not emptied.
    if (fs::is_directory(st))
      ec = std::make_error_code(std::errc::is_a_directory);
    else
      fs::remove(destination, ec);
    if (ec) {
      return platform::make_error("No se pudo reemplazar " + show(destination) + ": " +
                                  platform::os_error_text(ec.value()));
    }
  }
  fs::rename(source, destination, ec);
  if (ec) return platform::make_error("rename: " + platform::os_error_text(ec.value()));
  return {};
}

platform::Result<DownloadedArchive> download_ollama_zip(const shell::AppHandle& app,
                                                        const fs::path& data_folder) {
  const fs::path folder = data_folder / "ollama" / "download";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return platform::make_error("No se pudo crear " + show(folder) + ": " +
                                platform::os_error_text(ec.value()));
  }
  const fs::path archive = folder / kEngineArchiveName;
  // replace_extension swaps only the last extension, so "x.zip" becomes "x.part".
  const fs::path partial = fs::path(archive).replace_extension("part");

  std::string last_error;
  for (const std::string& url : download_addresses()) {
    set_status(app, "download", -1, "Descargando Ollama (copia portable)...");
    // Clears any leftover partial file so that check_download cannot pass a file from an earlier
    // attempt.
    remove_quietly(partial);
    std::vector<std::string> errors;

    set_status(app, "download", -1, "Descargando Ollama con curl...");
    platform::Status result = run_downloader(curl_command(url, partial), partial);
    if (result) {
      result = replace_path(partial, archive);
    } else {
      errors.push_back(result.error());
      remove_quietly(partial);
      set_status(app, "download", -1, "curl no disponible; intentando PowerShell...");
      // PowerShell runs after any curl failure, not only when curl is absent.
      result = run_downloader(powershell_command(url, partial), partial);
      if (result) {
        result = replace_path(partial, archive);
      } else {
        errors.push_back(result.error());
        remove_quietly(partial);
        std::string joined;
        // The two tool errors are joined with "; " in the order they were tried.
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        result = platform::make_error("fallaron los descargadores del sistema: " + joined);
      }
    }
    if (result) return DownloadedArchive{archive, url};
    // Each address overwrites last_error, so the final error reports only the last address.
    last_error = url + ": " + result.error();
  }
  return platform::make_error("No se pudo descargar Ollama (" + last_error + ")");
}

}  // namespace launcher::brisvana
