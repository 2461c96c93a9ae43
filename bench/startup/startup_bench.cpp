// bench/startup: time from process start to the embedded splash page's first `current_status`
// call, against a minimal WebKitGTK program that opens a window and loads one local page.
//
//   startup_bench [runs]     (needs a display; e.g. xvfb-run -a startup_bench)
//
// Both programs run alternately, `runs` times each (default 10); the figures are in ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"

namespace {

// One start of the program; nothing when it fails or hangs (a run has 60 s).
std::optional<double> run_once(const std::string& program) {
  static const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("quimbrel-startup-bench-" + std::to_string(std::random_device()()) + ".out");
  std::filesystem::remove(out);
  const long long t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  platform::SpawnRequest request;
  request.program = program;
  // The launcher's data folder goes to a folder of the bench's own.
  static const std::filesystem::path appdata =
      std::filesystem::temp_directory_path() /
      ("quimbrel-startup-bench-" + std::to_string(std::random_device()()));
  request.env = {{"QUIMBREL_BENCH_T0", std::to_string(t0)},
                 {"QUIMBREL_BENCH_OUT", out.string()},
                 {"APPDATA", appdata.string()}};
  auto child = platform::spawn(request);
  if (!child) {
    std::fprintf(stderr, "startup_bench: %s: %s\n", program.c_str(), child.error().c_str());
    return std::nullopt;
  }
  std::atomic<bool> ended{false};
  std::thread limit([&] {
    for (int i = 0; i < 600 && !ended; ++i) platform::sleep_ms(100);
    if (!ended) (void)child->kill();
  });
  platform::ExitStatus status = child->wait();
  ended = true;
  limit.join();
  double ms = 0;
  std::ifstream in(out);
  const bool read = static_cast<bool>(in >> ms);
  in.close();
  std::filesystem::remove(out);
  if (!status.success() || !read) {
    std::fprintf(stderr, "startup_bench: %s failed: %s\n", program.c_str(),
                 status.to_string().c_str());
    return std::nullopt;
  }
  return ms;
}

void print(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-38s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", name,
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: no DISPLAY; run it under xvfb-run -a\n");
    return 2;
  }
  std::vector<double> shell_ms, minimal_ms;
  for (int i = 0; i < runs; ++i) {
    if (auto s = run_once(QUIMBREL_BENCH_SHELL)) shell_ms.push_back(*s);
    if (auto m = run_once(QUIMBREL_BENCH_MINIMAL)) minimal_ms.push_back(*m);
  }
  if (shell_ms.empty() || minimal_ms.empty()) return 1;
  print("launcher: splash's first current_status", shell_ms);
  print("minimal WebKitGTK page", minimal_ms);
  return 0;
}
