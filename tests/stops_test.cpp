// Process stops: the netstat reading, the list of stops in progress and the waits.
#include "main/stops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "main/port_owners.h"
#include "main/states.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "shell/sidecar.h"
#include "support/launcher_harness.h"
#include "support/reused_pid.h"
#include "support/sockets.h"

namespace fs = std::filesystem;
using launcher::PendingStop;
using launcher::PendingStops;
using testing_support::LauncherHarness;
using testing_support::ListenerProcess;

namespace {

TEST(Netstat, ListenersOfAPortTable) {
  const std::string out =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    127.0.0.1:7860         0.0.0.0:0              LISTENING       400\r\n"
      "  TCP    [::]:7860              [::]:0                 LISTENING       400\r\n"
      "  TCP    0.0.0.0:7860           0.0.0.0:0              LISTENING       12\r\n"
      "  TCP    [::ffff:127.0.0.1]:7860 [::]:0                LISTENING       13\r\n"
      "  TCP    127.0.0.2:7860         0.0.0.0:0              LISTENING       14\r\n"
      "  TCP    [::1]:7860             [::]:0                 LISTENING       15\r\n"
      "  TCP    192.168.1.5:7860       0.0.0.0:0              LISTENING       16\r\n"
      "  TCP    127.0.0.1:78600        0.0.0.0:0              LISTENING       500\r\n"
      "  TCP    127.0.0.1:7860         LISTENING              600\r\n"
      "  TCP    127.0.0.1:7860         0.0.0.0:0              LISTENING       abc\r\n"
      "  TCP    127.0.0.1:7860         0.0.0.0:0              LISTENING       0\r\n"
      "  TCP    127.0.0.1:7860         127.0.0.1:5000         ESTABLISHED     700\r\n"
      "  TCP    127.0.0.1:7860         0.0.0.0:0              ABHÖREN         800\r\n"
      "  TCP    127.0.0.1:7860         0.0.0.0:0              LISTENING       4294967296\n"
      "\u3000TCP\u00a0127.0.0.1:7861\u2003\u20030.0.0.0:0 LISTENING\t+900";
  EXPECT_EQ(launcher::parse_netstat_listeners(out, 7860), (std::set<uint32_t>{12, 13, 400}));
  // The last row is split by an ideographic space, a no-break space, em spaces and a tab. It has
  // no line ending and writes its pid as +900, yet it still yields 900 for port 7861.
  EXPECT_EQ(launcher::parse_netstat_listeners(out, 7861), (std::set<uint32_t>{900}));
  EXPECT_TRUE(launcher::parse_netstat_listeners(out, 7862).empty());
  EXPECT_TRUE(launcher::parse_netstat_listeners("", 7860).empty());
}

// This test process holds the port itself, so the netstat output must name only its own pid.
// Stdout is piped so the text comes back in out.
TEST(Netstat, EmulatedToolFindsARealListener) {
  auto listener = platform::TcpListener::bind_loopback(7860);
  ASSERT_TRUE(listener) << listener.error();
  platform::ToolCommand cmd{"netstat", {"-ano", "-p", "tcp"}};
  cmd.stdout_mode = platform::Stdio::Pipe;
  auto out = platform::run_tool(cmd);
  ASSERT_TRUE(out) << out.error();
  auto pids = launcher::parse_netstat_listeners(out->out, 7860);
  EXPECT_EQ(pids, (std::set<uint32_t>{static_cast<uint32_t>(::getpid())}));
}

// Records are keyed by label and pid. The second add is dropped, and so is the third although its
// port differs, leaving backend 42, engine 42 and backend 43.
TEST(PendingStops, SameLabelAndPidIsOneRecord) {
  LauncherHarness h({.run_setup = false});
  auto app = h.app();
  launcher::pending_stop_add(app, {"kill_backend_child", 42, 7860});
  launcher::pending_stop_add(app, {"kill_backend_child", 42, 7860});
  launcher::pending_stop_add(app, {"kill_backend_child", 42, std::nullopt});
  launcher::pending_stop_add(app, {"kill_ollama_child", 42, 11434});
  launcher::pending_stop_add(app, {"kill_backend_child", 43, 7860});
  {
    auto list = app.state<PendingStops>().list.lock();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].port, std::optional<uint16_t>(7860));  // the first one stays
  }
  // Removal matches on label and pid alone, so a nullopt port still removes the 7860 record. The
  // other two keep their order.
  launcher::pending_stop_remove(app, {"kill_backend_child", 42, std::nullopt});
  auto list = app.state<PendingStops>().list.lock();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].label, "kill_ollama_child");
  EXPECT_EQ((*list)[1].pid, 43u);
}

TEST(CheckStop, WithoutPortNeverTriesTheNetwork) {
  // A listener on every port would make a port test fail; without a port it is not asked.
  auto listener = platform::TcpListener::bind_loopback(7860);
  ASSERT_TRUE(listener);
  // check_stop reports this pid dead. With no port it reports the port released although 7860 is
  // held; given the port, the held listener makes port_released false.
  auto c = launcher::check_stop({"kill_backend_child", 0x7ffffff0u, std::nullopt});
  EXPECT_TRUE(c.pid_dead);
  EXPECT_TRUE(c.port_released);
  auto with_port = launcher::check_stop({"kill_backend_child", 0x7ffffff0u, 7860});
  EXPECT_FALSE(with_port.port_released);
}

// A process that has ended while the port stays held: the wait gives up on the port at the
// sixth check.
void expect_dead_process_ends_the_wait(LauncherHarness& h) {
  // /bin/true ends at once. Waiting until with_live_pid stops running its callback makes sure the
  // pid is dead before the stop is waited on.
  auto child = platform::spawn({"/bin/true"});
  ASSERT_TRUE(child);
  uint32_t pid = child->pid();
  ASSERT_TRUE(testing_support::wait_until([&] { return !child->with_live_pid([](uint32_t) {}); }))
      << "/bin/true was still running after the tests' bound";
  // The caller keeps 7860 held by a listener unrelated to this pid, so the port never frees.
  // wait_stop must still log the pid as dead, close without the port and drop the record.
  PendingStop stop{"kill_backend_child", pid, 7860};
  launcher::pending_stop_add(h.app(), stop);
  launcher::wait_stop(h.app(), stop);
  EXPECT_NE(h.log().find("kill_backend_child: pid=" + std::to_string(pid) +
                         " muerto; se cierra sin esperar el puerto Some(7860)"),
            std::string::npos)
      << h.log();
  EXPECT_TRUE(h.app().state<PendingStops>().list.lock()->empty());
}

TEST(WaitStop, DeadProcessWithForeignListenerEndsAtTheSixthCheck) {
  LauncherHarness h({.run_setup = false});
  auto listener = platform::TcpListener::bind_loopback(7860);
  ASSERT_TRUE(listener);
  expect_dead_process_ends_the_wait(h);
}

// Here the listener on 7860 never accepts connections, and the wait must still end the same way.
TEST(WaitStop, ListenerThatNeverAcceptsDoesNotHoldTheWaitUp) {
  LauncherHarness h({.run_setup = false});
  testing_support::FullListener full(7860);
  ASSERT_TRUE(full.ready());
  expect_dead_process_ends_the_wait(h);
}

// sleep 30 outlives the wait, so wait_stop times out and warns. With no port, port_released counts
// as true and prints as None, and the record is removed anyway.
TEST(WaitStop, ProcessThatLivesOnGivesTheWarningAndIsRemoved) {
  LauncherHarness h({.run_setup = false});
  auto child = platform::spawn({"/bin/sleep", {"30"}});
  ASSERT_TRUE(child);
  PendingStop stop{"kill_backend_child", child->pid(), std::nullopt};
  launcher::pending_stop_add(h.app(), stop);
  launcher::wait_stop(h.app(), stop);
  EXPECT_NE(h.log().find("WARNING kill_backend_child: espera agotada pid_dead=false "
                         "port_released=true pid=" +
                         std::to_string(child->pid()) + " port=None"),
            std::string::npos)
      << h.log();
  EXPECT_TRUE(h.app().state<PendingStops>().list.lock()->empty());
}

// An empty list returns without logging anything.
TEST(WaitPendingStops, EmptyListReturnsAtOnceAndLiveRecordsStay) {
  LauncherHarness h({.run_setup = false});
  launcher::wait_pending_stops(h.app());
  EXPECT_EQ(h.log(), "");

  auto child = platform::spawn({"/bin/sleep", {"30"}});
  ASSERT_TRUE(child);
  launcher::pending_stop_add(h.app(), {"kill_ollama_child", child->pid(), std::nullopt});
  // Unlike wait_stop, wait_pending_stops warns about a record whose process still lives but leaves
  // it in the list.
  launcher::wait_pending_stops(h.app());
  EXPECT_NE(h.log().find("WARNING cierre pendiente kill_ollama_child: pid_dead=false"),
            std::string::npos);
  EXPECT_EQ(h.app().state<PendingStops>().list.lock()->size(), 1u);
}

// Spawns /bin/sh -c with the script and returns the child half of the pair. EXPECT_TRUE is used
// because gtest allows ASSERT_TRUE only in functions returning void.
shell::SidecarChild start_sidecar(const std::string& script) {
  auto spawned = shell::SidecarCommand("/bin/sh").args({"-c", script}).spawn();
  EXPECT_TRUE(spawned) << spawned.error();
  return spawned->second;
}

TEST(KillBackendChild, EndsOnlyListenersThatHoldOurAddressAndNamesThem) {
  LauncherHarness h({.run_setup = false});
  ListenerProcess ours("127.0.0.1", 7860);
  ListenerProcess other_loopback("127.0.0.2", 7860);
  ListenerProcess v6_only("::", 7860, true);
  ASSERT_TRUE(ours.ready() && other_loopback.ready() && v6_only.ready());
  // exec makes sleep replace the shell, so the sidecar's pid is the sleeping process.
  auto child = start_sidecar("exec sleep 60");
  launcher::kill_backend_child(h.app(), child, 7860);

  EXPECT_TRUE(LauncherHarness::wait_until([&] { return !platform::process_exists(ours.pid()); }));
  EXPECT_TRUE(platform::process_exists(other_loopback.pid()));
  EXPECT_TRUE(platform::process_exists(v6_only.pid()));
  const std::string log = h.log();
  EXPECT_NE(log.find("kill_backend_child: terminando pid=" + std::to_string(ours.pid()) +
                     " que escucha en el puerto 7860\n"),
            std::string::npos)
      << log;
  // A second "que escucha" after the first would mean another listener was named.
  EXPECT_EQ(log.find("que escucha", log.find("que escucha") + 1), std::string::npos) << log;
  EXPECT_NE(log.find(" terminado; puerto Some(7860) sin listener y enlazable"), std::string::npos)
      << log;
}

// A sidecar that exits and is reaped by its output thread loses its /proc entry. with_live_pid
// then returns false without calling back, and kill_backend_child logs no kill yet still reports
// OK.
TEST(KillBackendChild, ChildAlreadyReapedCountsAsStopped) {
  LauncherHarness h({.run_setup = false});
  auto spawned = shell::SidecarCommand("/bin/sh").args({"-c", "exit 0"}).spawn();
  ASSERT_TRUE(spawned) << spawned.error();
  // The output thread reaps the child; then the system forgets the number.
  const fs::path entry = "/proc/" + std::to_string(spawned->second.pid());
  ASSERT_TRUE(testing_support::wait_until([&] { return !fs::exists(entry); }))
      << "the sidecar's output thread never reaped it";
  bool called = false;
  EXPECT_FALSE(spawned->second.with_live_pid([&](uint32_t) { called = true; }));
  EXPECT_FALSE(called);
  launcher::kill_backend_child(h.app(), spawned->second, std::nullopt);
  EXPECT_EQ(h.log().find("kill_backend_child: kill pid="), std::string::npos) << h.log();
  EXPECT_NE(h.log().find("kill_backend_child: OK"), std::string::npos);
}

// A child that has ended and been reaped leaves its number free; here it is handed to another
// process on purpose, which the stop must neither stop nor wait for.
TEST(Stops, AReapedChildLeavesItsNumberAlone) {
  if (!testing_support::can_choose_next_pid()) {
    GTEST_SKIP() << "this machine does not let a test choose the next process number";
  }
  LauncherHarness h({.run_setup = false});
  // child_with_reused_number yields the exited child in first and another process now holding the
  // same number in second. Only the old child is passed to kill_backend_child.
  auto sidecar = testing_support::child_with_reused_number([] { return start_sidecar("exit 0"); });
  ASSERT_TRUE(sidecar) << "other processes took the sidecar's number every time";
  launcher::kill_backend_child(h.app(), sidecar->first, std::nullopt);

  auto engine = testing_support::child_with_reused_number(
      [] { return platform::spawn({"/bin/true"}).value(); });
  ASSERT_TRUE(engine) << "other processes took the engine's number every time";
  // The pending record carries the reused number, so a stop that acted on the bare pid would reach
  // the stranger.
  const PendingStop record{"kill_ollama_child", engine->second.pid(), std::nullopt};
  launcher::pending_stop_add(h.app(), record);
  launcher::kill_engine_child(
      h.app(),
      launcher::OllamaChild{std::make_unique<platform::Child>(std::move(engine->first)),
                            record.pid},
      record, "kill_ollama_child: terminando");

  const std::string log = h.log();
  // Both strangers must still be running, and each label must report its stop as done with no
  // port. No warning may appear, and the pending list must end empty.
  for (const auto& [label, stranger] : {std::pair{"kill_backend_child", &sidecar->second},
                                        std::pair{"kill_ollama_child", &engine->second}}) {
    EXPECT_TRUE(platform::process_exists(stranger->pid())) << label;
    EXPECT_NE(log.find(std::string(label) + ": pid=" + std::to_string(stranger->pid()) +
                       " terminado; puerto None sin listener y enlazable"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_TRUE(h.app().state<PendingStops>().list.lock()->empty());
}

// With no backend in the slot, nothing is logged and no pending stop is added.
TEST(KillBackendSlot, EmptySlotDoesNothing) {
  LauncherHarness h({.run_setup = false});
  launcher::kill_backend_slot(h.app(), 7860);
  EXPECT_EQ(h.log(), "");
  EXPECT_TRUE(h.app().state<PendingStops>().list.lock()->empty());
}

}  // namespace
