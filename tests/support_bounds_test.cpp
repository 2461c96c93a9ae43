// The tests' own waits are bounded: a peer that accepts and never answers fails the test that
// waits for it within the bound, with a failure that names what was awaited, instead of hanging it
// until the test runner gives up. Each case runs as a test program of its own (this one, started
// again), the way a failing test runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "main/launcher.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/launcher_harness.h"

using testing_support::kWaitLimit;

namespace {

// A peer that takes connections (the system accepts them for it) and never answers.
std::string silent_peer_url(const platform::TcpListener& peer) {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/health";
}

// A launcher whose setup asks the silent peer without a limit of its own: the harness's wait for
// the setup is all that bounds the test.
class HarnessSetupCase : public ::testing::Test {
  void TestBody() override {
    auto peer = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(peer);
    launcher::Road road = launcher::flormeta_road();
    road.setup = [url = silent_peer_url(*peer)](const shell::AppHandle&) {
      (void)platform::http_get(url);
      return platform::Status();
    };
    testing_support::LauncherHarness h({.road = road});
    h.start();
    ADD_FAILURE() << "the setup returned";
  }
};

// A request without a limit of its own, under the guard a test puts around such a call: the guard
// lets the call go by closing the peer, and the test fails, naming the call.
class GuardedCallCase : public ::testing::Test {
  void TestBody() override {
    std::optional<platform::TcpListener> peer;
    auto bound = platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(bound);
    peer.emplace(std::move(*bound));
    const std::string url = silent_peer_url(*peer);
    platform::Result<platform::HttpResponse> answer = platform::make_error("not asked");
    {
      testing_support::Watchdog guard("the silent peer's answer", [&] { peer.reset(); });
      answer = platform::http_get(url);
    }
    std::printf("the call returned: %s\n", answer ? "an answer" : answer.error().c_str());
  }
};

// Registered only in the program started again for a case.
const bool case_registered = [] {
  const char* name = std::getenv("QUIMBREL_T_BOUNDS_CASE");
  if (!name) return false;
  const std::string which = name;
  if (which == "harness-setup") {
    ::testing::RegisterTest("BoundedWaitCase", "HarnessSetup", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new HarnessSetupCase; });
  } else if (which == "guarded-call") {
    ::testing::RegisterTest("BoundedWaitCase", "GuardedCall", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new GuardedCallCase; });
  }
  return true;
}();

struct CaseRun {
  platform::ExitStatus status;
  std::string output;
  bool ended_in_time = false;
};

// Runs the case in a program of its own and gathers its output, standard error included. The
// case gets its bound and a margin; past that, it is killed.
CaseRun run_case(const std::string& name) {
  constexpr auto kCaseLimit = kWaitLimit + std::chrono::seconds(20);
  platform::SpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", "exec \"$0\" --gtest_filter='BoundedWaitCase.*' 2>&1",
            std::filesystem::read_symlink("/proc/self/exe").string()};
  r.env = {{"QUIMBREL_T_BOUNDS_CASE", name}};
  r.stdin_mode = platform::Stdio::Null;
  r.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::spawn(r);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  CaseRun run;
  const auto end = std::chrono::steady_clock::now() + kCaseLimit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) {
      run.ended_in_time = true;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  run.status =
      testing_support::wait_child(*child, "the case's program to end",
                                  run.ended_in_time ? kWaitLimit : std::chrono::seconds(0));
  return run;
}

TEST(TestBounds, ASetupWaitingOnASilentPeerEndsTheTestNamingIt) {
  const CaseRun run = run_case("harness-setup");
  ASSERT_TRUE(run.ended_in_time) << "the case hung past its bound:\n" << run.output;
  EXPECT_EQ(run.status.code, 1) << run.status.to_string() << "\n" << run.output;
  EXPECT_NE(run.output.find("hung: waited 30 s for the launcher's setup to return"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("the setup returned"), std::string::npos) << run.output;
}

TEST(TestBounds, AGuardedCallOnASilentPeerIsLetGoAndFailsTheTestNamingIt) {
  const CaseRun run = run_case("guarded-call");
  ASSERT_TRUE(run.ended_in_time) << "the case hung past its bound:\n" << run.output;
  EXPECT_EQ(run.status.code, 1) << run.status.to_string() << "\n" << run.output;
  EXPECT_NE(run.output.find("hung: waited 30 s for the silent peer's answer"), std::string::npos)
      << run.output;
  // Let go: the call came back with the peer's end, and the test went on to its own end.
  EXPECT_NE(run.output.find("the call returned: " + std::string("http://127.0.0.1:")),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("[  FAILED  ] BoundedWaitCase.GuardedCall"), std::string::npos)
      << run.output;
}

}  // namespace
