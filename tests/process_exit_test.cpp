// The launcher as a whole process: exit signals and a context that fails to build.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

platform::SpawnRequest launcher_request(const TempDir& dir) {
  platform::SpawnRequest r;
  // Runs the headless launcher with APPDATA in the temporary folder and a minimal PATH, discarding
  // its output; env[1] is the PATH entry, which a later test replaces.
  r.program = QUIMBREL_HEADLESS_FLORMETA;
  r.env = {{"APPDATA", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
  r.stdout_mode = platform::Stdio::Null;
  r.stderr_mode = platform::Stdio::Null;
  return r;
}

class ExitSignal : public ::testing::TestWithParam<int> {};

TEST_P(ExitSignal, RunsTheShutdownAndExitsWithZero) {
  TempDir dir;
  auto child = platform::spawn(launcher_request(dir));
  ASSERT_TRUE(child) << child.error();
  auto log_path = dir.path() / "Flormeta" / "logs" / "ollama.log";
  // A logged "GET /api/health 200" shows the backend answered, so the signal arrives after
  // startup.
  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] { return read_text(log_path).find("GET /api/health 200") != std::string::npos; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), GetParam()), 0);

  std::optional<platform::ExitStatus> status;
  ASSERT_TRUE(
      LauncherHarness::wait_until([&] { return (status = child->try_wait()).has_value(); }, 60s));
  EXPECT_TRUE(status->success()) << status->to_string();
  std::string log = read_text(log_path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(terminando sidecar backend \(pid=(\d+)\))")))
      << log;
  // The backend's pid is taken from the log's shutdown line, and that process must no longer
  // exist.
  EXPECT_FALSE(platform::process_exists(static_cast<uint32_t>(std::stoul(m[1]))));
  // Port 7860 must become free once the launcher has ended.
  EXPECT_TRUE(testing_support::port_becomes_free(7860)) << log;
  EXPECT_NE(log.find("shutdown_app: procesos propios terminados y puertos liberados"),
            std::string::npos);
}

// SIGTERM, SIGINT and SIGHUP each run the same test.
INSTANTIATE_TEST_SUITE_P(Signals, ExitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// The process numbers a log line names, e.g. "terminando sidecar backend (pid=(\\d+))".
std::vector<uint32_t> logged_pids(const std::string& log, const std::string& pattern) {
  std::vector<uint32_t> pids;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it)
    pids.push_back(static_cast<uint32_t>(std::stoul((*it)[1])));
  return pids;
}

class EarlySignal : public ::testing::TestWithParam<const char*> {};

// A SIGTERM while the context is built (before the app exists), or while the setup hook starts
// the backend (before the loop runs), is an exit request like any other.
TEST_P(EarlySignal, EndsWithZeroAndLeavesNothing) {
  TempDir dir;
  auto request = launcher_request(dir);
  // The variable tells the launcher at which point to send itself the signal.
  request.env.emplace_back("HEADLESS_FLORMETA_SIGNAL_AT", GetParam());
  auto child = platform::spawn(request);
  ASSERT_TRUE(child) << child.error();
  std::optional<platform::ExitStatus> status;
  ASSERT_TRUE(
      LauncherHarness::wait_until([&] { return (status = child->try_wait()).has_value(); }, 60s));
  EXPECT_TRUE(status->success()) << status->to_string();
  std::string log = read_text(dir.path() / "Flormeta" / "logs" / "ollama.log");
  // If the backend never started, no pid is logged and this loop checks nothing.
  for (uint32_t pid : logged_pids(log, R"(terminando sidecar backend \(pid=(\d+)\))"))
    EXPECT_FALSE(platform::process_exists(pid)) << log;
  EXPECT_TRUE(testing_support::port_becomes_free(7860)) << log;
}

INSTANTIATE_TEST_SUITE_P(Points, EarlySignal, ::testing::Values("context", "setup"));

// However the launcher ends, the backend and the engine it started end with it.
TEST(KilledLauncher, TakesItsBackendAndEngineAlong) {
  TempDir dir;
  auto request = launcher_request(dir);
  request.env[1].second = testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin";
  auto child = platform::spawn(request);
  ASSERT_TRUE(child) << child.error();
  auto log_path = dir.path() / "Flormeta" / "logs" / "ollama.log";
  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] {
        std::string log = read_text(log_path);
        return log.find("GET /api/health 200") != std::string::npos &&
               log.find("Ollama HTTP API lista") != std::string::npos;
      },
      60s))
      << read_text(log_path);
  // Lists the launcher's direct children while it is still alive; after the kill their parent
  // changes, so the list must be taken first.
  std::vector<platform::ProcessInfo> children;
  for (const auto& p : platform::list_processes())
    if (p.parent_pid == child->pid()) children.push_back(p);
  auto named = [&](const std::string& name) {
    return std::count_if(children.begin(), children.end(),
                         [&](const auto& p) { return p.name == name; });
  };
  // Exactly one backend and one engine run as direct children of the launcher.
  ASSERT_EQ(named("backend"), 1);
  ASSERT_EQ(named("ollama"), 1);

  // SIGKILL cannot be caught, so the launcher runs no shutdown of its own; the children must still
  // end.
  ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), SIGKILL), 0);
  EXPECT_EQ(testing_support::wait_child(*child, "the killed launcher to end").signal, SIGKILL);
  for (const auto& p : children) {
    EXPECT_TRUE(LauncherHarness::wait_until([&] { return !platform::process_exists(p.pid); }))
        << p.name << " " << p.pid;
  }
  // Nothing listens any more (a port may still wait out TIME_WAIT of a killed server).
  for (uint16_t port : {7860, 11434}) {
    // Each port counts as released once a connection to it fails.
    EXPECT_TRUE(LauncherHarness::wait_until([&] { return !platform::can_connect_loopback(port); }))
        << port;
  }
}

TEST(ContextFailure, ExitsWith101AndStartsNothing) {
  TempDir dir;
  auto request = launcher_request(dir);
  request.env.emplace_back("HEADLESS_FLORMETA_FAIL_CONTEXT", "1");
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  auto status = testing_support::wait_child(*child, "the launcher to exit");
  ASSERT_TRUE(status.code.has_value()) << status.to_string();
  // A context that fails to build ends the process with exit code 101.
  EXPECT_EQ(*status.code, 101);
  // The data folder is never created, so not even a log line was written.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Flormeta"));
}

}  // namespace
