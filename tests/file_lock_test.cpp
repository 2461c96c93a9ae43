// The file lock that tells a second launcher process from a lone one: refused while another
// process holds it, free once that process is killed, never passed on to a process started
// while it is held. Real processes on a real file.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/bounds.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using platform::FileLock;
using testing_support::TempDir;

extern char** environ;

namespace {

// Another process that takes the lock; `said` is its first line ("held", "busy", "failed: …").
struct Holder {
  platform::Child child;
  std::string said;
};

Holder try_in_another_process(const fs::path& lock) {
  platform::SpawnRequest r;
  r.program = QUIMBREL_HOLD_LOCK;
  r.args = {lock.string()};
  r.stdout_mode = platform::Stdio::Pipe;
  Holder h{std::move(platform::spawn(r)).value(), {}};
  h.said = testing_support::read_line_within(h.child.stdout_fd(), "the lock holder's first line");
  return h;
}

TEST(FileLock, RefusedWhileAnotherProcessHoldsItAndFreeOnceItIsKilled) {
  TempDir dir;
  const fs::path lock = dir.path() / "instance.lock";
  Holder other = try_in_another_process(lock);
  ASSERT_EQ(other.said, "held");

  EXPECT_EQ(FileLock::try_take(lock).state(), FileLock::State::Busy);
  // Killed outright: nothing of its own runs, the system lets the lock go.
  ASSERT_TRUE(other.child.kill());
  (void)testing_support::wait_child(other.child, "the killed lock holder to end");
  FileLock ours = FileLock::try_take(lock);
  EXPECT_EQ(ours.state(), FileLock::State::Held);
  EXPECT_EQ(try_in_another_process(lock).said, "busy");
  EXPECT_TRUE(fs::exists(lock));
}

TEST(FileLock, AProcessStartedWhileItIsHeldDoesNotKeepIt) {
  TempDir dir;
  const fs::path lock = dir.path() / "instance.lock";
  std::optional<FileLock> ours = FileLock::try_take(lock);
  ASSERT_EQ(ours->state(), FileLock::State::Held);
  // Started the plain way, which hands every descriptor without close-on-exec to the child, as a
  // process that outlives us (the engine) may be started.
  struct Survivor {
    pid_t pid = 0;
    ~Survivor() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      (void)testing_support::reap_within(pid, "the killed survivor to end");
    }
  } survivor;
  char sleep_name[] = "sleep", seconds[] = "120";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&survivor.pid, "sleep", nullptr, nullptr, argv, environ), 0);

  ours.reset();
  EXPECT_EQ(try_in_another_process(lock).said, "held");
}

TEST(FileLock, AFileThatCannotBeOpenedIsAFailureWithTheSystemsReason) {
  TempDir dir;
  fs::create_directory(dir.path() / "instance.lock");
  FileLock lock = FileLock::try_take(dir.path() / "instance.lock");
  EXPECT_EQ(lock.state(), FileLock::State::Failed);
  EXPECT_EQ(lock.error(), "Is a directory (os error 21)");
}

}  // namespace
