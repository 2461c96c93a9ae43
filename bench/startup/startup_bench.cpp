// bench/startup: time from process start to the embedded splash page's first `current_status`
// call, against a minimal WebKitGTK program that opens a window and loads one local page.
//
//   startup_bench [runs]     (needs a display; e.g. xvfb-run -a startup_bench)
//
// Both programs run alternately, `runs` times each (default 10); every run's figure is printed, in
// ms. The stand-in backend is kept unhealthy, so the health waiter never takes the window to the
// backend's page before the embedded page has made its call. A run that does not finish fails
// the bench (exit code 1) and is named, never left out of the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"

namespace {

// One start of the program; the error text when it fails or hangs (a run has 60 s).
platform::Result<double> run_once(const std::string& program) {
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
                 {"APPDATA", appdata.string()},
                 {"STANDIN_BACKEND_NEVER_HEALTHY", "1"}};
  auto child = platform::spawn(request);
  if (!child) return platform::make_error("not started: " + child.error());
  std::atomic<bool> ended{false}, killed{false};
  std::thread limit([&] {
    for (int i = 0; i < 600 && !ended; ++i) platform::sleep_ms(100);
    if (!ended) {
      killed = true;
      (void)child->kill();
    }
  });
  platform::ExitStatus status = child->wait();
  ended = true;
  limit.join();
  double ms = 0;
  std::ifstream in(out);
  const bool read = static_cast<bool>(in >> ms);
  in.close();
  std::filesystem::remove(out);
  if (killed) return platform::make_error("no page call within 60 s; killed");
  if (!status.success()) return platform::make_error("ended with " + status.to_string());
  if (!read) return platform::make_error("wrote no figure");
  return ms;
}

// Runs the program and prints the run's figure or its failure; false on a failure.
bool run_and_print(const char* name, const std::string& program, int run,
                   std::vector<double>& figures) {
  auto ms = run_once(program);
  if (!ms) {
    std::printf("  run %2d  %-8s FAILED: %s\n", run, name, ms.error().c_str());
    std::fflush(stdout);
    return false;
  }
  figures.push_back(*ms);
  std::printf("  run %2d  %-8s %7.1f ms\n", run, name, *ms);
  std::fflush(stdout);
  return true;
}

void print(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("%-38s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", name, median,
              ms.front(), ms.back(), n);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: no DISPLAY; run it under xvfb-run -a\n");
    return 2;
  }
  std::vector<double> shell_ms, minimal_ms;
  int failed = 0;
  for (int i = 1; i <= runs; ++i) {
    failed += !run_and_print("launcher", QUIMBREL_BENCH_SHELL, i, shell_ms);
    failed += !run_and_print("minimal", QUIMBREL_BENCH_MINIMAL, i, minimal_ms);
  }
  if (failed) {
    std::fprintf(stderr, "startup_bench: %d of %d runs did not finish; no figures\n", failed,
                 2 * runs);
    return 1;
  }
  print("launcher: splash's first current_status", shell_ms);
  print("minimal WebKitGTK page", minimal_ms);
  return 0;
}
