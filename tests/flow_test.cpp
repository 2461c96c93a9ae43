// The first program from setup to "ready" and back to nothing: the stand-in backend as sidecar,
// the stand-in engine on the search path, the headless shell.
#include <gtest/gtest.h>

#include "main/states.h"
#include "main/status.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/launcher_harness.h"

using testing_support::LauncherHarness;
using namespace std::chrono_literals;

namespace {

TEST(Flow, ReadyWithEngineAndBackendThenNothingLeftAtExit) {
  LauncherHarness h;
  const std::string path = testing_support::stand_in_engine_dir().string() + ":" +
                           platform::env_var("PATH").value_or("/usr/bin:/bin");
  h.env().set("PATH", path);
  h.env().set("STANDIN_ENGINE_PULL_LINE_DELAY_MS", "5");
  h.start();

  // Waits until the phase is "ready" and the engine step is also done with continuation allowed,
  // so later checks see a finished start-up. On timeout the log is printed.
  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] {
        auto s = launcher::current_status_copy(h.app());
        return s.phase == "ready" && s.ollama_done && s.can_continue;
      },
      60s))
      << h.log();
  auto s = launcher::current_status_copy(h.app());
  EXPECT_EQ(s.message, "Abriendo la aplicación...");
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(s.backend_url, "http://127.0.0.1:7860/");
  EXPECT_FALSE(s.backend_error.has_value());

  std::string log = h.log();
  EXPECT_NE(log.find("Arrancando Ollama del PATH (la app lo detendra al cerrar)"),
            std::string::npos);
  EXPECT_NE(log.find("Descargando el modelo llama3.2:3b - "), std::string::npos);
  EXPECT_NE(log.find("Modelo llama3.2:3b listo en /api/tags"), std::string::npos);
  // The engine's pid is read inside a block so the state's lock is released before the close.
  // After exit, the pid shows whether the engine really ended.
  uint32_t engine_pid;
  {
    auto engine = h.app().state<launcher::OllamaState>().engine.lock();
    ASSERT_TRUE(engine->has_value());
    engine_pid = (*engine)->pid;
  }
  // The file the backend reads holds the same record (written just after the record is set).
  const std::string record = launcher::status_to_json(s);
  // The file is written only after the record is set, so it is polled until it holds exactly the
  // same JSON.
  EXPECT_TRUE(LauncherHarness::wait_until([&] {
    return testing_support::read_text(h.data_dir() / "desktop_status.json") == record;
  })) << testing_support::read_text(h.data_dir() / "desktop_status.json");

  // The close goes through the headless shell, like a window close; the launcher must exit with 0
  // within 60 s.
  h.headless().request_close("main");
  auto code = h.wait_exit(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // After exit the engine's process is gone and both ports are polled until they are free.
  EXPECT_FALSE(platform::process_exists(engine_pid));
  EXPECT_TRUE(testing_support::port_becomes_free(11434));
  EXPECT_TRUE(testing_support::port_becomes_free(7860));
  log = h.log();
  // The log shows that the launcher's own stop routine ended the engine it started, named by its
  // pid.
  EXPECT_NE(log.find("kill_ollama_child: terminando Ollama iniciado por Flormeta (pid " +
                     std::to_string(engine_pid) + ")"),
            std::string::npos);
  EXPECT_NE(log.find("kill_ollama_child: OK"), std::string::npos);
}

}  // namespace
