// The second program's engine bootstrap: every failure road ends in "warning" with ollamaDone
// false and the message carried in backendError; the refused machine; an engine already answering.
// Real stand-in tools, engine and files; a clock that takes pauses at a hundredth.
#include "main/brisvana/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brisvana/brisvana_fixture.h"
#include "main/brisvana/download.h"
#include "main/brisvana/shutdown.h"
#include "main/release_check.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/net.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"
#include "support/recording_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using brisvana_test::brisvana_options;
using brisvana_test::ClockScope;
using brisvana_test::CountingTime;
using launcher::brisvana::BootstrapInputs;
using testing_support::LauncherHarness;
using testing_support::RunningEngine;

namespace {

constexpr uint16_t kEnginePort = 11436;
// Log line that must follow the published message in every failure case. The loop checks the log
// order: the cause, then the message, then this line.
const std::string kFailedLine = "ollama_done=false; el fallo no se publica como 100%\n";

// Writes a shell script named ollama.exe into data_dir/ollama, where the bootstrap looks for an
// engine. The perms decide whether it can run: owner read and write without execute makes the
// start fail with permission denied.
void place_script_engine(LauncherHarness& h, const std::string& body, fs::perms perms) {
  const fs::path dir = h.data_dir() / "ollama";
  testing_support::write_script(dir, "ollama.exe", body);
  fs::permissions(dir / "ollama.exe", perms);
}

// Each case builds one road to failure on a fresh clock, tools folder and harness. It then checks
// the final status and the order of the lines in the log.
TEST(BootstrapFailure, EveryRoadEndsInWarningWithTheMessageAsError) {
  struct Case {
    const char* name;
    std::function<void(LauncherHarness&, const fs::path& tools)> arrange;
    // Passed as the last BootstrapInputs field. With true and nothing listening on kEnginePort,
    // the bootstrap logs an unhealthy API and skips the pull.
    bool engine_already_healthy;
    // Matched right after a newline, so it must start a log line. Only this prefix is compared,
    // not the whole line.
    std::string log_start;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no tool can download", [](LauncherHarness&, const fs::path&) {}, false,
       "Ollama portable no disponible: No se pudo descargar Ollama (",
       "No se pudo descargar Ollama. Revise logs/ollama.log."},
      {"an archive whose release cannot be confirmed",
       [](LauncherHarness&, const fs::path& tools) {
         testing_support::write_script(
             tools, "curl",
             "for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
             "printf 'PK not the engine' > \"$out\"\n");
       },
       false,
       "Ollama portable no disponible: ", "No se pudo descargar Ollama. Revise logs/ollama.log."},
      {"an engine that cannot be started",
       [](LauncherHarness& h, const fs::path&) {
         // No execute bit, so starting the engine fails with os error 13, as log_start expects.
         place_script_engine(h, "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
       },
       false, "No se pudo iniciar Ollama portable: Permission denied (os error 13)",
       "No se pudo iniciar Ollama. Revise logs/ollama.log."},
      {"an engine that never answers",
       [](LauncherHarness& h, const fs::path&) {
         // The process starts and keeps running but never serves /api/tags. The wait for it
         // therefore ends on the installed counting clock, and no answer ever arrives.
         place_script_engine(h, "exec /bin/sleep 600\n", fs::perms::owner_all);
       },
       false, "Ollama portable no respondio a /api/tags",
       "Ollama no respondio a tiempo. Revise logs/ollama.log."},
      {"an engine said to answer that no longer does", [](LauncherHarness&, const fs::path&) {},
       true, "API de Ollama no saludable; se omite pull",
       "Ollama no esta disponible. Revise logs/ollama.log."},
  };
  // A new clock, tools folder and harness for each case keep one case's files, PATH and status out
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<CountingTime>();
    // Declared before tools and h, so the counting clock stays installed while both exist.
    ClockScope scope(clock);
    testing_support::TempDir tools;
    LauncherHarness h(brisvana_options(false));
    h.env().set("PATH", tools.path().string());
    // Both release bases are .invalid hosts, so no real download can succeed.
    launcher::set_engine_release_source(
        launcher::EngineReleaseSource{"https://uno.invalid", "https://dos.invalid", {}});
    c.arrange(h, tools.path());

    launcher::brisvana::ollama_bootstrap(
        BootstrapInputs{h.app(), kEnginePort, 7860, c.engine_already_healthy});
    // Reset before any assertion, so an ASSERT that leaves the test early cannot leave this source
    // set for other tests.
    launcher::set_engine_release_source(std::nullopt);

    const auto s = launcher::current_status_copy(h.app());
    EXPECT_EQ(s.phase, "warning");
    EXPECT_EQ(s.percent, -1);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.backend_error, c.message);
    EXPECT_FALSE(s.ollama_done);
    const std::string log = h.log();
    // Each find gives npos when the text is absent. The ASSERT requires the cause to be present,
    // and the two EXPECT_LT checks require the published message and kFailedLine to come after it,
    // in that order.
    const auto cause = log.find("\n" + c.log_start);
    const auto published = log.find("\n" + c.message + "\n");
    const auto failed = log.find(kFailedLine);
    ASSERT_NE(cause, std::string::npos) << log;
    EXPECT_LT(cause, published);
    EXPECT_LT(published, failed);
    // No road reaches extraction, so the log must never show that step.
    EXPECT_EQ(log.find("Extrayendo"), std::string::npos);
    EXPECT_FALSE(fs::exists(h.data_dir() / "ollama" / "download" / "ollama-windows-amd64.zip"));
    // A started engine stays recorded until shutdown stops it.
    launcher::brisvana::shutdown_app(h.app(), "prueba");
  }
}

// A harness with 4.0 GB of RAM makes the machine refused. The recording curl would create the
// calls file if it were ever run.
TEST(Bootstrap, RefusedMachineStartsDownloadsAndPullsNothing) {
  testing_support::TempDir tools;
  LauncherHarness h(brisvana_options(false, 4.0));
  h.env().set("PATH", tools.path().string());
  testing_support::write_recording_tool(tools.path(), "curl", tools.path() / "calls", 1);
  launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), kEnginePort, 7860, false});
  const auto s = launcher::current_status_copy(h.app());
  EXPECT_EQ(s.phase, "blocked");
  EXPECT_EQ(s.percent, -1);
  EXPECT_FALSE(s.can_continue);
  EXPECT_FALSE(s.ollama_done);
  EXPECT_NE(h.log().find("Se midieron 4.0 GB de RAM"), std::string::npos);
  // No calls file means curl was never started.
  EXPECT_FALSE(fs::exists(tools.path() / "calls"));
  // Even on a refused machine, the active model file is written and names llama3.2:1b.
  EXPECT_EQ(testing_support::read_text(h.data_dir() / "ollama" / "active_model.txt"),
            "llama3.2:1b");
}

TEST(Bootstrap, ShutdownAtEntryEndsSilently) {
  LauncherHarness h(brisvana_options(false));
  // Setting the flag before the bootstrap starts must produce no status events and an empty log.
  h.app().state<launcher::ShutdownState>().flag.store(true);
  launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), kEnginePort, 7860, false});
  EXPECT_TRUE(testing_support::status_events(h.headless()).empty());
  EXPECT_EQ(h.log(), "");
}

TEST(Bootstrap, EngineAnsweringBeforeTheStartIsUsedWithoutARecord) {
  RunningEngine engine(testing_support::EngineEnv{{"OLLAMA_HOST", "127.0.0.1:11436"}});
  // Waits until the port accepts connections, so the bootstrap's first check sees the engine.
  ASSERT_TRUE(LauncherHarness::wait_until([] { return platform::can_connect_loopback(11436); }));
  LauncherHarness h(brisvana_options(false));
  place_script_engine(h, "exit 3\n", fs::perms::owner_all);
  launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), kEnginePort, 7860, false});
  const std::string log = h.log();
  EXPECT_NE(log.find("Ollama respondio en el puerto elegido antes de spawn; no se toma PID\n"),
            std::string::npos);
  // No engine handle is kept and no owned.pid is written, so shutdown will not stop an engine this
  // run did not start.
  EXPECT_FALSE(h.app().state<launcher::OllamaState>().engine.lock()->has_value());
  EXPECT_FALSE(fs::exists(h.data_dir() / "ollama" / "owned.pid"));
  const auto s = launcher::current_status_copy(h.app());
  EXPECT_TRUE(s.ollama_done);
  // With the engine answering, the bootstrap goes on through the pulls to loading-ui. With the
  // default 16.0 GB, the log names llama3.2:3b under the Completo profile and the extra moondream
  // model.
  EXPECT_EQ(s.phase, "loading-ui");
  EXPECT_NE(log.find("Modelo llama3.2:3b listo (perfil Completo); chat debe usar este si el "
                     "agente pide otro\n"),
            std::string::npos);
  EXPECT_NE(log.find("Modelo adicional 'moondream' listo.\n"), std::string::npos);
}

}  // namespace
