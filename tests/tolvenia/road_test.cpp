// The third program's road on the headless shell: its status form, its one command, the close
// guard, setup with the stand-in backend, the backend wait and shutdown.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "main/states.h"
#include "main/tolvenia/backend_wait.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/processes.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/sidecar.h"
#include "support/bounds.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/reused_pid.h"
#include "support/temp_dir.h"
#include "tolvenia/fixture.h"

namespace fs = std::filesystem;
using launcher::tolvenia::AppStatus;
using launcher::tolvenia::status_to_json;
using testing_support::LauncherHarness;
using testing_support::status_events;
using tolvenia_test::change_status;
using tolvenia_test::direct;
using tolvenia_test::FastClock;
using tolvenia_test::status_of;
using namespace std::chrono_literals;

namespace {

// The initial status as serialized: percent -1, a null backend_url, and both flags false. Both the
// form test and the command test compare against it byte for byte.
const std::string kInitial =
    "{\"phase\":\"starting\",\"message\":\"Iniciando servicios…\",\"percent\":-1,"
    "\"backend_url\":null,\"can_continue\":false,\"ollama_done\":false}";

TEST(StatusForm, SnakeCaseKeysInTheirOrder) {
  EXPECT_EQ(status_to_json(launcher::tolvenia::initial_status()), kInitial);
  AppStatus s;
  s.phase = "ready";
  s.message = "dijo \"hola\"\nadiós";
  s.percent = 100;
  s.backend_url = "http://127.0.0.1:7861/ui/";
  s.can_continue = true;
  s.ollama_done = true;
  EXPECT_EQ(status_to_json(s),
            "{\"phase\":\"ready\",\"message\":\"dijo \\\"hola\\\"\\nadiós\",\"percent\":100,"
            "\"backend_url\":\"http://127.0.0.1:7861/ui/\",\"can_continue\":true,"
            "\"ollama_done\":true}");
}

// Only current_status answers with the status. The other two commands answer with a failure result
// rather than not at all, which is why a missing answer and a refusal are checked separately.
TEST(Commands, OnlyCurrentStatusIsOffered) {
  LauncherHarness h(direct());
  h.start();
  // The command's answer; nothing when none came within the tests' bound.
  auto answer = [&](const std::string& command) -> std::optional<shell::CommandResult> {
    // invoke returns a future, and the wait is bounded by kRequestLimit, so a command nobody
    // answers fails the test instead of hanging it.
    auto pending = h.headless().invoke("main", command);
    if (pending.wait_for(testing_support::kRequestLimit) != std::future_status::ready) {
      return std::nullopt;
    }
    return pending.get();
  };
  auto first = answer("current_status");
  ASSERT_TRUE(first) << "no answer to current_status";
  // A CommandResult converts to true on success and dereferences to its text.
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, kInitial);
  for (const char* other : {"navigate_to_backend", "retry_backend"}) {
    auto refused = answer(other);
    ASSERT_TRUE(refused) << "no answer to " << other;
    EXPECT_FALSE(*refused) << other;
  }
}

// The close guard is measured from the instant held in BootstrapStarted. Setting it to now makes
// the first close early: it is logged, the program is still running after 200 ms, and no shutdown
// starts.
TEST(CloseGuard, EarlyCloseIsIgnoredAndALateOneShutsDown) {
  LauncherHarness h(direct());
  h.start();
  // The guard counts from the start; restarted here so a slow start-up cannot use it up first.
  *h.app().state<launcher::BootstrapStarted>().at.lock() = platform::monotonic_now();
  h.headless().request_close("main");
  ASSERT_TRUE(h.wait_for_log("CloseRequested temprano ignorado (arranque)"));
  EXPECT_FALSE(h.wait_exit(200ms));
  EXPECT_EQ(h.log().find("shutdown_services"), std::string::npos);

  // Two seconds after the start, measured from the setup's instant.
  *h.app().state<launcher::BootstrapStarted>().at.lock() = platform::monotonic_now() - 3s;
  h.headless().request_close("main");
  EXPECT_EQ(h.wait_exit(), 0);
  const std::string log = h.log();
  EXPECT_NE(log.find("shutdown_services: cerrando sidecar y Ollama propio"), std::string::npos);
  // The exit events that follow find the shutdown done: its lines appear once.
  EXPECT_EQ(log.find("shutdown_services: listo"), log.rfind("shutdown_services: listo"));
  // With setup off, no engine was started, and the shutdown logs no stop of one.
  EXPECT_EQ(log.find("Deteniendo Ollama propio"), std::string::npos);
}

// With 4 GB of RAM the machine is blocked, and PATH holds no engine. Setup still starts the
// backend on 7860, the first usual port, and hands it the engine's URL, a model and the liviano
// profile.
TEST(Setup, BlockedMachineStillStartsTheBackendAndBothWorkers) {
  LauncherHarness h([] {
    auto o = direct(4.0);
    o.run_setup = true;
    return o;
  }());
  h.env().set("PATH", "/usr/bin:/bin");
  h.start();
  const uint16_t port = h.app().state<launcher::BackendPort>().port;
  EXPECT_EQ(port, 7860);
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return platform::can_connect_loopback(port); }));
  EXPECT_NE(h.log().find("sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=llama3.2:1b "
                         "OLLAMA_PROFILE=liviano"),
            std::string::npos);
  // Setup's and the bootstrap's blocked status, then the health waiter's marking, which never
  // lets a blocked machine in.
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return status_events(h.headless()).size() >= 3; }));
  // After all three events the status stays blocked: no percent, no continue and no URL.
  const auto s = status_of(h);
  EXPECT_EQ(s.phase, "blocked");
  EXPECT_EQ(s.percent, -1);
  EXPECT_FALSE(s.can_continue);
  EXPECT_FALSE(s.backend_url);

  // The shutdown frees the port and logs the sidecar's stop without the warning about a process
  // still alive after the wait.
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_TRUE(testing_support::port_becomes_free(port));
  EXPECT_NE(h.log().find("Deteniendo sidecar backend (PID "), std::string::npos);
  EXPECT_EQ(h.log().find("WARNING: el proceso"), std::string::npos) << h.log();
}

// Holding 7860 through 7863 pushes the backend onto a port above them. The health waiter must find
// it there and build the URL from that number.
TEST(Setup, AllUsualPortsTakenGivesTheBackendAnAssignedOne) {
  std::vector<platform::TcpListener> taken;
  for (uint16_t p : {7860, 7861, 7862, 7863}) {
    taken.push_back(std::move(platform::TcpListener::bind_loopback(p)).value());
  }
  LauncherHarness h([] {
    auto o = direct();
    o.run_setup = true;
    return o;
  }());
  h.env().set("PATH", "/usr/bin:/bin");
  // The single download candidate points the engine download at a loopback address. The run must
  // still reach ollama_done with phase ready, and nullopt after the shutdown clears the override.
  launcher::tolvenia::set_download_candidates(std::vector<launcher::tolvenia::DownloadCandidate>{
      {"http://127.0.0.1:9/ollama-windows-amd64.zip", "ollama-windows-amd64.zip"}});
  h.start();
  const uint16_t port = h.app().state<launcher::BackendPort>().port;
  EXPECT_GT(port, 7863);
  // The health waiter reaches the backend there.
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return status_of(h).can_continue; }));
  EXPECT_EQ(status_of(h).backend_url, "http://127.0.0.1:" + std::to_string(port) + "/ui/");
  // With no engine to be had the bootstrap still finishes, and then the page may enter.
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return status_of(h).ollama_done; }, 60s));
  EXPECT_EQ(status_of(h).phase, "ready");
  launcher::tolvenia::shutdown_services(h.app());
  launcher::tolvenia::set_download_candidates(std::nullopt);
}

// The shell's facility resolves the name to a path beside the program; a missing file then
// fails to start.
TEST(SetupDeathTest, MissingBackendEndsTheProgram) {
  // The threadsafe style runs the death-test child as a fresh run of the test binary, which
  // matters because the harness starts threads. The expected text is matched against what the
  // dying process writes to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempDir empty;
  EXPECT_DEATH(
      {
        auto o = direct();
        o.run_setup = true;
        o.sidecar_dir = empty.path();
        LauncherHarness h(o);
        h.start();
      },
      "no se pudo iniciar el backend: No such file or directory");
}

// ---- the backend wait and its marking ----

TEST(BackendWait, ReadyOnTheFirst200AfterErrorsAndRedirects) {
  // The handler answers 503 twice, then redirects to /ok, which answers 200. calls ends at 3 only
  // if the wait retried past both errors and then followed the redirect instead of asking
  // /api/health again.
  FastClock fast;
  httplib::Server server;
  int calls = 0;
  server.Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls < 3) {
      res.status = 503;
      return;
    }
    res.set_redirect("/ok");
  });
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // The port is bound before the listening thread starts, and waiting on is_running ensures the
  // health wait finds a server.
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", 7860));
  std::thread t([&] { server.listen_after_bind(); });
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return server.is_running(); }))
      << "the test's backend never began to listen";

  EXPECT_TRUE(launcher::tolvenia::wait_backend_health(7860, 5));
  EXPECT_EQ(calls, 3);
  server.stop();
  t.join();
  // With the server stopped nothing answers on 7860, so the wait runs out and returns false.
  EXPECT_FALSE(launcher::tolvenia::wait_backend_health(7860, 3));
}

// Readiness is judged from the status line alone. One backend stalls for ten minutes after its
// headers and the other never ends its body, and the wait must return true for both.
TEST(BackendWait, ReadyOnTheStatusWhateverTheBody) {
  for (const char* kind : {"stalls", "never ends"}) {
    SCOPED_TRACE(kind);
    testing_support::LocalWebServer backend(testing_support::LocalWebServer::Scheme::Http);
    if (std::string(kind) == "stalls") {
      // Silence after the headers, longer than a test may run: waiting for it shows as a hang.
      backend.serve_stall("/api/health", 10min, "ok");
    } else {
      backend.serve_endless("/api/health", "ok ");
    }
    backend.start();
    EXPECT_TRUE(launcher::tolvenia::wait_backend_health(backend.port(), 1));
  }
}

// Each case sets a status, then marks the backend ready on 7861. Downloading with the engine not
// done keeps its phase and message but may continue. Once the engine is done it becomes ready with
// "Servicios listos.". A done warning becomes ready but keeps its message. Blocked stays blocked
// with no URL, and percent 42 survives every case.
TEST(BackendWait, MarkingDependsOnTheBootstrapAndTheMessage) {
  struct Case {
    std::string phase;
    std::string message;
    bool ollama_done;
    std::string phase_after;
    std::string message_after;
    bool can_continue;
  };
  const Case cases[] = {
      {"downloading", "Modelo x listo.", false, "downloading", "Modelo x listo.", true},
      {"downloading", "Modelo x listo.", true, "ready", "Servicios listos.", true},
      {"warning", "NO SE PUDO descargar x", true, "ready", "NO SE PUDO descargar x", true},
      {"blocked", "Este equipo no cumple", false, "blocked", "Este equipo no cumple", false},
  };
  for (const auto& c : cases) {
    LauncherHarness h(direct());
    h.start();
    change_status(h, [&](AppStatus& s) {
      s.phase = c.phase;
      s.message = c.message;
      s.percent = 42;
      s.ollama_done = c.ollama_done;
    });
    launcher::tolvenia::mark_backend_ready(h.app(), 7861);
    const auto s = status_of(h);
    EXPECT_EQ(s.phase, c.phase_after) << c.phase;
    EXPECT_EQ(s.message, c.message_after) << c.phase;
    EXPECT_EQ(s.can_continue, c.can_continue) << c.phase;
    EXPECT_EQ(s.percent, 42);
    EXPECT_EQ(s.backend_url.has_value(), c.can_continue) << c.phase;
    if (c.can_continue) {
      EXPECT_EQ(*s.backend_url, "http://127.0.0.1:7861/ui/");
    }
    // In every case, blocked included, the last status event sent carries no camelCase backendUrl
    // key.
    EXPECT_EQ(status_events(h.headless()).back().dump().find("backendUrl"), std::string::npos);
  }
}

// ---- shutdown ----

// Once reaped, a child's number is free for the system to hand out again; here it is handed to
// another process on purpose, which the shutdown must neither stop nor wait for.
void expect_number_left_alone(const LauncherHarness& h, const platform::Child& stranger,
                              const std::string& announcement) {
  // The log must announce stopping exactly this number, yet the stranger now holding it stays
  // alive and no warning says it outlived the wait. The shutdown therefore neither ended it nor
  // waited on it.
  const std::string pid = std::to_string(stranger.pid());
  const std::string log = h.log();
  EXPECT_NE(log.find(announcement + " (PID " + pid + ")."), std::string::npos) << log;
  EXPECT_TRUE(platform::process_exists(stranger.pid()));
  EXPECT_EQ(log.find("WARNING: el proceso " + pid), std::string::npos) << log;
}

// Skipped where the next process number cannot be chosen. child_with_reused_number returns the
// ended child as first and the process that then got its number as second; the child goes into
// BackendState as if it were the running sidecar.
TEST(Shutdown, ASidecarThatEndedByItselfLeavesItsNumberAlone) {
  if (!testing_support::can_choose_next_pid()) {
    GTEST_SKIP() << "this machine does not let a test choose the next process number";
  }
  FastClock fast;
  LauncherHarness h(direct());
  h.start();
  auto reused = testing_support::child_with_reused_number([] {
    return shell::SidecarCommand("/bin/sh").args({"-c", "exit 0"}).spawn().value().second;
  });
  ASSERT_TRUE(reused) << "other processes took the sidecar's number every time";
  *h.app().state<launcher::BackendState>().child.lock() = reused->first;

  launcher::tolvenia::shutdown_services(h.app());
  expect_number_left_alone(h, reused->second, "Deteniendo sidecar backend");
}

// The engine this run started may have ended and been reaped before the shutdown comes to it.
TEST(Shutdown, AnOwnEngineThatEndedLeavesItsNumberAlone) {
  // As above, but the ended child is registered as this run's own engine, and owned.pid must still
  // be removed although nothing was stopped.
  if (!testing_support::can_choose_next_pid()) {
    GTEST_SKIP() << "this machine does not let a test choose the next process number";
  }
  FastClock fast;
  LauncherHarness h(direct());
  h.start();
  auto reused = testing_support::child_with_reused_number(
      [] { return platform::spawn({"/bin/true"}).value(); });
  ASSERT_TRUE(reused) << "other processes took the engine's number every time";
  launcher::tolvenia::register_ollama_child(
      h.app(),
      launcher::tolvenia::OwnEngine{std::make_unique<platform::Child>(std::move(reused->first))});

  launcher::tolvenia::shutdown_services(h.app());
  expect_number_left_alone(h, reused->second, "Deteniendo Ollama propio");
  EXPECT_FALSE(fs::exists(h.data_dir() / "ollama" / "owned.pid"));
}

// ---- process checks ----

TEST(ProcessChecks, AliveAndEngineByTheToolsAnswers) {
  auto other = tolvenia_test::sleeper();
  testing_support::RunningEngine engine;
  ASSERT_TRUE(engine.wait_up());

  EXPECT_TRUE(launcher::tolvenia::pid_alive(other.pid()));
  EXPECT_FALSE(launcher::tolvenia::pid_is_ollama(other.pid()));
  EXPECT_TRUE(launcher::tolvenia::pid_is_ollama(engine.pid()));
  EXPECT_FALSE(launcher::tolvenia::pid_alive(0));

  (void)other.kill();
  (void)other.wait();
  EXPECT_FALSE(launcher::tolvenia::pid_alive(other.pid()));
  EXPECT_FALSE(launcher::tolvenia::pid_is_ollama(other.pid()));
}

// The adopted number names a sleeper, and registration writes it to the record. The shutdown logs
// a stop of that number, yet the sleeper lives on; FastClock only shortens the wait that ends in
// the still-alive warning.
TEST(ProcessChecks, AdoptedNumberOfAnotherProgramIsNotStoppedButForgotten) {
  auto other = tolvenia_test::sleeper();
  LauncherHarness h(direct());
  h.start();
  launcher::tolvenia::register_ollama_child(h.app(),
                                            launcher::tolvenia::AdoptedEngine{other.pid()});
  const fs::path record = h.data_dir() / "ollama" / "owned.pid";
  EXPECT_EQ(testing_support::read_text(record), std::to_string(other.pid()) + "\n");
  {
    FastClock fast;
    launcher::tolvenia::shutdown_services(h.app());
  }
  const std::string log = h.log();
  EXPECT_NE(log.find("Deteniendo Ollama propio (PID " + std::to_string(other.pid()) + ")."),
            std::string::npos);
  EXPECT_TRUE(platform::process_exists(other.pid()));
  // The wait still ran, and the record is gone all the same.
  EXPECT_NE(log.find("WARNING: el proceso " + std::to_string(other.pid()) +
                     " sigue vivo tras esperar el cierre"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
