#pragma once
// The launcher's entry: builds the application and runs it. Never returns.
#include <functional>

#include "shell/app.h"
#include "shell/context.h"

namespace launcher {

// What a program plugs into the shared entry: its managed states, its setup hook, its page
// commands and its run-event handler. Each program composes its own from shared and own pieces.
struct Road {
  std::function<void(shell::Builder&)> register_states;
  shell::SetupHook setup;
  shell::CommandHandler dispatch_command;
  shell::RunEventHandler on_run_event;
};

// The first program's road, which is the shared launcher's own.
Road flormeta_road();

// `build_context` runs on its own thread with an 8 MiB stack.
[[noreturn]] void run_launcher(const Road& road, std::function<shell::Context()> build_context,
                               std::function<std::unique_ptr<shell::Backend>()> make_backend);

// Registers the eight managed states in their order, with their initial values.
void register_states(shell::Builder& builder);

}  // namespace launcher
