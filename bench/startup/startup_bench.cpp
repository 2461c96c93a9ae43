// bench/startup: time from process start to the embedded splash page's first `current_status`
// call, against a minimal WebKitGTK program that opens a window and loads one local page.
//
//   startup_bench [runs]     (needs a display; e.g. xvfb-run -a startup_bench)
//
// Both programs run alternately, `runs` times each (default 10); the figures are in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

std::optional<double> run_once(const std::string& program) {
  const long long t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  platform::SpawnRequest request;
  request.program = program;
  request.env = {{"QUIMBREL_BENCH_T0", std::to_string(t0)}};
  auto captured = platform::run_capture(request);
  if (!captured || !captured->status.success() || captured->out.empty()) {
    std::fprintf(stderr, "startup_bench: %s failed: %s\n", program.c_str(),
                 captured ? captured->status.to_string().c_str() : captured.error().c_str());
    return std::nullopt;
  }
  return std::strtod(captured->out.c_str(), nullptr);
}

void print(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s median %8.1f ms   min %8.1f   max %8.1f   (%zu runs)\n", name,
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
    auto s = run_once(QUIMBREL_BENCH_SHELL);
    auto m = run_once(QUIMBREL_BENCH_MINIMAL);
    if (!s || !m) return 1;
    shell_ms.push_back(*s);
    minimal_ms.push_back(*m);
  }
  print("shell: splash's first current_status", shell_ms);
  print("minimal WebKitGTK page", minimal_ms);
  return 0;
}
