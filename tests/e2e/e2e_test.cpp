// The first program end to end: the real window on a virtual X server, the stand-in backend
// beside the program, the stand-in engine on the search path.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/x11_close.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Returns the index of the first line equal to what at or after from, else -1; for example, seen =
// {"/__splash/ (web view)", "/api/health (web view)", "/ (web view)"} gives splash 0, health 1 and
// root 2, while a missing request's -1 fails each EXPECT_GT.
std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& what,
                        std::ptrdiff_t from = 0) {
  for (std::ptrdiff_t i = from; i < static_cast<std::ptrdiff_t>(v.size()); ++i) {
    if (v[static_cast<std::size_t>(i)] == what) return i;
  }
  return -1;
}

TEST(EndToEnd, SplashThenBackendSplashThenBackendRootThenCloseLeavesNothing) {
  TempDir dir;
  const auto requests = dir.path() / "requests.log";
  platform::SpawnRequest r;
  r.program = QUIMBREL_FLORMETA_EXE;
  r.env = {{"APPDATA", dir.path().string()},
           {"PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin"},
           {"STANDIN_BACKEND_REQUEST_LOG", requests.string()},
           {"STANDIN_BACKEND_HEALTH_DELAY_MS", "1500"}};
  r.stdout_mode = platform::Stdio::Null;
  r.stderr_mode = platform::Stdio::Null;
  auto launcher = platform::spawn(r);
  ASSERT_TRUE(launcher) << launcher.error();

  // The page's own script replaces the backend-served splash with the backend's root page.
  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] { return index_of(lines(read_text(requests)), "/ (web view)") >= 0; }, 90s))
      << "the web view never asked for the backend's root page; it asked for:\n"
      << read_text(requests);
  // Each search starts at the index found before it, so the checks prove order and not only
  // presence: desktop-status and health after the splash, the root page after health.
  const auto seen = lines(read_text(requests));
  const auto splash = index_of(seen, "/__splash/ (web view)");
  ASSERT_GE(splash, 0);
  EXPECT_GT(index_of(seen, "/api/desktop-status (web view)", splash), splash);
  const auto health = index_of(seen, "/api/health (web view)", splash);
  EXPECT_GT(health, splash);
  EXPECT_GT(index_of(seen, "/ (web view)", health), health);

  // The backend port the program chose and the engine pid it started are taken from its own log,
  // for the checks after the close.
  const std::string log = read_text(dir.path() / "Flormeta" / "logs" / "ollama.log");
  std::smatch backend, engine;
  ASSERT_TRUE(std::regex_search(log, backend, std::regex(R"(Puerto backend elegido: (\d+))")));
  ASSERT_TRUE(
      std::regex_search(log, engine, std::regex(R"(Ollama iniciado por Flormeta \(pid (\d+)\))")))
      << log;
  // Gathered before the close: the engine plus the launcher's direct children at this moment; a
  // process started later is not followed.
  std::vector<uint32_t> ours = {static_cast<uint32_t>(std::stoul(engine[1]))};
  for (const auto& p : platform::list_processes()) {
    if (p.parent_pid == launcher->pid()) ours.push_back(p.pid);
  }

  // Sends the same request a window manager sends, then the program must end by itself, with
  // success, within 60 s.
  ASSERT_TRUE(testing_support::close_window("Flormeta")) << "no window titled Flormeta";
  std::optional<platform::ExitStatus> status;
  ASSERT_TRUE(
      LauncherHarness::wait_until([&] { return (status = launcher->try_wait()).has_value(); }, 60s))
      << "the program did not end after its window's close";
  EXPECT_TRUE(status->success()) << status->to_string();
  // The web view's helper processes end when their connection to the program closes.
  for (uint32_t pid : ours) {
    EXPECT_TRUE(testing_support::wait_until([pid] { return !platform::process_exists(pid); }, 30s))
        << "process " << pid << " of the program outlived it";
  }
  EXPECT_TRUE(
      testing_support::port_becomes_free(static_cast<uint16_t>(std::stoul(backend[1])), 30s))
      << "the backend's port " << backend[1] << " stays held";
  // 11434 is the engine port the launcher's log lines name.
  EXPECT_TRUE(testing_support::port_becomes_free(11434, 30s)) << "the engine's port stays held";
}

}  // namespace
