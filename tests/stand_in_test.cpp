// The stand-in backend and engine, run as real processes, behave as the launchers rely on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/temp_dir.h"

using platform::http_send;
using platform::HttpRequest;
using testing_support::bounded_request;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBackend = std::string(QUIMBREL_TOOLS_BIN_DIR) + "/stand-ins/backend/backend";
const std::string kEngine = std::string(QUIMBREL_TOOLS_BIN_DIR) + "/stand-ins/engine/ollama";

// How long a stand-in may take to listen, to end once killed or once it exits on its own: far
// above what a slow, busy machine takes, so reaching it means a hang.
constexpr std::chrono::seconds kProcessLimit{30};

using Env = std::vector<std::pair<std::string, std::string>>;

platform::Child start(const std::string& program, std::vector<std::string> args, Env env,
                      platform::Stdio output = platform::Stdio::Null) {
  platform::SpawnRequest request;
  request.program = program;
  request.args = std::move(args);
  request.env = std::move(env);
  request.stdout_mode = output;
  request.stderr_mode = output;
  auto child = platform::spawn(request);
  if (!child) throw std::runtime_error(child.error());
  return std::move(child).value();
}

// The first answer that is not a connection failure, waiting up to kProcessLimit for the program
// to listen; past it, an error that names the address.
platform::Result<platform::HttpResponse> first_answer(const HttpRequest& request) {
  const auto end = Clock::now() + kProcessLimit;
  for (;;) {
    auto result = http_send(request);
    if (result.ok() || result.error().find("Connection Failed") == std::string::npos) {
      return result;
    }
    if (Clock::now() > end) {
      return platform::make_error("nothing listened at " + request.url + " within " +
                                  std::to_string(kProcessLimit.count()) + " s: " + result.error());
    }
    std::this_thread::sleep_for(100ms);
  }
}

platform::Result<platform::HttpResponse> first_answer(const std::string& url,
                                                      const std::string& body = "") {
  HttpRequest request = bounded_request(url);
  if (!body.empty()) {
    request.method = "POST";
    request.body = body;
  }
  return first_answer(request);
}

// The child's end, awaited up to kProcessLimit; nothing when it still runs then.
std::optional<platform::ExitStatus> wait_end(platform::Child& child) {
  std::optional<platform::ExitStatus> status;
  wait_until([&] { return (status = child.try_wait()).has_value(); }, kProcessLimit);
  return status;
}

struct Ran {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the program to its end: how it ended and what it wrote; nothing when its output or its
// process does not end within kProcessLimit (it is killed then).
std::optional<Ran> run(const std::string& program, std::vector<std::string> args, Env env = {}) {
  auto child = start(program, std::move(args), std::move(env), platform::Stdio::Pipe);
  Ran ran;
  pollfd fds[2] = {{child.take_stdout_fd(), POLLIN, 0}, {child.take_stderr_fd(), POLLIN, 0}};
  const auto end = Clock::now() + kProcessLimit;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && r > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  const bool output_ended = fds[0].fd < 0 && fds[1].fd < 0;
  for (const auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  const auto status = output_ended ? wait_end(child) : std::nullopt;
  if (!status) return std::nullopt;
  ran.status = *status;
  return ran;
}

// The child process of `parent` (a backend's grandchild, for us); 0 when it has none.
uint32_t child_of(uint32_t parent) {
  for (const auto& process : platform::list_processes()) {
    if (process.parent_pid == parent) return process.pid;
  }
  return 0;
}

// A process that is not our child (a grandchild left by a killed backend), held through a pidfd
// so that its number cannot be reused under us; killed and awaited at the end of the test. The
// calls are made directly: the C library's declarations of them lack C linkage here.
class Orphan {
 public:
  explicit Orphan(uint32_t pid)
      : fd_(pid ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  ~Orphan() {
    if (fd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    EXPECT_TRUE(ended()) << "the grandchild's end after its kill";
    ::close(fd_);
  }
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;
  bool held() const { return fd_ >= 0; }
  // Whether it has ended, by itself or otherwise, or does within kProcessLimit.
  bool ended() {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    const auto end = Clock::now() + kProcessLimit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r < 0 && errno == EINTR) continue;
      return r == 1;
    }
  }

 private:
  int fd_;
};

class StandInBackend : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  platform::Child start_backend(Env extra = {}) {
    Env env = {{"PORT", std::to_string(port_)}, {"DATA_DIR", dir_.path().string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return start(kBackend, {}, env);
  }

  TempDir dir_;
  uint16_t port_ = platform::assign_loopback_port().value_or(7860);
};

class StandInEngine : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  platform::Child serve(Env extra = {}) {
    Env env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_)}};
    env.insert(env.end(), extra.begin(), extra.end());
    return start(kEngine, {"serve"}, env);
  }
  std::vector<std::string> model_names() {
    const auto tags = first_answer(url("/api/tags"));
    EXPECT_TRUE(tags.ok()) << tags.error();
    std::vector<std::string> names;
    if (!tags.ok()) return names;
    const auto list = nlohmann::json::parse(tags->body);
    for (const auto& model : list["models"]) {
      EXPECT_EQ(model["name"], model["model"]);
      names.push_back(model["name"]);
    }
    return names;
  }

  TempDir dir_;
  uint16_t port_ = platform::assign_loopback_port().value_or(11434);
};

}  // namespace

TEST_F(StandInBackend, AnswersWhatTheLauncherAndSplashPageAsk) {
  const auto log = dir_.path() / "requests.log";
  const auto dump = dir_.path() / "env.json";
  auto backend = start_backend({{"STANDIN_BACKEND_REQUEST_LOG", log.string()},
                                {"STANDIN_BACKEND_ENV_DUMP", dump.string()},
                                {"QUIMBREL_DESKTOP", "1"},
                                {"OLLAMA_MODEL", "llama3.2:3b"}});

  const auto health = first_answer(url("/api/health"));
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);

  const auto ui = http_send(bounded_request(url("/api/desktop-ui")));
  ASSERT_TRUE(ui.ok()) << ui.error();
  EXPECT_NE(ui->body.find(R"("indexExists":true)"), std::string::npos);

  for (const char* path : {"/", "/ui/", "/__splash/"}) {
    const auto page = http_send(bounded_request(url(path)));
    ASSERT_TRUE(page.ok()) << path << ": " << page.error();
    EXPECT_NE(page->body.find("<!DOCTYPE"), std::string::npos) << path;
  }

  const auto missing = http_send(bounded_request(url("/api/desktop-status")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), url("/api/desktop-status") + ": status code 404");
  std::ofstream(dir_.path() / "desktop_status.json") << R"({"phase":"ollama"})";
  const auto status = http_send(bounded_request(url("/api/desktop-status")));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->body, R"({"phase":"ollama"})");
  EXPECT_EQ(status->header("content-type"), "application/json");

  const auto env = nlohmann::json::parse(read_text(dump));
  EXPECT_EQ(env["PORT"], std::to_string(port_));
  EXPECT_EQ(env["DATA_DIR"], dir_.path().string());
  EXPECT_EQ(env["QUIMBREL_DESKTOP"], "1");
  EXPECT_EQ(env["OLLAMA_MODEL"], "llama3.2:3b");
  EXPECT_TRUE(env["OLLAMA_PROFILE"].is_null());

  const std::string requests = read_text(log);
  EXPECT_NE(requests.find("/api/desktop-ui\n/\n/ui/\n/__splash/\n/api/desktop-status\n"),
            std::string::npos)
      << requests;
}

TEST_F(StandInBackend, FailureSettings) {
  struct Case {
    Env env;
    std::string path;
    std::string expected;  // the body, or the error text after the URL
  };
  const std::vector<Case> cases = {
      {{{"STANDIN_BACKEND_NEVER_HEALTHY", "1"}}, "/api/health", ": status code 503"},
      {{{"STANDIN_BACKEND_INDEX_EXISTS", "0"}},
       "/api/desktop-ui",
       R"({"indexExists":false,"indexPath":"app/index.html"})"},
      {{{"STANDIN_BACKEND_DESKTOP_UI_BODY", R"({"indexExists": false})"}},
       "/api/desktop-ui",
       R"({"indexExists": false})"},
      {{{"STANDIN_BACKEND_DESKTOP_UI_STATUS", "404"}}, "/api/desktop-ui", ": status code 404"},
      {{{"STANDIN_BACKEND_ROOT", "json"}}, "/", R"({"app":"backend","ui":false})"},
      {{{"STANDIN_BACKEND_ROOT", "204"}}, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front().first + "=" + c.env.front().second);
    port_ = platform::assign_loopback_port().value();
    auto backend = start_backend(c.env);
    const auto answer = first_answer(url(c.path));
    if (answer.ok()) {
      EXPECT_EQ(answer->body, c.expected);
    } else {
      EXPECT_EQ(answer.error(), url(c.path) + c.expected);
    }
  }
}

TEST_F(StandInBackend, HealthyOnlyAfterItsDelay) {
  const std::chrono::milliseconds delay = 10s;
  // The backend's clock starts after ours: whatever it answers before the delay by our clock, it
  // answers before the delay by its own; a healthy answer by our clock comes after it by its own.
  const auto spawned = Clock::now();
  auto backend =
      start_backend({{"STANDIN_BACKEND_HEALTH_DELAY_MS", std::to_string(delay.count())}});
  const auto early = first_answer(url("/api/health"));
  if (Clock::now() - spawned < delay) {
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), url("/api/health") + ": status code 503");
  }
  const bool healthy = wait_until(
      [&] { return http_send(bounded_request(url("/api/health"))).ok(); }, delay + kProcessLimit);
  EXPECT_TRUE(healthy)
      << "a healthy answer within "
      << std::chrono::duration_cast<std::chrono::seconds>(delay + kProcessLimit).count() << " s";
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spawned).count(),
            delay.count());
}

TEST_F(StandInBackend, PrintsLinesOnBothStreamsAndExitsWithItsCode) {
  const auto ran = run(kBackend, {},
                       {{"PORT", std::to_string(port_)},
                        {"STANDIN_BACKEND_PRINT", "uno|dos|tres|caf\\xc3\\xa9 \\xff"},
                        {"STANDIN_BACKEND_EXIT_AFTER_MS", "300"},
                        {"STANDIN_BACKEND_EXIT_CODE", "3"}});
  ASSERT_TRUE(ran) << "the backend's exit within " << kProcessLimit.count() << " s";
  EXPECT_EQ(ran->status.code, 3);
  EXPECT_EQ(ran->out, "uno\ntres\n");
  EXPECT_EQ(ran->err, "dos\ncaf\xc3\xa9 \xff\n");
}

// The grandchild is forked while the backend floods its output from a thread that allocates
// without pause; were that thread there at the fork, the grandchild could inherit a lock it held
// and hang with every connection unanswered. A few rounds, since that depends on the moment.
TEST_F(StandInBackend, GrandchildKeepsListeningAfterTheParentIsKilled) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    port_ = platform::assign_loopback_port().value();
    auto backend =
        start_backend({{"STANDIN_BACKEND_GRANDCHILD", "1"}, {"STANDIN_BACKEND_FLOOD", "lines"}});
    const auto first = first_answer(url("/api/health"));
    ASSERT_TRUE(first.ok()) << "the backend's health: " << first.error();
    Orphan grandchild(child_of(backend.pid()));
    ASSERT_TRUE(grandchild.held()) << "the backend's grandchild";

    ASSERT_TRUE(backend.kill().ok());
    ASSERT_TRUE(wait_end(backend)) << "the backend's end after its kill";
    for (int i = 0; i < 3; ++i) {
      const auto health = http_send(bounded_request(url("/api/health")));
      ASSERT_TRUE(health.ok()) << "the grandchild's health: " << health.error();
    }
  }
}

TEST_F(StandInBackend, GrandchildEndsAfterItsLifetime) {
  auto backend = start_backend(
      {{"STANDIN_BACKEND_GRANDCHILD", "1"}, {"STANDIN_BACKEND_GRANDCHILD_LIFETIME_MS", "1000"}});
  const auto first = first_answer(url("/api/health"));
  ASSERT_TRUE(first.ok()) << "the backend's health: " << first.error();
  // None when its lifetime is over already.
  Orphan grandchild(child_of(backend.pid()));
  ASSERT_TRUE(backend.kill().ok());
  ASSERT_TRUE(wait_end(backend)) << "the backend's end after its kill";
  EXPECT_TRUE(grandchild.ended()) << "the grandchild's end after its lifetime of 1 s";
  EXPECT_TRUE(wait_until([&] { return !platform::can_connect_loopback(port_); }, kProcessLimit))
      << "the end of the grandchild's listener";
}

TEST_F(StandInBackend, CanIgnoreSigterm) {
  auto backend = start_backend({{"STANDIN_BACKEND_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(first_answer(url("/api/health")).ok());
  ASSERT_EQ(::kill(static_cast<pid_t>(backend.pid()), SIGTERM), 0);
  // A SIGTERM that ends a process marks it as ending when kill returns: it answers nothing after.
  const auto health = http_send(bounded_request(url("/api/health")));
  EXPECT_TRUE(health.ok()) << "the health after SIGTERM: " << health.error();
  EXPECT_FALSE(backend.try_wait().has_value());
}

TEST_F(StandInEngine, VersionAnswersUnderBothNames) {
  for (const std::string& program : {kEngine, kEngine + ".exe"}) {
    const auto ran = run(program, {"--version"});
    ASSERT_TRUE(ran) << program << " --version: its end within " << kProcessLimit.count() << " s";
    EXPECT_TRUE(ran->status.success());
    EXPECT_NE(ran->out.find("version"), std::string::npos);
  }
  const auto failed = run(kEngine, {"--version"}, {{"STANDIN_ENGINE_VERSION_EXIT", "1"}});
  ASSERT_TRUE(failed) << "--version: its end within " << kProcessLimit.count() << " s";
  EXPECT_EQ(failed->status.code, 1);
}

TEST_F(StandInEngine, ListsInstalledModelsAndThoseItPulled) {
  const auto log = dir_.path() / "engine.log";
  const auto dump = dir_.path() / "env.json";
  auto engine = serve({{"STANDIN_ENGINE_MODELS", "nomic-embed-text,qwen2.5:7b"},
                       {"STANDIN_ENGINE_REQUEST_LOG", log.string()},
                       {"STANDIN_ENGINE_ENV_DUMP", dump.string()},
                       {"OLLAMA_MODELS", "/models"}});
  EXPECT_EQ(model_names(), (std::vector<std::string>{"nomic-embed-text", "qwen2.5:7b"}));

  const auto pull = first_answer(url("/api/pull"), R"({"name":"llama3.2:3b"})");
  ASSERT_TRUE(pull.ok()) << pull.error();
  EXPECT_EQ(pull->body.rfind("{\"status\":\"pulling manifest\"}\n", 0), 0u);
  EXPECT_NE(pull->body.find(R"("total":1000,"completed":250})"), std::string::npos);
  EXPECT_TRUE(pull->body.ends_with("{\"status\":\"success\"}\n"));
  EXPECT_EQ(model_names(),
            (std::vector<std::string>{"llama3.2:3b", "nomic-embed-text", "qwen2.5:7b"}));

  EXPECT_NE(read_text(log).find("POST /api/pull\nbody {\"name\":\"llama3.2:3b\"}\n"),
            std::string::npos);
  const auto env = nlohmann::json::parse(read_text(dump));
  EXPECT_EQ(env["argv"][1], "serve");
  EXPECT_EQ(env["OLLAMA_MODELS"], "/models");
}

TEST_F(StandInEngine, PullScenarios) {
  auto engine = serve(
      {{"STANDIN_ENGINE_PULL", "bad=error,cut=cut,junk=junk,refused=status:500,many=lines:1000"}});
  const auto pull = [&](const std::string& model) {
    return first_answer(url("/api/pull"), R"({"name":")" + model + R"("})");
  };

  const auto bad = pull("bad");
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_TRUE(bad->body.ends_with("{\"error\":\"pull model manifest: file does not exist\"}\n"));
  EXPECT_NE(bad->body.find("\"completed\":250"), std::string::npos);

  const auto cut = pull("cut");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().find("status code"), std::string::npos) << cut.error();

  const auto junk = pull("junk");
  ASSERT_TRUE(junk.ok()) << junk.error();
  for (const char* part :
       {"\n\r\n   \nnot json at all\n", "\"total\":200.0", "{\"status\":7}\n", "\r\r\n"}) {
    EXPECT_NE(junk->body.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(junk->body.ends_with("\n{\"status\":\"success\"}"));

  const auto refused = pull("refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), url("/api/pull") + ": status code 500");

  const auto many = pull("many");
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(std::count(many->body.begin(), many->body.end(), '\n'), 1002);

  EXPECT_EQ(model_names(), (std::vector<std::string>{"junk", "many"}));
}

// A server that ends first leaves its side of a connection in TIME_WAIT for a minute. As with
// the usual servers, that does not keep the port from the next engine: a launcher run right
// after another starts one on the same port.
TEST_F(StandInEngine, TakesAPortThatAnEndedServerLeftInTimeWait) {
  {
    auto listener = platform::TcpListener::bind_loopback(port_);
    ASSERT_TRUE(listener) << listener.error();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener->fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The server's side closes first; once the client's close comes, that side waits.
    ::close(accepted);
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
  }
  auto engine = serve();
  const auto tags = first_answer(url("/api/tags"));
  EXPECT_TRUE(tags.ok()) << tags.error();
}

TEST_F(StandInEngine, SlowOrSilentListeners) {
  // As with the backend's delay: refused while the delay has not passed by our clock.
  const auto spawned = Clock::now();
  auto slow = serve({{"STANDIN_ENGINE_LISTEN_DELAY_MS", "5000"}});
  const auto early = http_send(bounded_request(url("/api/tags")));
  if (Clock::now() - spawned < 5s) {
    ASSERT_FALSE(early.ok());
    EXPECT_NE(early.error().find("Connection refused"), std::string::npos) << early.error();
  }
  const auto late = first_answer(bounded_request(url("/api/tags")));
  EXPECT_TRUE(late.ok()) << late.error();
  ASSERT_TRUE(slow.kill().ok());
  ASSERT_TRUE(wait_end(slow)) << "the engine's end after its kill";

  port_ = platform::assign_loopback_port().value();
  auto silent = serve({{"STANDIN_ENGINE_HANG", "1"}});
  HttpRequest request = bounded_request(url("/api/tags"));
  request.total_timeout = 1s;
  const auto answer = first_answer(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind(url("/api/tags") + ": Timeout: ", 0), 0u) << answer.error();
}
