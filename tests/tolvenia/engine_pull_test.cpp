// Model pulls: the installed check on the engine's list, the progress texts, the end in success
// or warning, and the memory a stream with an endless line costs. The stand-in engine serves the
// list and the pull streams; the endless line comes from a server of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <fstream>
#include <string>
#include <thread>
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

// An engine that lists no model and answers the pull with `head`, `filler` bytes of 'x' and
// `tail`. The body is made piece by piece as it is sent, so the server holds none of it.
class LongLinePull {
 public:
  LongLinePull(std::string head, std::size_t filler, std::string tail)
      : head_(std::move(head)), filler_(filler), tail_(std::move(tail)) {
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    server_.Post("/api/pull", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          head_.size() + filler_ + tail_.size(), "application/x-ndjson",
          [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::array<char, 64 * 1024> piece;
            const std::size_t n = std::min(length, piece.size());
            for (std::size_t i = 0; i < n; ++i) piece[i] = at(offset + i);
            return sink.write(piece.data(), n);
          });
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", 11434));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave listen running.
    EXPECT_TRUE(LauncherHarness::wait_until([this] { return server_.is_running(); }))
        << "the test's engine never began to listen";
  }
  ~LongLinePull() {
    server_.stop();
    thread_.join();
  }

 private:
  char at(std::size_t offset) const {
    if (offset < head_.size()) return head_[offset];
    offset -= head_.size();
    return offset < filler_ ? 'x' : tail_[offset - filler_];
  }

  std::string head_;
  std::size_t filler_;
  std::string tail_;
  httplib::Server server_;
  std::thread thread_;
};

// Starts a new peak of this process's resident memory at its present size.
bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// This process's highest resident memory since the last reset, in KiB.
long resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// The texts with each long one cut to its head and its size, for readable failures.
std::vector<std::string> shortened(std::vector<std::string> texts) {
  for (auto& text : texts) {
    if (text.size() > 200) {
      text = text.substr(0, 80) + "… (" + std::to_string(text.size()) + " bytes)";
    }
  }
  return texts;
}

// A progress object far longer than any real one, with no line feed for tens of MiB, is skipped
// whole without being held, and the pull goes on with the next line.
TEST(PullModel, AnEndlessLineIsSkippedWithoutGrowingTheLauncher) {
  constexpr std::size_t kLine = 32 * 1024 * 1024;
  LongLinePull engine(R"({"status":")", kLine, "\"}\n{\"status\":\"success\"}\n");
  LauncherHarness h(direct());
  h.start();
  ASSERT_TRUE(reset_resident_peak()) << "cannot reset the resident peak of this process";
  const long before = resident_peak_kib();
  launcher::tolvenia::pull_model(h.app(), launcher::tolvenia::ollama_agent(), "llama3.2:1b");
  const long grown = resident_peak_kib() - before;

  EXPECT_EQ(shortened(lines_of(h.log())), (std::vector<std::string>{
                                              "Preparando el modelo llama3.2:1b (success)…",
                                              "Modelo 'llama3.2:1b' listo.",
                                          }));
  EXPECT_EQ(shortened(testing_support::status_messages(h.headless())),
            (std::vector<std::string>{
                "Descargando el modelo llama3.2:1b (solo la primera vez)…",
                "Preparando el modelo llama3.2:1b (success)…",
                "Modelo llama3.2:1b listo.",
            }));
  const auto s = status_of(h);
  EXPECT_EQ(s.phase, "downloading");
  EXPECT_EQ(s.percent, 100);
  // Holding the line would take all of its 32 MiB; the bound for a skipped one is 1 MiB.
  EXPECT_LT(grown, 8 * 1024) << "the pull grew the launcher by " << grown << " KiB";
}

}  // namespace
