// Fault cycles: each program runs for real (its window on a virtual X server, the stand-in backend
// beside it, the stand-in engine on the search path) while the test closes it, signals it, kills
// or freezes what it started, or holds its ports. After every cycle: the exit code, the time the
// shutdown took, nothing of the run left (processes or listeners), someone else's listeners
// untouched, a whole status record and a log that ends with its line feed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/x11_close.h"
#include "faults/run_watch.h"
#include "platform/process.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testing_support::ForeignKind;
using testing_support::ForeignListener;
using testing_support::read_text;
using testing_support::wait_until;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// What the test needs to know of a program. A program whose executable is not built is skipped.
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

#ifndef QUIMBREL_BRISVANA_EXE
#define QUIMBREL_BRISVANA_EXE nullptr
#endif
#ifndef QUIMBREL_TOLVENIA_EXE
#define QUIMBREL_TOLVENIA_EXE nullptr
#endif

const Program kFlormeta{"flormeta",
                        QUIMBREL_FLORMETA_EXE,
                        "Flormeta",
                        "Flormeta/logs/ollama.log",
                        "Flormeta/desktop_status.json",
                        "Puerto backend elegido: ",
                        "Ollama iniciado por ",
                        {"sidecar listo: ", "ollama_done=true"}};
const Program kBrisvana{"brisvana",
                        QUIMBREL_BRISVANA_EXE,
                        "Brisvana",
                        "Brisvana/logs/ollama.log",
                        "Brisvana/desktop_status.json",
                        "Puerto backend elegido: ",
                        "Ollama portable iniciado por esta instancia",
                        {"sidecar listo: ", "ollama_done=true"},
                        false,
                        "Brisvana/ollama/ollama.exe"};
const Program kTolvenia{"tolvenia",
                        QUIMBREL_TOLVENIA_EXE,
                        "Tolvenia",
                        "Tolvenia/logs/ollama.log",
                        nullptr,
                        "sidecar env OLLAMA_URL=",
                        "Ollama propio registrado (PID ",
                        {"Servicio Ollama disponible (API HTTP)."},
                        true};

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
  std::vector<ForeignListener> foreign;
};

// A backend whose health answers only late keeps the start-up going for the whole cycle.
const std::pair<std::string, std::string> kSlowBackend{"STANDIN_BACKEND_HEALTH_DELAY_MS", "30000"};

const std::vector<Fault> kFaults = {
    {"close_during_startup", When::SetUp, Action::EarlyCloseThenClose, {kSlowBackend}, {}},
    {"sigterm_at_start", When::Spawned, Action::Terminate, {}, {}},
    {"sigterm_during_startup", When::SetUp, Action::Terminate, {kSlowBackend}, {}},
    {"sigterm_after_startup", When::StartedUp, Action::Terminate, {}, {}},
    {"two_closes_at_once", When::StartedUp, Action::TwoCloses, {}, {}},
    {"backend_killed", When::StartedUp, Action::KillBackendThenClose, {}, {}},
    {"engine_frozen", When::StartedUp, Action::FreezeEngineThenClose, {}, {}},
    // The engine's port held by someone else: the engine the program starts cannot take it.
    {"foreign_listeners_accepting",
     When::EngineStarted,
     Action::Close,
     {},
     {{"127.0.0.1", 7860, ForeignKind::Accepting}, {"127.0.0.1", 11434, ForeignKind::Accepting}}},
    {"foreign_listeners_never_accepting",
     When::EngineStarted,
     Action::Close,
     {},
     {{"127.0.0.1", 7860, ForeignKind::NeverAccepting},
      {"127.0.0.1", 11434, ForeignKind::NeverAccepting}}},
    // These do not keep 127.0.0.1:7860 from the backend, so a stop by port must spare them.
    {"foreign_listeners_other_addresses",
     When::StartedUp,
     Action::Close,
     {},
     {{"127.0.0.2", 7860, ForeignKind::Accepting}, {"::", 7860, ForeignKind::Accepting}}},
    {"backend_never_healthy",
     When::CloseGuardOver,
     Action::Close,
     {{"STANDIN_BACKEND_NEVER_HEALTHY", "1"}},
     {}},
    {"launcher_killed", When::StartedUp, Action::KillLauncher, {}, {}},
};

// The longest a shutdown may take from the request to the end of the process: a hang detector,
// the same in every build. On a busy machine a shutdown that takes a tenth of a second alone takes
// several (each stop reads the whole process table), so the bound sits far above what such a
// machine reaches; bench/ prints the figures themselves. Three cycles per fault, one under the
// sanitizers, where every start is slower.
constexpr auto kShutdownLimit = 20s;
#ifndef QUIMBREL_FAULT_CYCLES
#define QUIMBREL_FAULT_CYCLES 3
#endif
// Past this a run counts as hung; it is killed so that the next cycles still run.
constexpr auto kHungLimit = 30s;

int cycles() {
  return QUIMBREL_FAULT_CYCLES;
}

// Whether the process has a handler for SIGTERM (its caught-signals mask in /proc).
bool catches_sigterm(uint32_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const auto mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

std::string names(const std::vector<testing_support::MarkedProcess>& ps) {
  std::string out;
  for (const auto& p : ps) out += p.name + "(" + std::to_string(p.pid) + ") ";
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

// One run of a program through one fault.
class Cycle {
 public:
  Cycle(const Program& program, const Fault& fault, int number)
      : program_(program), fault_(fault), foreign_(fault.foreign) {
    mark_ = "QUIMBREL_FAULT_RUN=" + std::to_string(::getpid()) + "-" + fault.name + "-" +
            std::to_string(number);
    where_ = std::string(program.name) + "/" + fault.name + " cycle " + std::to_string(number);
  }

  ~Cycle() {
    // Whatever the run left is ended here, so that the next cycle starts clean.
    for (const auto& p : testing_support::marked_processes(mark_)) {
      ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    wait_until([&] { return testing_support::marked_processes(mark_).empty(); }, 10s);
  }

  // The run did not end after its request; it was killed with all it started.
  bool hung() const { return hung_; }

  std::optional<Clock::duration> run() {
    EXPECT_EQ(foreign_.error(), "") << where_;
    if (!start_display()) return std::nullopt;
    if (*program_.portable_engine) {
      const fs::path copy = dir_.path() / program_.portable_engine;
      fs::create_directories(copy.parent_path());
      fs::copy_file(testing_support::stand_in_engine_dir() / "ollama", copy,
                    fs::copy_options::overwrite_existing);
    }
    platform::SpawnRequest r;
    // The program's error output goes to a file, for the report of a run that went wrong.
    r.program = "/bin/sh";
    r.args = {"-c", "exec \"$0\" 2>\"$1\"", program_.exe, (dir_.path() / "stderr.txt").string()};
    r.env = {{"APPDATA", dir_.path().string()},
             {"PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin"},
             {"QUIMBREL_FAULT_RUN", mark_.substr(mark_.find('=') + 1)}};
    for (const auto& kv : fault_.env) r.env.push_back(kv);
    r.stdout_mode = platform::Stdio::Null;
    auto launcher = platform::spawn(r);
    if (!launcher) {
      ADD_FAILURE() << where_ << ": " << launcher.error();
      return std::nullopt;
    }
    launcher_.emplace(std::move(*launcher));

    if (!reach(fault_.when)) return std::nullopt;
    const auto requested = act();
    if (!requested) return std::nullopt;

    const bool ok =
        status_ || wait_until([&] { return (status_ = launcher_->try_wait()).has_value(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kHungLimit));
    const auto took = Clock::now() - *requested;
    if (!ok) {
      ADD_FAILURE() << where_ << ": still running " << kHungLimit.count() << " s after the request";
      hung_ = true;
      return took;
    }
    check_end(took);
    return took;
  }

 private:
  std::string log() const { return read_text(dir_.path() / program_.log); }
  bool log_has(const char* text) const { return log().find(text) != std::string::npos; }

  bool reach(When when) {
    if (when == When::Spawned) {
      // A signal that comes while the loader still maps the program's libraries can only end
      // it; the earliest a program can take one is when its handler is in place.
      const bool caught = wait_until([&] { return catches_sigterm(launcher_->pid()); }, 10s);
      if (!caught) ADD_FAILURE() << where_ << ": SIGTERM is never caught";
      return caught;
    }
    const auto alive = [&] { return !(status_ = launcher_->try_wait()).has_value(); };
    const auto logged = [&](const std::vector<const char*>& marks, std::chrono::seconds limit) {
      return wait_until(
                 [&] {
                   return !alive() || std::all_of(marks.begin(), marks.end(),
                                                  [&](const char* m) { return log_has(m); });
                 },
                 limit) &&
             alive();
    };
    bool ok = logged({program_.setup_mark}, 60s);
    set_up_at_ = Clock::now();
    if (ok && when == When::CloseGuardOver) std::this_thread::sleep_until(set_up_at_ + 2200ms);
    if (ok && when == When::EngineStarted) ok = logged({program_.engine_started_mark}, 60s);
    if (ok && when == When::StartedUp) ok = logged(program_.started_marks, 90s);
    if (!ok) {
      ADD_FAILURE() << where_ << ": did not reach its point of fault\n"
                    << log() << "\nerror output:\n"
                    << read_text(dir_.path() / "stderr.txt");
    }
    return ok;
  }

  // A virtual X server for this cycle alone: one that a killed program left behind can stop
  // taking new clients.
  bool start_display() {
    const auto number = dir_.path() / "display";
    platform::SpawnRequest x;
    x.program = "/bin/sh";
    x.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>\"$0\"",
              number.string()};
    x.stdout_mode = platform::Stdio::Null;
    x.stderr_mode = platform::Stdio::Null;
    auto server = platform::spawn(x);
    if (server) display_.emplace(std::move(*server));
    std::string text;
    const bool up = server && wait_until(
                                  [&] {
                                    text = read_text(number);
                                    return !text.empty() && text.back() == '\n';
                                  },
                                  20s);
    if (!up) {
      ADD_FAILURE() << where_ << ": no virtual X server";
      return false;
    }
    text.pop_back();
    env_.set("DISPLAY", ":" + text);
    return true;
  }

  // Finds a process of the run by its short name.
  std::optional<uint32_t> process_named(const std::string& name) {
    std::optional<uint32_t> found;
    wait_until(
        [&] {
          for (const auto& p : testing_support::marked_processes(mark_)) {
            if (p.name == name) found = p.pid;
          }
          return found.has_value();
        },
        10s);
    if (!found) ADD_FAILURE() << where_ << ": no process named " << name;
    return found;
  }

  // A close the program takes: the close guard holds for 2 s after setup.
  bool close() {
    std::this_thread::sleep_until(set_up_at_ + 2200ms);
    return close_now();
  }

  bool close_now() {
    const bool sent =
        wait_until([&] { return testing_support::close_window(program_.window_title); }, 10s);
    if (!sent) ADD_FAILURE() << where_ << ": no window titled " << program_.window_title;
    return sent;
  }

  // Carries out the fault; the moment the launcher was asked to end (or was killed).
  std::optional<Clock::time_point> act() {
    switch (fault_.action) {
      case Action::Close:
        if (!close()) return std::nullopt;
        return Clock::now();
      case Action::EarlyCloseThenClose: {
        if (!close_now()) return std::nullopt;
        const auto first = Clock::now();
        // Refused while the start-up is young: the program keeps running. A machine slow enough
        // to deliver it after the guard ends the program with this close instead.
        wait_until(
            [&] {
              return log_has("CloseRequested temprano ignorado hasta iniciar el splash") ||
                     (status_ = launcher_->try_wait()).has_value();
            },
            10s);
        if (status_) return first;
        if (!close()) return std::nullopt;
        return Clock::now();
      }
      case Action::TwoCloses: {
        if (!close()) return std::nullopt;
        const auto at = Clock::now();
        testing_support::close_window(program_.window_title);
        return at;
      }
      case Action::Terminate:
        ::kill(static_cast<pid_t>(launcher_->pid()), SIGTERM);
        return Clock::now();
      case Action::KillBackendThenClose: {
        const auto backend = process_named("backend");
        if (!backend) return std::nullopt;
        ::kill(static_cast<pid_t>(*backend), SIGKILL);
        wait_until([&] { return !platform::process_exists(*backend); }, 10s);
        if (!close()) return std::nullopt;
        return Clock::now();
      }
      case Action::FreezeEngineThenClose: {
        const auto engine = process_named(
            *program_.portable_engine ? fs::path(program_.portable_engine).filename().string()
                                      : "ollama");
        if (!engine) return std::nullopt;
        ::kill(static_cast<pid_t>(*engine), SIGSTOP);
        if (!close()) return std::nullopt;
        return Clock::now();
      }
      case Action::KillLauncher:
        ::kill(static_cast<pid_t>(launcher_->pid()), SIGKILL);
        return Clock::now();
    }
    return std::nullopt;
  }

  void check_end(Clock::duration took) {
    if (fault_.action == Action::KillLauncher) {
      EXPECT_EQ(status_->signal, std::optional<int>(SIGKILL))
          << where_ << ": " << status_->to_string();
    } else {
      EXPECT_TRUE(status_->success()) << where_ << ": " << status_->to_string();
      EXPECT_LE(took, kShutdownLimit)
          << where_ << ": shutdown took " << std::chrono::duration<double>(took).count() << " s";
    }

    // Nothing of the run is left: its processes (the web view's helpers end when their
    // connection to the program closes) and its listeners.
    std::vector<testing_support::MarkedProcess> left;
    wait_until(
        [&] {
          left = testing_support::marked_processes(mark_);
          if (fault_.action == Action::KillLauncher && program_.engine_outlives_kill) {
            std::erase_if(left, [](const auto& p) { return p.name == "ollama"; });
          }
          return left.empty();
        },
        10s);
    EXPECT_TRUE(left.empty()) << where_ << ": left running: " << names(left);

    const auto foreign = foreign_.texts();
    std::vector<std::string> listeners;
    wait_until(
        [&] {
          listeners = testing_support::tcp_listeners();
          std::erase_if(listeners, [&](const std::string& l) {
            return std::find(foreign.begin(), foreign.end(), l) != foreign.end() ||
                   (program_.engine_outlives_kill && fault_.action == Action::KillLauncher &&
                    l.ends_with(":11434"));
          });
          return listeners.empty();
        },
        10s);
    EXPECT_TRUE(listeners.empty()) << where_ << ": still listening: " << joined(listeners);
    EXPECT_TRUE(foreign_.lost().empty())
        << where_ << ": someone else's listener was ended: " << joined(foreign_.lost());

    // A status file that exists is a whole record. Whether there is one depends on when the end
    // came: on a fresh data folder the first publication precedes the folder, so a run ended
    // between the two leaves none, however far its start-up went.
    const std::string text = log();
    const bool set_up = text.find(program_.setup_mark) != std::string::npos;
    if (program_.status_file && fs::exists(dir_.path() / program_.status_file)) {
      const std::string status = read_text(dir_.path() / program_.status_file);
      const auto record = nlohmann::json::parse(status, nullptr, false);
      EXPECT_TRUE(record.is_object()) << where_ << ": status file not a whole record: " << status;
      if (record.is_object()) {
        const auto percent = record.value("percent", -2);
        EXPECT_TRUE(percent >= -1 && percent <= 100) << where_ << ": " << status;
      }
    }
    EXPECT_TRUE(text.empty() ? !set_up : text.back() == '\n')
        << where_ << ": log ends without a line feed";
  }

  const Program& program_;
  const Fault& fault_;
  std::string mark_;
  std::string where_;
  testing_support::TempDir dir_;
  testing_support::EnvGuard env_;
  std::optional<platform::Child> display_;
  testing_support::ForeignListeners foreign_;
  std::optional<platform::Child> launcher_;
  std::optional<platform::ExitStatus> status_;
  Clock::time_point set_up_at_;
  bool hung_ = false;
};

class Faults : public testing::TestWithParam<std::tuple<const Program*, const Fault*>> {};

TEST_P(Faults, EveryCycleEndsCleanly) {
  const auto& [program, fault] = GetParam();
  if (!program->exe) GTEST_SKIP() << program->name << " is not built";
  Clock::duration longest{};
  int ran = 0;
  for (int i = 1; i <= cycles(); ++i) {
    Cycle cycle(*program, *fault, i);
    const auto took = cycle.run();
    // A killed launcher has no shutdown to time.
    if (took && fault->action != Action::KillLauncher) longest = std::max(longest, *took);
    ++ran;
    // A hung program killed in its window leaves the virtual X server unable to take new
    // clients, so the later cycles could not start.
    if (cycle.hung()) break;
  }
  // The figures a reader of the test output wants: cycles run and the longest shutdown.
  std::cout << "fault " << program->name << "/" << fault->name << ": " << ran
            << " cycles, longest shutdown " << std::fixed << std::setprecision(2)
            << std::chrono::duration<double>(longest).count() << " s" << std::endl;
}

std::string case_name(const testing::TestParamInfo<Faults::ParamType>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param)->name;
}

std::vector<const Fault*> fault_rows() {
  std::vector<const Fault*> out;
  for (const auto& f : kFaults) out.push_back(&f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Faults,
                         testing::Combine(testing::Values(&kFlormeta, &kBrisvana, &kTolvenia),
                                          testing::ValuesIn(fault_rows())),
                         case_name);

}  // namespace
