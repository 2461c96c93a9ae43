/*
 * Runs system tools by name. run_tool first offers the command to run_builtin_tool and returns its
 * answer when there is one; otherwise it starts the real program and waits, capturing standard
 * output only when stdout_mode is Pipe. spawn_tool skips the built-in check and always starts a
 * program, leaving the child to the caller.
 */
#include "platform/tools.h"

#include "platform/tools_builtin.h"

namespace platform {

namespace {
SpawnRequest tool_request(const ToolCommand& command) {
  SpawnRequest request;
  // The tool name is resolved to a program through tool_program; every other field is copied
  // unchanged.
  request.program = tool_program(command.program);
  request.args = command.args;
  request.env = command.env;
  request.stdin_mode = command.stdin_mode;
  request.stdout_mode = command.stdout_mode;
  request.stderr_mode = command.stderr_mode;
  request.stdin_fd = command.stdin_fd;
  request.creation_flags = command.creation_flags;
  return request;
}
}  // namespace

Result<Child> spawn_tool(const ToolCommand& command) {
  return spawn(tool_request(command));
}

Result<ToolOutput> run_tool(const ToolCommand& command) {
  // A command answered here returns its output directly and starts no process.
  if (auto builtin = run_builtin_tool(command)) return std::move(*builtin);

  SpawnRequest request = tool_request(command);

  ToolOutput output;
  if (command.stdout_mode == Stdio::Pipe) {
    auto captured = run_capture(std::move(request));
    // Only a failure to start becomes an error, carrying the same text; a nonzero exit is reported
    // in status.
    if (!captured) return make_error(captured.error());
    output.status = captured->status;
    output.out = std::move(captured->out);
  } else {
    auto status = run_wait(request);
    if (!status) return make_error(status.error());
    output.status = *status;
  }
  return output;
}

}  // namespace platform
