// Descriptors the launcher holds never reach the processes it starts: everything it opens closes
// on exec, and a child gets its three standard streams only, whatever the launcher has open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/sidecar.h"
#include "support/bounds.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::LauncherHarness;

namespace {

// Our descriptors from 3 on that would survive an exec, with what they point to. Sockets are
// left out: the HTTP library makes its internal socket pairs without close-on-exec; the spawn
// closes them in the child, as the children's own listings show.
std::set<std::string> inheritable_descriptors() {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd < 3) continue;
    // Read the target on both sides of the flags: the descriptor may change under us.
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    const int flags = ::fcntl(fd, F_GETFD);
    if (link_ec || flags < 0 || (flags & FD_CLOEXEC) || target.rfind("socket:", 0) == 0) continue;
    if (fs::read_symlink(entry.path(), link_ec).string() != target || link_ec) continue;
    found.insert(std::to_string(fd) + " -> " + target);
  }
  return found;
}

// The descriptors a child of ours holds, as its shell lists them.
std::string child_descriptors() {
  platform::SpawnRequest r;
  r.program = "/bin/sh";
  // The shell stays while ls lists it (no pipeline: the shell would hold the pipe meanwhile).
  r.args = {"-c", "ls /proc/$$/fd; true"};
  r.stdin_mode = platform::Stdio::Null;
  auto out = platform::run_capture(r);
  return out ? out->out : out.error();
}

TEST(Descriptors, NothingOfARunningLauncherReachesItsChildren) {
  const std::set<std::string> before = inheritable_descriptors();
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_GRANDCHILD", "1");
  h.env().set("PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  std::atomic<bool> done{false};
  std::set<std::string> seen, child_views;
  // Sampled all through the start: requests in flight, pipes, files being written.
  testing_support::BoundedThread sampler("the descriptor sampler to end", [&] {
    while (!done) {
      const auto began = std::chrono::steady_clock::now();
      for (auto& d : inheritable_descriptors())
        if (!before.count(d)) seen.insert(d);
      child_views.insert(child_descriptors());
      // Rests twice as long as a sample took: the sampler takes a third of a core at most,
      // however slow the machine, and leaves the start the rest.
      std::this_thread::sleep_for(2 * (std::chrono::steady_clock::now() - began));
    }
  });
  h.start();
  const auto up = h.wait_for_log("GET /api/health 200") && h.wait_for_log("Ollama HTTP API lista");
  done = true;
  sampler.join();
  ASSERT_TRUE(up) << h.log();
  for (const auto& d : seen) ADD_FAILURE() << "inheritable: " << d;
  EXPECT_EQ(child_views, (std::set<std::string>{"0\n1\n2\n"}));
}

TEST(Descriptors, GrandchildOfTheBackendHoldsOnlyItsStandardStreams) {
  // Open on our side meanwhile: a request in flight, a listener, a descriptor opened by someone
  // else without close-on-exec.
  auto listener = platform::TcpListener::bind_loopback(7861);
  ASSERT_TRUE(listener);
  testing_support::BoundedThread request("the request to the silent listener to end", [] {
    (void)platform::http_send(testing_support::bounded_request("http://127.0.0.1:7861/api/health"));
  });
  pollfd incoming{listener->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, static_cast<int>(testing_support::kWaitLimit.count() * 1000)), 1)
      << "the request never reached the listener";
  int served = ::accept(listener->fd(), nullptr, nullptr);
  ASSERT_GE(served, 0);
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);

  auto spawned =
      shell::SidecarCommand("/bin/sh").args({"-c", "sh -c 'ls /proc/$$/fd; true'"}).spawn();
  ASSERT_TRUE(spawned) << spawned.error();
  std::string listed;
  {
    shell::SidecarChild child = spawned->second;
    testing_support::Watchdog guard("the listing's end", [child] { (void)child.kill(); });
    while (auto event = spawned->first.recv()) {
      if (event->kind == shell::CommandEvent::Kind::Stdout) listed += event->data + " ";
    }
  }
  EXPECT_EQ(listed, "0 1 2 ");
  ::close(leaky);
  ::close(served);
  request.join();
}

}  // namespace
