// The backend road of the first program, run for real: the stand-in backend as sidecar, the
// headless shell, one network namespace per test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "main/commands.h"
#include "main/probes.h"
#include "main/shutdown.h"
#include "main/states.h"
#include "main/status.h"
#include "main/stops.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/counting_time.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"

using launcher::AppStatus;
using testing_support::LauncherHarness;
using testing_support::read_text;
using namespace std::chrono_literals;

namespace {

AppStatus status_of(LauncherHarness& h) {
  return launcher::current_status_copy(h.app());
}

bool slot_empty(LauncherHarness& h) {
  return !h.app().state<launcher::BackendState>().child.lock()->has_value();
}

std::optional<uint32_t> backend_pid(LauncherHarness& h) {
  auto slot = h.app().state<launcher::BackendState>().child.lock();
  if (!*slot) return std::nullopt;
  return (*slot)->pid();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(PortChoice, FirstFreeOfTheFour) {
  auto taken = platform::TcpListener::bind_loopback(7860);
  ASSERT_TRUE(taken);
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_NEVER_HEALTHY", "1");
  h.start();
  EXPECT_EQ(h.app().state<launcher::BackendPort>().port, 7861);
  EXPECT_NE(h.log().find("Puerto backend elegido: 7861\n"), std::string::npos);
}

TEST(PortChoice, SystemAssignedWhenAllFourTaken) {
  std::vector<platform::TcpListener> taken;
  for (uint16_t p = 7860; p <= 7863; ++p) {
    auto l = platform::TcpListener::bind_loopback(p);
    ASSERT_TRUE(l);
    taken.push_back(std::move(*l));
  }
  LauncherHarness h;
  h.start();
  uint16_t port = h.app().state<launcher::BackendPort>().port;
  EXPECT_TRUE(port < 7860 || port > 7863) << port;
  EXPECT_NE(h.log().find("Puerto backend elegido: " + std::to_string(port)), std::string::npos);
}

TEST(Sidecar, ReceivesExactlyTheNineVariables) {
  LauncherHarness h;
  auto dump = h.appdata() / "env.json";
  h.env().set("STANDIN_BACKEND_ENV_DUMP", dump.string());
  h.start();
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return std::filesystem::exists(dump); }));
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return nlohmann::json::accept(read_text(dump)); }));
  auto env = nlohmann::json::parse(read_text(dump));
  const std::string data = h.data_dir().string();
  EXPECT_EQ(env["PORT"], "7860");
  EXPECT_EQ(env["DATA_DIR"], data);
  EXPECT_EQ(env["QUIMBREL_DESKTOP"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["OLLAMA_URL"], "http://127.0.0.1:11434");
  EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:11434");
  EXPECT_EQ(env["OLLAMA_MODELS"], (h.data_dir() / "ollama" / "models").string());
  // 16 GiB: the tier "completo".
  EXPECT_EQ(env["OLLAMA_MODEL"], "llama3.2:3b");
  EXPECT_EQ(env["OLLAMA_PROFILE"], "completo");
  EXPECT_NE(h.log().find("sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=llama3.2:3b "
                         "OLLAMA_PROFILE=completo\n"),
            std::string::npos);
}

TEST(Sidecar, OutputLinesReachTheLogInOrderWithoutPrefix) {
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_PRINT", "uno|dos|tres|cuatro|señal ñ");
  h.start();
  ASSERT_TRUE(h.wait_for_log("señal ñ\n"));
  std::string log = h.log();
  auto p1 = log.find("\nuno\n"), p2 = log.find("\ndos\n"), p3 = log.find("\ntres\n"),
       p4 = log.find("\ncuatro\n"), p5 = log.find("\nseÃ±al Ã±\n");
  ASSERT_NE(p1, std::string::npos) << log;
  // Lines alternate between stdout and stderr; only each stream's own order is fixed, as two
  // pipes read late hold their lines side by side.
  EXPECT_LT(p1, p3);
  EXPECT_LT(p3, p5);
  EXPECT_NE(p2, std::string::npos) << log;
  EXPECT_LT(p2, p4);
  EXPECT_NE(p4, std::string::npos) << log;
}

TEST(Sidecar, KilledByHandIsCleanedUpAndNotRestarted) {
  LauncherHarness h;
  h.start();
  auto pid = backend_pid(h);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  ASSERT_TRUE(h.wait_for_log("sidecar backend: canal de eventos cerrado (proceso terminó?)\n"));
  ASSERT_TRUE(h.wait_for_log("kill_backend_child: OK"));
  EXPECT_TRUE(slot_empty(h));
  // Nothing marks a restart that does not come: a grace for one to show. A slow machine can only
  // hide one here, never fail the test.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(slot_empty(h));
  EXPECT_EQ(count(h.log(), "Puerto backend elegido"), 1);
}

// Lines of the flood that stand whole in a log text.
std::size_t flood_lines(const std::string& log) {
  std::size_t count = 0;
  std::istringstream in(log.substr(0, log.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) count += line.starts_with("flood line ");
  return count;
}

TEST(Sidecar, FloodingBackendDoesNotHoldUpTheEndOfItsOutputTask) {
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_FLOOD", "lines");
  h.start();
  // By then a backend that writes faster than the log takes its lines is well ahead of it. Each
  // line is a write of the log's own, so these waits on tens of thousands of lines get a bound of
  // their own, far above what a loaded machine with the sanitizers takes.
  constexpr auto kFloodLimit = std::chrono::minutes(2);
  ASSERT_TRUE(h.wait_for_log("\nflood line 20000\n", kFloodLimit));
  uint32_t backend = 0;
  {
    auto slot = h.app().state<launcher::BackendState>().child.lock();
    ASSERT_TRUE(slot->has_value());
    backend = (*slot)->pid();
  }
  // Frozen, the backend writes nothing more: what reaches the log from now on is what the pipe,
  // the reader and the channel held, not a backlog of all that it wrote ahead of the log.
  ASSERT_EQ(::kill(static_cast<pid_t>(backend), SIGSTOP), 0);
  const std::size_t at_freeze = flood_lines(h.log());
  h.on_main([&] { launcher::shutdown_app(h.app(), "prueba"); }, "the shutdown", kFloodLimit);
  ASSERT_TRUE(h.wait_for_log("sidecar backend: canal de eventos cerrado (proceso terminó?)\n",
                             kFloodLimit));
  // Every line reached the log, in order; only the last may be a piece the kill cut short.
  std::istringstream log(h.log());
  std::vector<std::string> flood;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("flood line ")) flood.push_back(line);
  }
  ASSERT_GT(flood.size(), 20000u);
  for (std::size_t i = 0; i + 1 < flood.size(); ++i) {
    ASSERT_EQ(flood[i], "flood line " + std::to_string(i));
  }
  // 2 MiB of events of such lines, and a pipe and a read buffer of 64 KiB each, hold well under
  // 100,000 of them.
  EXPECT_LT(flood.size() - at_freeze, 100000u);
}

TEST(Sidecar, MissingExecutableGivesWarningAndStillThreeWorkers) {
  testing_support::TempDir empty;
  LauncherHarness h({.sidecar_dir = empty.path()});
  h.start();
  std::string log = h.log();
  auto at = log.find("spawn error: ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string error = log.substr(at + 13, log.find('\n', at) - at - 13);
  EXPECT_NE(error.find("os error 2"), std::string::npos) << error;
  // The bootstrap publishes right after; the warning is the first status the pages got.
  auto events = h.headless().emitted();
  ASSERT_FALSE(events.empty());
  auto first = nlohmann::json::parse(events.front().second);
  EXPECT_EQ(first["phase"], "warning");
  EXPECT_EQ(first["message"], "No se pudo iniciar el servidor: " + error);
  EXPECT_EQ(first["backendError"], first["message"]);
  // The three workers: the health waiter logs its attempts, the bootstrap its banner, the
  // readiness probe leaves its diagnostic.
  EXPECT_TRUE(h.wait_for_log("GET /api/health error: "));
  EXPECT_TRUE(h.wait_for_log("== Flormeta: bootstrap Ollama portable"));
  EXPECT_TRUE(LauncherHarness::wait_until(
      [&] { return !h.app().state<launcher::LastProbe>().text.lock()->empty(); }));
  EXPECT_TRUE(slot_empty(h));
}

// A backend that answers as each case asks.
class ProbeServer {
 public:
  struct Answers {
    int health = 200;
    int ui_status = 200;
    std::string ui_body = R"({"indexExists":true})";
    int root_status = 200;
    std::string root_body = "<!DOCTYPE html><html></html>";
  };
  explicit ProbeServer(Answers a) : a_(std::move(a)) {
    s_.Get("/api/health", [this](const httplib::Request&, httplib::Response& r) {
      r.status = a_.health;
      r.set_content("{}", "application/json");
    });
    s_.Get("/api/desktop-ui", [this](const httplib::Request&, httplib::Response& r) {
      r.status = a_.ui_status;
      r.set_content(a_.ui_body, "application/json");
    });
    s_.Get("/", [this](const httplib::Request&, httplib::Response& r) {
      r.status = a_.root_status;
      if (a_.root_status != 204) r.set_content(a_.root_body, "text/html");
    });
    port_ = static_cast<uint16_t>(s_.bind_to_any_port("127.0.0.1"));
    serving_.emplace(s_);
  }
  uint16_t port() const { return port_; }

 private:
  Answers a_;
  httplib::Server s_;
  uint16_t port_ = 0;
  std::optional<testing_support::ServerThread> serving_;
};

TEST(Probe, DiagnosticsTable) {
  const std::string json_root(200, 'x');
  const std::string late_html = std::string(130, ' ') + "<html>";
  struct Case {
    const char* name;
    ProbeServer::Answers answers;
    bool ok;
    std::string diagnostic;  // "{port}" is replaced; a trailing "*" means a prefix
  };
  std::vector<Case> cases = {
      {"healthy html", {}, true, "health 200 + HTML en /"},
      {"health 503 is an error",
       {.health = 503},
       false,
       "GET /api/health error: http://127.0.0.1:{port}/api/health: status code 503"},
      {"health 204", {.health = 204}, false, "GET /api/health status 204"},
      {"index missing",
       {.ui_body = R"({"ok":true, "indexExists": false})"},
       false,
       "sidecar sin app/index.html empaquetado (rebuild *"},
      {"desktop-ui 404 ignored", {.ui_status = 404}, true, "health 200 + HTML en /"},
      {"root json",
       {.root_body = "{\"a\":\"" + json_root + "\"}"},
       false,
       "GET / status 200 (no HTML). head={\"a\":\"" + json_root.substr(0, 114)},
      {"root 204", {.root_status = 204}, false, "GET / status 204 (no HTML). head="},
      {"html after 120 chars", {.root_body = late_html}, true, "health 200 + HTML en /"},
      {"root 500",
       {.root_status = 500},
       false,
       "GET / error: http://127.0.0.1:{port}/: status code 500"},
  };
  for (auto& c : cases) {
    ProbeServer server(c.answers);
    auto probe = launcher::probe_backend(server.port());
    std::string expected = c.diagnostic;
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(server.port()));
    }
    EXPECT_EQ(probe.ok, c.ok) << c.name;
    if (!expected.empty() && expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(probe.diagnostic.rfind(expected, 0), 0u) << c.name << ": " << probe.diagnostic;
      EXPECT_EQ(probe.diagnostic.back(), ')') << c.name;
    } else {
      EXPECT_EQ(probe.diagnostic, expected) << c.name;
    }
  }
}

TEST(Probe, RefusedConnectionNamesTheUrl) {
  auto probe = launcher::probe_backend(7863);
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.diagnostic,
            "GET /api/health error: http://127.0.0.1:7863/api/health: Connection Failed: Connect "
            "error: Connection refused (os error 111)");
}

TEST(HandOver, HappensOnceWhenHealthWaiterAndPageBothAsk) {
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_HEALTH_DELAY_MS", "1500");
  h.start();
  // The embedded page asks first; the health waiter asks again once the backend answers.
  auto answer = testing_support::value_within(h.headless().invoke("main", "navigate_to_backend"),
                                              "the answer to navigate_to_backend");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "null");
  ASSERT_TRUE(h.wait_for_log("GET /api/health 200"));
  ASSERT_TRUE(LauncherHarness::wait_until(
      [&] { return count(h.log(), "open_splash_on_backend: run_on_main_thread OK") == 2; }));
  h.on_main([] {}, "the main thread to take the hand-overs");
  auto navs = h.headless().navigations();
  ASSERT_EQ(navs.size(), 1u);
  EXPECT_EQ(navs[0].second, "http://127.0.0.1:7860/__splash/");
  EXPECT_EQ(count(h.log(), "WebView navigate OK -> "), 1);
  auto w = h.headless().window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->shows, 1);
  EXPECT_EQ(w->focuses, 1);
  EXPECT_TRUE(*h.app().state<launcher::Navigated>().value.lock());
}

TEST(HandOver, RefusedDuringShutdown) {
  LauncherHarness h({.run_setup = false});
  h.app().state<launcher::ShutdownState>().flag = true;
  h.app().manage<launcher::BackendPort>(launcher::BackendPort{7860});
  h.start();
  auto answer = testing_support::value_within(h.headless().invoke("main", "navigate_to_backend"),
                                              "the answer to navigate_to_backend");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cierre en curso");
}

TEST(CloseGuard, EarlyCloseRefusedThenAcceptedAfterTwoSeconds) {
  // The guard's two seconds on a clock that moves only when told, so they are met exactly
  // whatever the machine's pace; the guard counts from the start.
  auto clock = std::make_shared<testing_support::SteppedTime>();
  testing_support::TimeSourceScope scope(clock);
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_NEVER_HEALTHY", "1");
  h.start();
  const std::string refused = "CloseRequested temprano ignorado hasta iniciar el splash\n";
  h.headless().request_close("main");
  ASSERT_TRUE(h.wait_for_log(refused));
  clock->advance(1999ms);
  h.headless().request_close("main");
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return count(h.log(), refused) == 2; })) << h.log();
  EXPECT_TRUE(h.headless().window("main").has_value());
  EXPECT_FALSE(h.wait_exit(100ms).has_value());

  auto pid = backend_pid(h);
  ASSERT_TRUE(pid);
  clock->advance(1ms);
  h.headless().request_close("main");
  auto code = h.wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(platform::process_exists(*pid));
  EXPECT_TRUE(testing_support::port_becomes_free(7860));
  std::string log = h.log();
  EXPECT_EQ(count(log, "shutdown_app: CloseRequested de la ventana main\n"), 1);
  EXPECT_EQ(count(log, "shutdown_app: "), 2) << log;  // the first line and the closing line
  EXPECT_NE(log.find("shutdown_app: procesos propios terminados y puertos liberados"),
            std::string::npos);
}

TEST(CloseGuard, AfterHandOverCloseIsAcceptedAtOnce) {
  LauncherHarness h;
  h.start();
  ASSERT_TRUE(h.wait_for_log("WebView navigate OK -> "));
  h.headless().request_close("main");
  auto code = h.wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// retry_backend as the shell runs it: on the main thread.
shell::CommandResult retry_backend(LauncherHarness& h) {
  std::optional<shell::CommandResult> answer;
  h.on_main([&] { answer = launcher::dispatch_command(h.app(), "retry_backend", {}); },
            "retry_backend on the main thread");
  return std::move(*answer);
}

TEST(RetryBackend, BeforeReadinessFailsWithTheLastDiagnostic) {
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_ROOT", "json");
  h.start();
  ASSERT_TRUE(h.wait_for_log("GET /api/health 200"));
  auto answer = retry_backend(h);
  ASSERT_FALSE(answer);
  const std::string prefix = "El servidor aun no responde con la UI. Diagnostico: GET / status 200";
  EXPECT_EQ(answer.error().rfind(prefix, 0), 0u) << answer.error();
  EXPECT_NE(h.log().find("probe try_mark_backend_ready: GET / status 200"), std::string::npos);
  EXPECT_FALSE(status_of(h).can_continue);
}

TEST(RetryBackend, AfterReadinessNavigatesToTheRootWithoutMarkingNavigated) {
  LauncherHarness h;
  h.start();
  ASSERT_TRUE(LauncherHarness::wait_until([&] { return status_of(h).can_continue; }));
  ASSERT_TRUE(h.wait_for_log("WebView navigate OK -> http://127.0.0.1:7860/__splash/"));
  *h.app().state<launcher::Navigated>().value.lock() = false;
  auto answer = retry_backend(h);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\"http://127.0.0.1:7860/\"");
  EXPECT_EQ(h.headless().navigations().back().second, "http://127.0.0.1:7860/");
  EXPECT_FALSE(*h.app().state<launcher::Navigated>().value.lock());
  EXPECT_NE(h.log().find("navigate_main_to_backend probe: ok=true health 200 + HTML en /"),
            std::string::npos);
  EXPECT_EQ(status_of(h).backend_url, "http://127.0.0.1:7860/");
}

TEST(Commands, PagesOfOtherOriginsReachNoCommand) {
  LauncherHarness h;
  h.start();
  ASSERT_TRUE(h.wait_for_log("WebView navigate OK -> http://127.0.0.1:7860/__splash/"));
  h.on_main([] {}, "the main thread to take the navigation");
  auto answer = testing_support::value_within(h.headless().invoke("main", "current_status"),
                                              "the answer to current_status");
  EXPECT_FALSE(answer);
}

TEST(Commands, CurrentStatusAndUnknownCommand) {
  LauncherHarness h({.run_setup = false});
  h.start();
  auto answer = testing_support::value_within(h.headless().invoke("main", "current_status"),
                                              "the answer to current_status");
  ASSERT_TRUE(answer);
  EXPECT_EQ(
      *answer,
      R"({"phase":"starting","message":"Iniciando servicios...","percent":-1,"backendUrl":null,"canContinue":false,"ollamaDone":false})");
  auto unknown = testing_support::value_within(h.headless().invoke("main", "delete_everything"),
                                               "the answer to an unknown command");
  EXPECT_FALSE(unknown);
}

TEST(Shutdown, LeavesNoProcessOfTheBackendTreeAndFreesThePort) {
  LauncherHarness h;
  h.env().set("STANDIN_BACKEND_GRANDCHILD", "1");
  h.start();
  auto pid = backend_pid(h);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(h.wait_for_log("GET /api/health 200"));
  // The grandchild listens on the backend port too.
  std::vector<uint32_t> tree;
  for (const auto& p : platform::list_processes()) {
    if (p.parent_pid == *pid) tree.push_back(p.pid);
  }
  ASSERT_FALSE(tree.empty());
  tree.push_back(*pid);

  h.on_main([&] { launcher::shutdown_app(h.app(), "prueba"); }, "the shutdown");
  for (uint32_t p : tree) {
    EXPECT_TRUE(LauncherHarness::wait_until([p] { return !platform::process_exists(p); })) << p;
  }
  EXPECT_TRUE(testing_support::port_becomes_free(7860));
  std::string log = h.log();
  EXPECT_NE(
      log.find("kill_backend_child: terminando sidecar backend (pid=" + std::to_string(*pid) + ")"),
      std::string::npos);
  EXPECT_NE(log.find("kill_backend_child: pid=" + std::to_string(*pid) +
                     " terminado; puerto "
                     "Some(7860) sin listener y enlazable"),
            std::string::npos)
      << log;

  // A second call writes nothing. The output task's last line comes on its own once the pipes
  // close, so it is awaited first.
  ASSERT_TRUE(h.wait_for_log("sidecar backend: canal de eventos cerrado"));
  log = h.log();
  h.on_main([&] { launcher::shutdown_app(h.app(), "otra vez"); }, "the second shutdown");
  EXPECT_EQ(h.log(), log);
  EXPECT_EQ(count(log, "shutdown_app: prueba"), 1);
}

TEST(Shutdown, WaitsForAStopBegunOnAnotherThread) {
  LauncherHarness h({.run_setup = false});
  h.start();
  auto child = platform::spawn({"/bin/sleep", {"30"}});
  ASSERT_TRUE(child);
  const uint32_t pid = child->pid();
  launcher::pending_stop_add(h.app(), {"kill_backend_child", pid, std::nullopt});
  // The other thread ends its stop only once the shutdown has begun: a shutdown that did not wait
  // for it would be back before.
  std::atomic<bool> stopping{false};
  testing_support::BoundedThread other("the other thread's stop", [&] {
    EXPECT_TRUE(h.wait_for_log("shutdown_app: prueba\n"));
    stopping = true;
    (void)child->kill();
    (void)testing_support::wait_child(*child, "the stopped sleeper to end");
  });
  h.on_main([&] { launcher::shutdown_app(h.app(), "prueba"); }, "the shutdown");
  EXPECT_TRUE(stopping) << "the shutdown did not wait for the stop under way";
  other.join();
  EXPECT_TRUE(h.app().state<launcher::PendingStops>().list.lock()->empty());
  EXPECT_EQ(h.log().find("WARNING"), std::string::npos) << h.log();
}

}  // namespace
