// Every program through every fault of the cycles (faults/cycle.h), a few cycles each: every run
// ends as the program promises, and its shutdown ends within a bound that only a hang reaches.
// How long the shutdowns take is the shutdown bench's figure (bench/shutdown).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "faults/cycle.h"

using namespace std::chrono_literals;
using fault_cycles::Fault;
using fault_cycles::Program;

namespace {

// A hang detector, the same in every build. On a busy machine a shutdown that takes a tenth of a
// second alone takes several (each stop reads the whole process table), so the bound sits far
// above what such a machine reaches; the shutdown bench prints the figures themselves.
constexpr auto kShutdownLimit = 20s;

// Cycles per fault; the build sets fewer under the sanitizers, where every start is slower.
#ifndef QUIMBREL_FAULT_CYCLES
#define QUIMBREL_FAULT_CYCLES 3
#endif

class Faults : public testing::TestWithParam<std::tuple<const Program*, const Fault*>> {};

TEST_P(Faults, EveryCycleEndsCleanly) {
  const auto& [program, fault] = GetParam();
  if (!program->exe) GTEST_SKIP() << program->name << " is not built";
  for (int i = 1; i <= QUIMBREL_FAULT_CYCLES; ++i) {
    const auto outcome = fault_cycles::run_cycle(*program, *fault, i);
    for (const auto& problem : outcome.problems) ADD_FAILURE() << problem;
    if (outcome.shutdown) {
      EXPECT_LE(*outcome.shutdown, kShutdownLimit)
          << program->name << "/" << fault->name << " cycle " << i << ": shutdown took "
          << std::chrono::duration<double>(*outcome.shutdown).count() << " s";
    }
    if (outcome.hung) break;
  }
}

std::string case_name(const testing::TestParamInfo<Faults::ParamType>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param)->name;
}

std::vector<const Fault*> fault_rows() {
  std::vector<const Fault*> out;
  for (const auto& f : fault_cycles::faults()) out.push_back(&f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Faults,
                         testing::Combine(testing::ValuesIn(fault_cycles::programs()),
                                          testing::ValuesIn(fault_rows())),
                         case_name);

}  // namespace
