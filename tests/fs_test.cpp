// Whole-file replacement against a real folder.
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/bounds.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteFile, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path() / "desktop_status.json";
  ASSERT_TRUE(platform::write_file(file, std::string(4000, 'a')).ok());  // no file yet
  ASSERT_TRUE(platform::write_file(file, "short").ok());                 // over a longer one
  EXPECT_EQ(read_text(file), "short");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFile, FolderInTheWayStaysAndTheWriteFails) {
  TempDir dir;
  const fs::path folder = dir.path() / "active_profile.json";
  fs::create_directory(folder);
  platform::write_file(folder / "inside", "kept");
  EXPECT_FALSE(platform::write_file(folder, "x").ok());
  EXPECT_EQ(read_text(folder / "inside"), "kept");
  EXPECT_EQ(entries(dir.path()), 1u);

  EXPECT_FALSE(platform::write_file(dir.path() / "missing" / "f", "x").ok());
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A process that has ended and been reaped.
std::string ended_pid() {
  platform::SpawnRequest r;
  r.program = "true";
  auto child = platform::spawn(r);
  EXPECT_TRUE(child) << child.error();
  const std::string pid = std::to_string(child->pid());
  child->wait();
  return pid;
}

TEST(WriteFile, FirstWriteRemovesWhatEndedRunsLeftOfThatFile) {
  TempDir dir;
  platform::SpawnRequest sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"60"};
  auto live = platform::spawn(sleeper);
  ASSERT_TRUE(live) << live.error();
  const std::string alive = std::to_string(live->pid());
  const std::string gone = ended_pid();
  const std::string self = std::to_string(::getpid());  // an earlier run that held our pid
  const std::string target = "desktop_status.json";

  const std::set<std::string> removed = {
      target + "." + gone + "-1.tmp",
      target + "." + gone + "-27.tmp",
      target + "." + self + "-999999.tmp",
  };
  const std::set<std::string> kept = {
      target + "." + alive + "-3.tmp",  // another instance's write under way
      target + "." + gone + "-1.tmp.bak",    target + "." + gone + ".tmp",
      target + "." + gone + "-.tmp",         target + "." + gone + "-1-2.tmp",
      target + ".x" + gone + "-1.tmp",       target + ".tmp",
      "x" + target + "." + gone + "-1.tmp",
      "active_model.txt." + gone + "-1.tmp",  // another file's, cleared at its own first write
  };
  for (const auto& name : removed) std::ofstream(dir.path() / name) << "old";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "old";

  ASSERT_TRUE(platform::write_file(dir.path() / target, "new").ok());
  std::set<std::string> expected = kept;
  expected.insert(target);
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_text(dir.path() / target), "new");
}

// The end of a program while workers still rewrite a file: the writes under way finish, later
// ones are refused, and no temporary file stays. In a child, since writes end for good there;
// a few rounds, as the end may meet the writers between their writes.
TEST(WriteFileDeathTest, EndingWaitsForTheWritesUnderWayAndRefusesLaterOnes) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const fs::path target = dir.path() / "desktop_status.json";
    EXPECT_EXIT(
        {
          std::vector<std::thread> workers;
          for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&] {
              for (int i = 0; platform::write_file(target, std::to_string(i)).ok(); ++i) {
              }
            });
          }
          // Until the writers are well under way: one of them has written ten times.
          const auto end = std::chrono::steady_clock::now() + testing_support::kWaitLimit;
          while (read_text(target).size() < 2) {
            if (std::chrono::steady_clock::now() >= end) {
              testing_support::end_hung("the writers to get under way",
                                        testing_support::kWaitLimit);
            }
            std::this_thread::yield();
          }
          platform::end_file_writes();
          const bool clean =
              names_in(dir.path()) == std::set<std::string>{target.filename().string()} &&
              !platform::write_file(target, "late").ok() && read_text(target) != "late";
          for (auto& worker : workers) worker.join();
          std::_Exit(clean ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
