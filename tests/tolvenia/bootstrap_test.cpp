// The engine bootstrap's decisions: an engine already answering with or without a record of its
// own, a recorded engine that stopped answering, a refused machine, no engine to be had; and how
// owned.pid is read. Real stand-in engines and real processes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <optional>
#include <string>

#include "main/tolvenia/engine.h"
#include "main/tolvenia/processes.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "tolvenia/fixture.h"

namespace fs = std::filesystem;
using launcher::tolvenia::AdoptedEngine;
using launcher::tolvenia::EngineProcess;
using launcher::tolvenia::OllamaState;
using launcher::tolvenia::OwnEngine;
using testing_support::EngineEnv;
using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::RunningEngine;
using tolvenia_test::direct;
using tolvenia_test::FastClock;
using tolvenia_test::sleeper;
using tolvenia_test::status_of;

namespace {

// The backend port given to every ollama_bootstrap call here. Only HealthyBackend binds it, so in
// the other tests the engine step can finish while the phase never becomes ready.
constexpr uint16_t kNoBackend = 7860;  // nothing answers there unless a test says so

// Answers the health path on the backend port.
class HealthyBackend {
 public:
  // The health route is set before the port is bound and serving_ is started. A failed bind is an
  // EXPECT: the test goes on and then fails on its own checks.
  HealthyBackend() {
    server_.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", kNoBackend));
    // Held in an optional so it can be built after the bind. Declared after server_, it is
    // destroyed before the server it serves.
    serving_.emplace(server_);
  }

 private:
  httplib::Server server_;
  std::optional<testing_support::ServerThread> serving_;
};

// The record the bootstrap reads and, as the tests below show, rewrites or deletes.
fs::path record_of(const LauncherHarness& h) {
  return h.data_dir() / "ollama" / "owned.pid";
}

// Creates the ollama folder so the stream can open. Binary mode keeps the text byte for byte, so a
// trailing carriage return and line feed reach the parser exactly as written.
void write_record(const LauncherHarness& h, const std::string& text) {
  fs::create_directories(record_of(h).parent_path());
  std::ofstream(record_of(h), std::ios::binary) << text;
}

// Locks the engine slot for the read. An empty slot gives nullopt; otherwise engine_pid gives the
// pid of whichever alternative of the variant is held.
std::optional<uint32_t> held_pid(const LauncherHarness& h) {
  auto slot = h.app().state<OllamaState>().engine.lock();
  if (!*slot) return std::nullopt;
  return launcher::tolvenia::engine_pid(**slot);
}

// True only for the AdoptedEngine alternative; held_pid alone cannot tell an adopted engine from
// one the launcher started.
bool holds_adopted(const LauncherHarness& h) {
  auto slot = h.app().state<OllamaState>().engine.lock();
  return *slot && std::holds_alternative<AdoptedEngine>(**slot);
}

// Accepted: surrounding whitespace, a line feed or carriage return plus line feed, and one leading
// plus. Refused: a minus, letters, empty or blank text, inner space and a lone plus. The bound is
// uint32: 4294967295 parses, but 4294967296, one past it, does not.
TEST(OwnedPid, IsReadAsWritten) {
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
  };
  const Case cases[] = {
      {"4321\n", 4321},   {"4321", 4321}, {"  4321\r\n", 4321},
      {"+4321", 4321},    {"-4321", {}},  {"43a1", {}},
      {"", {}},           {" \n", {}},    {"4294967295", 4294967295u},
      {"4294967296", {}}, {"12 34", {}},  {"+", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::tolvenia::parse_owned_pid(c.text), c.pid) << "'" << c.text << "'";
  }
}

TEST(Bootstrap, SystemEngineWithoutRecordIsUsedAndNeverOwned) {
  FastClock fast;
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_MODELS", "llama3.2:3b"}});
  ASSERT_TRUE(engine.wait_up());
  LauncherHarness h(direct());
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  const std::string log = h.log();
  EXPECT_NE(log.find("Ollama de sistema ya escuchaba en 11434; no se detendrá al salir."),
            std::string::npos);
  EXPECT_NE(log.find("Modelo 'llama3.2:3b' ya estaba descargado."), std::string::npos) << log;
  EXPECT_EQ(log.find("Iniciando '"), std::string::npos);
  EXPECT_FALSE(held_pid(h));
  EXPECT_FALSE(fs::exists(record_of(h)));
  // The backend never answered: the engine step is done, but nothing is ready.
  EXPECT_TRUE(status_of(h).ollama_done);
  EXPECT_NE(status_of(h).phase, "ready");
}

TEST(Bootstrap, RecordNamingAnotherProgramIsDroppedAndThatProgramLeftAlone) {
  FastClock fast;
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_MODELS", "llama3.2:3b"}});
  ASSERT_TRUE(engine.wait_up());
  platform::Child other = sleeper();
  LauncherHarness h(direct());
  write_record(h, std::to_string(other.pid()) + "\n");
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  EXPECT_NE(h.log().find("Ollama de sistema ya escuchaba en 11434; no se tomará posesión."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(record_of(h)));
  EXPECT_FALSE(held_pid(h));
  // Shutdown runs so that the checks below can show it stops neither the recorded process nor the
  // system engine.
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_TRUE(platform::process_exists(other.pid()));
  EXPECT_TRUE(engine.alive());
}

TEST(Bootstrap, RecordedEngineThatStoppedAnsweringIsReplaced) {
  // The real clock: the new engine needs its real start-up time. A backend that answers spares
  // the finish its long wait.
  HealthyBackend backend;
  // The recorded engine still runs, but not where the launcher looks for it.
  RunningEngine stale(EngineEnv{{"OLLAMA_HOST", "127.0.0.1:11500"}});
  LauncherHarness h(direct());
  h.env().set("PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  h.env().set("STANDIN_ENGINE_MODELS", "llama3.2:3b");
  // The parser accepts the leading space and the carriage return, so the stale pid is read and its
  // process found alive but silent on 11434.
  write_record(h, " " + std::to_string(stale.pid()) + "\r\n");
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  const std::string log = h.log();
  EXPECT_NE(log.find("PID propio " + std::to_string(stale.pid()) +
                     " sigue vivo pero la API no responde; se reinicia."),
            std::string::npos)
      << log;
  EXPECT_TRUE(LauncherHarness::wait_until([&] { return !stale.alive(); }));
  EXPECT_NE(log.find("Ollama está en PATH; se arranca sin instalador MSI."), std::string::npos);
  EXPECT_EQ(log.find("Probando archivo portable"), std::string::npos) << log;
  EXPECT_EQ(status_of(h).phase, "ready");
  auto replacement = held_pid(h);
  ASSERT_TRUE(replacement);
  EXPECT_NE(*replacement, stale.pid());
  EXPECT_EQ(read_text(record_of(h)), std::to_string(*replacement) + "\n");

  // Unlike the system engine, an owned engine is stopped on shutdown, its record is removed and
  // its port is freed.
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_FALSE(platform::process_exists(*replacement));
  EXPECT_FALSE(fs::exists(record_of(h)));
  EXPECT_TRUE(testing_support::wait_port_closed(11434));
}

TEST(Bootstrap, AnsweringRecordedEngineIsAdopted) {
  FastClock fast;
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_MODELS", "llama3.2:3b"}});
  ASSERT_TRUE(engine.wait_up());
  LauncherHarness h(direct());
  // A leading plus and no line feed, both accepted. The pid is that of the answering engine, so
  // the engine is adopted rather than restarted.
  write_record(h, "+" + std::to_string(engine.pid()));
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  EXPECT_NE(h.log().find("Reutilizando Ollama portable ya en ejecución (PID " +
                         std::to_string(engine.pid()) + ")."),
            std::string::npos);
  EXPECT_TRUE(holds_adopted(h));
  // Rewritten in the program's own form.
  EXPECT_EQ(read_text(record_of(h)), std::to_string(engine.pid()) + "\n");
}

TEST(Bootstrap, RefusedMachineStopsBeforeLookingForAnEngine) {
  // With this harness the bootstrap refuses the machine. The record is written only to show that
  // it is left untouched.
  LauncherHarness h(direct(4.0));
  write_record(h, "12345\n");
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  // Blocked with percent -1, with the engine step not done and no way to continue; the same
  // message appears in the log. active_profile.json is still written, and the record keeps its
  // bytes.
  const auto s = status_of(h);
  EXPECT_EQ(s.phase, "blocked");
  EXPECT_EQ(s.percent, -1);
  EXPECT_FALSE(s.ollama_done);
  EXPECT_FALSE(s.can_continue);
  EXPECT_NE(h.log().find(s.message), std::string::npos);
  EXPECT_TRUE(fs::exists(h.data_dir() / "ollama" / "active_profile.json"));
  EXPECT_EQ(read_text(record_of(h)), "12345\n");
}

TEST(Bootstrap, NoEngineToBeHadEndsWithAWarningAndTheStepDone) {
  FastClock fast;
  LauncherHarness h(direct());
  h.env().set("PATH", "/usr/bin:/bin");
  launcher::tolvenia::set_download_candidates(std::vector<launcher::tolvenia::DownloadCandidate>{
      {"http://127.0.0.1:9/a/ollama-windows-amd64.zip", "ollama-windows-amd64.zip"}});
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);
  // Cleared right after the bootstrap and before any check, so the next test starts from the
  // default candidates.
  launcher::tolvenia::set_download_candidates(std::nullopt);

  const auto s = status_of(h);
  EXPECT_EQ(s.phase, "warning");
  // rfind from position 0 returning 0 is a prefix test. Exit code 7 is curl's failure to connect;
  // the end of the message is checked on its own below.
  EXPECT_EQ(s.message.rfind(
                "No se pudo preparar Ollama (curl no pudo descargar Ollama (exit code: 7)", 0),
            0u)
      << s.message;
  EXPECT_TRUE(s.message.ends_with("). La app abrirá; la IA quedará desconectada."));
  EXPECT_TRUE(s.ollama_done);
  EXPECT_EQ(h.log().find("Servicio Ollama disponible"), std::string::npos);
}

}  // namespace
