// A model pull of 100,000 progress lines from the stand-in engine: every line is logged, written
// to the status file and emitted. Prints the lines per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_app.h"
#include "main/engine.h"
#include "main/paths.h"
#include "platform/net.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 100000;
  if (platform::can_connect_loopback(11434)) {
    std::fprintf(stderr, "127.0.0.1:11434 is taken; run this in a network namespace of its own\n");
    return 1;
  }
  auto b = bench::make_bench_app();

  platform::SpawnRequest engine_request;
  engine_request.program = QUIMBREL_BENCH_ENGINE;
  engine_request.args = {"serve"};
  engine_request.env = {{"OLLAMA_HOST", "127.0.0.1:11434"},
                        {"STANDIN_ENGINE_PULL", "lines:" + std::to_string(lines)}};
  auto engine = platform::spawn(engine_request);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    return 1;
  }
  // Polls every 10 ms until the spawned engine accepts connections, so the pull below starts
  // against a listening server.
  while (!platform::can_connect_loopback(11434)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::atomic<long> events{0};
  // Counts every status event the app emits during the pull, for the events figure.
  b->handle->listen("status", [&](const std::string&) { ++events; });

  const auto start = std::chrono::steady_clock::now();
  const bool ok = launcher::pull_model(*b->handle, "bench-model:latest");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  long logged = 0;
  {
    // Each line read counts once, giving the logged figure to compare with the lines sent.
    std::ifstream log(launcher::data_dir() / "logs" / "ollama.log");
    std::string line;
    while (std::getline(log, line)) ++logged;
  }
  (void)engine->kill();
  (void)engine->wait();
  // The error_code overload keeps a failed removal from throwing before the results print.
  std::error_code ec;
  std::filesystem::remove_all(b->data_root, ec);

  std::printf("pull ok=%s lines=%ld logged=%ld events=%ld time=%.3f s  %.0f lines/s\n",
              ok ? "true" : "false", lines + 2, logged, events.load(), seconds,
              (lines + 2) / seconds);
  return ok ? 0 : 1;
}
