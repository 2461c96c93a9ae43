// Linux has no taskkill, netstat or tasklist: they are answered here from /proc. Other tools
// are real programs, some under their Linux names.
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/tools_builtin.h"

namespace platform {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool is_switch(std::string_view arg, std::string_view name) {
  return arg.size() == name.size() + 1 && (arg[0] == '/' || arg[0] == '-') &&
         ascii_lower(arg.substr(1)) == name;
}

namespace {

// "taskkill", "TASKKILL.EXE" and the like, when given as a bare name.
std::string bare_tool_name(const std::string& program) {
  if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos) return {};
  std::string name = ascii_lower(program);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void deliver(const std::string& text, Stdio mode, int fd, std::string* captured) {
  if (mode == Stdio::Pipe && captured) *captured = text;
  if (mode == Stdio::Inherit) write_all(fd, text);
}

}  // namespace

std::optional<ToolOutput> run_builtin_tool(const ToolCommand& command) {
  std::string name = bare_tool_name(command.program);
  BuiltinRun run;
  if (name == "taskkill")
    run = taskkill_tool(command.args);
  else if (name == "netstat")
    run = netstat_tool(command.args);
  else if (name == "tasklist")
    run = tasklist_tool(command.args);
  else
    return std::nullopt;
  ToolOutput output;
  output.status.code = run.code;
  deliver(run.out, command.stdout_mode, STDOUT_FILENO, &output.out);
  deliver(run.err, command.stderr_mode, STDERR_FILENO, nullptr);
  return output;
}

std::string tool_program(const std::string& name) {
  std::vector<std::string> names{name};
  std::string bare = bare_tool_name(name);
  // Windows' tar is bsdtar; PowerShell on Linux is pwsh; "curl.exe" is "curl".
  if (bare == "tar")
    names = {"bsdtar", name};
  else if (bare == "powershell")
    names = {name, "pwsh"};
  else if (ascii_lower(name).ends_with(".exe") && !bare.empty())
    names.push_back(name.substr(0, name.size() - 4));
  else
    return name;
  auto found = find_first_in_path(names);
  return found ? found->string() : name;
}

}  // namespace platform
