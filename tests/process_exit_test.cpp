// The launcher as a whole process: exit signals and a context that fails to build.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

platform::SpawnRequest launcher_request(const TempDir& dir) {
  platform::SpawnRequest r;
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
  EXPECT_FALSE(platform::process_exists(static_cast<uint32_t>(std::stoul(m[1]))));
  EXPECT_TRUE(testing_support::port_becomes_free(7860)) << log;
  EXPECT_NE(log.find("shutdown_app: procesos propios terminados y puertos liberados"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(ContextFailure, ExitsWith101AndStartsNothing) {
  TempDir dir;
  auto request = launcher_request(dir);
  request.env.emplace_back("HEADLESS_FLORMETA_FAIL_CONTEXT", "1");
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status.code.has_value()) << status.to_string();
  EXPECT_EQ(*status.code, 101);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Flormeta"));
}

}  // namespace
