#pragma once
// The tool runner's platform part: the Windows tools this platform lacks, answered in-process,
// and the program that stands for a tool name. Used by tools.cpp only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tools.h"

namespace platform {

// The tool's outcome when this platform answers `command.program` itself, its output already
// delivered as the command's stdio modes ask; nothing when it is a real program.
std::optional<ToolOutput> run_builtin_tool(const ToolCommand& command);
// The program to start for a tool name: a path found on PATH, or the name itself.
std::string tool_program(const std::string& name);

// What a built-in tool printed and its exit code.
struct BuiltinRun {
  int code = 0;
  std::string out;
  std::string err;
};
BuiltinRun taskkill_tool(const std::vector<std::string>& args);
BuiltinRun netstat_tool(const std::vector<std::string>& args);
BuiltinRun tasklist_tool(const std::vector<std::string>& args);

// ASCII lower case, as the Windows tools compare switches and names.
std::string ascii_lower(std::string_view text);
// True for "/x" or "-x" (any case) when `name` is "x".
bool is_switch(std::string_view arg, std::string_view name);

}  // namespace platform
