// The sidecar facility with real child processes.
#include "shell/sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/process.h"
#include "support/bounds.h"
#include "support/recording_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Kind = shell::CommandEvent::Kind;
using testing_support::TempDir;
using testing_support::write_script;

namespace {

struct Started {
  shell::SidecarReceiver events;
  shell::SidecarChild child;
  // The test's receives are over within the tests' bound: past it the process is killed, which
  // ends its output and closes the channel.
  std::unique_ptr<testing_support::Watchdog> guard;
};

Started start(shell::SidecarCommand command) {
  auto spawned = command.spawn();
  if (!spawned) ADD_FAILURE() << spawned.error();
  shell::SidecarChild child = std::move(spawned.value().second);
  auto guard = std::make_unique<testing_support::Watchdog>("the sidecar's events",
                                                           [child] { (void)child.kill(); });
  return Started{std::move(spawned.value().first), std::move(child), std::move(guard)};
}

void expect_line(shell::SidecarReceiver& events, Kind kind, const std::string& data) {
  auto e = events.recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, kind) << e->data;
  EXPECT_EQ(e->data, data);
}

platform::ExitStatus expect_end(shell::SidecarReceiver& events) {
  auto e = events.recv();
  if (!e || e->kind != Kind::Terminated || !e->status) {
    ADD_FAILURE() << "no Terminated event" << (e ? ": " + e->data : "");
    return {};
  }
  EXPECT_FALSE(events.recv());  // closed after the end
  EXPECT_FALSE(events.recv());
  return *e->status;
}

TEST(Sidecar, LinesOfBothStreamsInArrivalOrderThenEndThenClose) {
  TempDir dir;
  fs::path fifo = dir.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script waits for the test between writes, so the order of arrival is fixed. Both ends
  // keep the pipe open throughout: reopening it per wait lets a read meet the previous writer's
  // close and end empty.
  write_script(dir.path(), "backend",
               "echo 'out one'\n"
               "exec 3< \"$GO\"\n"
               "read go <&3\n"
               "echo 'err one' >&2\n"
               "read go <&3\n"
               "printf 'out two\\r\\n\\nno line feed'\n"
               "printf 'err two' >&2\n");
  auto s = start(
      shell::SidecarCommand(shell::sidecar_path(dir.path(), "backend")).env("GO", fifo.string()));
  EXPECT_NE(s.child.pid(), 0u);
  // Opening the pipe waits for the script's end of it: a script that never opens it is let go by
  // our own reading end.
  std::atomic<int> held{-1};
  testing_support::Watchdog opening("the script to open its pipe",
                                    [&] { held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); });
  expect_line(s.events, Kind::Stdout, "out one");
  std::ofstream go(fifo);
  go << "go\n" << std::flush;
  expect_line(s.events, Kind::Stderr, "err one");
  go << "go\n" << std::flush;
  expect_line(s.events, Kind::Stdout, "out two\r");
  expect_line(s.events, Kind::Stdout, "");
  // The last unterminated pieces come once their streams end, in either order.
  std::multiset<std::pair<Kind, std::string>> tails;
  for (int i = 0; i < 2; ++i) {
    auto e = s.events.recv();
    ASSERT_TRUE(e);
    tails.emplace(e->kind, e->data);
  }
  EXPECT_EQ(tails, (std::multiset<std::pair<Kind, std::string>>{{Kind::Stdout, "no line feed"},
                                                                {Kind::Stderr, "err two"}}));
  EXPECT_EQ(expect_end(s.events).to_string(), "exit code: 0");
  if (held >= 0) ::close(held);
}

TEST(Sidecar, EnvironmentArgumentsAndExitCode) {
  TempDir dir;
  write_script(dir.path(), "backend", "echo \"$PORT $DATA_DIR $1\"; exit 3");
  auto s = start(shell::SidecarCommand(dir.path() / "backend")
                     .env("PORT", "7000")
                     .env("DATA_DIR", "x")
                     .env("PORT", "7860")
                     .args({"--flag"}));
  expect_line(s.events, Kind::Stdout, "7860 x --flag");
  EXPECT_EQ(expect_end(s.events).to_string(), "exit code: 3");
}

TEST(Sidecar, EndComesAfterOutputOfProcessesStillHoldingThePipes) {
  TempDir dir;
  write_script(dir.path(), "backend", "echo early; (sleep 0.3; echo late) &");
  auto s = start(shell::SidecarCommand(dir.path() / "backend"));
  expect_line(s.events, Kind::Stdout, "early");
  expect_line(s.events, Kind::Stdout, "late");
  EXPECT_TRUE(expect_end(s.events).success());
}

TEST(Sidecar, KillFromAnotherThread) {
  TempDir dir;
  write_script(dir.path(), "backend", "echo started; exec sleep 60");
  auto s = start(shell::SidecarCommand(dir.path() / "backend"));
  expect_line(s.events, Kind::Stdout, "started");
  shell::SidecarChild copy = s.child;
  platform::Status killed = platform::make_error("not run");
  std::thread([&] { killed = copy.kill(); }).join();
  EXPECT_TRUE(killed) << killed.error();
  EXPECT_EQ(expect_end(s.events).to_string(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(platform::process_exists(s.child.pid()));
  // Already reaped: counts as stopped, and its number is no longer ours to signal.
  EXPECT_TRUE(s.child.kill());
  EXPECT_FALSE(s.child.with_live_pid([](uint32_t) { ADD_FAILURE(); }));
}

TEST(Sidecar, ManyLinesKeepTheirOrder) {
  TempDir dir;
  write_script(dir.path(), "backend",
               "i=0; while [ $i -lt 5000 ]; do echo line$i; i=$((i+1)); done");
  auto s = start(shell::SidecarCommand(dir.path() / "backend"));
  for (int i = 0; i < 5000; ++i) {
    auto e = s.events.recv();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->data, "line" + std::to_string(i));
  }
  EXPECT_TRUE(expect_end(s.events).success());
}

TEST(Sidecar, LineLongerThanOneMebibyteIsCutThereAndTheStreamGoesOn) {
  TempDir dir;
  // On each stream: a line of exactly 1 MiB, one a byte longer, a short line, then an unfinished
  // line longer than 1 MiB when the stream ends.
  write_script(
      dir.path(), "backend",
      "bytes() { head -c \"$1\" /dev/zero | tr '\\0' \"$2\"; }\n"
      "{ bytes 1048576 a; echo; bytes 1048577 b; echo; echo after; bytes 3000000 c; }\n"
      "{ bytes 1048576 d; echo; bytes 1048577 e; echo; echo after; bytes 3000000 f; } >&2\n");
  auto s = start(shell::SidecarCommand(dir.path() / "backend"));
  std::vector<std::pair<Kind, std::string>> out, err;
  while (auto e = s.events.recv()) {
    if (e->kind == Kind::Terminated) break;
    (e->kind == Kind::Stderr ? err : out).emplace_back(e->kind, std::move(e->data));
  }
  const std::size_t kMax = 1024 * 1024;
  using Lines = std::vector<std::pair<Kind, std::string>>;
  EXPECT_TRUE(out == (Lines{{Kind::Stdout, std::string(kMax, 'a')},
                            {Kind::Stdout, std::string(kMax, 'b')},
                            {Kind::Stdout, "after"},
                            {Kind::Stdout, std::string(kMax, 'c')}}))
      << out.size() << " lines on stdout";
  EXPECT_TRUE(err == (Lines{{Kind::Stderr, std::string(kMax, 'd')},
                            {Kind::Stderr, std::string(kMax, 'e')},
                            {Kind::Stderr, "after"},
                            {Kind::Stderr, std::string(kMax, 'f')}}))
      << err.size() << " lines on stderr";
  EXPECT_FALSE(s.events.recv());
}

TEST(Sidecar, DroppedReceiverLetsTheProcessWriteOn) {
  TempDir dir;
  fs::path fifo = dir.path() / "done";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Several times what the channel (2 MiB) and the pipe hold, then a word on the side: a reader
  // that stopped would hold the writer before it. No more, so that a slow machine reads it well
  // within the bound below.
  write_script(dir.path(), "backend",
               "echo first; yes flood | head -c 8000000; echo done > \"$DONE\"\n");
  auto s = start(shell::SidecarCommand(dir.path() / "backend").env("DONE", fifo.string()));
  expect_line(s.events, Kind::Stdout, "first");
  s.events = shell::SidecarReceiver(nullptr);
  // Comes only if the output went on being read, and thrown away, with nobody receiving it. A word
  // that never comes is let go by our own writing end.
  testing_support::Watchdog guard("the word on the side", [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  std::ifstream done(fifo);
  std::string word;
  EXPECT_TRUE(std::getline(done, word));
  EXPECT_EQ(word, "done");
}

TEST(Sidecar, MissingProgramFailsAtSpawn) {
  TempDir dir;
  fs::path path = shell::sidecar_path(dir.path(), "backend");
  EXPECT_EQ(path, dir.path() / "backend");
  auto spawned = shell::SidecarCommand(path).spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

}  // namespace
