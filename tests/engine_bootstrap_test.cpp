// The AI engine bootstrap from its start to its finish: the two shutdown checks, the refused
// machine, the pulls of the chosen tier and the hand-over to readiness. Real stand-in engine, a
// small backend in this process, real files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "main/engine.h"
#include "main/paths.h"
#include "main/states.h"
#include "main/status.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"

namespace fs = std::filesystem;
using testing_support::EngineEnv;
using testing_support::HarnessOptions;
using testing_support::LauncherHarness;
using testing_support::lines_of;
using testing_support::read_text;
using testing_support::RunningEngine;
using testing_support::status_events;

namespace {

constexpr uint16_t kBackendPort = 7860;

// A backend that serves its user interface.
class ReadyBackend {
 public:
  // Health answers 200 with JSON and the root answers with HTML, the two checks named in the
  // "health 200 + HTML en /" line; EXPECT_TRUE stands in for ASSERT_TRUE, which cannot be used in
  // a constructor.
  ReadyBackend() {
    server_.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><body>app</body></html>", "text/html");
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", kBackendPort));
    serving_.emplace(server_);
  }

 private:
  httplib::Server server_;
  // Declared after server_, so it is destroyed first and the serving thread ends while the server
  // it runs still exists.
  std::optional<testing_support::ServerThread> serving_;
};

// RAM alone picks the profile in these tests: 4.0 GB gives Liviano with llama3.2:1b, refused below
// the 8 GB minimum, and 16.0 GB gives Completo with llama3.2:3b.
HarnessOptions machine(double ram_gb) {
  HarnessOptions options = testing_support::no_setup();
  options.ram_gb = ram_gb;
  return options;
}

// No engine on the machine, none on PATH, and a release host that refuses at once.
void no_engine_anywhere(LauncherHarness& h) {
  h.env().set("PATH", "/usr/bin:/bin");
  launcher::set_engine_release_source(
      launcher::EngineReleaseSource{"http://127.0.0.1:9/latest", "http://127.0.0.1:9/dl", {}});
}

// The status mutex stays locked while change runs and is released on return, so change must not
// call anything that takes the same lock.
void set_status(LauncherHarness& h, const std::function<void(launcher::AppStatus&)>& change) {
  auto guard = h.app().state<shell::Mutex<launcher::AppStatus>>().lock();
  change(*guard);
}

// The two lines every finish writes, the first on entry and the second after the probe.
const std::string kFinishLine = "== finish_ollama_bootstrap (post extra_models del perfil)";
const std::string kDoneLine =
    "ollama_done=true; splash espera can_continue y luego location.replace('/')";

// With the flag already set, the bootstrap returns before its first log line or status write, so
// not even the data directory is created.
TEST(Bootstrap, ShutdownBeforeStartDoesNothing) {
  LauncherHarness h(machine(16));
  h.app().state<launcher::ShutdownState>().flag = true;

  launcher::ollama_bootstrap(h.app(), kBackendPort);

  EXPECT_FALSE(fs::exists(h.data_dir())) << "no log line, no status file";
  EXPECT_TRUE(status_events(h.headless()).empty());
}

TEST(Bootstrap, RefusedMachineLooksForNoEngine) {
  LauncherHarness h(machine(4.0));
  // A search or a download would leave its own log lines.
  no_engine_anywhere(h);
  const auto requests = h.appdata() / "engine-requests.log";
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_REQUEST_LOG", requests.string()}});
  ASSERT_TRUE(engine.wait_up());

  launcher::ollama_bootstrap(h.app(), kBackendPort);

  const std::string refusal =
      "Este equipo no cumple el mínimo. Se midieron 4.0 GB de RAM y se necesitan al menos 8 GB.";
  EXPECT_EQ(lines_of(h.log()),
            (std::vector<std::string>{"perfil Liviano (4.0 GB RAM) modelo=llama3.2:1b extras=[]",
                                      refusal}));
  const auto profile =
      nlohmann::json::parse(read_text(launcher::engine_dir() / "active_profile.json"));
  EXPECT_EQ(profile["access"], "block");
  EXPECT_EQ(profile["id"], "liviano");
  EXPECT_EQ(read_text(launcher::engine_dir() / "active_model.txt"), "llama3.2:1b\n");

  const auto events = status_events(h.headless());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(testing_support::status_payloads(h.headless()).front(),
            R"({"phase":"blocked","message":")" + refusal +
                R"(","percent":-1,"backendUrl":null,"canContinue":false,"ollamaDone":false})");
  EXPECT_EQ(read_text(requests), "") << "no request to the engine";
}

TEST(Bootstrap, EngineRunningAndBackendReadyEndsReady) {
  LauncherHarness h(machine(16.0));
  RunningEngine engine;
  ASSERT_TRUE(engine.wait_up());
  ReadyBackend backend;

  launcher::ollama_bootstrap(h.app(), kBackendPort);

  const std::string m = "llama3.2:3b";
  const std::string perfil = "perfil Completo (16.0 GB RAM) modelo=llama3.2:3b extras=[]";
  std::vector<std::string> expected{
      perfil,
      "== Flormeta: bootstrap Ollama portable (sin MSI, sin reinicio) ==",
      "Ollama del sistema ya responde en :11434 (no se detendra al cerrar)",
      perfil,
  };
  const auto pull = testing_support::default_pull_lines(m);
  expected.insert(expected.end(), pull.begin(), pull.end());
  expected.insert(
      expected.end(),
      {
          "Modelo " + m + " listo en /api/tags; chat debe usar este si el agente pide otro",
          "Modelo activo (RAM): " + m + " extras=[]",
          "bootstrap Ollama terminado; la app continua sin reiniciar",
          kFinishLine,
          "probe try_mark_backend_ready: health 200 + HTML en /",
          kDoneLine,
      });
  EXPECT_EQ(lines_of(h.log()), expected);

  const auto events = status_events(h.headless());
  // Three fixed opening events, the pull's events, then the model at 100 with two more after it,
  // the last one "ready".
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0]["message"], "Verificando el motor de IA (Ollama)...");
  EXPECT_EQ(events[1]["message"], "Usando Ollama del sistema (ya en ejecucion).");
  EXPECT_EQ(events[2]["message"], "Descargando el modelo " + m + " (solo la primera vez)...");
  EXPECT_EQ(events[2]["phase"], "downloading");
  // The pull's lines, then the model is ready at 100 with the phase the pull left.
  const auto& ready_model = events[events.size() - 3];
  EXPECT_EQ(ready_model["message"], "Modelo " + m + " listo.");
  EXPECT_EQ(ready_model["percent"], 100);
  EXPECT_EQ(ready_model["phase"], "downloading");
  const std::string last = testing_support::status_payloads(h.headless()).back();
  EXPECT_EQ(last, R"({"phase":"ready","message":"Abriendo la aplicación...","percent":100,)"
                  R"("backendUrl":"http://127.0.0.1:7860/","canContinue":true,"ollamaDone":true})");
  // The status file on disk holds exactly the last payload sent.
  EXPECT_EQ(read_text(h.data_dir() / "desktop_status.json"), last);
  const auto profile =
      nlohmann::json::parse(read_text(launcher::engine_dir() / "active_profile.json"));
  EXPECT_EQ(profile["access"], "ok");
  EXPECT_EQ(profile["id"], "completo");
}

// The override value has spaces and a capital letter, yet it lets a 4.0 GB machine pull the first
// tier; with no backend listening, the run ends in "loading-ui" with the engine done.
TEST(Bootstrap, OverrideOnASmallMachinePullsTheFirstTier) {
  LauncherHarness h(machine(4.0));
  h.env().set("FLORMETA_ALLOW_LOW_RAM", " Yes ");
  RunningEngine engine;
  ASSERT_TRUE(engine.wait_up());

  launcher::ollama_bootstrap(h.app(), kBackendPort);

  const std::string log = h.log();
  EXPECT_NE(log.find("Modelo llama3.2:1b listo en /api/tags"), std::string::npos) << log;
  const auto status = launcher::current_status_copy(h.app());
  EXPECT_TRUE(status.ollama_done);
  EXPECT_EQ(status.phase, "loading-ui");
}

// With no engine found, the pulls are skipped, the finish still runs, and the earlier
// backend_error is cleared to nullopt while the probe's error is only logged.
TEST(Bootstrap, EngineNotObtainedSkipsPullsAndStillFinishes) {
  LauncherHarness h(machine(16.0));
  no_engine_anywhere(h);
  set_status(h, [](launcher::AppStatus& s) { s.backend_error = "fallo anterior"; });

  launcher::ollama_bootstrap(h.app(), kBackendPort);

  const auto log = lines_of(h.log());
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[log.size() - 6], "Omitiendo pull: API Ollama no disponible");
  EXPECT_EQ(log[log.size() - 5], "bootstrap Ollama terminado; la app continua sin reiniciar");
  EXPECT_EQ(log[log.size() - 4], kFinishLine);
  EXPECT_EQ(log[log.size() - 3].rfind("probe try_mark_backend_ready: GET /api/health error: ", 0),
            0u);
  // The diagnosis of the probe is quoted, not shown.
  EXPECT_EQ(log[log.size() - 2].rfind("UI aun no lista (se sigue esperando, sin mostrar el error): "
                                      "GET /api/health error: http://127.0.0.1:7860/api/health: ",
                                      0),
            0u)
      << log[log.size() - 2];
  EXPECT_EQ(log.back(), kDoneLine);
  EXPECT_EQ(h.log().find("Descargando el modelo"), std::string::npos);
  EXPECT_EQ(launcher::current_status_copy(h.app()).backend_error, std::nullopt);
  EXPECT_EQ(testing_support::status_payloads(h.headless()).back(),
            R"({"phase":"loading-ui","message":"Cargando la aplicación...","percent":-1,)"
            R"("backendUrl":null,"canContinue":false,"ollamaDone":true})");
}

// The listener sets the shutdown flag as soon as the system-engine status is sent; the bootstrap
// then stops before any pull, so that line ends the log and that message stays the status.
TEST(Bootstrap, ShutdownDuringTheEngineStepEndsBeforeThePulls) {
  LauncherHarness h(machine(16.0));
  RunningEngine engine;
  ASSERT_TRUE(engine.wait_up());
  shell::AppHandle app = h.app();
  app.listen("status", [app](const std::string& payload) {
    if (payload.find("Usando Ollama del sistema") != std::string::npos) {
      app.state<launcher::ShutdownState>().flag = true;
    }
  });

  launcher::ollama_bootstrap(app, kBackendPort);

  EXPECT_EQ(lines_of(h.log()).back(),
            "Ollama del sistema ya responde en :11434 (no se detendra al cerrar)");
  EXPECT_EQ(launcher::current_status_copy(app).message,
            "Usando Ollama del sistema (ya en ejecucion).");
}

// ---- the finish on its own ----

TEST(FinishBootstrap, BackendUrlAlreadySetIsKept) {
  // A preset backend_url survives the finish, which still moves to "ready" at 100 with ollama_done
  // set.
  LauncherHarness h(machine(16.0));
  set_status(h, [](launcher::AppStatus& s) {
    s.can_continue = true;
    s.backend_url = "http://127.0.0.1:7999/";
  });

  launcher::finish_ollama_bootstrap(h.app(), kBackendPort);

  const auto status = launcher::current_status_copy(h.app());
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.percent, 100);
  EXPECT_EQ(status.message, "Abriendo la aplicación...");
  EXPECT_EQ(status.backend_url, "http://127.0.0.1:7999/");
  EXPECT_TRUE(status.ollama_done);
}

// With can_continue set and no URL yet, the finish builds the URL from the port it is given.
TEST(FinishBootstrap, MissingBackendUrlIsFilledWhenTheUiCanBeEntered) {
  LauncherHarness h(machine(16.0));
  set_status(h, [](launcher::AppStatus& s) { s.can_continue = true; });

  launcher::finish_ollama_bootstrap(h.app(), kBackendPort);

  EXPECT_EQ(launcher::current_status_copy(h.app()).backend_url, "http://127.0.0.1:7860/");
}

// A "blocked" phase makes the finish log only its first line and send one status in which both
// flags are cleared, though both were true and a ready backend was listening.
TEST(FinishBootstrap, BlockedPhaseClearsBothFlagsWithoutProbing) {
  LauncherHarness h(machine(16.0));
  ReadyBackend backend;
  set_status(h, [](launcher::AppStatus& s) {
    s.phase = "blocked";
    s.message = "bloqueado";
    s.can_continue = true;
    s.ollama_done = true;
  });

  launcher::finish_ollama_bootstrap(h.app(), kBackendPort);

  EXPECT_EQ(lines_of(h.log()), std::vector<std::string>{kFinishLine});
  const auto events = status_events(h.headless());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "blocked");
  EXPECT_EQ(events[0]["message"], "bloqueado");
  EXPECT_EQ(events[0]["canContinue"], false);
  EXPECT_EQ(events[0]["ollamaDone"], false);
}

// The health handler turns the phase to "blocked" during the probe and answers 503; the finish
// still writes its done line, but both flags end false and no "UI aun no lista" line is logged.
TEST(FinishBootstrap, BlockedDuringTheProbeClearsBothFlags) {
  LauncherHarness h(machine(16.0));
  shell::AppHandle app = h.app();
  // The phase turns "blocked" while the backend is being probed.
  httplib::Server server;
  server.Get("/api/health", [app](const httplib::Request&, httplib::Response& res) {
    // The handler takes the status lock itself, so the test would hang if the finish held that
    // lock during its request.
    auto guard = app.state<shell::Mutex<launcher::AppStatus>>().lock();
    guard->phase = "blocked";
    res.status = 503;
  });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", kBackendPort));
  {
    // The scope stops the server before the status is read, so the handler cannot change the
    // status after the finish returns.
    testing_support::ServerThread serving(server);
    launcher::finish_ollama_bootstrap(app, kBackendPort);
  }

  const auto status = launcher::current_status_copy(app);
  EXPECT_EQ(status.phase, "blocked");
  EXPECT_FALSE(status.can_continue);
  EXPECT_FALSE(status.ollama_done);
  const auto log = lines_of(h.log());
  EXPECT_EQ(log.back(), kDoneLine);
  EXPECT_EQ(h.log().find("UI aun no lista"), std::string::npos);
}

}  // namespace
