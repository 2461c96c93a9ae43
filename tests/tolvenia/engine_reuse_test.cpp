// Engine reuse across runs: a launcher killed outright leaves its engine and owned.pid behind; the
// next run adopts that engine and stops it at exit. Whole launcher processes on the headless
// shell, the stand-in backend and engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "platform/process.h"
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

TEST(EngineReuse, KilledLauncherLeavesItsEngineAndTheNextRunAdoptsAndStopsIt) {
  TempDir dir;
  const fs::path log_path = dir.path() / "Tolvenia" / "logs" / "ollama.log";
  const fs::path record = dir.path() / "Tolvenia" / "ollama" / "owned.pid";
  // Waits for the text in the log past the first `from` bytes.
  auto log_has = [&](const std::string& text, std::size_t from = 0) {
    return LauncherHarness::wait_until(
        [&] { return read_text(log_path).find(text, from) != std::string::npos; }, 60s);
  };

  platform::Child first = start_launcher(dir);
  ASSERT_TRUE(log_has("Modelo activo (RAM)")) << read_text(log_path);
  const uint32_t engine =
      logged_pid(read_text(log_path), R"(Ollama propio registrado \(PID (\d+)\))");
  ASSERT_NE(engine, 0u);
  const std::vector<uint32_t> orphans = children_of(first.pid());

  ASSERT_EQ(::kill(static_cast<pid_t>(first.pid()), SIGKILL), 0);
  (void)first.wait();
  // Nothing ran at exit: the engine lives on and the record still names it.
  EXPECT_TRUE(platform::process_exists(engine));
  EXPECT_EQ(read_text(record), std::to_string(engine) + "\n");
  // The first run's backend is not part of this story.
  for (uint32_t pid : orphans) {
    if (pid != engine) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  const std::size_t first_run_log = read_text(log_path).size();
  platform::Child second = start_launcher(dir);
  ASSERT_TRUE(
      log_has("Reutilizando Ollama portable ya en ejecución (PID " + std::to_string(engine) + ")."))
      << read_text(log_path);
  ASSERT_TRUE(log_has("Modelo activo (RAM)", first_run_log));
  ASSERT_EQ(::kill(static_cast<pid_t>(second.pid()), SIGTERM), 0);
  std::optional<platform::ExitStatus> status;
  ASSERT_TRUE(
      LauncherHarness::wait_until([&] { return (status = second.try_wait()).has_value(); }, 60s));
  EXPECT_TRUE(status->success()) << status->to_string();

  const std::string log = read_text(log_path);
  EXPECT_NE(log.find("Deteniendo Ollama propio (PID " + std::to_string(engine) + ")."),
            std::string::npos)
      << log;
  EXPECT_TRUE(LauncherHarness::wait_until([&] { return !platform::process_exists(engine); }));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(testing_support::wait_port_closed(11434));
}

}  // namespace
