// Engine reuse across runs: a launcher killed outright leaves its engine and owned.pid behind; the
// next run adopts that engine and stops it at exit. A second instance beside a running one uses
// that one's engine and leaves it alone. Whole launcher processes on the headless shell, the
// stand-in backend and engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "main/tolvenia/engine.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

platform::Child start_launcher(const TempDir& dir) {
  platform::SpawnRequest r;
  r.program = QUIMBREL_HEADLESS_TOLVENIA;
  // The stand-in engine is the `ollama` on the search path; it already holds the model.
  r.env = {{"APPDATA", dir.path().string()},
           {"PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin"},
           {"STANDIN_ENGINE_MODELS", "llama3.1:8b,llama3.2:3b,llama3.2:1b"}};
  r.stdout_mode = platform::Stdio::Null;
  r.stderr_mode = platform::Stdio::Null;
  auto child = platform::spawn(r);
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

uint32_t logged_pid(const std::string& log, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return 0;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

std::vector<uint32_t> children_of(uint32_t parent) {
  std::vector<uint32_t> out;
  for (const auto& p : platform::list_processes()) {
    if (p.parent_pid == parent) out.push_back(p.pid);
  }
  return out;
}

// An engine that outlives its launcher by design, ended when the test ends whatever its outcome.
// It is no child of ours: it is found by the number its launcher logged, and only while that
// number still names a stand-in engine.
struct OrphanEngine {
  uint32_t pid = 0;
  ~OrphanEngine() {
    if (pid == 0) return;
    const auto info = platform::process_info(pid);
    if (info && info->name == "ollama") ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(LauncherHarness::wait_until([this] { return !platform::process_exists(pid); }))
        << "the engine " << pid << " outlives the test";
  }
};

// The APPDATA of the runs, with their shared log and engine record.
struct RunFolder {
  TempDir dir;
  fs::path log_path = dir.path() / "Tolvenia" / "logs" / "ollama.log";
  fs::path record = dir.path() / "Tolvenia" / "ollama" / "owned.pid";
  // Waits for the text in the log past the first `from` bytes.
  bool log_has(const std::string& text, std::size_t from = 0) const {
    return LauncherHarness::wait_until(
        [&] { return read_text(log_path).find(text, from) != std::string::npos; }, 60s);
  }
};

struct FirstRun {
  platform::Child launcher;
  uint32_t engine;  // 0 when its models were not ready in time or nothing was recorded
};

// A launcher on the folder, once it started its engine and has its models.
FirstRun start_first_run(const RunFolder& f) {
  platform::Child launcher = start_launcher(f.dir);
  uint32_t engine = 0;
  if (f.log_has("Modelo activo (RAM)")) {
    engine = logged_pid(read_text(f.log_path), R"(Ollama propio registrado \(PID (\d+)\))");
  }
  return FirstRun{std::move(launcher), engine};
}

// Ends the launcher as a user's close would reach it, and waits for its exit.
void close_launcher(platform::Child& launcher) {
  ASSERT_EQ(::kill(static_cast<pid_t>(launcher.pid()), SIGTERM), 0);
  std::optional<platform::ExitStatus> status;
  ASSERT_TRUE(
      LauncherHarness::wait_until([&] { return (status = launcher.try_wait()).has_value(); }, 60s));
  EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(EngineReuse, KilledLauncherLeavesItsEngineAndTheNextRunAdoptsAndStopsIt) {
  RunFolder f;

  auto [first, engine] = start_first_run(f);
  ASSERT_NE(engine, 0u) << read_text(f.log_path);
  const std::vector<uint32_t> orphans = children_of(first.pid());

  OrphanEngine left{engine};
  ASSERT_EQ(::kill(static_cast<pid_t>(first.pid()), SIGKILL), 0);
  (void)testing_support::wait_child(first, "the killed first launcher to end");
  // Nothing ran at exit: the engine lives on and the record still names it.
  EXPECT_TRUE(platform::process_exists(engine));
  EXPECT_EQ(read_text(f.record), std::to_string(engine) + "\n");
  // The first run's backend is not part of this story.
  for (uint32_t pid : orphans) {
    if (pid != engine) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  const std::size_t first_run_log = read_text(f.log_path).size();
  platform::Child second = start_launcher(f.dir);
  ASSERT_TRUE(f.log_has("Reutilizando Ollama portable ya en ejecución (PID " +
                        std::to_string(engine) + ")."))
      << read_text(f.log_path);
  ASSERT_TRUE(f.log_has("Modelo activo (RAM)", first_run_log));
  close_launcher(second);

  const std::string log = read_text(f.log_path);
  EXPECT_NE(log.find("Deteniendo Ollama propio (PID " + std::to_string(engine) + ")."),
            std::string::npos)
      << log;
  EXPECT_TRUE(LauncherHarness::wait_until([&] { return !platform::process_exists(engine); }));
  EXPECT_FALSE(fs::exists(f.record));
  EXPECT_TRUE(testing_support::wait_port_closed(11434));
}

TEST(EngineReuse, ASecondInstanceLeavesTheFirstOnesEngineAlone) {
  RunFolder f;

  auto [first, engine] = start_first_run(f);
  ASSERT_NE(engine, 0u) << read_text(f.log_path);
  OrphanEngine left{engine};

  // Both write the same log: the second one's lines come after the first one's so far.
  const std::size_t first_run_log = read_text(f.log_path).size();
  platform::Child second = start_launcher(f.dir);
  ASSERT_TRUE(f.log_has("Modelo activo (RAM)", first_run_log)) << read_text(f.log_path);
  const std::string second_log = read_text(f.log_path).substr(first_run_log);
  EXPECT_NE(second_log.find("Ollama de sistema ya escuchaba en 11434; no se detendrá al salir."),
            std::string::npos)
      << second_log;
  close_launcher(second);

  // The first one's engine still answers, and its record still names it.
  EXPECT_TRUE(platform::process_exists(engine));
  EXPECT_TRUE(launcher::tolvenia::ollama_api_up(launcher::tolvenia::ollama_agent()));
  EXPECT_EQ(read_text(f.record), std::to_string(engine) + "\n");

  close_launcher(first);
  EXPECT_TRUE(LauncherHarness::wait_until([&] { return !platform::process_exists(engine); }));
  EXPECT_FALSE(fs::exists(f.record));
  EXPECT_TRUE(testing_support::wait_port_closed(11434));
}

}  // namespace
