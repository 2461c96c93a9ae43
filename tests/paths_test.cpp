// The data folder's resolution and the launcher log.
#include "main/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

TEST(DataDir, ResolutionTable) {
  struct Case {
    const char* what;
    std::optional<std::string> appdata, userprofile, home;
    fs::path expected;
  };
  const std::string bad = "/x\xff";  // not valid UTF-8: counts as missing
  // Resolution order: APPDATA, then USERPROFILE or else HOME with AppData/Roaming added, then the
  // current folder. An empty value is not missing (it yields a relative path), while a value that
  // is not UTF-8 falls through to the next variable.
  const std::vector<Case> cases = {
      {"APPDATA unchanged", "/u/AppData/Roaming", "/p", "/h", "/u/AppData/Roaming/Flormeta"},
      {"APPDATA with a trailing separator", "/u/", std::nullopt, std::nullopt, "/u/Flormeta"},
      {"USERPROFILE", std::nullopt, "/p", "/h", "/p/AppData/Roaming/Flormeta"},
      {"HOME stands for USERPROFILE", std::nullopt, std::nullopt, "/h",
       "/h/AppData/Roaming/Flormeta"},
      {"nothing: below the current folder", std::nullopt, std::nullopt, std::nullopt,
       "./AppData/Roaming/Flormeta"},
      {"empty APPDATA: the bare name", "", "/p", "/h", "Flormeta"},
      {"empty USERPROFILE", std::nullopt, "", "/h", "AppData/Roaming/Flormeta"},
      {"invalid APPDATA", bad, "/p", "/h", "/p/AppData/Roaming/Flormeta"},
      {"invalid USERPROFILE", std::nullopt, bad, "/h", "/h/AppData/Roaming/Flormeta"},
      {"all invalid", bad, bad, bad, "./AppData/Roaming/Flormeta"},
  };
  for (const auto& c : cases) {
    // A fresh EnvGuard for each row, so no row sees variables set by the one before.
    EnvGuard env;
    auto apply = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    apply("APPDATA", c.appdata);
    apply("USERPROFILE", c.userprofile);
    apply("HOME", c.home);
    EXPECT_EQ(launcher::data_dir(), c.expected) << c.what;
  }
}

TEST(DataDir, SubFolders) {
  EnvGuard env;
  env.set("APPDATA", "/a");
  // The engine, runtime and models folders are built under the data folder from APPDATA alone.
  EXPECT_EQ(launcher::engine_dir(), fs::path("/a/Flormeta/ollama"));
  EXPECT_EQ(launcher::runtime_dir(), fs::path("/a/Flormeta/ollama/runtime"));
  EXPECT_EQ(launcher::models_dir(), fs::path("/a/Flormeta/ollama/models"));
  // Nothing is created by asking.
  EXPECT_FALSE(fs::exists("/a/Flormeta"));
}

class LogLine : public ::testing::Test {
 protected:
  // Points APPDATA at a fresh temporary folder, so each test's log sits under its own folder.
  void SetUp() override { env_.set("APPDATA", dir_.path().string()); }
  fs::path log_path() const { return dir_.path() / "Flormeta" / "logs" / "ollama.log"; }
  TempDir dir_;
  EnvGuard env_;
};

TEST_F(LogLine, FirstLineCreatesTheFoldersThenLinesAreAppended) {
  ASSERT_FALSE(fs::exists(dir_.path() / "Flormeta"));
  launcher::log_line("primera");
  EXPECT_EQ(read_text(log_path()), "primera\n");

  launcher::log_line("a");
  launcher::log_line("b");
  launcher::log_line("c");
  // A line break inside a message is written as it stands, and an empty message still adds a
  // newline.
  launcher::log_line("cuerpo\r\nen dos líneas");
  launcher::log_line("");
  EXPECT_EQ(read_text(log_path()), "primera\na\nb\nc\ncuerpo\r\nen dos líneas\n\n");
}

TEST_F(LogLine, KeepsWhatTheFileHeldBefore) {
  fs::create_directories(log_path().parent_path());
  ASSERT_TRUE(platform::write_file(log_path(), "de una ejecución anterior\n").ok());
  // The log is opened for appending: earlier content stays before the new line.
  launcher::log_line("nueva");
  EXPECT_EQ(read_text(log_path()), "de una ejecución anterior\nnueva\n");
}

TEST_F(LogLine, UnwritableLogLosesTheMessageQuietly) {
  // A folder where the file should be: opening fails (also for root).
  fs::create_directories(log_path());
  // log_line returns without failing the caller, and the folder in the log file's place is left as
  // it was.
  launcher::log_line("perdida");
  EXPECT_TRUE(fs::is_directory(log_path()));

  // A file where the data folder should be: the folders cannot be created.
  TempDir other;
  ASSERT_TRUE(platform::write_file(other.path() / "Flormeta", "x").ok());
  env_.set("APPDATA", other.path().string());
  launcher::log_line("perdida");
  // The file blocking the data folder is left unchanged by the failed attempt.
  EXPECT_EQ(read_text(other.path() / "Flormeta"), "x");
}

TEST_F(LogLine, ManyThreadsLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  // Each line ends with a space and 300 'x's, so two interleaved writes would leave a line whose
  // last field is not the whole filler.
  const std::string filler(300, 'x');  // long lines make torn writes visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) {
        launcher::log_line("t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(read_text(log_path()));
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // The text after the last space must be exactly the filler; anything else means writes
    // overlapped.
    EXPECT_EQ(line.substr(space + 1), filler) << "torn line";
    seen.insert(line.substr(0, space));
  }
  EXPECT_EQ(count, kThreads * kLines);
  // 8 × 250 = 2000 lines, each with its own thread and line number: the count rules out lost lines
  // and the set rules out duplicates.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
