// Stand-in for the local AI engine. "--version" prints a version; "serve" listens at $OLLAMA_HOST
// (127.0.0.1:11434 when unset) and answers GET /api/tags and POST /api/pull.
// Settings, read once at start:
//   STANDIN_ENGINE_VERSION_EXIT=n       "--version" fails with exit code n
//   STANDIN_ENGINE_MODELS=a,b           models installed from the start (pulled ones are added)
//   STANDIN_ENGINE_TAGS_STATUS=n        /api/tags answers this status
//   STANDIN_ENGINE_PULL=scenario        success (default), error, cut, junk, lines:N, status:N;
//                                       or "model=scenario,...,fallback" per model
//   STANDIN_ENGINE_PULL_LINE_DELAY_MS=n pause after each pull line
//   STANDIN_ENGINE_LISTEN_DELAY_MS=n    listens only after n ms
//   STANDIN_ENGINE_HANG=1               accepts connections and never answers
//   STANDIN_ENGINE_REQUEST_LOG=file     appends "METHOD path" per request, "body ..." per pull
//   STANDIN_ENGINE_ENV_DUMP=file        writes argv, OLLAMA_HOST, OLLAMA_MODELS and PATH as JSON
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in.h"

using stand_in::env_flag;
using stand_in::env_number;
using stand_in::env_text;

namespace {

struct Address {
  std::string host = "127.0.0.1";
  int port = 11434;
};

// OLLAMA_HOST as the engine reads it: "host:port", "host", ":port", optionally with a scheme.
Address listen_address() {
  Address address;
  std::string text = env_text("OLLAMA_HOST").value_or("");
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (text.empty()) return address;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    address.host = text;
    return address;
  }
  if (colon > 0) address.host = text.substr(0, colon);
  address.port = std::stoi(text.substr(colon + 1));
  return address;
}

void dump_environment(int argc, char** argv) {
  const auto path = env_text("STANDIN_ENGINE_ENV_DUMP");
  if (!path) return;
  nlohmann::ordered_json dump;
  dump["argv"] = std::vector<std::string>(argv, argv + argc);
  for (const char* name : {"OLLAMA_HOST", "OLLAMA_MODELS", "PATH"}) {
    const auto value = env_text(name);
    dump[name] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  }
  std::ofstream(*path, std::ios::binary) << dump.dump() << '\n';
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The scenario for one model: STANDIN_ENGINE_PULL holds a scenario, or a comma list of
// "model=scenario" entries with an optional bare scenario for every other model.
std::string scenario_for(const std::string& model) {
  std::string fallback = "success";
  for (const auto& entry : split(env_text("STANDIN_ENGINE_PULL").value_or(""), ',')) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      fallback = entry;
    } else if (entry.substr(0, equals) == model) {
      return entry.substr(equals + 1);
    }
  }
  return fallback;
}

// What a pull answers: the raw pieces of the body, each with its own line ending, and whether the
// connection is dropped at the end instead of finishing the body.
struct PullScript {
  int status = 200;
  std::vector<std::string> pieces;
  bool cut = false;
  bool installs = false;
};

std::string progress(const std::string& status, long long total, long long completed) {
  return R"({"status":")" + status + R"(","digest":"sha256:6a0746a1ec1a","total":)" +
         std::to_string(total) + R"(,"completed":)" + std::to_string(completed) + "}\n";
}

PullScript make_script(const std::string& scenario) {
  PullScript script;
  auto& p = script.pieces;
  if (scenario.rfind("status:", 0) == 0) {
    script.status = std::stoi(scenario.substr(7));
    p.push_back(R"({"error":"pull refused"})"
                "\n");
    return script;
  }
  if (scenario.rfind("lines:", 0) == 0) {
    const long long count = std::stoll(scenario.substr(6));
    p.push_back("{\"status\":\"pulling manifest\"}\n");
    for (long long i = 1; i <= count; ++i) p.push_back(progress("pulling 6a0746a1ec1a", count, i));
    p.push_back("{\"status\":\"success\"}\n");
    script.installs = true;
    return script;
  }
  if (scenario == "junk") {
    p = {"\n", "\r\n", "   \n", "not json at all\n", "{\"status\":\"pulling manifest\"}\r\n",
         "{\"status\":\"pulling 6a0746a1ec1a\",\"total\":200.0,\"completed\":50}\n",
         "{\"status\":7}\n", "[1,2,3]\n",
         "{\"status\":\"pulling 6a0746a1ec1a\",\"total\":200,\"completed\":50}\r\n",
         "{\"status\":\"pulling 6a0746a1ec1a\",\"total\":200,\"completed\":250}\n", "\r\r\n",
         // The last line has no line feed.
         "{\"status\":\"success\"}"};
    script.installs = true;
    return script;
  }
  p = {"{\"status\":\"pulling manifest\"}\n", progress("pulling 6a0746a1ec1a", 1000, 0),
       progress("pulling 6a0746a1ec1a", 1000, 250), progress("pulling 6a0746a1ec1a", 1000, 500)};
  if (scenario == "error") {
    p.push_back("{\"error\":\"pull model manifest: file does not exist\"}\n");
    return script;
  }
  if (scenario == "cut") {
    script.cut = true;
    return script;
  }
  p.push_back(progress("pulling 6a0746a1ec1a", 1000, 1000));
  p.push_back("{\"status\":\"verifying sha256 digest\"}\n");
  p.push_back("{\"status\":\"writing manifest\"}\n");
  p.push_back("{\"status\":\"success\"}\n");
  script.installs = true;
  return script;
}

// Accepts connections and never answers, holding them open.
[[noreturn]] void hang(const Address& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(address.port));
  inet_pton(AF_INET, address.host.c_str(), &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    std::perror("ollama: listen");
    std::exit(1);
  }
  std::vector<int> held;
  for (;;) {
    const int client = accept(fd, nullptr, nullptr);
    if (client >= 0) held.push_back(client);
  }
}

int serve() {
  const Address address = listen_address();
  stand_in::sleep_ms(env_number("STANDIN_ENGINE_LISTEN_DELAY_MS", 0));
  if (env_flag("STANDIN_ENGINE_HANG")) hang(address);

  std::mutex models_mutex;
  std::set<std::string> installed;
  for (const auto& name : split(env_text("STANDIN_ENGINE_MODELS").value_or(""), ',')) {
    installed.insert(name);
  }
  const int tags_status = static_cast<int>(env_number("STANDIN_ENGINE_TAGS_STATUS", 200));
  const long long line_delay = env_number("STANDIN_ENGINE_PULL_LINE_DELAY_MS", 0);
  stand_in::RequestLog request_log("STANDIN_ENGINE_REQUEST_LOG");

  httplib::Server server;
  stand_in::reuse_address(server);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    request_log.record(req.method + " " + req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json models = nlohmann::json::array();
    {
      std::lock_guard<std::mutex> lock(models_mutex);
      for (const auto& name : installed) models.push_back({{"name", name}, {"model", name}});
    }
    res.status = tags_status;
    res.set_content(nlohmann::json{{"models", models}}.dump(), "application/json");
  });
  server.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
    request_log.record("body " + req.body);
    const auto request = nlohmann::json::parse(req.body, nullptr, false);
    std::string model;
    if (request.is_object()) {
      if (request.contains("name") && request["name"].is_string()) model = request["name"];
      if (request.contains("model") && request["model"].is_string()) model = request["model"];
    }
    auto script = std::make_shared<PullScript>(make_script(scenario_for(model)));
    res.status = script->status;
    if (script->status != 200) {
      res.set_content(script->pieces.front(), "application/json");
      return;
    }
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "application/x-ndjson", [&, script, next, model](size_t, httplib::DataSink& sink) {
          const auto& pieces = script->pieces;
          if (*next < pieces.size()) {
            // Without a pause, send many lines per chunk so that long pulls stay quick.
            std::string chunk;
            do {
              chunk += pieces[(*next)++];
            } while (line_delay == 0 && *next < pieces.size() && chunk.size() < 16384);
            // Listed before the last line goes out, so a list asked right after it has the model.
            if (*next == pieces.size() && script->installs) {
              std::lock_guard<std::mutex> lock(models_mutex);
              installed.insert(model);
            }
            if (!sink.write(chunk.data(), chunk.size())) return false;
            stand_in::sleep_ms(line_delay);
            return true;
          }
          if (script->cut) return false;
          sink.done();
          return true;
        });
  });

  if (!server.bind_to_port(address.host.c_str(), address.port)) {
    std::fprintf(stderr, "ollama: cannot listen on %s:%d\n", address.host.c_str(), address.port);
    return 1;
  }
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--version" || command == "-v") {
    const int code = static_cast<int>(env_number("STANDIN_ENGINE_VERSION_EXIT", 0));
    if (code != 0) {
      std::fprintf(stderr, "ollama: failed to start\n");
      return code;
    }
    std::printf("ollama version is 0.0.0-stand-in\n");
    return 0;
  }
  if (command == "serve") {
    dump_environment(argc, argv);
    return serve();
  }
  std::fprintf(stderr, "usage: ollama --version | ollama serve\n");
  return 2;
}
