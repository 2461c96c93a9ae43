#pragma once
// The sidecar facility: starts a program shipped beside the executable, with added environment
// variables, and delivers its output lines as events on one channel, in arrival order, then the
// end of the process, then closes the channel.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace shell {

struct CommandEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string data;                            // a line without its line feed, or an error text
  std::optional<platform::ExitStatus> status;  // Terminated
};

// The receiving end. recv blocks; nothing once the channel is closed and drained.
class SidecarReceiver {
 public:
  struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<CommandEvent> queue;
    bool closed = false;
    void push(CommandEvent e);
    void close();
  };
  explicit SidecarReceiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  std::optional<CommandEvent> recv();

 private:
  std::shared_ptr<Channel> ch_;
};

// The started process; copies share it. kill may be called from any thread.
class SidecarChild {
 public:
  explicit SidecarChild(std::shared_ptr<platform::Child> child) : child_(std::move(child)) {}
  uint32_t pid() const;
  platform::Status kill() const;
  // See platform::Child::with_live_pid.
  bool with_live_pid(const std::function<void(uint32_t)>& fn) const;

 private:
  std::shared_ptr<platform::Child> child_;
};

class SidecarCommand {
 public:
  explicit SidecarCommand(std::filesystem::path program) : program_(std::move(program)) {}
  SidecarCommand& env(std::string name, std::string value);
  SidecarCommand& args(std::vector<std::string> args);
  const std::filesystem::path& program() const { return program_; }
  // Starts it without a console window, output piped to the channel.
  platform::Result<std::pair<SidecarReceiver, SidecarChild>> spawn();

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The file a sidecar name resolves to inside a folder ("backend" on Linux, "backend.exe" on
// Windows).
std::filesystem::path sidecar_path(const std::filesystem::path& dir, const std::string& name);

}  // namespace shell
