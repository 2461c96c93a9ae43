#pragma once
// The launcher's entry: builds the application and runs it. Never returns.
#include <functional>

#include "shell/app.h"
#include "shell/context.h"

namespace launcher {

// `build_context` runs on its own thread with an 8 MiB stack.
[[noreturn]] void run_launcher(std::function<shell::Context()> build_context,
                               std::function<std::unique_ptr<shell::Backend>()> make_backend);

// Registers the eight managed states in their order, with their initial values.
void register_states(shell::Builder& builder);

}  // namespace launcher
