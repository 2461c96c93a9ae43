// An answer's status is known when its headers end: the engine check and the backend's health
// requests never wait for a body, and the root page is read only as far as its check needs, a
// body that breaks counting as empty. Loopback servers that send their headers and then stall,
// break off or never end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "main/engine.h"
#include "main/probes.h"
#include "support/bounds.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"

using testing_support::LauncherHarness;
using testing_support::LocalWebServer;
using namespace std::chrono_literals;

namespace {

// Silence after the headers, longer than a test may run: waiting for the body shows as a hang,
// which the guards below turn into a failure that names the call, the server stopped to let it go.
constexpr auto kStall = 10min;

TEST(StatusAtHeaders, EngineSlowWithItsBodyIsUp) {
  for (const char* kind : {"stalls", "never ends"}) {
    SCOPED_TRACE(kind);
    LocalWebServer engine(LocalWebServer::Scheme::Http);
    if (std::string(kind) == "stalls") {
      engine.serve_stall("/api/tags", kStall, R"({"models":[]})");
    } else {
      engine.serve_endless("/api/tags", R"({"models":[)");
    }
    engine.start(11434);
    testing_support::Watchdog guard("the engine check to end at the headers",
                                    [&] { engine.stop(); });
    EXPECT_TRUE(launcher::ollama_api_up());
  }
}

TEST(StatusAtHeaders, ProbeJudgesHealthByItsStatusAndTheRootByWhatItCanRead) {
  const std::string page = "<!DOCTYPE html><html><body>app</body></html>";
  struct Case {
    std::string name;
    std::function<void(LocalWebServer&)> routes;
    bool ok;
    std::string diagnostic;
  };
  const std::vector<Case> cases{
      {"health stalls after its headers",
       [&](LocalWebServer& s) {
         s.serve_stall("/api/health", kStall, "ok");
         s.serve_fixed("/", page);
       },
       true, "health 200 + HTML en /"},
      {"health never ends",
       [&](LocalWebServer& s) {
         s.serve_endless("/api/health", "ok ");
         s.serve_fixed("/", page);
       },
       true, "health 200 + HTML en /"},
      {"health breaks after its headers",
       [&](LocalWebServer& s) {
         s.serve_cut("/api/health", 100, 10);
         s.serve_fixed("/", page);
       },
       true, "health 200 + HTML en /"},
      {"desktop-ui never ends",
       [&](LocalWebServer& s) {
         s.serve_fixed("/api/health", "ok");
         s.serve_endless("/api/desktop-ui", R"({"indexExists": false, )");
         s.serve_fixed("/", page);
       },
       true, "health 200 + HTML en /"},
      {"root breaks midway",
       [](LocalWebServer& s) {
         s.serve_fixed("/api/health", "ok");
         s.serve_cut("/", 1000, 300);
       },
       false, "GET / status 200 (no HTML). head="},
      {"root never ends",
       [](LocalWebServer& s) {
         s.serve_fixed("/api/health", "ok");
         s.serve_endless("/", "<!DOCTYPE html><p>more</p>");
       },
       true, "health 200 + HTML en /"},
      {"root larger than a whole read",
       [&](LocalWebServer& s) {
         s.serve_fixed("/api/health", "ok");
         s.serve_fixed("/", page + std::string(11 * 1024 * 1024, ' '));
       },
       true, "health 200 + HTML en /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalWebServer backend(LocalWebServer::Scheme::Http);
    c.routes(backend);
    backend.start();

    const auto probe = [&] {
      testing_support::Watchdog guard("the probe to end", [&] { backend.stop(); });
      return launcher::probe_backend(backend.port());
    }();

    EXPECT_EQ(probe.ok, c.ok);
    EXPECT_EQ(probe.diagnostic, c.diagnostic);
  }
}

TEST(StatusAtHeaders, HealthWaiterHandsOverOnAStatusWhoseBodyStalls) {
  LocalWebServer backend(LocalWebServer::Scheme::Http);
  backend.serve_stall("/api/health", kStall, "ok");
  backend.start();
  LauncherHarness h({.run_setup = false});
  h.start();

  {
    testing_support::Watchdog guard("the health waiter to end at the headers",
                                    [&] { backend.stop(); });
    launcher::backend_health_thread(h.app(), backend.port());
  }

  const std::string log = h.log();
  EXPECT_EQ(log.rfind("GET /api/health 200 — sidecar arriba\n", 0), 0u) << log;
}

}  // namespace
