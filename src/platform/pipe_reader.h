#pragma once
// Line-wise reading of a child's two output pipes.
#include <functional>
#include <string>

namespace platform {

struct PipeLine {
  enum class Kind { Out, Err, Error };
  Kind kind;
  std::string data;  // the line without its line feed, or an error text
};

// Reads both descriptors (either may be -1) until each reaches its end and calls `on_line` for
// every line in arrival order: each complete line without its line feed, then a last unterminated
// one. A line longer than 1 MiB comes as its first 1 MiB, the rest of it dropped. A read
// failure is reported as an Error line and ends that stream. Closes both descriptors. Nothing is
// read while `on_line` runs, so a slow `on_line` makes the writers wait.
void read_lines(int out_fd, int err_fd, const std::function<void(PipeLine)>& on_line);

void close_fd(int fd);

}  // namespace platform
