// Model pulls: the installed check on the engine's list, the progress texts, the end in success
// or warning. The stand-in engine serves the list and the pull streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/tolvenia/engine.h"
#include "support/engine_fixture.h"
#include "tolvenia/fixture.h"

using testing_support::EngineEnv;
using testing_support::LauncherHarness;
using testing_support::lines_of;
using testing_support::RunningEngine;
using tolvenia_test::direct;
using tolvenia_test::status_of;

namespace {

TEST(InstalledCheck, NameTagsAndModelKey) {
  struct Case {
    std::string tags;
    bool listed;
  };
  const std::string model = "llama3.2";
  const Case cases[] = {
      {R"({"models":[{"name":"llama3.2"}]})", true},
      {R"({"models":[{"name":"llama3.2:latest"}]})", true},
      {R"({"models":[{"name":"llama3.2-instruct"}]})", true},
      {R"({"models":[{"model":"llama3.2"}]})", true},
      {R"({"models":[{"name":"llama3.21"}]})", false},
      {R"({"models":[{"name":7,"model":"llama3.1"}]})", false},
      {R"({"models":{}})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::tolvenia::model_listed(c.tags, model), c.listed) << c.tags;
  }
  EXPECT_FALSE(
      launcher::tolvenia::model_listed(R"({"models":[{"name":"llama3.2:3b"}]})", "llama3.2:1b"));
}

struct Pull {
  explicit Pull(testing_support::EngineEnv env) : engine(std::move(env)), h(direct()) {
    EXPECT_TRUE(engine.wait_up());
    h.start();
    launcher::tolvenia::pull_model(h.app(), launcher::tolvenia::ollama_agent(), "llama3.2:1b");
  }
  // The log's lines from the pull alone.
  std::vector<std::string> log_lines() const { return lines_of(h.log()); }
  RunningEngine engine;
  LauncherHarness h;
};

TEST(PullModel, InstalledModelIsNotPulledAgain) {
  Pull p(EngineEnv{{"STANDIN_ENGINE_MODELS", "llama3.2:1b"}});
  EXPECT_EQ(p.log_lines(), std::vector<std::string>{"Modelo 'llama3.2:1b' ya estaba descargado."});
  const auto s = status_of(p.h);
  EXPECT_EQ(s.phase, "downloading");
  EXPECT_EQ(s.message, "Modelo llama3.2:1b listo.");
  EXPECT_EQ(s.percent, 100);
}

TEST(PullModel, ProgressLinesThenReady) {
  Pull p(EngineEnv{});
  EXPECT_EQ(p.log_lines(), (std::vector<std::string>{
                               "Preparando el modelo llama3.2:1b (pulling manifest)…",
                               "Descargando el modelo llama3.2:1b — 0%",
                               "Descargando el modelo llama3.2:1b — 25%",
                               "Descargando el modelo llama3.2:1b — 50%",
                               "Descargando el modelo llama3.2:1b — 100%",
                               "Preparando el modelo llama3.2:1b (verifying sha256 digest)…",
                               "Preparando el modelo llama3.2:1b (writing manifest)…",
                               "Preparando el modelo llama3.2:1b (success)…",
                               "Modelo 'llama3.2:1b' listo.",
                           }));
  const auto events = testing_support::status_events(p.h.headless());
  EXPECT_EQ(events.front()["message"], "Descargando el modelo llama3.2:1b (solo la primera vez)…");
  const auto s = status_of(p.h);
  EXPECT_EQ(s.phase, "downloading");
  EXPECT_EQ(s.message, "Modelo llama3.2:1b listo.");
  EXPECT_EQ(s.percent, 100);
}

TEST(PullModel, JunkLinesAreSkippedAndOverfullCountsCapped) {
  Pull p(EngineEnv{{"STANDIN_ENGINE_PULL", "junk"}});
  const auto lines = p.log_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Preparando el modelo llama3.2:1b (pulling manifest)…",
                       "Preparando el modelo llama3.2:1b (pulling 6a0746a1ec1a)…",
                       "Preparando el modelo llama3.2:1b ()…",
                       "Preparando el modelo llama3.2:1b ()…",
                       "Descargando el modelo llama3.2:1b — 25%",
                       "Descargando el modelo llama3.2:1b — 100%",
                       "Preparando el modelo llama3.2:1b (success)…",
                       "Modelo 'llama3.2:1b' listo.",
                   }));
}

TEST(PullModel, ErrorLineOrMissingSuccessEndsInTheWarning) {
  for (const char* scenario : {"error", "cut", "status:500"}) {
    Pull p(EngineEnv{{"STANDIN_ENGINE_PULL", scenario}});
    EXPECT_EQ(p.log_lines().back(), "No se pudo descargar 'llama3.2:1b' automáticamente.")
        << scenario;
    const auto s = status_of(p.h);
    EXPECT_EQ(s.phase, "warning") << scenario;
    EXPECT_EQ(s.message,
              "No se pudo descargar llama3.2:1b automáticamente; podrás reintentar desde la app.");
    EXPECT_EQ(s.percent, -1);
  }
}

}  // namespace
