// The stand-in backend and engine, run as real processes, behave as the launchers rely on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/temp_dir.h"

using platform::http_send;
using platform::HttpRequest;
using testing_support::read_text;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kBackend = std::string(QUIMBREL_TOOLS_BIN_DIR) + "/stand-ins/backend/backend";
const std::string kEngine = std::string(QUIMBREL_TOOLS_BIN_DIR) + "/stand-ins/engine/ollama";

using Env = std::vector<std::pair<std::string, std::string>>;

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

platform::Child start(const std::string& program, std::vector<std::string> args, Env env,
                      platform::Stdio output = platform::Stdio::Null) {
  platform::SpawnRequest request;
  request.program = program;
  request.args = std::move(args);
  request.env = std::move(env);
  request.stdout_mode = output;
  request.stderr_mode = output;
  auto child = platform::spawn(request);
  if (!child.ok()) throw std::runtime_error(child.error());
  return std::move(child).value();
}

// The first answer that is not a connection failure, waiting up to 30 s for the program to listen.
platform::Result<platform::HttpResponse> first_answer(const std::string& url,
                                                      const std::string& body = "") {
  HttpRequest request;
  request.url = url;
  if (!body.empty()) {
    request.method = "POST";
    request.body = body;
  }
  for (int attempt = 0;; ++attempt) {
    auto result = http_send(request);
    if (result.ok() || result.error().find("Connection Failed") == std::string::npos ||
        attempt == 300) {
      return result;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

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

  const auto ui = http_send(get(url("/api/desktop-ui")));
  ASSERT_TRUE(ui.ok()) << ui.error();
  EXPECT_NE(ui->body.find(R"("indexExists":true)"), std::string::npos);

  for (const char* path : {"/", "/ui/", "/__splash/"}) {
    const auto page = http_send(get(url(path)));
    ASSERT_TRUE(page.ok()) << path << ": " << page.error();
    EXPECT_NE(page->body.find("<!DOCTYPE"), std::string::npos) << path;
  }

  const auto missing = http_send(get(url("/api/desktop-status")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), url("/api/desktop-status") + ": status code 404");
  std::ofstream(dir_.path() / "desktop_status.json") << R"({"phase":"ollama"})";
  const auto status = http_send(get(url("/api/desktop-status")));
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
  auto backend = start_backend({{"STANDIN_BACKEND_HEALTH_DELAY_MS", "10000"}});
  const auto early = first_answer(url("/api/health"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), url("/api/health") + ": status code 503");
  bool healthy = false;
  for (int attempt = 0; attempt < 300 && !healthy; ++attempt) {
    std::this_thread::sleep_for(100ms);
    healthy = http_send(get(url("/api/health"))).ok();
  }
  EXPECT_TRUE(healthy);
}

TEST_F(StandInBackend, PrintsLinesOnBothStreamsAndExitsWithItsCode) {
  auto backend = start(kBackend, {},
                       {{"PORT", std::to_string(port_)},
                        {"STANDIN_BACKEND_PRINT", "uno|dos|tres|caf\\xc3\\xa9 \\xff"},
                        {"STANDIN_BACKEND_EXIT_AFTER_MS", "300"},
                        {"STANDIN_BACKEND_EXIT_CODE", "3"}},
                       platform::Stdio::Pipe);
  const int out_fd = backend.take_stdout_fd();
  const int err_fd = backend.take_stderr_fd();
  std::string err;
  std::thread err_reader([&] { err = read_all(err_fd); });
  const std::string out = read_all(out_fd);
  err_reader.join();
  const auto status = backend.wait();
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(out, "uno\ntres\n");
  EXPECT_EQ(err, "dos\ncaf\xc3\xa9 \xff\n");
}

TEST_F(StandInBackend, GrandchildKeepsListeningAfterTheParentIsKilled) {
  auto backend = start_backend(
      {{"STANDIN_BACKEND_GRANDCHILD", "1"}, {"STANDIN_BACKEND_GRANDCHILD_LIFETIME_MS", "60000"}});
  ASSERT_TRUE(first_answer(url("/api/health")).ok());
  uint32_t grandchild = 0;
  for (const auto& process : platform::list_processes()) {
    if (process.parent_pid == backend.pid()) grandchild = process.pid;
  }
  ASSERT_NE(grandchild, 0u);

  ASSERT_TRUE(backend.kill().ok());
  backend.wait();
  for (int i = 0; i < 5; ++i) {
    const auto health = http_send(get(url("/api/health")));
    EXPECT_TRUE(health.ok()) << health.error();
  }
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

TEST_F(StandInBackend, CanIgnoreSigterm) {
  auto backend = start_backend({{"STANDIN_BACKEND_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(first_answer(url("/api/health")).ok());
  ::kill(static_cast<pid_t>(backend.pid()), SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(backend.try_wait().has_value());
  EXPECT_TRUE(http_send(get(url("/api/health"))).ok());
}

TEST_F(StandInEngine, VersionAnswersUnderBothNames) {
  for (const std::string& program : {kEngine, kEngine + ".exe"}) {
    platform::SpawnRequest request;
    request.program = program;
    request.args = {"--version"};
    const auto ran = platform::run_capture(request);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_TRUE(ran->status.success());
    EXPECT_NE(ran->out.find("version"), std::string::npos);
  }
  platform::SpawnRequest failing;
  failing.program = kEngine;
  failing.args = {"--version"};
  failing.env = {{"STANDIN_ENGINE_VERSION_EXIT", "1"}};
  failing.stderr_mode = platform::Stdio::Null;
  const auto failed = platform::run_wait(failing);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->code, 1);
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

TEST_F(StandInEngine, SlowOrSilentListeners) {
  auto slow = serve({{"STANDIN_ENGINE_LISTEN_DELAY_MS", "5000"}});
  const auto early = http_send(get(url("/api/tags")));
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().find("Connection refused"), std::string::npos) << early.error();
  EXPECT_TRUE(first_answer(url("/api/tags")).ok());
  slow.kill();
  slow.wait();

  port_ = platform::assign_loopback_port().value();
  auto silent = serve({{"STANDIN_ENGINE_HANG", "1"}});
  HttpRequest request = get(url("/api/tags"));
  request.total_timeout = 1s;
  platform::Result<platform::HttpResponse> answer = platform::make_error("");
  for (int attempt = 0; attempt < 300; ++attempt) {
    answer = http_send(request);
    if (answer.ok() || answer.error().find("Connection Failed") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind(url("/api/tags") + ": Timeout: ", 0), 0u) << answer.error();
}
