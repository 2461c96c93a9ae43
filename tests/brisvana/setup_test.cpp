// The second program's setup: the engine port chosen for each state of 11434, the backend's
// environment built from it, the order of the steps and a refused machine. Real sockets and the
// stand-in backend and engine, one network namespace per test.
#include "main/brisvana/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "brisvana/brisvana_fixture.h"
#include "main/brisvana/shutdown.h"
#include "main/brisvana/states.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/net.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"

namespace fs = std::filesystem;
using brisvana_test::brisvana_options;
using brisvana_test::ClockScope;
using brisvana_test::CountingTime;
using brisvana_test::EngineApi;
using launcher::brisvana::choose_engine_port;
using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::RunningEngine;

namespace {

// The six pauses of 500 that a listener on 11434 gets when it never answers as an engine, before a
// spare port is taken.
const std::vector<long long> kSixPauses(6, 500);

struct Choice {
  uint16_t port;
  bool healthy;
  std::vector<long long> pauses;
};

// Runs choose_engine_port under a counting clock and returns the port, the healthy flag and every
// pause it made.
Choice choose() {
  auto clock = std::make_shared<CountingTime>();
  ClockScope scope(clock);
  const auto choice = choose_engine_port();
  return {choice.port, choice.engine_already_healthy, clock->pauses()};
}

// A 200 on the first probe means the port is used at once, with no pause.
TEST(EnginePort, EngineAnsweringOn11434IsUsedAtOnce) {
  EngineApi engine(11434, {200});
  ASSERT_TRUE(engine.bound());
  const Choice c = choose();
  EXPECT_EQ(c.port, 11434);
  EXPECT_TRUE(c.healthy);
  EXPECT_TRUE(c.pauses.empty());
}

// With 11434 free, it is chosen for the launcher's own engine: not healthy, and with no pause.
TEST(EnginePort, NothingListeningGives11434WithoutAPause) {
  const Choice c = choose();
  EXPECT_EQ(c.port, 11434);
  EXPECT_FALSE(c.healthy);
  EXPECT_TRUE(c.pauses.empty());
}

TEST(EnginePort, EngineStillStartingIsWaitedForUntilItAnswers) {
  // The first probe and those after the first two pauses find it not ready.
  EngineApi engine(11434, {503, 503, 503, 200});
  ASSERT_TRUE(engine.bound());
  const Choice c = choose();
  EXPECT_EQ(c.port, 11434);
  EXPECT_TRUE(c.healthy);
  // Four probes of /api/tags with three pauses between them: the answers 503, 503, 503 and 200
  // come in turn.
  EXPECT_EQ(c.pauses, std::vector<long long>(3, 500));
  EXPECT_EQ(engine.tags_calls(), 4u);
}

TEST(EnginePort, SilentForeignListenerGivesTheFirstSparePort) {
  // The listener is bound but never accepts or answers. After six pauses, the first spare port,
  // 11435, is taken.
  auto foreign = platform::TcpListener::bind_loopback(11434);
  ASSERT_TRUE(foreign);
  const Choice c = choose();
  EXPECT_EQ(c.port, 11435);
  EXPECT_FALSE(c.healthy);
  EXPECT_EQ(c.pauses, kSixPauses);
}

TEST(EnginePort, SpareRangeTakenGivesASystemPort) {
  // A 404 counts as a foreign service on 11434, just as silence does.
  EngineApi foreign(11434, {404});
  ASSERT_TRUE(foreign.bound());
  std::vector<platform::TcpListener> taken;
  for (uint16_t p = 11435; p <= 11450; ++p) {
    auto l = platform::TcpListener::bind_loopback(p);
    ASSERT_TRUE(l);
    // The listeners stay in the vector so that 11435 through 11450 remain bound while the port is
    // chosen.
    taken.push_back(std::move(*l));
  }
  const Choice c = choose();
  // With the whole spare range taken, the port comes from outside 11434–11450.
  EXPECT_TRUE(c.port < 11434 || c.port > 11450) << c.port;
  EXPECT_FALSE(c.healthy);
  EXPECT_EQ(c.pauses, kSixPauses);
}

nlohmann::json backend_env(LauncherHarness& h, const fs::path& dump) {
  // Waits until the dump is complete JSON, then parses it with exceptions turned off.
  EXPECT_TRUE(LauncherHarness::wait_until([&] { return nlohmann::json::accept(read_text(dump)); }));
  return nlohmann::json::parse(read_text(dump), nullptr, false);
}

TEST(Setup, RunningEngineIsHandedToBackendAndBootstrapAndNeverStopped) {
  RunningEngine engine;
  ASSERT_TRUE(engine.wait_up());
  LauncherHarness h(brisvana_options());
  const fs::path dump = h.appdata() / "env.json";
  h.env().set("STANDIN_BACKEND_ENV_DUMP", dump.string());
  h.start();

  const auto env = backend_env(h, dump);
  EXPECT_EQ(env["PORT"], "7860");
  EXPECT_EQ(env["DATA_DIR"], h.data_dir().string());
  EXPECT_EQ(env["QUIMBREL_DESKTOP"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["OLLAMA_URL"], "http://127.0.0.1:11434");
  EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:11434");
  // The backend gets no OLLAMA_MODELS when the engine was already running.
  EXPECT_TRUE(env["OLLAMA_MODELS"].is_null());
  EXPECT_EQ(env["OLLAMA_MODEL"], "llama3.2:3b");
  EXPECT_EQ(env["OLLAMA_PROFILE"], "completo");
  EXPECT_EQ(h.app().state<launcher::brisvana::OllamaPort>().port, 11434);

  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] { return launcher::current_status_copy(h.app()).phase == "ready"; },
      std::chrono::seconds(60)))
      << h.log();
  const std::string log = h.log();
  const auto port_line = log.find("Puerto backend elegido: 7860\n");
  const auto engine_line = log.find("Ollama HTTP http://127.0.0.1:11434 (ya saludable=true)\n");
  const auto env_line = log.find(
      "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=llama3.2:3b "
      "OLLAMA_PROFILE=completo (agentes deben usar este si su modelo no esta)\n");
  ASSERT_NE(env_line, std::string::npos) << log;
  // The log order must be: the backend port line, then the engine line, then the sidecar env line.
  EXPECT_LT(port_line, engine_line);
  EXPECT_LT(engine_line, env_line);
  EXPECT_NE(log.find("Usando Ollama ya en marcha en http://127.0.0.1:11434 (no se registra PID "
                     "propio)\n"),
            std::string::npos);
  EXPECT_NE(log.find("Componente moondream listo.\n"), std::string::npos);
  EXPECT_EQ(read_text(h.data_dir() / "ollama" / "active_model.txt"), "llama3.2:3b");

  // The engine was not started by the launcher, so the shutdown writes no kill_ollama_child line
  // and the engine keeps running.
  launcher::brisvana::shutdown_app(h.app(), "prueba");
  EXPECT_FALSE(fs::exists(h.data_dir() / "ollama" / "owned.pid"));
  EXPECT_EQ(h.log().find("kill_ollama_child"), std::string::npos);
  EXPECT_TRUE(engine.alive());
}

TEST(Setup, RefusedMachineIsToldInLogAndStatusWhileTheBackendStillStarts) {
  // The bootstrap publishes the refusal again, clearing canContinue: the backend is held back
  // until it has, so that it answers later whatever the machine's pace.
  testing_support::TempDir sidecar;
  const fs::path gate = sidecar.path() / "go";
  auto options = brisvana_options(true, 4.0);
  // gated_backend_dir makes the backend wait until the gate file exists.
  options.sidecar_dir = testing_support::gated_backend_dir(sidecar.path(), gate);
  LauncherHarness h(options);
  h.start();
  const std::string refusal =
      "Este equipo no cumple el mínimo. Se midieron 4.0 GB de RAM y se necesitan al menos 8 GB.";
  const bool refused_twice = LauncherHarness::wait_until(
      [&] { return testing_support::status_phase_count(h.headless(), "blocked") == 2; });
  // The gate is opened before the assertion, so the backend is never left waiting when the
  // assertion fails.
  std::ofstream(gate).close();
  ASSERT_TRUE(refused_twice) << "the setup and the bootstrap each publish the refusal\n" << h.log();
  ASSERT_TRUE(h.wait_for_log(refusal + "\n"));
  // Even on a refused machine, the backend child is started.
  EXPECT_TRUE(h.app().state<launcher::BackendState>().child.lock()->has_value());
  // Its interface answers: the address is set and the page may go on, the phase stays.
  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] { return launcher::current_status_copy(h.app()).can_continue; }));
  const auto s = launcher::current_status_copy(h.app());
  EXPECT_EQ(s.phase, "blocked");
  EXPECT_EQ(s.message, refusal);
  EXPECT_EQ(s.backend_url, "http://127.0.0.1:7860/");
  EXPECT_FALSE(s.ollama_done);
  // The refused machine gets llama3.2:1b, where the accepted machine in the previous test got
  // llama3.2:3b.
  EXPECT_EQ(read_text(h.data_dir() / "ollama" / "active_model.txt"), "llama3.2:1b");
}

}  // namespace
