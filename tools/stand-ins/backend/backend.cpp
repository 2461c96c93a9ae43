// Stand-in for the product's backend sidecar. It listens on 127.0.0.1:$PORT (7860 when unset) and
// answers what the launchers and the splash page ask of the backend: /api/health, /api/desktop-ui,
// /api/desktop-status ($DATA_DIR/desktop_status.json), / and /ui/ (HTML), /__splash/ (the files of
// STANDIN_BACKEND_SPLASH_DIR, by default the folder "splash" beside this program).
// Settings, read once at start:
//   STANDIN_BACKEND_REQUEST_LOG=file      appends the path of every request as one line; a
//                                         web view's requests carry " (web view)" after it
//   STANDIN_BACKEND_ENV_DUMP=file         writes the variables a launcher hands over, as JSON
//   STANDIN_BACKEND_HEALTH_DELAY_MS=n     /api/health answers 503 until n ms after start
//   STANDIN_BACKEND_NEVER_HEALTHY=1       /api/health always answers 503
//   STANDIN_BACKEND_INDEX_EXISTS=0        /api/desktop-ui reports "indexExists":false
//   STANDIN_BACKEND_DESKTOP_UI_BODY=text  /api/desktop-ui answers this body
//   STANDIN_BACKEND_DESKTOP_UI_STATUS=n   /api/desktop-ui answers this status
//   STANDIN_BACKEND_ROOT=json|204         / answers JSON, or 204 without a body, instead of HTML
//   STANDIN_BACKEND_ROOT_BODY=text        / answers this body (JSON when it starts with { or [)
//   STANDIN_BACKEND_PRINT=a|b|c           prints these lines at start ("\xNN" is a raw byte),
//   STANDIN_BACKEND_PRINT_STREAM=alternate|out|err, STANDIN_BACKEND_PRINT_GAP_MS=n (50)
//   STANDIN_BACKEND_EXIT_AFTER_MS=n       exits on its own after n ms (0: before listening)
//   STANDIN_BACKEND_EXIT_CODE=n           with this code (0)
//   STANDIN_BACKEND_GRANDCHILD=1          forks a grandchild listening on the same socket,
//   STANDIN_BACKEND_GRANDCHILD_LIFETIME_MS=n  which ends on its own after n ms (60000), stuck
//                                         or not
//   STANDIN_BACKEND_IGNORE_SIGTERM=1      ignores SIGTERM
//   STANDIN_BACKEND_FLOOD=lines           writes short numbered lines to stdout as fast as it can,
//                                         on a thread of its own, for as long as it lives
//   STANDIN_BACKEND_FLOOD=unbroken:n      writes n bytes without a line feed to stdout, then
//                                         "\nflood end\n" (with EXIT_AFTER_MS=0, exits after it)
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stand_in.h"

namespace fs = std::filesystem;
using stand_in::env_flag;
using stand_in::env_number;
using stand_in::env_text;

namespace {

constexpr const char* kHtmlPage =
    "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>Backend</title>"
    "</head><body><h1>Backend de prueba</h1></body></html>\n";
constexpr const char* kSplashFallback =
    "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>Splash</title>"
    "</head><body><div id=\"status\">Iniciando servicios...</div></body></html>\n";

// The variables the launcher hands to its sidecar, dumped for tests to read back.
constexpr const char* kDumpedVariables[] = {
    "PORT",        "DATA_DIR",      "QUIMBREL_DESKTOP", "PYTHONIOENCODING", "OLLAMA_URL",
    "OLLAMA_HOST", "OLLAMA_MODELS", "OLLAMA_MODEL",     "OLLAMA_PROFILE"};

void dump_environment() {
  const auto path = env_text("STANDIN_BACKEND_ENV_DUMP");
  if (!path) return;
  nlohmann::ordered_json dump = nlohmann::ordered_json::object();
  for (const char* name : kDumpedVariables) {
    const auto value = env_text(name);
    dump[name] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  }
  std::ofstream(*path, std::ios::binary) << dump.dump() << '\n';
}

// "\xNN" in a printed line stands for that byte, so tests can send invalid UTF-8.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Lines of STANDIN_BACKEND_PRINT ("a|b|c"), alternately on stdout and stderr unless
// STANDIN_BACKEND_PRINT_STREAM says "out" or "err"; a pause between lines keeps the arrival order
// at a reader of both pipes.
void print_start_lines() {
  const auto text = env_text("STANDIN_BACKEND_PRINT");
  if (!text) return;
  const std::string stream = env_text("STANDIN_BACKEND_PRINT_STREAM").value_or("alternate");
  const long long gap = env_number("STANDIN_BACKEND_PRINT_GAP_MS", 50);
  std::stringstream parts(*text);
  std::string line;
  for (int index = 0; std::getline(parts, line, '|'); ++index) {
    if (index > 0) stand_in::sleep_ms(gap);
    const bool to_err = stream == "err" || (stream == "alternate" && index % 2 == 1);
    FILE* out = to_err ? stderr : stdout;
    const std::string bytes = unescape(line) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
  }
}

// A backend that writes without pause, for the launcher's output bounds.
void flood() {
  const std::string mode = env_text("STANDIN_BACKEND_FLOOD").value_or("");
  if (mode == "lines") {
    std::string block;
    for (unsigned long long n = 0;; ++n) {
      block += "flood line " + std::to_string(n) + "\n";
      if (block.size() < 4096) continue;
      if (!stand_in::write_all(STDOUT_FILENO, block)) return;
      block.clear();
    }
  }
  const std::string unbroken = "unbroken:";
  if (mode.rfind(unbroken, 0) != 0) return;
  unsigned long long left = std::stoull(mode.substr(unbroken.size()));
  const std::string block(65536, 'x');
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(left, block.size()));
    if (!stand_in::write_all(STDOUT_FILENO, std::string_view(block).substr(0, n))) return;
    left -= n;
  }
  (void)stand_in::write_all(STDOUT_FILENO, "\nflood end\n");
}

fs::path own_folder() {
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

std::string read_file(const fs::path& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

const char* content_type_of(const std::string& body) {
  return !body.empty() && (body[0] == '{' || body[0] == '[') ? "application/json" : "text/html";
}

// Threads of this process, counted by the kernel.
std::size_t thread_count() {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// A grandchild that shares the listening socket outlives a kill of this process, as a program
// that re-launches itself would; only a kill by port finds it. It is forked while this process
// has a single thread, so it inherits no lock that another thread held (a sanitizer's allocator,
// for one), and it ends after a while so that no test leaves it behind: a kernel timer ends it
// (SIGALRM's default action) whatever its threads do, stuck or not. Answers true in the
// grandchild.
bool fork_grandchild_listener() {
  if (thread_count() != 1) {
    std::fprintf(stderr, "backend: a grandchild is forked only before any thread exists\n");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid != 0) return false;
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  const long long lifetime = env_number("STANDIN_BACKEND_GRANDCHILD_LIFETIME_MS", 60000);
  signal(SIGALRM, SIG_DFL);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(lifetime / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(lifetime % 1000 * 1000);
  if (lifetime <= 0) timer.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &timer, nullptr);
  return true;
}

}  // namespace

int main() {
  const auto started = std::chrono::steady_clock::now();
  if (env_flag("STANDIN_BACKEND_IGNORE_SIGTERM")) signal(SIGTERM, SIG_IGN);

  dump_environment();
  print_start_lines();

  const int exit_code = static_cast<int>(env_number("STANDIN_BACKEND_EXIT_CODE", 0));
  const long long exit_after = env_number("STANDIN_BACKEND_EXIT_AFTER_MS", -1);
  if (exit_after == 0) {
    flood();
    return exit_code;
  }

  const long long health_delay = env_number("STANDIN_BACKEND_HEALTH_DELAY_MS", 0);
  const bool never_healthy = env_flag("STANDIN_BACKEND_NEVER_HEALTHY");
  const std::string data_dir = env_text("DATA_DIR").value_or(".");
  const fs::path splash_dir =
      env_text("STANDIN_BACKEND_SPLASH_DIR").value_or((own_folder() / "splash").string());

  std::string desktop_ui = env_text("STANDIN_BACKEND_INDEX_EXISTS").value_or("1") != "0"
                               ? R"({"indexExists":true,"indexPath":"app/index.html"})"
                               : R"({"indexExists":false,"indexPath":"app/index.html"})";
  desktop_ui = env_text("STANDIN_BACKEND_DESKTOP_UI_BODY").value_or(desktop_ui);
  const int desktop_ui_status =
      static_cast<int>(env_number("STANDIN_BACKEND_DESKTOP_UI_STATUS", 200));

  const std::string root_mode = env_text("STANDIN_BACKEND_ROOT").value_or("html");
  int root_status = 200;
  std::string root_body = kHtmlPage;
  if (root_mode == "json") root_body = R"({"app":"backend","ui":false})";
  if (root_mode == "204") {
    root_status = 204;
    root_body.clear();
  }
  root_body = env_text("STANDIN_BACKEND_ROOT_BODY").value_or(root_body);

  stand_in::RequestLog request_log("STANDIN_BACKEND_REQUEST_LOG");
  httplib::Server server;
  stand_in::reuse_address(server);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    // A browser engine says "Mozilla" in its user agent; the launcher's client sends none.
    const bool web_view = req.get_header_value("User-Agent").find("Mozilla") != std::string::npos;
    request_log.record(web_view ? req.path + " (web view)" : req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    if (never_healthy || elapsed < health_delay) {
      res.status = 503;
      res.set_content(R"({"status":"starting"})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Get("/api/desktop-ui", [&](const httplib::Request&, httplib::Response& res) {
    res.status = desktop_ui_status;
    res.set_content(desktop_ui, "application/json");
  });
  server.Get("/api/desktop-status", [&](const httplib::Request&, httplib::Response& res) {
    bool found = false;
    const std::string body = read_file(fs::path(data_dir) / "desktop_status.json", found);
    res.set_header("Cache-Control", "no-store");
    if (!found) {
      res.status = 404;
      res.set_content(R"({"error":"desktop_status.json not found"})", "application/json");
      return;
    }
    res.set_content(body, "application/json");
  });
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = root_status;
    if (root_status != 204) res.set_content(root_body, content_type_of(root_body));
  });
  server.Get("/ui",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ui/"); });
  server.Get("/ui/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHtmlPage, "text/html");
  });
  server.Get("/__splash", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/__splash/");
  });
  if (fs::is_directory(splash_dir)) {
    server.set_mount_point("/__splash/", splash_dir.string(), {{"Cache-Control", "no-store"}});
  } else {
    server.Get("/__splash/(index\\.html)?", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSplashFallback, "text/html");
    });
  }

  const int port = static_cast<int>(env_number("PORT", 7860));
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "backend: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // Fork before any thread exists: the server starts its pool only in listen_after_bind, and the
  // threads of this process only after the fork.
  const bool grandchild = env_flag("STANDIN_BACKEND_GRANDCHILD") && fork_grandchild_listener();
  if (!grandchild) {
    std::thread(flood).detach();
    if (exit_after > 0) {
      std::thread([exit_after, exit_code] {
        stand_in::sleep_ms(exit_after);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_code);
      }).detach();
    }
  }
  server.listen_after_bind();
  return 0;
}
