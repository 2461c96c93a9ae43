// Starting the AI engine: readiness test, search path, child environment, the record for shutdown
// and the race with a shutdown in progress. Real stand-in engine children on 127.0.0.1:11434.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "main/engine.h"
#include "main/paths.h"
#include "main/shutdown.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/counting_time.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"
#include "support/recording_tool.h"

namespace fs = std::filesystem;
using testing_support::CountingTime;
using testing_support::LauncherHarness;
using testing_support::RunningEngine;
using testing_support::TimeSourceScope;

namespace {

// The search path each harness gives the launcher unless a test passes another; the expected
// values below prepend folders to it with ':' between them.
constexpr const char* kSystemPath = "/usr/bin:/bin";

// A model list on 11434 inside this process, answering the statuses in turn (the last repeats).
class TagsServer {
 public:
  // Each request takes the next status by call count, and the last one repeats: with {503, 500,
  // 200}, calls 0, 1 and 2 get 503, 500 and 200, and every later call gets 200. There must be at
  // least one status.
  explicit TagsServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    server_.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = calls_++;
      res.status = statuses_[std::min(n, statuses_.size() - 1)];
      res.set_content("{\"models\":[]}", "application/json");
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", 11434));
    // The thread starts serving only after the handler is in place and the port is bound. Since it
    // is declared after server_, it is destroyed before it.
    serving_.emplace(server_);
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<int> statuses_;
  std::atomic<std::size_t> calls_{0};
  httplib::Server server_;
  std::optional<testing_support::ServerThread> serving_;
};

// Reads the launcher's record of an engine child it started, holding that record's lock. Gives
// nullopt when there is no record.
std::optional<uint32_t> recorded_engine_pid(const shell::AppHandle& app) {
  auto engine = app.state<launcher::OllamaState>().engine.lock();
  if (!*engine) return std::nullopt;
  return (*engine)->pid;
}

// The engine writes its dump as it starts: awaited until it is whole.
nlohmann::json read_dump(const fs::path& path) {
  // The file is polled until its whole text parses as JSON, so a dump still being written is never
  // read half done.
  EXPECT_TRUE(LauncherHarness::wait_until([&] {
    return nlohmann::json::accept(testing_support::read_text(path));
  })) << "no whole dump at "
      << path;
  // Parsing without exceptions gives a discarded value if the wait ran out. The test then fails on
  // its expectations instead of aborting.
  return nlohmann::json::parse(testing_support::read_text(path), nullptr, false);
}

void copy_engine(const fs::path& to) {
  fs::create_directories(to.parent_path());
  // Replaces a file already at the target rather than letting copy_file fail on it.
  fs::copy_file(testing_support::stand_in_engine_exe(), to, fs::copy_options::overwrite_existing);
}

// A harness whose launcher environment starts without the engine's variables and with PATH given.
struct EngineHarness {
  explicit EngineHarness(const std::string& path = kSystemPath) {
    h.env().set("PATH", path);
    // Removed so that the tests can tell whether the launcher sets these in its own environment or
    // only in the child's.
    h.env().unset("OLLAMA_MODELS");
    h.env().unset("OLLAMA_HOST");
    h.env().set("STANDIN_ENGINE_ENV_DUMP", dump.string());
  }
  // An engine this launcher recorded is stopped, and its port free, before the next test.
  ~EngineHarness() {
    bool had_engine = false;
    {
      // This scope releases the record's lock before the wait for the port below.
      auto engine = h.app().state<launcher::OllamaState>().engine.lock();
      if (*engine) {
        (void)(*engine)->child->kill();
        (void)testing_support::wait_child(*(*engine)->child, "the started engine to end");
        engine->reset();
        had_engine = true;
      }
    }
    // The port is awaited only when this launcher had started an engine. An engine owned by
    // someone else, such as RunningEngine in EngineAlreadyAnsweringIsUsedAndNeverStopped, still
    // listens when this harness ends.
    if (had_engine) {
      EXPECT_TRUE(testing_support::wait_port_closed(11434));
    }
  }
  LauncherHarness h{testing_support::no_setup()};
  // Declared after h, which it uses, because members are built in declaration order.
  fs::path dump = h.appdata() / "engine-env.json";
};

TEST(OllamaApiUp, OnlyStatus200CountsAsUp) {
  EXPECT_FALSE(launcher::ollama_api_up()) << "nothing listens";
  // Only 200 counts as up: a 404 or 500 answer from a listening server still counts as not up.
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    // Each server lives only for its own iteration, before the next one binds the same port.
    TagsServer server({status});
    EXPECT_EQ(launcher::ollama_api_up(), status == 200);
  }
}

TEST(OllamaApiUp, GivesUpOnASilentEngineAfterItsLimit) {
  RunningEngine engine(testing_support::EngineEnv{{"STANDIN_ENGINE_HANG", "1"}});
  ASSERT_TRUE(engine.wait_up());
  const auto start = std::chrono::steady_clock::now();
  {
    // The engine never answers: a check without its own limit would wait for it forever.
    testing_support::Watchdog guard("the check of an engine that never answers to give up",
                                    [&] { engine.kill(); });
    EXPECT_FALSE(launcher::ollama_api_up());
  }
  // The check must hold out at least 2.5 s before giving up on the silent engine, but must end
  // well before 20 s.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(EngineStart, PortableCopyInRuntimeFolderIsStartedRecordedAndStoppedAtExit) {
  EngineHarness e;
  const fs::path exe = launcher::runtime_dir() / "ollama.exe";
  copy_engine(exe);

  launcher::ensure_ollama(e.h.app());

  const std::string runtime = launcher::runtime_dir().string();
  // The launcher puts the runtime folder first in its own search path, e.g.
  // "<runtime>:/usr/bin:/bin", and the child inherits the same value.
  EXPECT_EQ(platform::env_var("PATH"), runtime + ":" + kSystemPath);
  EXPECT_EQ(platform::env_var("OLLAMA_MODELS"), launcher::models_dir().string());
  EXPECT_EQ(platform::env_var("OLLAMA_HOST"), "127.0.0.1:11434");
  EXPECT_TRUE(fs::is_directory(launcher::models_dir()));

  const auto dump = read_dump(e.dump);
  // A portable copy is started by its full path with the single argument "serve".
  EXPECT_EQ(dump["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{exe.string(), "serve"}));
  EXPECT_EQ(dump["OLLAMA_HOST"], "127.0.0.1:11434");
  EXPECT_EQ(dump["OLLAMA_MODELS"], launcher::models_dir().string());
  EXPECT_EQ(dump["PATH"], runtime + ":" + kSystemPath);

  const auto pid = recorded_engine_pid(e.h.app());
  ASSERT_TRUE(pid);
  const std::string pid_text = std::to_string(*pid);
  // The exact log, in order: which copy is started, the recorded pid with its stop at exit, and
  // readiness.
  EXPECT_EQ(testing_support::lines_of(e.h.log()),
            (std::vector<std::string>{
                "Arrancando Ollama portable existente: " + exe.string(),
                "Ollama iniciado por Flormeta (pid " + pid_text + "); se detendra al cerrar la app",
                "Ollama HTTP API lista en 127.0.0.1:11434"}));
  const auto status = launcher::current_status_copy(e.h.app());
  EXPECT_EQ(status.phase, "ollama");
  EXPECT_EQ(status.message, "Iniciando Ollama portable...");
  // The status shows -1 instead of a percentage while the engine starts.
  EXPECT_EQ(status.percent, -1);

  // Shutdown must stop the recorded child: its pid is gone, the stop is logged with that pid and
  // the API no longer answers.
  launcher::shutdown_app(e.h.app(), "prueba");
  EXPECT_FALSE(platform::process_exists(*pid));
  EXPECT_NE(e.h.log().find("kill_ollama_child: terminando Ollama iniciado por Flormeta (pid " +
                           pid_text + ")"),
            std::string::npos);
  EXPECT_FALSE(launcher::ollama_api_up());
}

TEST(EngineStart, FolderNamedBinPutsItsParentFirst) {
  struct Case {
    std::string folder;  // below the runtime folder
    bool grandparent_first;
  };
  // The match is case-sensitive. For <runtime>/bin the search path becomes
  // "<runtime>:<runtime>/bin:/usr/bin:/bin". For <runtime>/Bin it is only
  // "<runtime>/Bin:/usr/bin:/bin".
  for (const Case& c : {Case{"bin", true}, Case{"Bin", false}}) {
    SCOPED_TRACE(c.folder);
    // A new harness for each case, whose destructor stops this case's engine and waits for the
    // port before the next case starts one.
    EngineHarness e;
    const fs::path exe = launcher::runtime_dir() / c.folder / "ollama.exe";
    copy_engine(exe);

    EXPECT_TRUE(launcher::start_ollama_serve(e.h.app(), exe, "Iniciando..."));

    const std::string bin = (launcher::runtime_dir() / c.folder).string();
    const std::string expected =
        c.grandparent_first ? launcher::runtime_dir().string() + ":" + bin + ":" + kSystemPath
                            : bin + ":" + kSystemPath;
    EXPECT_EQ(platform::env_var("PATH"), expected);
    EXPECT_EQ(read_dump(e.dump)["PATH"], expected);
  }
}

TEST(EngineStart, CopyOnSearchPathGetsItsVariablesWhileTheLauncherKeepsItsOwn) {
  const std::string path = testing_support::stand_in_engine_dir().string() + ":" + kSystemPath;
  EngineHarness e(path);

  launcher::ensure_ollama(e.h.app());

  // With only a copy on the search path, the launcher's own environment stays as it was: the same
  // PATH and neither engine variable. The child still gets both variables.
  EXPECT_EQ(platform::env_var("PATH"), path);
  EXPECT_EQ(platform::env_var("OLLAMA_MODELS"), std::nullopt);
  EXPECT_EQ(platform::env_var("OLLAMA_HOST"), std::nullopt);
  const auto dump = read_dump(e.dump);
  EXPECT_EQ(dump["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"ollama", "serve"}));
  EXPECT_EQ(dump["OLLAMA_HOST"], "127.0.0.1:11434");
  EXPECT_EQ(dump["OLLAMA_MODELS"], launcher::models_dir().string());
  const auto log = testing_support::lines_of(e.h.log());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Arrancando Ollama del PATH (la app lo detendra al cerrar)");
  EXPECT_EQ(log.back(), "Ollama HTTP API lista en 127.0.0.1:11434");
  EXPECT_TRUE(recorded_engine_pid(e.h.app()));
  // The message differs from the portable copy's "Iniciando Ollama portable...".
  EXPECT_EQ(launcher::current_status_copy(e.h.app()).message, "Iniciando el servicio de IA...");
}

TEST(EngineStart, RuntimeCopyThatFailsVersionIsPassedOver) {
  EngineHarness e(testing_support::stand_in_engine_dir().string() + ":" + kSystemPath);
  testing_support::write_script(launcher::runtime_dir(), "ollama.exe", "exit 1\n");

  // The runtime-folder candidate, a script that exits 1, is rejected by binary_runs, so
  // ensure_ollama moves on to the copy on the search path.
  EXPECT_FALSE(launcher::binary_runs(launcher::runtime_dir() / "ollama.exe"));
  EXPECT_TRUE(launcher::binary_runs(testing_support::stand_in_engine_exe()));
  launcher::ensure_ollama(e.h.app());

  EXPECT_EQ(testing_support::lines_of(e.h.log()).front(),
            "Arrancando Ollama del PATH (la app lo detendra al cerrar)");
  EXPECT_EQ(read_dump(e.dump)["argv"][0], "ollama");
}

TEST(EngineStart, EngineAlreadyAnsweringIsUsedAndNeverStopped) {
  RunningEngine running;
  ASSERT_TRUE(running.wait_up());
  // Declared after running, so this harness ends first. Its destructor finds no record and leaves
  // the running engine and its port alone.
  EngineHarness e(testing_support::stand_in_engine_dir().string() + ":" + kSystemPath);
  copy_engine(launcher::runtime_dir() / "ollama.exe");
  // Any download attempt would ask this unreachable host and leave a log line.
  launcher::set_engine_release_source(
      launcher::EngineReleaseSource{"http://127.0.0.1:9/latest", "http://127.0.0.1:9/dl", {}});

  launcher::ensure_ollama(e.h.app());

  // The only log line: no start, no download and no version check's output.
  EXPECT_EQ(testing_support::lines_of(e.h.log()),
            std::vector<std::string>{
                "Ollama del sistema ya responde en :11434 (no se detendra al cerrar)"});
  const auto status = launcher::current_status_copy(e.h.app());
  EXPECT_EQ(status.phase, "ollama");
  EXPECT_EQ(status.message, "Usando Ollama del sistema (ya en ejecucion).");
  EXPECT_FALSE(recorded_engine_pid(e.h.app()));
  EXPECT_FALSE(fs::exists(e.dump)) << "no engine may be started";

  launcher::shutdown_app(e.h.app(), "prueba");
  // Shutdown spares an engine this launcher did not start: it stays alive, no kill is logged and
  // the API still answers.
  EXPECT_TRUE(running.alive());
  EXPECT_EQ(e.h.log().find("kill_ollama_child"), std::string::npos);
  EXPECT_TRUE(launcher::ollama_api_up());
}

TEST(EngineStart, ProgramThatCannotStartIsLoggedAndNotRecorded) {
  EngineHarness e;
  const fs::path missing = e.h.appdata() / "nowhere" / "ollama.exe";

  // A program that cannot be spawned makes the start return false. The OS error text goes to the
  // log, and no record is made.
  EXPECT_FALSE(launcher::start_ollama_serve(e.h.app(), missing, "Iniciando Ollama portable..."));

  EXPECT_EQ(testing_support::lines_of(e.h.log()),
            std::vector<std::string>{
                "No se pudo iniciar ollama serve: No such file or directory (os error 2)"});
  EXPECT_FALSE(recorded_engine_pid(e.h.app()));
  const auto status = launcher::current_status_copy(e.h.app());
  EXPECT_EQ(status.phase, "ollama");
  // The status message is set even though the spawn failed.
  EXPECT_EQ(status.message, "Iniciando Ollama portable...");
}

TEST(EngineStart, AnswerOnTheThirdProbeAfterTwoPauses) {
  auto time = std::make_shared<CountingTime>();
  TimeSourceScope scope(time);
  EngineHarness e;
  // Bound before the child starts. The child is a script that only sleeps, so every probe reaches
  // this server.
  TagsServer tags({503, 500, 200});
  // The child does not serve; the model list above answers in its place.
  testing_support::write_script(e.h.appdata() / "eng", "ollama.exe", "exec sleep 60\n");

  EXPECT_TRUE(launcher::start_ollama_serve(e.h.app(), e.h.appdata() / "eng" / "ollama.exe", "x"));

  // Probe 1 gets 503 and is followed by a 500 ms pause, probe 2 gets 500 and another pause, and
  // probe 3 gets 200 and ends the wait with no further pause.
  EXPECT_EQ(time->pauses(), (std::vector<long long>{500, 500}));
  EXPECT_EQ(tags.calls(), 3u);
  EXPECT_EQ(testing_support::lines_of(e.h.log()).back(),
            "Ollama HTTP API lista en 127.0.0.1:11434");
}

TEST(EngineStart, NoAnswerWithinFortyProbesLeavesTheChildRecorded) {
  auto time = std::make_shared<CountingTime>();
  TimeSourceScope scope(time);
  EngineHarness e;
  // Set before the start so the child inherits it. Its /api/tags then answers 404, which never
  // counts as up.
  e.h.env().set("STANDIN_ENGINE_TAGS_STATUS", "404");
  const fs::path exe = launcher::runtime_dir() / "ollama.exe";
  copy_engine(exe);

  EXPECT_FALSE(launcher::start_ollama_serve(e.h.app(), exe, "x"));

  // Forty pauses of 500 ms, 20 s of counted waiting, before the start gives up.
  EXPECT_EQ(time->pauses(), std::vector<long long>(40, 500));
  EXPECT_EQ(testing_support::lines_of(e.h.log()).back(),
            "Ollama arranco pero /api/tags no respondio a tiempo");
  const auto pid = recorded_engine_pid(e.h.app());
  ASSERT_TRUE(pid);
  // The child that never became ready is kept recorded and alive. The harness destructor stops it.
  EXPECT_TRUE(platform::process_exists(*pid));
}

TEST(EngineStart, ChildStartedWhileShutdownBeginsIsStoppedAtOnce) {
  EngineHarness e;
  const fs::path exe = launcher::runtime_dir() / "ollama.exe";
  copy_engine(exe);
  // Shutdown is marked as begun before the start, so the child the start spawns must be stopped at
  // once instead of being recorded.
  e.h.app().state<launcher::ShutdownState>().flag = true;

  EXPECT_FALSE(launcher::start_ollama_serve(e.h.app(), exe, "x"));

  EXPECT_FALSE(recorded_engine_pid(e.h.app()));
  EXPECT_TRUE(e.h.app().state<launcher::PendingStops>().list.lock()->empty());
  const auto log = testing_support::lines_of(e.h.log());
  ASSERT_GE(log.size(), 3u);
  const std::string prefix = "kill_ollama_child: terminando Ollama iniciado por Flormeta (pid ";
  // rfind with position 0 matches only at the start, so this checks that the first line begins
  // with the prefix.
  ASSERT_EQ(log.front().rfind(prefix, 0), 0u) << log.front();
  // stoul reads the digits after the prefix and stops at the closing ')'.
  const uint32_t pid = static_cast<uint32_t>(std::stoul(log.front().substr(prefix.size())));
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_EQ(log.back(), "kill_ollama_child: OK");
  // No line may announce the child as started, because it was stopped before being recorded.
  for (const auto& line : log) EXPECT_NE(line.rfind("Ollama iniciado por", 0), 0u) << line;
  EXPECT_FALSE(launcher::ollama_api_up());
}

}  // namespace
