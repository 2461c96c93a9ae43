// The second program's model pull: the skip of a model the engine lists, in both forms of its
// tags text, and the progress with its em dash. The stand-in engine and a small API in this
// process.
#include "main/brisvana/pull.h"

#include <gtest/gtest.h>

#include "brisvana/brisvana_fixture.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"

using brisvana_test::brisvana_options;
using brisvana_test::EngineApi;
using launcher::brisvana::pull_model;
using launcher::brisvana::tags_list_model;
using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::RunningEngine;

namespace {

// Only the "name" field counts, and only in two spellings: with no space after the colon, or with
// one. The cases with two spaces, with only a "model" field, with 1b, or with a longer tag that
// starts with the same text all fail.
TEST(PullSkip, TagsTextMatchesOnlyTheExactName) {
  struct Case {
    const char* body;
    bool listed;
  } cases[] = {
      {R"({"models":[{"name":"llama3.2:3b","model":"llama3.2:3b"}]})", true},
      {R"({"models": [{"name": "llama3.2:3b", "size": 2019393189}]})", true},
      {R"({"models":[{"name":"llama3.2:1b"}]})", false},
      {R"({"models":[{"name":"llama3.2:3b-instruct-q8_0"}]})", false},
      {R"({"models":[{"model":"llama3.2:3b"}]})", false},
      {R"({"models":[{"name":  "llama3.2:3b"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_list_model(c.body, "llama3.2:3b"), c.listed) << c.body;
}

TEST(PullSkip, ListedModelIsNotPulledInEitherForm) {
  LauncherHarness h(brisvana_options(false));
  // The EngineApi on 11441 answers 200 with the spaced form. pull_calls() counts the pull requests
  // it receives, which must stay 0.
  EngineApi spaced(11441, {200}, R"({"models": [{"name": "moondream", "size": 1}]})");
  ASSERT_TRUE(spaced.bound());
  EXPECT_TRUE(pull_model(h.app(), 11441, "moondream"));
  EXPECT_EQ(spaced.pull_calls(), 0u);

  const auto log_file = h.appdata() / "requests";
  // The spawned engine listens on 11442, lists llama3.2:3b, and writes each request line it
  // receives to log_file.
  RunningEngine compact({{"OLLAMA_HOST", "127.0.0.1:11442"},
                         {"STANDIN_ENGINE_MODELS", "llama3.2:3b"},
                         {"STANDIN_ENGINE_REQUEST_LOG", log_file.string()}});
  ASSERT_TRUE(LauncherHarness::wait_until([] { return platform::can_connect_loopback(11442); }));
  EXPECT_TRUE(pull_model(h.app(), 11442, "llama3.2:3b"));
  // The log holds exactly one line, GET /api/tags, so no pull request was sent for the listed
  // model.
  EXPECT_EQ(read_text(log_file), "GET /api/tags\n");

  // Each skip publishes exactly one status at 100 percent, so the two runs give exactly two
  // events, in call order.
  const auto events = testing_support::status_events(h.headless());
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [event, model] :
       {std::pair{events[0], "moondream"}, {events[1], "llama3.2:3b"}}) {
    EXPECT_EQ(event["phase"], "downloading");
    EXPECT_EQ(event["percent"], 100);
    EXPECT_EQ(event["message"], std::string("Modelo ") + model + " ya estaba disponible.");
  }
}

TEST(PullSkip, AnotherTagIsPulledWithItsProgress) {
  LauncherHarness h(brisvana_options(false));
  RunningEngine engine(
      {{"OLLAMA_HOST", "127.0.0.1:11443"}, {"STANDIN_ENGINE_MODELS", "llama3.2:1b"}});
  ASSERT_TRUE(LauncherHarness::wait_until([] { return platform::can_connect_loopback(11443); }));
  // Each status text from the engine becomes a "Preparando … (text)..." message, and download
  // progress becomes "Descargando … — N%". The engine's 0, 25, 50 and 100 percent steps pass
  // through in order.
  EXPECT_TRUE(pull_model(h.app(), 11443, "llama3.2:3b"));
  const auto messages = testing_support::status_messages(h.headless());
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          "Preparando el modelo llama3.2:3b (pulling manifest)...",
          "Descargando el modelo llama3.2:3b — 0%", "Descargando el modelo llama3.2:3b — 25%",
          "Descargando el modelo llama3.2:3b — 50%", "Descargando el modelo llama3.2:3b — 100%",
          "Preparando el modelo llama3.2:3b (verifying sha256 digest)...",
          "Preparando el modelo llama3.2:3b (writing manifest)...",
          "Preparando el modelo llama3.2:3b (success)..."}));
  // The progress also reaches the log, as a whole line ending with a newline.
  EXPECT_NE(h.log().find("Descargando el modelo llama3.2:3b — 25%\n"), std::string::npos);
}

// Nothing listens on 11444: the pull returns false and publishes no status at all.
TEST(PullSkip, NoEngineAnswersFalseWithoutAStatus) {
  LauncherHarness h(brisvana_options(false));
  EXPECT_FALSE(pull_model(h.app(), 11444, "llama3.2:3b"));
  EXPECT_TRUE(testing_support::status_events(h.headless()).empty());
}

}  // namespace
