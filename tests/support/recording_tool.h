#pragma once
// Stand-in command line tools for tests: small shell scripts put on PATH that record how they
// were called and exit with a chosen code.
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Writes an executable /bin/sh script `dir`/`name` with the given body (after the shebang line).
void write_script(const std::filesystem::path& dir, const std::string& name,
                  const std::string& body);

// A tool that appends one record per call to `log` and exits with `exit_code`. A record is the
// program name, then each argument on its own line in square brackets, then a line "--".
void write_recording_tool(const std::filesystem::path& dir, const std::string& name,
                          const std::filesystem::path& log, int exit_code);

// The calls recorded in `log`: for each, the name followed by its arguments. Empty when none.
std::vector<std::vector<std::string>> read_recorded_calls(const std::filesystem::path& log);

}  // namespace testing_support
