#pragma once
// Threads with a chosen stack size, and the exit signals.
#include <cstddef>
#include <functional>

namespace platform {

// Runs the function on a new thread with the given stack size and waits for it to finish.
// False when the thread could not be started.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

// Calls the function (on a thread of its own) each time the process receives a request to end:
// SIGTERM, SIGINT or SIGHUP on Linux.
void watch_exit_signals(std::function<void()> on_signal);

}  // namespace platform
