// The bodies the backend probe reads (/api/desktop-ui and /): the input gives their statuses
// and, split at the first NUL byte, the two bodies. Reached through probe_backend(). The
// diagnostic stays valid UTF-8 and short whatever the body, and a status that carries it as
// its error is still a whole JSON record.
#include <mutex>
#include <string>

#include "main/probes.h"
#include "main/status.h"
#include "platform/env.h"
#include "support/fuzz_app.h"
#include "support/loopback_server.h"

namespace {
constexpr uint16_t kPort = 7860;
constexpr int kStatuses[] = {200, 200, 204, 404, 503};
std::mutex g_mutex;
fuzzing::Answer g_ui, g_root;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::LoopbackServer backend(kPort, [](const std::string& path) {
    std::lock_guard lock(g_mutex);
    if (path == "/api/health") return fuzzing::Answer{200, "ok"};
    return path == "/api/desktop-ui" ? g_ui : g_root;
  });
  if (size < 2) return 0;
  const auto& app = fuzzing::status_checking_app();
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto split = rest.find('\0');
  {
    std::lock_guard lock(g_mutex);
    g_ui = {kStatuses[data[0] % 5], rest.substr(0, split)};
    g_root = {kStatuses[data[1] % 5], split == std::string::npos ? "" : rest.substr(split + 1)};
  }
  const launcher::Probe probe = launcher::probe_backend(kPort);
  if (!platform::is_valid_utf8(probe.diagnostic)) {
    fuzzing::finding("diagnostic not UTF-8", probe.diagnostic);
  }
  // The diagnostic quotes at most the head of a body.
  if (probe.diagnostic.size() > 1024) fuzzing::finding("diagnostic grows with the body", "");
  if (probe.ok && kStatuses[data[1] % 5] != 200) fuzzing::finding("ok without a page", rest);
  launcher::AppStatus status = launcher::initial_status();
  status.backend_error = probe.diagnostic;
  fuzzing::check_status_json(launcher::status_to_json(status));
  (void)app;
  fuzzing::clear_log();
  return 0;
}
