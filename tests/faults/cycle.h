#pragma once
// Fault cycles: a program runs for real (its window on a virtual X server of its own, the stand-in
// backend beside it, the stand-in engine on the search path) while the cycle closes it, signals
// it, kills or freezes what it started, or holds its ports. After each run the cycle checks what
// the program promises whatever the timing: the exit, nothing of the run left (processes or
// listeners), someone else's listeners untouched, a status file that holds a whole record, a log
// that ends with its line feed. The faults test bounds these cycles; the shutdown bench times
// them.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faults/run_watch.h"

namespace fault_cycles {

// What a cycle needs to know of a program.
struct Program {
  const char* name;
  const char* exe;  // nullptr when not built
  const char* window_title;
  const char* log;                  // under APPDATA
  const char* status_file;          // under APPDATA; nullptr for a program that writes none
  const char* setup_mark;           // a log text written by the setup hook, once the window exists
  const char* engine_started_mark;  // a log text written once an engine was started
  std::vector<const char*> started_marks;  // log texts that together end the start-up
  // The engine outlives a killed launcher, for the next run to adopt.
  bool engine_outlives_kill = false;
  // Where, under APPDATA, a program that never searches the path finds its portable engine; the
  // stand-in engine is placed there before each run. Empty: the engine is found on the path.
  const char* portable_engine = "";
};

// The three programs, in order.
const std::vector<const Program*>& programs();

enum class When {
  Spawned,         // as soon as the program can take a signal
  SetUp,           // the setup hook ran: the window exists, start-up is under way
  CloseGuardOver,  // more than 2 s after setup, when a close of the window is taken
  EngineStarted,   // the program started an engine
  StartedUp,       // start-up done
};

enum class Action {
  Close,                // the window's close, as a window manager sends it
  EarlyCloseThenClose,  // a close the guard refuses, then one it takes
  TwoCloses,            // two closes at once
  Terminate,            // SIGTERM
  KillBackendThenClose,
  FreezeEngineThenClose,  // SIGSTOP
  KillLauncher,           // SIGKILL
};

struct Fault {
  const char* name;
  When when;
  Action action;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<testing_support::ForeignListener> foreign;
};

const std::vector<Fault>& faults();

// Past this after its request a run counts as hung; it is killed with all it started.
inline constexpr std::chrono::seconds kHungLimit{30};

struct Outcome {
  // What went wrong, each naming the program, the fault and the cycle.
  std::vector<std::string> problems;
  // From the request to end (a close, a signal) to the end of the launcher. None when the run
  // never reached its request, and for a killed launcher, which has no shutdown.
  std::optional<std::chrono::steady_clock::duration> shutdown;
  // Still running kHungLimit after its request; a hung program killed in its window can leave
  // the X server unable to take clients, so later cycles would not start.
  bool hung = false;
};

// One run of the program through the fault (`number` names it in the problems). Whatever the
// run left is ended before this returns, its X server included.
Outcome run_cycle(const Program& program, const Fault& fault, int number);

}  // namespace fault_cycles
