// An invalid compiled-in configuration ends the process at its first use, before any log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "main/paths.h"

namespace fs = std::filesystem;

namespace {

TEST(InvalidConfigDeathTest, FirstLogLineEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path appdata =
      fs::temp_directory_path() / ("quimbrel-invalid-config-" + std::to_string(::getpid()));
  fs::remove_all(appdata);
  fs::create_directories(appdata);
  ::setenv("APPDATA", appdata.c_str(), 1);

  EXPECT_DEATH(launcher::log_line("nunca escrita"),
               "^appconfig\\.json invalido: missing field `productName` at line 4 column 1\n$");
  // Nothing was written: not even the data folder exists.
  EXPECT_TRUE(fs::is_empty(appdata));
  fs::remove_all(appdata);
}

}  // namespace
