#pragma once
// The system tool runner. On Windows every tool is a real program. On Linux `taskkill`,
// `netstat` and `tasklist` are answered here, with the Windows tools' argument handling and
// output format, read from /proc; every other tool is a real program found on PATH.
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

struct ToolCommand {
  std::string program;  // "taskkill", "netstat", "tasklist", "tar", "powershell", "sh", ...
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Null;  // Pipe captures it into ToolOutput::out
  Stdio stderr_mode = Stdio::Null;
  int stdin_fd = -1;  // as SpawnRequest::stdin_fd
  uint32_t creation_flags = CREATE_NO_WINDOW;
};

struct ToolOutput {
  ExitStatus status;
  std::string out;  // standard output, when captured
};

// Runs the tool to completion. An error only when it cannot be started.
Result<ToolOutput> run_tool(const ToolCommand& command);

// Starts a real program under its tool name ("curl.exe", "tar", "zstd") without waiting; the
// caller owns the child. The tools this platform answers itself cannot be started this way.
Result<Child> spawn_tool(const ToolCommand& command);

}  // namespace platform
