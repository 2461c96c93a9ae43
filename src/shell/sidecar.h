#pragma once
// The sidecar facility: starts a program shipped beside the executable, with added environment
// variables, and delivers its output lines as events on one channel, in arrival order, then the
// end of the process, then closes the channel.
#include <condition_variable>
#include <cstddef>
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

// The receiving end; copies share it. recv blocks; nothing once the channel is closed and
// drained. Once every copy is gone, the channel takes no more events.
class SidecarReceiver {
 public:
  // Holds at most kCapacity bytes of events (a line counts its text and the event's own size);
  // a push waits for room, so a full channel stops the reading of the pipes and the process
  // writes no faster than its lines are taken. One event of any size fits an empty channel.
  class Channel {
   public:
    static constexpr std::size_t kCapacity = 2 * 1024 * 1024;
    // Waits for room; discards the event when the channel is closed or the receiver is gone.
    void push(CommandEvent e);
    void close();
    std::optional<CommandEvent> pop();
    // The receiver is gone: queued events are freed and further pushes discarded.
    void drop_receiver();

   private:
    std::mutex m_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<CommandEvent> queue_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool receiver_gone_ = false;
  };
  explicit SidecarReceiver(std::shared_ptr<Channel> ch);
  std::optional<CommandEvent> recv();

 private:
  // Tells the channel when the last copy of the receiver goes.
  struct End {
    explicit End(std::shared_ptr<Channel> channel) : ch(std::move(channel)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() { ch->drop_receiver(); }
    std::shared_ptr<Channel> ch;
  };
  std::shared_ptr<End> end_;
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
