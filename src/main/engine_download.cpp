/*
 * Streams the engine archive from its release URL into a ".partial" file beside the final name.
 * The file is renamed into place only after the whole body has been read and the file closed
 * without error. The response handler opens the file and records the Content-Length and the
 * redirect list. The data handler appends each piece and publishes a percent only when it changes.
 * Any failure closes the file and returns an error, and a handler's own message takes precedence
 * over the client's.
 */
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "main/engine.h"
#include "main/engine_client.h"
#include "main/paths.h"
#include "main/progress.h"
#include "main/status.h"
#include "platform/fs.h"

namespace launcher {

namespace {

// "Content-Length" as an unsigned decimal (a leading '+' accepted); 0 when missing or not one.
uint64_t content_length(const platform::HttpResponse& head) {
  auto value = head.header("content-length");
  if (!value) return 0;
  std::string_view text = *value;
  // Only one leading '+' is dropped; "+" alone leaves empty text and gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This is true exactly when n * 10 + digit would pass UINT64_MAX. A 21-digit length therefore
    // gives 0, which counts as an unknown size.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string errno_text() {
  // errno can be 0 after a stream failure with no system error; EIO is then used, so the text
  // always names an error.
  return platform::os_error_text(errno ? errno : EIO);
}

}  // namespace

platform::Result<std::vector<std::string>> download_engine_archive(const shell::AppHandle& app,
                                                                   const DownloadSource& source,
                                                                   const fs::path& download_dir) {
  const fs::path archive = download_dir / source.file_name;
  // For example, ".../download/ollama-windows-amd64.zip" becomes
  // ".../download/ollama-windows-amd64.partial", because only the last extension is swapped.
  const fs::path partial = fs::path(archive).replace_extension("partial");

  publish_status(app, [](AppStatus& s) {
    s.phase = "downloading";
    s.message = "Descargando Ollama (motor de IA portatil)...";
    s.percent = -1;
  });
  platform::create_dirs(archive.parent_path());
  log_line("Descargando " + source.url);

  std::optional<std::string> last_error;
  // Pieces are gathered in one 64 KiB buffer and reach the disk in writes of that size.
  std::vector<char> buffer(65536);
  // The stream is declared after buffer, so it is destroyed first and never flushes into freed
  // memory.
  std::ofstream out;
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  bool body_started = false;
  uint64_t total = 0;
  uint64_t received = 0;
  std::vector<std::string> redirects;
  std::optional<int> last_percent;

  platform::HttpStreamHandlers handlers;
  // Called once the final answer's headers are complete; an error status never gets here, the
  // client reports it as a failed request.
  handlers.on_response = [&](const platform::HttpResponse& head) {
    // A total of 0 means the size is unknown, and the data handler then publishes no percent.
    total = content_length(head);
    redirects = head.redirects;
    // errno is cleared before each file operation, so errno_text reports only what that operation
    // set.
    errno = 0;
    out.open(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
      last_error = "no se pudo crear descarga: " + errno_text();
      return false;
    }
    body_started = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    errno = 0;
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) {
      last_error = "escritura descarga: " + errno_text();
      return false;
    }
    received += piece.size();
    if (total != 0) {
      const int percent = progress_percent(received, total);
      // last_percent starts empty, so the first piece with a known total always publishes; after
      // that only changes of the whole percent do.
      if (percent != last_percent) {
        last_percent = percent;
        publish_status(app, [&](AppStatus& s) {
          s.phase = "downloading";
          s.message = "Descargando Ollama (motor de IA) - " + std::to_string(percent) + "%";
          s.percent = percent;
        });
      }
    }
    return true;
  };

  auto request = engine_download_request(source.url);
  auto result = platform::http_stream(request, handlers);

  auto fail = [&](std::string error) -> platform::Result<std::vector<std::string>> {
    if (out.is_open()) out.close();
    std::error_code ec;
    fs::remove(archive, ec);
    return platform::make_error(std::move(error));
  };

  // The handler's message is checked before the client result, so a disk or file error is reported
  // as such.
  if (last_error) return fail(*last_error);
  if (!result) {
    // The headers of the answer were complete: whatever breaks from there is the body's read.
    if (!body_started) return fail("descarga Ollama: " + result.error());
    return fail("lectura descarga: " + result.error());
  }

  errno = 0;
  // Closing flushes the last buffered bytes, so a write error can first show up here.
  out.close();
  if (out.fail()) return fail("escritura descarga: " + errno_text());
  std::error_code ec;
  // The final archive name appears only once every byte is on disk.
  fs::rename(partial, archive, ec);
  if (ec) return fail("no se pudo finalizar descarga: " + platform::os_error_text(ec.value()));
  return redirects;
}

}  // namespace launcher
