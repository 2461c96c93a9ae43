/*
 * Writes executable shell scripts for tests and reads back what recording scripts log.
 * write_recording_tool builds on write_script and quotes the tool name and log path with sh_quote.
 * read_recorded_calls turns the appended records into lists of a name followed by its arguments.
 */
#include "support/recording_tool.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

namespace {
// Wraps text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path path = dir / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void write_recording_tool(const fs::path& dir, const std::string& name, const fs::path& log,
                          int exit_code) {
  const std::string q = sh_quote(log.string());
  write_script(dir, name,
               "{ printf '%s\\n' " + sh_quote(name) +
                   "; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf -- '--\\n'; } >> " +
                   q + "\nexit " + std::to_string(exit_code) + "\n");
}

std::vector<std::vector<std::string>> read_recorded_calls(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(log, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // Arguments may hold line feeds: an argument runs from "[" to the "]" before a line that starts
  // a new record part.
  std::vector<std::string> current;
  std::string arg;
  bool in_arg = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (in_arg) {
      arg += "\n" + line;
    } else if (line == "--") {
      calls.push_back(current);
      current.clear();
      continue;
    } else if (current.empty()) {
      current.push_back(line);
      continue;
    } else {
      arg = line.substr(1);
      in_arg = true;
    }
    // This runs for a newly opened argument and for a continued one alike, so a one-line argument
    // such as [x] opens and closes in the same pass.
    if (!arg.empty() && arg.back() == ']') {
      arg.pop_back();
      current.push_back(arg);
      arg.clear();
      in_arg = false;
    }
  }
  return calls;
}

}  // namespace testing_support
