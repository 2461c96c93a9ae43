#pragma once
// The bench passes its clock reading at spawn time in QUIMBREL_BENCH_T0 (steady clock, ns); the
// child writes the time from there to its first page call (ms) to the file QUIMBREL_BENCH_OUT, so
// exec, linking, toolkit start, web process start and page load are all counted.
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Writes the figure; once per process.
inline void report() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* t0 = std::getenv("QUIMBREL_BENCH_T0");
  const long long start = t0 ? std::atoll(t0) : 0;
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  const char* out = std::getenv("QUIMBREL_BENCH_OUT");
  if (std::FILE* f = std::fopen(out ? out : "/dev/stdout", "w")) {
    std::fprintf(f, "%.3f\n", (now - start) / 1e6);
    std::fclose(f);
  }
}

inline void report_and_exit() {
  report();
  std::_Exit(0);
}

}  // namespace bench
