// The bootstrap's pulls of a tier's extra models, with a configuration whose tiers have them
// (the second program's document: "moondream" in the tiers "completo" and "maximo").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/engine.h"
#include "main/states.h"
#include "main/status.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"

using testing_support::EngineEnv;
using testing_support::LauncherHarness;
using testing_support::lines_of;
using testing_support::RunningEngine;

namespace {

// Matches whole lines only, not text inside a line.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ExtraModels, PulledAfterTheTierModelInOrder) {
  LauncherHarness h(testing_support::no_setup());
  RunningEngine engine;
  ASSERT_TRUE(engine.wait_up());

  launcher::ollama_bootstrap(h.app(), 7860);

  const auto log = lines_of(h.log());
  // The tier line names its extra models, here moondream for the Completo tier at 16.0 GB of RAM.
  EXPECT_TRUE(
      contains(log, "perfil Completo (16.0 GB RAM) modelo=llama3.2:3b extras=[\"moondream\"]"));
  EXPECT_TRUE(contains(log, "Modelo activo (RAM): llama3.2:3b extras=[\"moondream\"]"));
  EXPECT_TRUE(contains(log, "Modelo adicional 'moondream' listo."));
  const auto shown = testing_support::status_messages(h.headless());
  // Gives the first place a message was shown. Comparing two of these places compares the order in
  // which the messages appeared.
  auto at = [&](const std::string& m) { return std::find(shown.begin(), shown.end(), m); };
  // These asserts come first so the ordering checks below never compare against end().
  ASSERT_NE(at("Modelo llama3.2:3b listo."), shown.end());
  ASSERT_NE(at("Descargando componente de IA moondream..."), shown.end());
  ASSERT_NE(at("Componente moondream listo."), shown.end());
  EXPECT_LT(at("Modelo llama3.2:3b listo."), at("Descargando componente de IA moondream..."));
  EXPECT_LT(at("Descargando componente de IA moondream..."), at("Componente moondream listo."));
  // The bootstrap is marked done only after the extra model's pull.
  EXPECT_TRUE(launcher::current_status_copy(h.app()).ollama_done);
}

TEST(ExtraModels, AFailedExtraPullMovesOn) {
  LauncherHarness h(testing_support::no_setup());
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_PULL", "moondream=error,success"}});
  ASSERT_TRUE(engine.wait_up());

  launcher::ollama_bootstrap(h.app(), 7860);

  const auto log = lines_of(h.log());
  EXPECT_FALSE(contains(log, "Modelo adicional 'moondream' listo."));
  const auto shown = testing_support::status_messages(h.headless());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Descargando componente de IA moondream..."),
            shown.end());
  // The download is announced, but a failed pull is never reported as ready.
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "Componente moondream listo."), shown.end());
  auto status = launcher::current_status_copy(h.app());
  EXPECT_TRUE(status.ollama_done);
  // The failed extra pull does not hold up the bootstrap: it still marks the engine done and moves
  // on to the "loading-ui" phase.
  EXPECT_EQ(status.phase, "loading-ui");
}

}  // namespace
