// Child processes and the process table, against real processes.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "support/bounds.h"
#include "support/recording_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using platform::ExitStatus;
using platform::SpawnRequest;
using platform::Stdio;
using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::write_script;

namespace {

// Builds a request that runs the script through /bin/sh -c, so any arguments pushed afterwards
// become $0, $1 and so on inside the script.
SpawnRequest shell(const std::string& script) {
  SpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  return r;
}

// Runs the request to its end and returns its captured standard output. A failed run records a
// non-fatal failure with the error text and yields an empty string, so the caller's comparison
// then fails as well.
std::string capture(SpawnRequest r) {
  auto out = platform::run_capture(std::move(r));
  EXPECT_TRUE(out) << out.error();
  return out ? out->out : std::string();
}

// The state letter of /proc/<pid>/stat, or 0 when the entry is gone.
char proc_state(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' is searched for because the command name inside the parentheses may itself hold
  // ')' or spaces. The state letter sits two characters past it, after one space.
  auto close = text.rfind(')');
  // For example, "123 (sleep) S 1 ..." gives 'S'. A read from a vanished entry leaves the text
  // empty, so no ')' is found and 0 comes back.
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Run again as a helper (QUIMBREL_T_SPAWN_HELPER=1 or 0): starts a sleeper with
// ends_with_launcher as asked, prints its number and waits to be killed.
const bool spawn_helper_mode = [] {
  // The lambda runs during static initialization, before the test runner starts. A re-executed
  // copy of this binary with the variable set therefore never reaches the tests.
  const char* mode = std::getenv("QUIMBREL_T_SPAWN_HELPER");
  if (!mode) return false;
  SpawnRequest r = shell("exec sleep 60");
  r.ends_with_launcher = std::string(mode) == "1";
  auto child = platform::spawn(r);
  // _Exit ends at once without printing a number, so the test's read of the helper's line comes
  // back empty and its assertion fails.
  if (!child) std::_Exit(2);
  // The sleeper is detached so this handle's destructor leaves it alone; only whether the
  // launcher's death takes the sleeper with it is under test.
  child->detach();
  std::printf("%u\n", child->pid());
  std::fflush(stdout);
  // pause keeps the helper alive until the test kills it. The initializer never returns, so the
  // helper never runs a test.
  for (;;) ::pause();
}();

TEST(Spawn, ChildEndsWithAKilledLauncherUnlessAskedToStay) {
  for (bool ends : {true, false}) {
    SpawnRequest helper;
    // The launcher is this same test binary, run again through /proc/self/exe. The environment
    // variable picks whether its sleeper should end with it.
    helper.program = fs::read_symlink("/proc/self/exe").string();
    helper.env = {{"QUIMBREL_T_SPAWN_HELPER", ends ? "1" : "0"}};
    helper.stdout_mode = Stdio::Pipe;
    auto launcher = platform::spawn(helper);
    ASSERT_TRUE(launcher) << launcher.error();
    const std::string line =
        testing_support::read_line_within(launcher->stdout_fd(), "the helper's sleeper number");
    ASSERT_FALSE(line.empty());
    // stoul would throw on text that is not a number. The empty-line assertion above already
    // catches a helper that exited early.
    const auto sleeper = static_cast<uint32_t>(std::stoul(line));
    ASSERT_TRUE(platform::process_exists(sleeper));
    ASSERT_TRUE(launcher->kill());
    // The killed launcher is reaped first, so its end is complete before the sleeper is looked at.
    testing_support::wait_child(*launcher, "the killed helper to end");
    if (ends) {
      // The sleeper's end follows the launcher's only after a delay, so it is polled within a
      // bound instead of checked once.
      EXPECT_TRUE(testing_support::wait_until([&] { return !platform::process_exists(sleeper); }));
    } else {
      // The staying sleeper is checked once, then killed by raw pid, since no handle in this
      // process owns it.
      EXPECT_TRUE(platform::process_exists(sleeper));
      ::kill(static_cast<pid_t>(sleeper), SIGKILL);
    }
  }
}

// The two codes with the high bit set, negative as int, are expected in eight-digit hex; the small
// codes are expected in decimal. Signals are expected with their number and name.
TEST(ExitStatus, Texts) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{0, std::nullopt}, "exit code: 0"},
      {{2, std::nullopt}, "exit code: 2"},
      {{255, std::nullopt}, "exit code: 255"},
      {{static_cast<int>(0xc0000005u), std::nullopt}, "exit code: 0xc0000005"},
      {{static_cast<int>(0x80000000u), std::nullopt}, "exit code: 0x80000000"},
      {{std::nullopt, 9}, "signal: 9 (SIGKILL)"},
      {{std::nullopt, 15}, "signal: 15 (SIGTERM)"},
      {{std::nullopt, 11}, "signal: 11 (SIGSEGV)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_TRUE((ExitStatus{0, std::nullopt}.success()));
  EXPECT_FALSE((ExitStatus{std::nullopt, 9}.success()));
}

TEST(Spawn, ExitCodesAndSignalsOfRealProcesses) {
  // run_wait starts the program and waits for it in one call, giving its status.
  auto three = platform::run_wait(shell("exit 3"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->to_string(), "exit code: 3");

  auto child = platform::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(child) << child.error();
  // The status after the wait shows that kill sends SIGKILL.
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(testing_support::wait_child(*child, "the killed sleeper to end").to_string(),
            "signal: 9 (SIGKILL)");
  // An ended process counts as terminated.
  EXPECT_TRUE(child->kill());
}

TEST(Spawn, MissingProgramGivesTheSystemsText) {
  TempDir dir;
  // Both a full path to nothing and a bare name absent from PATH fail inside spawn itself, with
  // the errno 2 text, instead of starting a child that fails later.
  for (const std::string& program : {(dir.path() / "backend").string(), std::string("no-such-q")}) {
    SpawnRequest r;
    r.program = program;
    auto missing = platform::spawn(r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  }
}

TEST(Spawn, ArgumentsCwdAndStandardStreams) {
  TempDir dir;
  // "$0" and "$1" are the first two arguments after the script, so "one two" must arrive as a
  // single argument with its space intact.
  SpawnRequest r = shell("printf '%s|' \"$0\" \"$1\"; pwd; cat; echo err >&2");
  r.args.push_back("zero");
  r.args.push_back("one two");
  r.cwd = dir.path();
  r.stdin_mode = Stdio::Null;   // cat ends at once
  r.stderr_mode = Stdio::Pipe;  // drained, not mixed into the output
  // The expected directory is canonicalized because pwd prints the resolved folder, while the temp
  // path may pass through a symlink.
  EXPECT_EQ(capture(r), "zero|one two|" + fs::canonical(dir.path()).string() + "\n");
}

TEST(Spawn, EnvironmentAdditionsInOrderOverTheInheritedOne) {
  EnvGuard env;
  env.set("QUIMBREL_T_INHERITED", "kept");
  env.set("QUIMBREL_T_REPLACED", "old");
  SpawnRequest r = shell(
      "echo \"$QUIMBREL_T_INHERITED $QUIMBREL_T_REPLACED $QUIMBREL_T_TWICE $QUIMBREL_T_EMPTY.\"");
  // The expected output shows three rules: the later of two duplicates wins, an addition overrides
  // an inherited value, and an empty value is still set.
  r.env = {{"QUIMBREL_T_TWICE", "first"},
           {"QUIMBREL_T_REPLACED", "new"},
           {"QUIMBREL_T_TWICE", "second"},
           {"QUIMBREL_T_EMPTY", ""}};
  // The final dot keeps the empty variable's trailing space visible in the comparison.
  EXPECT_EQ(capture(r), "kept new second .\n");
  // The additions are the child's alone.
  EXPECT_EQ(platform::env_var("QUIMBREL_T_REPLACED"), "old");
}

TEST(Spawn, BareNameResolvedThroughPathAtSpawnTime) {
  TempDir dir;
  // The script sits in a temp folder that is not yet on PATH.
  write_script(dir.path(), "quimbrel-hello", "echo hello from stand-in");
  SpawnRequest r;
  r.program = "quimbrel-hello";
  // This spawn fails while the folder is off PATH. The same request succeeds below once PATH
  // changes, so the lookup happens at each spawn.
  EXPECT_FALSE(platform::spawn(r));

  EnvGuard env;
  // Folders put in front the Windows way, with ';'.
  env.set("PATH", dir.path().string() + ";" + platform::env_var("PATH").value_or(""));
  // With the folder joined in front by ';', the bare name now resolves to the script, which prints
  // its line.
  EXPECT_EQ(capture(r), "hello from stand-in\n");
}

TEST(Spawn, OwnProcessGroupOnRequest) {
  SpawnRequest r = shell("exec sleep 60");
  auto plain = platform::spawn(r);
  // The new-process-group flag shows here as the child leading its own group, its group id equal
  // to its pid. The plain child stays in the test's group.
  r.creation_flags = platform::CREATE_NO_WINDOW | platform::CREATE_NEW_PROCESS_GROUP;
  auto grouped = platform::spawn(r);
  ASSERT_TRUE(plain && grouped);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(plain->pid())), ::getpgrp());
  EXPECT_EQ(::getpgid(static_cast<pid_t>(grouped->pid())), static_cast<pid_t>(grouped->pid()));
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // A blocked or ignored signal in the spawning thread must not reach the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked and ignored only around the spawn; both are restored right after, so only
  // the child could have inherited them.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old_int);
  auto child = platform::spawn(shell("exec sleep 60"));
  sigaction(SIGTERM, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
  // Ending by SIGTERM proves the child reset both the mask and the disposition. An inherited block
  // or ignore would leave sleep running until the bounded wait gives up.
  EXPECT_EQ(testing_support::wait_child(*child, "the sleeper to end on SIGTERM").to_string(),
            "signal: 15 (SIGTERM)");

  // A descriptor someone opened without close-on-exec, and our own pipes, stay here.
  int leaky[2];
  // The leaky pipe's ends lack close-on-exec, and the holder owns a stdout pipe. A child spawned
  // afterwards must see neither.
  ASSERT_EQ(::pipe(leaky), 0);
  SpawnRequest holder = shell("exec sleep 60");
  holder.stdout_mode = Stdio::Pipe;
  auto piped = platform::spawn(holder);
  ASSERT_TRUE(piped);
  std::string fds = capture(shell("ls /proc/$$/fd"));
  // Only the three standard streams may appear: neither leaky end, nor the holder's pipe.
  EXPECT_EQ(fds, "0\n1\n2\n");
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(Spawn, ChildOfAWorkerThreadOutlivesTheThread) {
  // The parent-death signal follows the thread that forked; a worker's end must not reach the
  // engine it started.
  std::optional<platform::Child> child;
  long tid = 0;
  std::thread([&] {
    // gettid gives the thread's own id, which is used to find its entry under /proc/self/task.
    tid = ::syscall(SYS_gettid);
    auto spawned = platform::spawn(shell("exec sleep 60"));
    if (spawned) child.emplace(std::move(spawned.value()));
  }).join();
  ASSERT_TRUE(child);
  const auto task = "/proc/self/task/" + std::to_string(tid);
  // The test waits until the kernel has removed the worker's task, so any death signal tied to
  // that thread would already have been sent.
  ASSERT_TRUE(testing_support::wait_until([&] { return !fs::exists(task); }));
  // try_wait gives a status only once the child has ended. The streamed text runs only on failure,
  // when that status exists.
  EXPECT_FALSE(child->try_wait()) << child->try_wait()->to_string();
  ASSERT_TRUE(child->kill());
}

TEST(Child, KillFromAnotherThreadWhileWaiting) {
  // The rounds delay the kill by 0, 20, 40, 60 and 80 ms, so it lands at different points of the
  // blocked wait.
  for (int round = 0; round < 5; ++round) {
    auto child = platform::spawn(shell("exec sleep 60"));
    ASSERT_TRUE(child) << child.error();
    std::atomic<bool> waited{false};
    ExitStatus status;
    testing_support::BoundedThread waiter("the wait on the killed sleeper to return", [&] {
      status = child->wait();
      waited = true;
    });
    platform::sleep_ms(20 * round);
    // The sleeper runs for 60 seconds, so its wait cannot have returned before the kill.
    EXPECT_FALSE(waited);
    EXPECT_TRUE(child->kill());
    waiter.join();
    // A kill from another thread must wake the pending wait with the SIGKILL status.
    EXPECT_EQ(status.signal, 9);
    // Reaped: the number may belong to someone else now, so nothing is signalled.
    EXPECT_FALSE(child->with_live_pid([](uint32_t) { ADD_FAILURE(); }));
    // kill on a reaped child reports success without signalling anything.
    EXPECT_TRUE(child->kill());
  }
}

TEST(Child, KillAndWaitRacingOnShortLivedProcesses) {
  // Thirty rounds of a process that exits at once race the kill against both its own end and the
  // concurrent wait.
  for (int round = 0; round < 30; ++round) {
    auto child = platform::spawn(shell("exit 7"));
    ASSERT_TRUE(child);
    testing_support::BoundedThread waiter("the wait on the short-lived process to return",
                                          [&] { child->wait(); });
    (void)child->kill();  // either in time or refused; never a stray signal
    waiter.join();
    auto status = child->try_wait();
    ASSERT_TRUE(status);
    // Either the kill came first (signal 9) or the exit did (code 7). try_wait after the join
    // still returns the stored status.
    EXPECT_TRUE(status->code == 7 || status->signal == 9) << status->to_string();
  }
}

TEST(Child, NoZombieLeftBehind) {
  uint32_t running_pid = 0, ended_pid = 0;
  {
    auto running = platform::spawn(shell("exec sleep 60"));
    auto ended = platform::spawn(shell("exit 0"));
    ASSERT_TRUE(running && ended);
    running_pid = running->pid();
    ended_pid = ended->pid();
    // The test polls until the kernel shows the ended child as a zombie, exited but not reaped,
    // before checking that process_exists treats it as gone.
    ASSERT_TRUE(testing_support::wait_until([&] { return proc_state(ended_pid) == 'Z'; }));
    EXPECT_FALSE(platform::process_exists(ended_pid));  // zombies count as gone
    EXPECT_TRUE(platform::process_exists(running_pid));
  }
  // Both reaped by the destructors: no /proc entry at all.
  EXPECT_EQ(proc_state(running_pid), 0);
  EXPECT_EQ(proc_state(ended_pid), 0);
}

TEST(Child, TryWaitAndMovedChild) {
  auto spawned = platform::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(spawned);
  platform::Child child = std::move(spawned.value());
  // try_wait does not block: it is empty while the sleeper runs.
  EXPECT_FALSE(child.try_wait());
  ASSERT_TRUE(child.kill());
  platform::Child moved = std::move(child);
  // The moved-from handle reports pid 0. The status is then read through the new owner.
  EXPECT_EQ(child.pid(), 0u);
  // The kill was sent before the move, so the SIGKILL status must be reachable through moved.
  ASSERT_TRUE(testing_support::wait_until([&] { return moved.try_wait().has_value(); }));
  EXPECT_EQ(moved.try_wait()->signal, 9);
}

TEST(Child, DetachedChildOutlivesItsHandle) {
  pid_t pid = 0;
  {
    auto child = platform::spawn(shell("exec sleep 60"));
    ASSERT_TRUE(child);
    pid = static_cast<pid_t>(child->pid());
    // After detach the destructor neither kills nor reaps the child, so the test signals and reaps
    // the pid itself below.
    child->detach();
  }
  EXPECT_TRUE(platform::process_exists(static_cast<uint32_t>(pid)));
  ::kill(pid, SIGKILL);
  // reap_within returns the raw wait status word, which is decoded with the W macros.
  const int raw = testing_support::reap_within(pid, "the detached sleeper to end");
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
}

TEST(FindInPath, ResolvesBareNamesOnly) {
  TempDir dir;
  write_script(dir.path(), "quimbrel-tool", "exit 0");
  std::ofstream(dir.path() / "quimbrel-plain") << "not executable";
  fs::create_directory(dir.path() / "quimbrel-dir");
  EnvGuard env;
  // PATH mixes ':' and ';' separators and begins with a missing folder, which must be skipped.
  env.set("PATH", "/nonexistent:" + dir.path().string() + ";/usr/bin:/bin");
  EXPECT_EQ(platform::find_in_path("quimbrel-tool"), dir.path() / "quimbrel-tool");
  // sh may be found in either /usr/bin or /bin, so only its file name is checked.
  EXPECT_EQ(platform::find_in_path("sh")->filename(), "sh");
  // A file that is not executable, a folder, an unknown name and the empty name all give no
  // result.
  EXPECT_FALSE(platform::find_in_path("quimbrel-plain"));
  EXPECT_FALSE(platform::find_in_path("quimbrel-dir"));
  EXPECT_FALSE(platform::find_in_path("quimbrel-missing"));
  EXPECT_FALSE(platform::find_in_path(""));
  // A name containing a slash comes back as it stands, with no lookup and no existence check.
  EXPECT_EQ(platform::find_in_path("./relative/x"), fs::path("./relative/x"));

  // An entry that is not UTF-8 hides neither itself nor the others.
  const fs::path odd = dir.path() / "odd\xff";
  // The folder name carries a byte that is not valid UTF-8. The lookup must still search that
  // folder and the ones after it.
  fs::create_directory(odd);
  write_script(odd, "quimbrel-odd", "exit 0");
  env.set("PATH", odd.string() + ":" + dir.path().string());
  EXPECT_EQ(platform::find_in_path("quimbrel-odd"), odd / "quimbrel-odd");
  EXPECT_EQ(platform::find_in_path("quimbrel-tool"), dir.path() / "quimbrel-tool");
  // The result is the odd folder's script even though quimbrel-tool is listed earlier. Folders are
  // walked in PATH order and each folder is tried for every name, so the earlier folder wins.
  EXPECT_EQ(platform::find_first_in_path({"quimbrel-missing", "quimbrel-tool", "quimbrel-odd"}),
            odd / "quimbrel-odd");
}

TEST(ProcessTable, ListsProcessesWithParentsAndNames) {
  TempDir dir;
  // Longer than the kernel's 15-character name.
  fs::create_symlink("/bin/sleep", dir.path() / "quimbrel-long-sleeper-name");
  // The child runs through the long symlink name. Its full name is expected even though the kernel
  // keeps only 15 characters of it.
  SpawnRequest r;
  r.program = (dir.path() / "quimbrel-long-sleeper-name").string();
  r.args = {"60"};
  auto child = platform::spawn(r);
  ASSERT_TRUE(child) << child.error();
  // Until its exec is complete the child still carries its parent's names.
  ASSERT_TRUE(testing_support::wait_until([&] {
    auto info = platform::process_info(child->pid());
    return info && info->name == "quimbrel-long-sleeper-name";
  }));

  auto table = platform::list_processes();
  // This is a linear search of one snapshot. The child must already appear under its new name,
  // since the wait above saw its exec finish.
  auto find = [&](uint32_t pid) {
    for (const auto& p : table)
      if (p.pid == pid) return std::optional<platform::ProcessInfo>(p);
    return std::optional<platform::ProcessInfo>();
  };
  auto self = find(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent_pid, static_cast<uint32_t>(::getppid()));
  auto info = find(child->pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->parent_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(info->name, "quimbrel-long-sleeper-name");
  EXPECT_EQ(platform::process_info(child->pid())->name, "quimbrel-long-sleeper-name");

  child->kill();
  testing_support::wait_child(*child, "the killed sleeper to end");
  // After the reap, both the existence check and the info lookup find nothing. Pid 0 never counts
  // as a process.
  EXPECT_FALSE(platform::process_exists(child->pid()));
  EXPECT_FALSE(platform::process_info(child->pid()));
  EXPECT_FALSE(platform::process_exists(0));
}

TEST(ProcessTable, ThreadIsNotAProcess) {
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  // The worker sleeps in 5 ms steps until done is set, so its thread id stays live while it is
  // checked.
  testing_support::BoundedThread t("the thread to end", [&] {
    tid = ::syscall(SYS_gettid);
    while (!done) platform::sleep_ms(5);
  });
  const bool started = testing_support::wait_until([&] { return tid != 0; });
  if (started) {
    // A thread id resolves under /proc much like a pid, yet process_exists must not count it.
    EXPECT_FALSE(platform::process_exists(static_cast<uint32_t>(tid.load())));
  }
  done = true;
  t.join();
  // started is asserted only after the join, so a thread that never reported its id is still
  // stopped first.
  EXPECT_TRUE(started);
}

}  // namespace
