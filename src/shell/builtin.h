#pragma once
// The shell's built-in command groups ("plugin:<group>|<command>"), checked against the
// context's permission set.
#include "shell/core.h"

namespace shell {

CommandResult invoke_builtin(Core& core, const Invoke& request);

}  // namespace shell
