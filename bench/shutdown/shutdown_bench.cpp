// bench/shutdown: each program's shutdown through the faults of the fault cycles, run as the
// faults test runs them (faults/cycle.h): the real programs, each cycle on a virtual X server of
// its own, the stand-ins beside them. Prints, per program and fault, the cycles run and the
// longest time from the request to end (a close, a signal) to the end of the launcher.
//
//   tests/support/netns-run <build>/bench/shutdown_bench [cycles]
//
// A network namespace of its own keeps the programs' fixed ports to the bench. `cycles` per fault
// (default 3). A cycle that goes wrong is printed with its problems and fails the bench (exit code
// 1); its figure still counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "faults/cycle.h"

int main(int argc, char** argv) {
  using fault_cycles::Action;
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  int code = 0;
  for (const auto* program : fault_cycles::programs()) {
    if (!program->exe) {
      std::printf("%s: not built\n", program->name);
      continue;
    }
    for (const auto& fault : fault_cycles::faults()) {
      // A killed launcher has no shutdown to time.
      if (fault.action == Action::KillLauncher) continue;
      std::chrono::steady_clock::duration longest{};
      int ran = 0;
      bool hung = false;
      for (int i = 1; i <= cycles && !hung; ++i) {
        const auto outcome = fault_cycles::run_cycle(*program, fault, i);
        ++ran;
        hung = outcome.hung;
        for (const auto& problem : outcome.problems) std::fprintf(stderr, "%s\n", problem.c_str());
        if (!outcome.problems.empty()) code = 1;
        if (outcome.shutdown) longest = std::max(longest, *outcome.shutdown);
      }
      std::printf("%-9s %-34s %d cycles  longest shutdown %6.2f s%s\n", program->name, fault.name,
                  ran, std::chrono::duration<double>(longest).count(), hung ? "  (hung)" : "");
      std::fflush(stdout);
    }
  }
  return code;
}
