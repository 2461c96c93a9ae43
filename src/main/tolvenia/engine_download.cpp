/*
 * Obtains a portable engine by taking each download candidate in turn until an executable is found
 * in the engine folder. Each candidate is fetched with curl into a partial file, checked against
 * its release's checksum list, then unpacked into that folder. Progress reaches the app's status
 * through report_download_progress, measured against a size probed with a HEAD request.
 * extract_archive falls back from plain tar to a zstd pipe or PowerShell, chosen by the archive's
 * extension. The candidate list can be replaced for the whole process under a mutex, and the
 * caller gets the error text of the last failed step.
 */
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "main/paths.h"
#include "main/progress.h"
#include "main/release_check.h"
#include "main/text_forms.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/status.h"
#include "main/tolvenia/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/pipe_reader.h"
#include "platform/tools.h"

namespace launcher::tolvenia {

namespace {

constexpr const char* kArchiveName = kEngineArchiveName;

std::mutex candidates_lock;
std::optional<std::vector<DownloadCandidate>> candidates_override;

// The engine's own site first, then the latest release on the code-hosting site.
std::vector<DownloadCandidate> download_candidates() {
  // The list is returned by copy under the lock, so a later set_download_candidates does not
  // change a loop already walking it.
  std::lock_guard lock(candidates_lock);
  if (candidates_override) return *candidates_override;
  return {{engine_site_download_url(), kArchiveName},
          {engine_release_download_url(), kArchiveName}};
}

platform::ToolCommand tool(std::string program, std::vector<std::string> args) {
  platform::ToolCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  // Children share the launcher's output by default; the download and the probe override this.
  command.stdout_mode = platform::Stdio::Inherit;
  command.stderr_mode = platform::Stdio::Inherit;
  return command;
}

uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A file that does not exist yet, as before curl creates it, reads as 0 bytes.
  return ec ? 0 : size;
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

platform::Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return platform::make_error("no se pudo crear " + platform::path_text(folder) + ": " +
                                platform::os_error_text(ec.value()));
  }
  return {};
}

// Doubles each apostrophe for a PowerShell single-quoted string: it's becomes it''s.
std::string doubled_apostrophes(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// zstd -d -c <archive> | tar -xf - -C <folder>; true when tar succeeded.
bool unpack_zstd_pipe(const std::string& archive, const std::string& folder) {
  platform::ToolCommand zstd = tool("zstd", {"-d", "-c", archive});
  zstd.stdout_mode = platform::Stdio::Pipe;
  auto producer = platform::spawn_tool(zstd);
  if (!producer) return false;
  platform::ToolCommand tar = tool("tar", {"-xf", "-", "-C", folder});
  // tar takes the read end of zstd's output as its standard input, and run_tool returns only once
  // tar has ended.
  const int pipe = producer->take_stdout_fd();
  tar.stdin_fd = pipe;
  auto consumer = platform::run_tool(tar);
  // Our copy closed, zstd sees a broken pipe if tar stopped reading early.
  platform::close_fd(pipe);
  // tar could not start, so zstd is killed and reaped rather than left writing into a pipe that
  // nobody reads.
  if (!consumer) {
    (void)producer->kill();
    (void)producer->wait();
    return false;
  }
  (void)producer->wait();
  // Only tar's exit decides; zstd's exit status is not checked.
  return consumer->status.success();
}

// Downloads one candidate into the archive path; the error text of a failed step.
platform::Status download(const shell::AppHandle& app, const DownloadCandidate& candidate,
                          const fs::path& cache, const fs::path& archive) {
  if (auto made = create_folder(cache); !made) return made;
  fs::path partial = archive;
  // The download lands beside the archive with its last extension replaced ("x.tar.zst" becomes
  // "x.tar.partial"), and any leftover from an earlier run is removed first.
  partial.replace_extension("partial");
  remove_quietly(partial);

  const std::optional<uint64_t> expected = probe_download_size(candidate.url);
  report_download_progress(app, 0, expected);

  // -f turns an HTTP error into a failing exit instead of saving the error page, and -L follows
  // redirects to the file.
  platform::ToolCommand curl =
      tool("curl.exe", {"-fL", "--retry", "3", "--retry-delay", "2", "--connect-timeout", "30",
                        "-o", platform::path_text(partial), candidate.url});
  curl.stdout_mode = platform::Stdio::Null;
  curl.stderr_mode = platform::Stdio::Null;
  auto child = platform::spawn_tool(curl);
  if (!child) {
    return platform::make_error("no se pudo ejecutar curl para descargar Ollama: " + child.error());
  }
  std::optional<platform::ExitStatus> ended;
  // Polls every 400 ms, reporting the partial file's size against the probed one.
  while (!(ended = child->try_wait())) {
    report_download_progress(app, size_or_zero(partial), expected);
    platform::sleep_ms(400);
  }
  if (!ended->success()) {
    remove_quietly(partial);
    return platform::make_error("curl no pudo descargar Ollama (" + ended->to_string() +
                                ") desde " + candidate.url);
  }
  const uint64_t size = size_or_zero(partial);
  // With no probed size, the final report uses the received size as the total, so it carries a
  // percent rather than a byte count.
  report_download_progress(app, size, expected ? expected : std::optional<uint64_t>(size));
  if (size == 0) {
    remove_quietly(partial);
    return platform::make_error("la descarga de Ollama llegó vacía");
  }
  // Any older archive of the same name is removed first, so only a complete download ever carries
  // the archive's name.
  remove_quietly(archive);
  std::error_code ec;
  fs::rename(partial, archive, ec);
  if (ec) {
    return platform::make_error("no se pudo finalizar la descarga: " +
                                platform::os_error_text(ec.value()));
  }
  return {};
}

}  // namespace

void set_download_candidates(std::optional<std::vector<DownloadCandidate>> candidates) {
  std::lock_guard lock(candidates_lock);
  candidates_override = std::move(candidates);
}

std::optional<uint64_t> content_length_of(std::string_view headers) {
  std::optional<uint64_t> size;
  std::size_t start = 0;
  // Splits on line feeds and drops a trailing carriage return. With "Content-Length: 0" after a
  // 302 and "Content-Length: 1234" after the 200, the result is 1234.
  while (start < headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view raw = headers.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = ascii_lower(raw);
    constexpr std::string_view kName = "content-length:";
    if (line.starts_with(kName)) {
      std::string_view value = std::string_view(line).substr(kName.size());
      // The header name is matched regardless of case, and the value stops at any further colon; a
      // value that parse_decimal rejects leaves the earlier length in place.
      value = trim_white_space(value.substr(0, value.find(':')));
      // Redirects print their own headers first: the last length is the archive's.
      if (auto n = parse_decimal(value, UINT64_MAX)) size = n;
    }
    start = end + 1;
  }
  return size;
}

std::optional<uint64_t> probe_download_size(const std::string& url) {
  platform::ToolCommand probe = tool("curl.exe", {"-sI", "-L", "--max-time", "20", url});
  probe.stdout_mode = platform::Stdio::Pipe;
  probe.stderr_mode = platform::Stdio::Null;
  auto out = platform::run_tool(probe);
  // A probe that cannot run, fails, or runs past 20 s leaves the size unknown, and progress is
  // then shown in bytes.
  if (!out || !out->status.success()) return std::nullopt;
  return content_length_of(platform::utf8_lossy(out->out));
}

void report_download_progress(const shell::AppHandle& app, uint64_t received,
                              std::optional<uint64_t> expected) {
  int percent = -1;
  std::string message;
  // A missing or zero size gives percent -1 and a byte-count message.
  if (expected && *expected != 0) {
    percent = progress_percent(received, *expected);
    message = "Descargando Ollama — " + std::to_string(percent) + "%";
  } else {
    message = "Descargando Ollama (" + std::to_string(received) + " bytes)…";
  }
  publish_status(app, [&](AppStatus& s) {
    s.phase = "download-engine";
    s.message = message;
    s.percent = percent;
  });
}

platform::Status extract_archive(const shell::AppHandle& app, const fs::path& archive,
                                 const fs::path& destination) {
  publish_status(app, [](AppStatus& s) {
    s.phase = "extract";
    s.message = "Extrayendo Ollama…";
    s.percent = -1;
  });
  const std::string a = platform::path_text(archive);
  const std::string d = platform::path_text(destination);
  log_line("Extrayendo " + a + " en " + d);
  if (auto made = create_folder(destination); !made) return made;

  // Plain tar is tried first on every archive; the fallbacks below run only when it fails.
  auto tar = platform::run_tool(tool("tar", {"-xf", a, "-C", d}));
  if (tar && tar->status.success()) return {};

  const std::string raw_name = archive.filename().string();
  // A name that is not valid UTF-8 becomes empty and matches no extension, so the call ends in the
  // final error.
  const std::string name = platform::is_valid_utf8(raw_name) ? ascii_lower(raw_name) : "";
  if (name.ends_with(".tar.zst") || name.ends_with(".zst")) {
    // A failed zstd pipe falls through to the final error rather than trying the zip route.
    if (unpack_zstd_pipe(a, d)) return {};
  } else if (name.ends_with(".zip")) {
    const std::string script = "Expand-Archive -Force -LiteralPath '" + doubled_apostrophes(a) +
                               "' -DestinationPath '" + doubled_apostrophes(d) + "'";
    auto ps = platform::run_tool(
        tool("powershell", {"-NoProfile", "-NonInteractive", "-Command", script}));
    if (!ps) return platform::make_error("Expand-Archive falló: " + ps.error());
    if (!ps->status.success()) {
      return platform::make_error("Expand-Archive salió con " + ps->status.to_string());
    }
    return {};
  }
  return platform::make_error("no se pudo extraer " + a +
                              " (tar/zstd no disponibles o archivo dañado)");
}

platform::Result<fs::path> obtain_portable_ollama(const shell::AppHandle& app,
                                                  const fs::path& data) {
  const fs::path engine = engine_folder(data);
  // An executable already unpacked by an earlier run is reused without any download.
  if (auto found = find_ollama_exe(engine)) {
    log_line("Binario portable reutilizado: " + platform::path_text(*found));
    return *found;
  }
  const fs::path cache = engine / "cache";
  // Each failing candidate replaces this text, so the caller sees the last failure; it stands as
  // written only when the candidate list is empty.
  std::string last_error = "no se encontró un archivo portable de Ollama";
  for (const DownloadCandidate& candidate : download_candidates()) {
    log_line("Probando archivo portable " + candidate.url);
    publish_status(app, [&](AppStatus& s) {
      s.phase = "download-engine";
      s.message = "Descargando Ollama (" + candidate.file_name + ")…";
      s.percent = 0;
    });
    const fs::path archive = cache / candidate.file_name;
    if (auto fetched = download(app, candidate, cache, archive); !fetched) {
      log_line("Descarga fallida (" + candidate.url + "): " + fetched.error());
      last_error = fetched.error();
      continue;
    }
    // Nothing is unpacked before it matches the checksum list of the release it came from.
    platform::Status unpacked = verify_release_archive(archive, candidate.url, candidate.file_name);
    // A failed check is logged and reported as an extraction failure carrying the check's own
    // text.
    if (!unpacked) {
      // A foreign or damaged archive is not kept in the cache either.
      std::error_code ignored;
      fs::remove(archive, ignored);
    } else {
      unpacked = extract_archive(app, archive, engine);
    }
    if (!unpacked) {
      log_line("Extracción fallida: " + unpacked.error());
      last_error = unpacked.error();
      continue;
    }
    if (auto found = find_ollama_exe(engine)) {
      log_line("Binario portable listo: " + platform::path_text(*found));
      return *found;
    }
    // The archive unpacked but held no executable, so the next candidate is tried.
    last_error = "el archivo de Ollama no contenía el binario esperado";
  }
  return platform::make_error(last_error);
}

}  // namespace launcher::tolvenia
