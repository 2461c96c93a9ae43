// Whole-file replacement against a real folder.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
