#pragma once
// Child processes. A Child owns its process: its destructor never leaves a zombie or a handle
// behind (a child still running at destruction is killed and reaped, unless detached).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

enum class Stdio { Inherit, Null, Pipe };

// Windows creation flags, kept as part of the request. On Linux NEW_PROCESS_GROUP means
// setpgid(0, 0) in the child; NO_WINDOW means nothing.
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;

struct SpawnRequest {
  // A path, or a bare name resolved through the search path (PATH of this process at spawn time).
  std::string program;
  std::vector<std::string> args;
  // Variables added to (or replacing in) the inherited environment, applied in order.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // When set (with stdin_mode Inherit), the child reads this descriptor, e.g. another child's
  // output pipe; the caller keeps and closes its own copy.
  int stdin_fd = -1;
  uint32_t creation_flags = 0;
  // The child is killed when the launcher ends, however it ends (Linux: the parent-death signal).
  // False only for a process that a later run takes over.
  bool ends_with_launcher = true;
};

// How a process ended.
struct ExitStatus {
  std::optional<int> code;    // set when it exited normally
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit code: N", "exit code: 0x…" when the top bit of the 32-bit code is set,
  // "signal: 9 (SIGKILL)" for a signal.
  std::string to_string() const;
};

class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  uint32_t pid() const;
  // Non-blocking: the exit status when the process has ended (reaping it), else nothing.
  std::optional<ExitStatus> try_wait();
  // Blocks until the process ends. Closes our end of a piped stdin first, so the child sees its
  // input end.
  ExitStatus wait();
  // Terminates the process (SIGKILL). A process that has already ended counts as terminated; an
  // error only when the kill itself fails. kill, pid and wait may be called from different threads
  // at once (wait blocks without holding the lock that kill needs; the process is reaped only
  // under that lock, so a pid is never reused under a kill).
  Status kill();
  // Calls `fn` with the process number while the process cannot be reaped, so the number is still
  // ours for the whole call (e.g. to stop its tree by number). False, without calling it, when the
  // process has already ended.
  bool with_live_pid(const std::function<void(uint32_t)>& fn);
  // Pipe ends for streams requested as Stdio::Pipe (-1 otherwise). The Child keeps ownership
  // unless take_*_fd is used, which hands the descriptor to the caller.
  int stdout_fd() const;
  int stderr_fd() const;
  int take_stdout_fd();
  int take_stderr_fd();
  int take_stdin_fd();
  // Leaves the process running and unreaped when the Child is destroyed.
  void detach();

  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the program. The error text is the system's reason, e.g.
// "No such file or directory (os error 2)".
Result<Child> spawn(const SpawnRequest& request);

// Runs to completion, capturing standard output (the request's stdout_mode is forced to Pipe).
struct Captured {
  ExitStatus status;
  std::string out;
};
Result<Captured> run_capture(SpawnRequest request);
// Runs to completion; only the exit status.
Result<ExitStatus> run_wait(const SpawnRequest& request);

// Resolves a bare program name through PATH (';' or ':' separated, read as bytes: an entry that
// is not UTF-8 is searched like the others); a name with a slash is returned as it is.
std::optional<std::filesystem::path> find_in_path(const std::string& program);
// The first PATH folder that holds an executable of one of the bare names; within a folder the
// names count in order.
std::optional<std::filesystem::path> find_first_in_path(const std::vector<std::string>& names);

// The file name of an executable called `stem` on this platform ("backend" here, "backend.exe"
// on Windows).
std::string executable_file_name(const std::string& stem);

// ---- Process table (a fresh reading at every call) ----
struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  std::string name;  // the executable's file name
};
std::vector<ProcessInfo> list_processes();
bool process_exists(uint32_t pid);  // zombies count as gone
std::optional<ProcessInfo> process_info(uint32_t pid);

}  // namespace platform
