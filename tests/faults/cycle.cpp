#include "faults/cycle.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/x11_close.h"
#include "platform/process.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

#ifndef QUIMBREL_BRISVANA_EXE
#define QUIMBREL_BRISVANA_EXE nullptr
#endif
#ifndef QUIMBREL_TOLVENIA_EXE
#define QUIMBREL_TOLVENIA_EXE nullptr
#endif

namespace fault_cycles {

using namespace std::chrono_literals;
using testing_support::ForeignKind;
using testing_support::read_text;
using testing_support::wait_until;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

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

// A backend whose health answers only late keeps the start-up going for the whole cycle.
const std::pair<std::string, std::string> kSlowBackend{"STANDIN_BACKEND_HEALTH_DELAY_MS", "30000"};

// The bound of a wait for a step that takes well under a second on an idle machine.
constexpr auto kStepLimit = 30s;
// The bounds of the start-up's stages, a few seconds each on an idle machine.
constexpr auto kSetUpLimit = 60s;
constexpr auto kStartedLimit = 90s;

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

class Cycle {
 public:
  Cycle(const Program& program, const Fault& fault, int number)
      : program_(program), fault_(fault), foreign_(fault.foreign) {
    mark_ = "QUIMBREL_FAULT_RUN=" + std::to_string(::getpid()) + "-" + fault.name + "-" +
            std::to_string(number);
    where_ = std::string(program.name) + "/" + fault.name + " cycle " + std::to_string(number);
  }

  void run() {
    if (!foreign_.error().empty()) fail("someone else's listeners: " + foreign_.error());
    if (!start_display()) return;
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
      fail("no launcher: " + launcher.error());
      return;
    }
    launcher_.emplace(std::move(*launcher));

    if (!reach(fault_.when)) return;
    const auto requested = act();
    if (!requested) return;

    const bool ended =
        status_ || wait_until([&] { return (status_ = launcher_->try_wait()).has_value(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kHungLimit));
    const auto took = Clock::now() - *requested;
    if (!ended) {
      fail("still running " + std::to_string(kHungLimit.count()) + " s after the request");
      outcome_.hung = true;
      return;
    }
    if (fault_.action != Action::KillLauncher) outcome_.shutdown = took;
    check_end();
  }

  // Ends whatever the run left, so that the next cycle starts clean; the outcome.
  Outcome finish() {
    for (const auto& p : testing_support::marked_processes(mark_)) {
      ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    std::vector<testing_support::MarkedProcess> left;
    if (!wait_until([&] { return (left = testing_support::marked_processes(mark_)).empty(); },
                    kStepLimit)) {
      fail("still running after SIGKILL: " + names(left));
    }
    return std::move(outcome_);
  }

 private:
  void fail(const std::string& what) { outcome_.problems.push_back(where_ + ": " + what); }

  std::string log() const { return read_text(dir_.path() / program_.log); }
  bool log_has(const char* text) const { return log().find(text) != std::string::npos; }

  bool reach(When when) {
    if (when == When::Spawned) {
      // A signal that comes while the loader still maps the program's libraries can only end
      // it; the earliest a program can take one is when its handler is in place.
      const bool caught = wait_until([&] { return catches_sigterm(launcher_->pid()); }, kStepLimit);
      if (!caught) fail("SIGTERM is never caught");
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
    bool ok = logged({program_.setup_mark}, kSetUpLimit);
    set_up_at_ = Clock::now();
    if (ok && when == When::CloseGuardOver) std::this_thread::sleep_until(guard_over());
    if (ok && when == When::EngineStarted) ok = logged({program_.engine_started_mark}, kSetUpLimit);
    if (ok && when == When::StartedUp) ok = logged(program_.started_marks, kStartedLimit);
    if (!ok) {
      fail("did not reach its point of fault\n" + log() + "\nerror output:\n" +
           read_text(dir_.path() / "stderr.txt"));
    }
    return ok;
  }

  // The program's close guard takes a close 2 s after its setup began. Its setup begins before it
  // writes the setup mark, so the moment the mark is seen here is never earlier, and a close sent
  // 2 s after it reaches the program past its guard however slow the machine (both read the
  // same monotonic clock).
  Clock::time_point guard_over() const { return set_up_at_ + 2s; }

  // A virtual X server for this cycle alone: one that a killed program left behind can stop
  // taking new clients. It never resets: a server resets when its last client leaves, and a
  // client that connects meanwhile (a web process the program started just before it ended) is
  // then never served, so it waits for ever.
  bool start_display() {
    const auto number = dir_.path() / "display";
    platform::SpawnRequest x;
    x.program = "/bin/sh";
    x.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>\"$0\"",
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
                                  kStepLimit);
    if (!up) {
      fail(server ? "no virtual X server within " + std::to_string(kStepLimit.count()) + " s"
                  : "no virtual X server: " + server.error());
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
        kStepLimit);
    if (!found) fail("no process named " + name);
    return found;
  }

  // A close the program takes.
  bool close() {
    std::this_thread::sleep_until(guard_over());
    return close_now();
  }

  bool close_now() {
    const bool sent = wait_until(
        [&] { return testing_support::close_window(program_.window_title); }, kStepLimit);
    if (!sent) fail(std::string("no window titled ") + program_.window_title);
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
        const bool answered = wait_until(
            [&] {
              return log_has("CloseRequested temprano ignorado") ||
                     (status_ = launcher_->try_wait()).has_value();
            },
            kStepLimit);
        if (!answered) {
          fail("the early close was neither refused nor taken");
          return std::nullopt;
        }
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
        if (!wait_until([&] { return !platform::process_exists(*backend); }, kStepLimit)) {
          fail("the backend outlived its SIGKILL");
          return std::nullopt;
        }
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

  void check_end() {
    if (fault_.action == Action::KillLauncher) {
      if (status_->signal != std::optional<int>(SIGKILL)) {
        fail("not ended by its SIGKILL: " + status_->to_string());
      }
    } else if (!status_->success()) {
      fail("ended with " + status_->to_string());
    }
    const bool engine_kept = fault_.action == Action::KillLauncher && program_.engine_outlives_kill;

    // Nothing of the run is left: its processes (the web view's helpers end when their
    // connection to the program closes) and its listeners.
    std::vector<testing_support::MarkedProcess> left;
    const bool none_left = wait_until(
        [&] {
          left = testing_support::marked_processes(mark_);
          if (engine_kept) std::erase_if(left, [](const auto& p) { return p.name == "ollama"; });
          return left.empty();
        },
        kStepLimit);
    if (!none_left) fail("left running: " + names(left));

    const auto foreign = foreign_.texts();
    std::vector<std::string> listeners;
    const bool none_listening = wait_until(
        [&] {
          listeners = testing_support::tcp_listeners();
          std::erase_if(listeners, [&](const std::string& l) {
            return std::find(foreign.begin(), foreign.end(), l) != foreign.end() ||
                   (engine_kept && l.ends_with(":11434"));
          });
          return listeners.empty();
        },
        kStepLimit);
    if (!none_listening) fail("still listening: " + joined(listeners));
    if (const auto lost = foreign_.lost(); !lost.empty()) {
      fail("someone else's listener was ended: " + joined(lost));
    }

    // The first status write of a fresh data folder comes before the log creates the folder, so
    // a run ended early may leave no status file; one that is there is a whole record.
    if (program_.status_file && fs::exists(dir_.path() / program_.status_file)) {
      const std::string status = read_text(dir_.path() / program_.status_file);
      const auto record = nlohmann::json::parse(status, nullptr, false);
      if (!record.is_object()) {
        fail("status file not a whole record: " + status);
      } else if (const auto percent = record.value("percent", -2); percent < -1 || percent > 100) {
        fail("status percent out of range: " + status);
      }
    }
    const std::string text = log();
    if (!text.empty() && text.back() != '\n') fail("log ends without a line feed");
  }

  const Program& program_;
  const Fault& fault_;
  std::string mark_;
  std::string where_;
  Outcome outcome_;
  testing_support::TempDir dir_;
  testing_support::EnvGuard env_;
  std::optional<platform::Child> display_;
  testing_support::ForeignListeners foreign_;
  std::optional<platform::Child> launcher_;
  std::optional<platform::ExitStatus> status_;
  Clock::time_point set_up_at_;
};

}  // namespace

const std::vector<const Program*>& programs() {
  static const std::vector<const Program*> all = {&kFlormeta, &kBrisvana, &kTolvenia};
  return all;
}

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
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
  return all;
}

Outcome run_cycle(const Program& program, const Fault& fault, int number) {
  Cycle cycle(program, fault, number);
  cycle.run();
  return cycle.finish();
}

}  // namespace fault_cycles
