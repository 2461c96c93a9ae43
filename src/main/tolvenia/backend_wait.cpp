#include "main/tolvenia/backend_wait.h"

#include <string>

#include "main/tolvenia/status.h"
#include "main/tolvenia/text.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace launcher::tolvenia {

namespace {
std::string base_url(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}
}  // namespace

bool wait_backend_health(uint16_t port, uint32_t tries) {
  platform::HttpRequest request;
  request.url = base_url(port) + "/api/health";
  for (uint32_t failed = 0;;) {
    // The status is all the wait needs: a body that is slow, or never ends, holds nothing up.
    auto answer = platform::http_headers(request);
    if (answer && answer->status == 200) return true;
    platform::sleep_ms(500);
    if (++failed >= tries) return false;
  }
}

void mark_backend_ready(const shell::AppHandle& app, uint16_t port) {
  const std::string url = base_url(port) + "/ui/";
  publish_status(app, [&](AppStatus& s) {
    if (s.phase == "blocked") {
      s.can_continue = false;
      return;
    }
    s.backend_url = url;
    s.can_continue = true;
    if (!s.ollama_done) return;
    s.phase = "ready";
    // Only A-Z lower-case into the letters of "no se pudo" (no other character's lower case
    // holds them), so ASCII lower-casing finds what full Unicode lower-casing would.
    if (ascii_lower(s.message).find("no se pudo") == std::string::npos) {
      s.message = "Servicios listos.";
    }
  });
}

void backend_health_thread(shell::AppHandle app, uint16_t port) {
  if (wait_backend_health(port, 3600)) mark_backend_ready(app, port);
}

}  // namespace launcher::tolvenia
