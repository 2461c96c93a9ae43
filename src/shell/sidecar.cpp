/*
 * Starts a sidecar program with stdin null and stdout and stderr piped, and forwards its output
 * through a bounded channel. A detached thread reads lines from both pipes and pushes each one as
 * an event, then pushes the exit status and closes the channel. The receiver pops events in order
 * until the channel is closed and empty. push blocks while the queued bytes would pass kCapacity,
 * so a slow receiver stalls the reader. Dropping the receiver discards the queue and turns later
 * pushes into no-ops.
 */
#include "shell/sidecar.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/pipe_reader.h"

namespace shell {

namespace {

// An event's own size counts toward capacity along with its data, so many empty lines still fill
// the channel.
std::size_t event_bytes(const CommandEvent& e) {
  return sizeof(CommandEvent) + e.data.size();
}

}  // namespace

void SidecarReceiver::Channel::push(CommandEvent e) {
  const std::size_t size = event_bytes(e);
  {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] {
      // An event larger than kCapacity is still accepted into an empty queue, so it cannot block
      // forever.
      return closed_ || receiver_gone_ || queue_.empty() || bytes_ + size <= kCapacity;
    });
    // After close or receiver loss, the event is dropped without notice.
    if (closed_ || receiver_gone_) return;
    queue_.push_back(std::move(e));
    bytes_ += size;
  }
  ready_.notify_one();
}

void SidecarReceiver::Channel::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

std::optional<CommandEvent> SidecarReceiver::Channel::pop() {
  std::optional<CommandEvent> e;
  bool wake = false;
  {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    // An empty queue here means the channel is closed. Events already queued are still delivered
    // after close, and nullopt comes only once all of them are taken.
    if (queue_.empty()) return std::nullopt;
    e = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= event_bytes(*e);
    // The reader is woken once half is free, not for every line taken.
    wake = bytes_ <= kCapacity / 2;
  }
  if (wake) room_.notify_one();
  return e;
}

void SidecarReceiver::Channel::drop_receiver() {
  std::deque<CommandEvent> dropped;
  {
    std::lock_guard lock(m_);
    receiver_gone_ = true;
    // The events are swapped out under the lock and destroyed after it is released, when the
    // function returns.
    dropped.swap(queue_);
    bytes_ = 0;
  }
  room_.notify_all();
}

SidecarReceiver::SidecarReceiver(std::shared_ptr<Channel> ch)
    : end_(ch ? std::make_shared<End>(std::move(ch)) : nullptr) {}

std::optional<CommandEvent> SidecarReceiver::recv() {
  if (!end_) return std::nullopt;
  return end_->ch->pop();
}

uint32_t SidecarChild::pid() const {
  // A handle with no child reports pid 0, and kill fails with the no-such-process error.
  return child_ ? child_->pid() : 0;
}

platform::Status SidecarChild::kill() const {
  if (!child_) return platform::make_error(platform::os_error_text(ESRCH));
  return child_->kill();
}

bool SidecarChild::with_live_pid(const std::function<void(uint32_t)>& fn) const {
  return child_ && child_->with_live_pid(fn);
}

SidecarCommand& SidecarCommand::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

namespace {

// Delivers the output as lines in arrival order, then the end of the process, then closes.
void forward_output(std::shared_ptr<platform::Child> child, int out_fd, int err_fd,
                    std::shared_ptr<SidecarReceiver::Channel> channel) {
  platform::read_lines(out_fd, err_fd, [&](platform::PipeLine line) {
    using Kind = CommandEvent::Kind;
    // Each line keeps its pipe's kind: Err becomes Stderr, Error stays Error, and anything else is
    // Stdout.
    Kind kind = line.kind == platform::PipeLine::Kind::Error ? Kind::Error
                : line.kind == platform::PipeLine::Kind::Err ? Kind::Stderr
                                                             : Kind::Stdout;
    channel->push(CommandEvent{kind, std::move(line.data), std::nullopt});
  });
  // The wait and the Terminated event come only after read_lines returns, so they follow every
  // line it delivered.
  platform::ExitStatus status = child->wait();
  channel->push(CommandEvent{CommandEvent::Kind::Terminated, {}, status});
  channel->close();
}

}  // namespace

platform::Result<std::pair<SidecarReceiver, SidecarChild>> SidecarCommand::spawn() {
  platform::SpawnRequest request;
  request.program = program_.string();
  request.args = args_;
  request.env = env_;
  request.stdin_mode = platform::Stdio::Null;
  request.stdout_mode = platform::Stdio::Pipe;
  request.stderr_mode = platform::Stdio::Pipe;
  request.creation_flags = platform::CREATE_NO_WINDOW;
  auto started = platform::spawn(request);
  if (!started) return platform::make_error(started.error());

  auto child = std::make_shared<platform::Child>(std::move(started.value()));
  int out_fd = child->take_stdout_fd();
  int err_fd = child->take_stderr_fd();
  auto channel = std::make_shared<SidecarReceiver::Channel>();
  try {
    // The thread holds its own shared references to the child and the channel, so detaching it
    // keeps both alive until it ends.
    std::thread(forward_output, child, out_fd, err_fd, channel).detach();
  } catch (const std::system_error& e) {
    // If the thread cannot start, both descriptors are closed, the child is killed and reaped, and
    // spawn reports the failure.
    platform::close_fd(out_fd);
    platform::close_fd(err_fd);
    (void)child->kill();
    child->wait();
    return platform::make_error(e.what());
  }
  return std::make_pair(SidecarReceiver(channel), SidecarChild(child));
}

std::filesystem::path sidecar_path(const std::filesystem::path& dir, const std::string& name) {
  return dir / platform::executable_file_name(name);
}

}  // namespace shell
