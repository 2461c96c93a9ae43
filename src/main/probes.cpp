/*
 * Probes the backend on loopback over HTTP and publishes when it is ready. A probe needs a 200
 * from the health address, no report of a missing interface index, and a 200 root page that
 * contains an HTML marker. backend_health_thread polls the health address, then hands the window
 * over to the splash page. ui_ready_thread repeats full probes until one succeeds and then marks
 * the backend ready. Each probe's diagnostic is stored in LastProbe, and status changes go through
 * publish_status, which leaves a "blocked" phase in place and only clears can_continue.
 */
#include "main/probes.h"

#include "main/handover.h"
#include "main/paths.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http.h"

namespace launcher {

namespace {
std::string base_url(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The first `count` characters (code points) of the text.
std::string head_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte; a stray continuation byte (0x80 to 0xBF) counts as a
    // two-byte start.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
    ++chars;
  }
  // The last sequence may claim bytes past the end of the text, so the cut is clamped to the
  // text's size.
  return text.substr(0, std::min(i, text.size()));
}

bool shutting_down(const shell::AppHandle& app) {
  return app.state<ShutdownState>().flag.load();
}

void set_last_probe(const shell::AppHandle& app, const std::string& diagnostic) {
  *app.state<LastProbe>().text.lock() = diagnostic;
}

// The root page's head shown in a failed probe, in characters, and the most bytes they take.
constexpr std::size_t kHeadChars = 120;
// UTF-8 takes at most 4 bytes per code point, so 120 characters fit in 480 bytes.
constexpr std::size_t kHeadBytes = kHeadChars * 4;

// Bodies are read whole up to this size.
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

platform::HttpRequest get(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  return request;
}

bool has_html_marker(std::string_view text) {
  return text.find("<!DOCTYPE") != std::string_view::npos ||
         text.find("<html") != std::string_view::npos;
}

// The root page, read until it shows it is HTML and its head is in (or up to the limit); a body
// that breaks midway counts as empty.
platform::Result<platform::HttpResponse> read_root(const std::string& url) {
  std::size_t searched = 0;
  bool marked = false;
  auto enough = [&](std::string_view body) {
    // Only what is new, with room for a marker that straddles two pieces.
    const std::size_t from = searched > 8 ? searched - 8 : 0;
    searched = body.size();
    marked = marked || has_html_marker(body.substr(from));
    // Reading stops once a marker has been seen and at least 480 bytes are in; otherwise it goes
    // on up to 10 MiB.
    return marked && body.size() >= kHeadBytes;
  };
  auto root = platform::http_read(get(url), kMaxBody, enough);
  // With the body cleared, the caller finds no marker and reports the page as not HTML.
  if (root && root->body_error) root->body.clear();
  return root;
}
}  // namespace

Probe probe_backend(uint16_t port) {
  const std::string base = base_url(port);
  auto health = platform::http_headers(get(base + "/api/health"));
  if (!health) return {"GET /api/health error: " + health.error(), false};
  if (health->status != 200) {
    return {"GET /api/health status " + std::to_string(health->status), false};
  }

  // Any failure of this request is ignored; only a complete 200 body is inspected, with both JSON
  // spacings checked.
  auto ui = platform::http_read(get(base + "/api/desktop-ui"), kMaxBody);
  if (ui && ui->status == 200 && !ui->body_error && !ui->body_cut) {
    const std::string body = platform::utf8_lossy(ui->body);
    log_line("/api/desktop-ui: " + body);
    if (body.find("\"indexExists\":false") != std::string::npos ||
        body.find("\"indexExists\": false") != std::string::npos) {
      return {
          "sidecar sin app/index.html empaquetado (rebuild con build-backend: el empaquetador "
          "del backend debe incluir app/index.html)",
          false};
    }
  }

  auto root = read_root(base + "/");
  if (!root) return {"GET / error: " + root.error(), false};
  const std::string body = platform::utf8_lossy(root->body);
  // The marker is searched for in the UTF-8 text converted from the root page's bytes.
  if (root->status == 200 && has_html_marker(body)) {
    return {"health 200 + HTML en /", true};
  }
  return {"GET / status " + std::to_string(root->status) +
              " (no HTML). head=" + head_chars(body, kHeadChars),
          false};
}

void backend_health_thread(shell::AppHandle app, uint16_t port) {
  const std::string url = base_url(port) + "/api/health";
  // 120 attempts 500 ms apart wait about a minute, plus the time the requests themselves take.
  for (int attempt = 0; attempt < 120; ++attempt) {
    if (shutting_down(app)) break;
    auto r = platform::http_headers(get(url));
    if (r && r->status == 200) {
      log_line("GET /api/health 200 — sidecar arriba");
      platform::Status opened = open_splash_on_backend(app, port);
      if (!opened) log_line("open_splash_on_backend: " + opened.error());
      return;
    }
    if (r) {
      log_line("GET /api/health status " + std::to_string(r->status));
    } else {
      log_line("GET /api/health error: " + r.error());
    }
    platform::sleep_ms(500);
  }
  // During shutdown the wait ends without logging or changing the status.
  if (shutting_down(app)) return;
  log_line("ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)");
  // After the wait fails, the status moves to "loading-ui" with percent -1 (no percentage) and no
  // backend error, unless the phase is "blocked".
  publish_status(app, [](AppStatus& s) {
    if (s.phase == "blocked") {
      s.can_continue = false;
      return;
    }
    s.phase = "loading-ui";
    s.message = "Cargando la aplicación...";
    s.percent = -1;
    s.backend_error.reset();
  });
}

void ui_ready_thread(shell::AppHandle app, uint16_t port) {
  // 3600 attempts 500 ms apart wait about thirty minutes; when they run out, nothing is published.
  for (int attempt = 0; attempt < 3600; ++attempt) {
    if (shutting_down(app)) return;
    Probe probe = probe_backend(port);
    // Stored on every attempt, so LastProbe always holds the latest reason.
    set_last_probe(app, probe.diagnostic);
    if (probe.ok) {
      log_line("sidecar listo: " + probe.diagnostic);
      mark_backend_ready(app, port);
      return;
    }
    platform::sleep_ms(500);
  }
}

// A single probe with no retries; the result also says whether the ready status was published.
bool try_mark_backend_ready(const shell::AppHandle& app, uint16_t port) {
  Probe probe = probe_backend(port);
  set_last_probe(app, probe.diagnostic);
  log_line("probe try_mark_backend_ready: " + probe.diagnostic);
  if (probe.ok) mark_backend_ready(app, port);
  return probe.ok;
}

void mark_backend_ready(const shell::AppHandle& app, uint16_t port) {
  std::string url = base_url(port) + "/";
  publish_status(app, [&](AppStatus& s) {
    if (s.phase == "blocked") {
      s.can_continue = false;
      return;
    }
    s.backend_url = url;
    s.can_continue = true;
    s.backend_error.reset();
    // The address and can_continue are set either way; the phase becomes "ready" only once
    // ollama_done is true.
    if (s.ollama_done) {
      s.phase = "ready";
      s.percent = 100;
      s.message = "Abriendo la aplicación...";
    }
  });
}

}  // namespace launcher
